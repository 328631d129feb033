#include "base/timings.h"

#include "base/build_config.h"

namespace merivane {

Timings::Timings()
    : pause_length([](milliseconds d) { return d; }), now([] { return std::chrono::steady_clock::now(); }) {
  // Release-loop tests build with a short wait; no shipped build has one.
  if (build::kUpdateTestDelayMs >= 0) update_delay = milliseconds(build::kUpdateTestDelayMs);
}

void StartupGate::send() {
  std::lock_guard lock(mu_);
  if (closed_) return;  // the worker stopped listening: the message is dropped
  ++pending_;
  cv_.notify_all();
}

bool StartupGate::wait(milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool got = cv_.wait_for(lock, stop, limit, [&] { return pending_ > 0; });
  if (got) --pending_;
  return got;
}

void StartupGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_ = 0;
}

}  // namespace merivane
