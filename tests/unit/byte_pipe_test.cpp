// The hand-over between a stream's stages: every byte arrives once and in
// order whatever the sizes on either side, a failure arrives after what
// came before it, and either end stopping releases the other.
#include "util/byte_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace merivane {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return v;
}

TEST(BytePipe, EveryByteArrivesOnceInOrderWhateverTheSizesOnEitherSide) {
  struct Case {
    size_t block, blocks, write_size, read_size;
  };
  // Writes smaller, equal and larger than a block, reads likewise; one block
  // only (the reader empties the block the writer fills).
  const Case cases[] = {{256, 4, 100, 256}, {256, 4, 256, 256}, {256, 4, 1000, 77},
                        {256, 1, 300, 256}, {256, 1, 7, 1000}, {4096, 2, 4096, 4096}};
  const auto data = pattern(200'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " x" << c.blocks << ", writes of " << c.write_size
                                    << ", reads of " << c.read_size);
    BytePipe pipe(c.block, c.blocks);
    std::thread writer([&] {
      for (size_t at = 0; at < data.size(); at += c.write_size)
        ASSERT_TRUE(pipe.write({data.data() + at, std::min(c.write_size, data.size() - at)}));
      pipe.close();
    });
    std::vector<uint8_t> got, buf(c.read_size);
    for (;;) {
      auto n = pipe.read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    writer.join();
    EXPECT_EQ(got, data);
  }
}

TEST(BytePipe, AFailureArrivesAfterWhatWasWrittenBeforeIt) {
  BytePipe pipe(16, 4);
  ASSERT_TRUE(pipe.write(std::span<const uint8_t>(pattern(40))));
  pipe.close_failed(Error("the disk went away", EIO));
  std::vector<uint8_t> buf(64);
  size_t total = 0;
  for (;;) {
    auto n = pipe.read(buf);
    if (!n) {
      EXPECT_EQ(n.error().text, "the disk went away");
      EXPECT_EQ(n.error().code, EIO);
      break;
    }
    ASSERT_NE(*n, 0u) << "a failed stream must not read as a whole one";
    total += *n;
  }
  EXPECT_EQ(total, 40u);
}

TEST(BytePipe, AReaderThatStopsReleasesAWriterWaitingForRoom) {
  BytePipe pipe(16, 1);
  std::atomic<bool> released{false};
  std::thread writer([&] {
    const auto data = pattern(1000);
    auto ok = pipe.write(data);  // more than fits: waits for the reader
    EXPECT_FALSE(ok);
    EXPECT_EQ(ok.error().code, ECANCELED);
    released = true;
  });
  std::vector<uint8_t> buf(8);
  ASSERT_TRUE(pipe.read(buf));
  pipe.stop_reading();
  writer.join();
  EXPECT_TRUE(released);
}

TEST(ReadAhead, ReadsTheSourceWholeOnItsThreadAndPassesItsFailureOn) {
  const auto data = pattern(100'000);
  size_t at = 0;
  std::thread::id source_thread;
  ReadAhead ahead(
      [&](std::span<uint8_t> into) -> Result<size_t> {
        source_thread = std::this_thread::get_id();
        if (at == data.size()) return fail(Error("cut short", EPIPE));
        const size_t n = std::min<size_t>({into.size(), data.size() - at, 999});
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), n, into.begin());
        at += n;
        return n;
      },
      1024, 3);
  std::vector<uint8_t> got, buf(4096);
  Result<size_t> n;
  while ((n = ahead.read(buf)) && *n > 0) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, EPIPE);
  EXPECT_EQ(got, data);
  EXPECT_NE(source_thread, std::this_thread::get_id());
}

TEST(ReadAhead, GoingAwayUnreadStopsItsThread) {
  // A source that never ends: the destructor must not wait for its end.
  std::atomic<int> calls{0};
  {
    ReadAhead ahead([&](std::span<uint8_t> into) -> Result<size_t> {
      ++calls;
      return into.size();
    }, 64, 2);
    std::vector<uint8_t> buf(10);
    ASSERT_TRUE(ahead.read(buf));
  }
  EXPECT_GT(calls.load(), 0);
}

TEST(WriteBehind, HandsEveryByteToTheSinkAndSaysItsFailure) {
  const auto data = pattern(50'000);
  std::vector<uint8_t> sunk;
  {
    WriteBehind behind([&](std::span<const uint8_t> b) -> Status {
      sunk.insert(sunk.end(), b.begin(), b.end());
      return {};
    }, 512, 2);
    for (size_t at = 0; at < data.size(); at += 333)
      ASSERT_TRUE(behind.write({data.data() + at, std::min<size_t>(333, data.size() - at)}));
    ASSERT_TRUE(behind.finish());
  }
  EXPECT_EQ(sunk, data);

  // A sink that fails: a later write or the finish says the sink's own
  // error, not that the reading stopped.
  size_t taken = 0;
  WriteBehind failing([&](std::span<const uint8_t> b) -> Status {
    taken += b.size();
    if (taken > 2000) return fail(Error("No space left on device", ENOSPC));
    return {};
  }, 512, 2);
  Status last;
  for (size_t at = 0; at < data.size() && last; at += 333) last = failing.write({data.data() + at, 333});
  Status finished = failing.finish();
  const Status& said = last ? finished : last;
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().code, ENOSPC);
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace merivane
