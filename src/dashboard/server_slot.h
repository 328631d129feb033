#pragma once
// The slot that holds the dashboard server's child process, or nothing.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"

namespace merivane {

class ServerSlot {
 public:
  ServerSlot() = default;
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;
  ~ServerSlot();

  // Every look at the child goes through a Lock; no other lock is ever taken
  // while one is held.
  class Lock {
   public:
    explicit Lock(ServerSlot& slot) : slot_(slot), guard_(slot.mu_) {}
    std::optional<Child>& child() { return slot_.child_; }
    // The child was started ahead of the supervisor, which takes it as its
    // first attempt instead of starting another.
    bool& started_ahead() { return slot_.started_ahead_; }
    // The secret the child was started with; empty with no child.
    std::string& secret() { return slot_.secret_; }
    // Changes whenever the application starts or stops a child here, so a
    // watcher can tell its server's end from the application replacing it.
    uint64_t& generation() { return slot_.generation_; }
    // The dashboard port's listening socket, held by the application from
    // the first start of a back end that takes it, and handed to each server
    // it starts; -1 when not held. Owned by the slot.
    int& listener() { return slot_.listener_; }

   private:
    ServerSlot& slot_;
    std::lock_guard<std::mutex> guard_;
  };

 private:
  std::mutex mu_;
  std::optional<Child> child_;
  bool started_ahead_ = false;
  std::string secret_;
  uint64_t generation_ = 0;
  int listener_ = -1;
};

// With the lock held: SIGKILL the child, reap it, ignore every error, and
// empty the slot.
void stop_server(ServerSlot::Lock& lock);

}  // namespace merivane
