#include "util/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace merivane {

// Every block is made here, on the caller's thread, and used again and
// again: nothing is allocated while bytes pass.
BytePipe::BytePipe(size_t block_size, size_t blocks)
    : block_size_(std::max<size_t>(1, block_size)), blocks_(std::max<size_t>(1, blocks)) {
  for (size_t i = 0; i < blocks_; ++i) spare_.emplace_back(block_size_);
}

Status BytePipe::write(std::span<const uint8_t> bytes) {
  std::unique_lock lock(mu_);
  while (!bytes.empty()) {
    if (stopped_) return fail(Error("The reading stopped.", ECANCELED));
    // The last block takes more while it has room: many small writes do not
    // make many blocks, and a block the reader emptied is filled again.
    if (!full_.empty() && full_.back().used < full_.back().bytes.size()) {
      Block& last = full_.back();
      const size_t take = std::min(bytes.size(), last.bytes.size() - last.used);
      std::memcpy(last.bytes.data() + last.used, bytes.data(), take);
      last.used += take;
      bytes = bytes.subspan(take);
      cv_.notify_all();
      continue;
    }
    if (full_.size() >= blocks_) {
      // Everything may have changed meanwhile: looked at again from the top.
      cv_.wait(lock);
      continue;
    }
    Block block;
    if (!spare_.empty()) {
      block.bytes = std::move(spare_.back());
      spare_.pop_back();
    } else {
      block.bytes.resize(block_size_);
    }
    full_.push_back(std::move(block));
  }
  return {};
}

void BytePipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void BytePipe::close_failed(Error why) {
  std::lock_guard lock(mu_);
  if (!closed_) failure_ = std::move(why);
  closed_ = true;
  cv_.notify_all();
}

Result<size_t> BytePipe::read(std::span<uint8_t> into) {
  std::unique_lock lock(mu_);
  // A block still being filled is read too: a reader waits for bytes, not
  // for whole blocks.
  cv_.wait(lock, [&] { return closed_ || stopped_ || (!full_.empty() && full_.front().used > 0); });
  if (stopped_) return fail(Error("The reading stopped.", ECANCELED));
  if (full_.empty() || full_.front().used == 0) {
    if (failure_) return fail(*failure_);
    return size_t{0};
  }
  Block& front = full_.front();
  const size_t take = std::min(into.size(), front.used);
  std::memcpy(into.data(), front.bytes.data(), take);
  if (take == front.used) {
    // Wholly read: the block goes back for the writer, unless the writer is
    // still filling it (then it is only emptied).
    if (full_.size() > 1 || closed_) {
      spare_.push_back(std::move(front.bytes));
      full_.pop_front();
    } else {
      front.used = 0;
      // Room again at its start: the writer appends after `used`.
    }
  } else {
    std::memmove(front.bytes.data(), front.bytes.data() + take, front.used - take);
    front.used -= take;
  }
  cv_.notify_all();
  return take;
}

void BytePipe::stop_reading() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

// The threads' buffers are allocated here, by the caller: memory a short
// thread allocates stays with an arena of its own after it ends.
ReadAhead::ReadAhead(Source source, size_t block_size, size_t blocks)
    : pipe_(block_size, blocks), buffer_(std::max<size_t>(1, block_size)) {
  thread_ = std::thread([this, source = std::move(source)] {
    for (;;) {
      auto n = source(buffer_);
      if (!n) return pipe_.close_failed(n.error());
      if (*n == 0) return pipe_.close();
      if (!pipe_.write({buffer_.data(), *n})) return;
    }
  });
}

ReadAhead::~ReadAhead() {
  pipe_.stop_reading();
  thread_.join();
}

WriteBehind::WriteBehind(Sink sink, size_t block_size, size_t blocks)
    : sink_(std::move(sink)), pipe_(block_size, blocks), buffer_(std::max<size_t>(1, block_size)) {
  thread_ = std::thread([this] {
    for (;;) {
      auto n = pipe_.read(buffer_);
      if (!n || *n == 0) return;
      if (auto ok = sink_({buffer_.data(), *n}); !ok) {
        {
          std::lock_guard lock(mu_);
          sink_error_ = ok.error();
        }
        return pipe_.stop_reading();
      }
    }
  });
}

WriteBehind::~WriteBehind() {
  if (!finished_) {
    // Nothing more reaches the sink: the writing was given up.
    pipe_.stop_reading();
    thread_.join();
  }
}

Status WriteBehind::write(std::span<const uint8_t> bytes) {
  if (auto ok = pipe_.write(bytes); !ok) {
    std::lock_guard lock(mu_);
    return fail(sink_error_ ? *sink_error_ : ok.error());
  }
  return {};
}

Status WriteBehind::finish() {
  if (finished_) return fail(Error("The writing was finished already."));
  finished_ = true;
  pipe_.close();
  thread_.join();
  std::lock_guard lock(mu_);
  if (sink_error_) return fail(*sink_error_);
  return {};
}

}  // namespace merivane
