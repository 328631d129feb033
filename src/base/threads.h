#pragma once
// The application's background threads: every one is started through a
// ThreadGroup, which can ask them all to stop and waits for them. Nothing is
// detached, so nothing outlives the objects it uses.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "util/result.h"

namespace merivane {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Asks every thread to stop and joins them all.
  ~ThreadGroup();

  // Runs fn on a thread the group owns; fn should return soon after its
  // token reports a stop request. An exception escaping fn is logged. Fails
  // once a stop was requested (nothing new starts while the group winds
  // down) or when the system refuses a thread. Any thread.
  Status start(std::string name, std::function<void(std::stop_token)> fn);

  // Wakes every stop-aware wait of the group's threads. Any thread; once.
  void request_stop();
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }

  // Waits until every thread has returned or `limit` passes, joining those
  // that ended; the names of the ones still running (empty: all joined).
  // Any thread but the group's own.
  std::vector<std::string> join(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  void reap_finished(std::unique_lock<std::mutex>& lock);

  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> threads_;
};

// Waits `d`, or less when `stop` is requested. False when it was.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

// Waits for `child` to end. When `stop` is requested first the child is
// killed and reaped and the result is nothing.
[[nodiscard]] std::optional<Result<ExitStatus>> wait_child(Child& child, std::stop_token stop);

}  // namespace merivane
