#include "base/threads.h"

#include <algorithm>
#include <system_error>

#include "util/log.h"

namespace merivane {

using std::chrono::milliseconds;

ThreadGroup::~ThreadGroup() {
  request_stop();
  std::unique_lock lock(mu_);
  // Joining without the lock: a thread that ends takes it to say so.
  auto threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& e : threads)
    if (e.thread.joinable()) e.thread.join();
}

Status ThreadGroup::start(std::string name, std::function<void(std::stop_token)> fn) {
  std::unique_lock lock(mu_);
  if (stop_.stop_requested()) return fail("the application is stopping; " + name + " was not started");
  reap_finished(lock);
  auto& entry = threads_.emplace_back();
  entry.name = std::move(name);
  try {
    entry.thread = std::thread([this, &entry, fn = std::move(fn), token = stop_.get_token()] {
      try {
        fn(token);
      } catch (const std::exception& e) {
        diag(entry.name + " failed: " + e.what());
      } catch (...) {
        diag(entry.name + " failed");
      }
      std::lock_guard done(mu_);
      entry.done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    std::string text = "could not start " + entry.name + ": " + e.what();
    threads_.pop_back();
    return fail(text);
  }
  return {};
}

void ThreadGroup::reap_finished(std::unique_lock<std::mutex>& lock) {
  // A finished thread has only its last unlock left to run; joining it takes
  // no time, but it must not happen under the lock that unlock needs.
  std::list<Entry> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  if (finished.empty()) return;
  lock.unlock();
  for (auto& e : finished) e.thread.join();
  lock.lock();
}

void ThreadGroup::request_stop() { stop_.request_stop(); }

std::vector<std::string> ThreadGroup::join(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return std::ranges::all_of(threads_, &Entry::done); });
  reap_finished(lock);
  std::vector<std::string> running;
  for (const auto& e : threads_) running.push_back(e.name);
  return running;
}

bool sleep_unless_stopped(milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds: only the time or a stop request ends the wait.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::optional<Result<ExitStatus>> wait_child(Child& child, std::stop_token stop) {
  // Short children (notify-send, uv's quick steps) are seen at once; long
  // ones are looked at ten times a second.
  milliseconds step(5);
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return Result<ExitStatus>(fail(ended.error()));
    if (*ended) return Result<ExitStatus>(**ended);
    if (!sleep_unless_stopped(step, stop)) {
      child.kill_and_reap();
      return std::nullopt;
    }
    step = std::min(step * 2, milliseconds(100));
  }
}

}  // namespace merivane
