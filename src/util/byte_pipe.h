#pragma once
// Bytes handed from one thread to the next through a few fixed-size blocks,
// so that the stages of a stream (encrypting and writing; reading,
// decrypting, decompressing, unpacking) run side by side in flat memory.
//
// Either end may stop: the writing end says the stream is whole or failed,
// the reading end that it wants no more; the other end's next call then
// returns at once instead of waiting.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "util/result.h"

namespace merivane {

class BytePipe {
 public:
  BytePipe(size_t block_size, size_t blocks);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // The writing end. `write` waits while every block is full; it fails
  // (ECANCELED) once the reading end stopped.
  [[nodiscard]] Status write(std::span<const uint8_t> bytes);
  void close();
  // The reader gets `why` after the bytes written before it.
  void close_failed(Error why);

  // The reading end: the count copied into `into`, 0 once the stream was
  // closed and everything in it read.
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into);
  void stop_reading();

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    size_t used = 0;
  };
  const size_t block_size_;
  const size_t blocks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> full_;
  std::vector<std::vector<uint8_t>> spare_;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
};

// A few blocks the size of a zstd stream's buffers: enough to keep each
// stage busy, little enough that a backup stays within its memory.
inline constexpr size_t kPipeBlock = size_t(128) << 10;
inline constexpr size_t kPipeBlocks = 4;

// Runs `source` on a thread of its own, reading ahead of the caller. The
// source is called from that thread only; what it uses must outlive this.
class ReadAhead {
 public:
  using Source = std::function<Result<size_t>(std::span<uint8_t>)>;
  explicit ReadAhead(Source source, size_t block_size = kPipeBlock, size_t blocks = kPipeBlocks);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the reading and waits for the source's current call to return.
  ~ReadAhead();

  // As the source answers, in order; one caller at a time.
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> into) { return pipe_.read(into); }

 private:
  BytePipe pipe_;
  std::vector<uint8_t> buffer_;
  std::thread thread_;
};

// Runs `sink` on a thread of its own, behind the caller's writes. The sink
// is called from that thread only; what it uses must outlive this.
class WriteBehind {
 public:
  using Sink = std::function<Status(std::span<const uint8_t>)>;
  explicit WriteBehind(Sink sink, size_t block_size = kPipeBlock, size_t blocks = kPipeBlocks);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Without finish(): what is queued is dropped and the thread joined.
  ~WriteBehind();

  // Queues `bytes`; fails with the sink's error once the sink failed.
  [[nodiscard]] Status write(std::span<const uint8_t> bytes);
  // Waits until every queued byte went to the sink: the sink's outcome.
  [[nodiscard]] Status finish();

 private:
  Sink sink_;
  BytePipe pipe_;
  std::mutex mu_;
  std::optional<Error> sink_error_;
  bool finished_ = false;
  std::vector<uint8_t> buffer_;
  std::thread thread_;
};

}  // namespace merivane
