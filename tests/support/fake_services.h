/*
 * Each fake keeps the requests it receives in lists or counters, which a test reads afterwards; no
 * request is carried out. The notifier, the server control and the menus record under a mutex, so
 * requests may come from several threads. The setup window takes no lock, so its calls and the
 * reading of its records belong on one thread.
 */
#pragma once
// Stand-ins for the services a part is given (base/services.h), recording
// what the part asked of them, so that a part can be tested without the
// application or a shell.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/services.h"

namespace merivane::testing {

class FakeNotifier : public Notifier {
 public:
  void notify(Notification n) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(n));
  }
  // Returns a copy made under the lock, so the caller can go through it while more notifications
  // arrive.
  std::vector<Notification> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notification> sent_;
};

class FakeServerControl : public ServerControl {
 public:
  struct Launch {
    std::filesystem::path data_dir, resource_dir;
  };
  void launch_server(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) override {
    std::lock_guard lock(mu_);
    launches.push_back({data_dir, resource_dir});
  }
  // Counts in both records: one launch_server and one launch_server_and_show leave two launches
  // and shown at 1.
  void launch_server_and_show(const std::filesystem::path& data_dir,
                              const std::filesystem::path& resource_dir) override {
    std::lock_guard lock(mu_);
    launches.push_back({data_dir, resource_dir});
    ++shown;
  }
  void restart_server() override {
    std::lock_guard lock(mu_);
    ++restarts;
  }
  void stop_server() override {
    std::lock_guard lock(mu_);
    ++stops;
  }

  // Public like the records, so that a test can hold it while reading them when another thread may
  // still be calling.
  std::mutex mu_;
  std::vector<Launch> launches;
  // Of the launches, those asked to show the dashboards.
  int shown = 0;
  int restarts = 0;
  int stops = 0;
};

class FakeMenus : public MenuChanges {
 public:
  struct Status {
    std::vector<MenuItem> items;
    std::string tooltip;
  };
  // Appends rather than replaces, so the latest status is the last element and the list is empty
  // until a first call.
  void set_tray_status(std::vector<MenuItem> status, std::string tooltip) override {
    std::lock_guard lock(mu_);
    statuses.push_back({std::move(status), std::move(tooltip)});
  }
  void offer_install_update(bool shown) override {
    std::lock_guard lock(mu_);
    install_offers.push_back(shown);
  }
  void offer_restart() override {
    std::lock_guard lock(mu_);
    ++restart_offers;
  }
  void refresh() override {
    std::lock_guard lock(mu_);
    ++refreshes;
  }

  std::mutex mu_;
  std::vector<Status> statuses;
  std::vector<bool> install_offers;
  int restart_offers = 0;
  int refreshes = 0;
};

class FakeSetupWindow : public SetupWindow {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  // Answers from a flag the test may clear to act out a missing window; the other two calls record
  // whatever the flag says.
  bool present() const override { return declared; }
  void bring_forward() override { ++brought_forward; }
  void emit(const std::string& event, const Json& payload) override { events.push_back({event, payload}); }

  bool declared = true;
  int brought_forward = 0;
  std::vector<Event> events;
};

}  // namespace merivane::testing
