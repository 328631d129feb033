// The rules every backend shares. Events wait here for pages that cannot hear
// them yet: a script run in a page before it has registered its listeners is
// lost, and the cold start is exactly when that happens (the setup window's
// page is still loading when the launch's deep link is handled).
#include "platform/shell.h"

#include "platform/permissions.h"

namespace merivane {

void Shell::route_event(const std::string& label, PageEvents& page, const std::string& event, const Json& payload) {
  if (!page.app_page) return;  // events are for the application's own pages only
  if (page.ready)
    emit_impl(label, event, payload);
  else
    page.waiting.emplace_back(event, payload);
}

void Shell::emit(const std::string& event, const Json& payload) {
  std::lock_guard lock(events_mu_);
  for (auto& [label, page] : pages_) route_event(label, page, event, payload);
}

void Shell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(events_mu_);
  if (auto it = pages_.find(label); it != pages_.end()) route_event(label, it->second, event, payload);
}

void Shell::page_created(const std::string& label, std::string_view address) {
  std::lock_guard lock(events_mu_);
  pages_[label] = PageEvents{is_app_uri(address), false, {}};
}

void Shell::page_loading(const std::string& label, std::string_view address) {
  std::lock_guard lock(events_mu_);
  PageEvents& page = pages_[label];
  page.ready = false;
  page.app_page = is_app_uri(address);
  // A window that leaves the application's pages gets no events; what waited
  // was meant for a page that is no longer coming. A reload keeps it.
  if (!page.app_page) page.waiting.clear();
}

void Shell::page_ready(const std::string& label) {
  std::lock_guard lock(events_mu_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return;
  PageEvents& page = it->second;
  page.ready = true;
  // Delivered once: a later reload starts with an empty queue.
  auto waiting = std::exchange(page.waiting, {});
  for (const auto& [event, payload] : waiting) emit_impl(label, event, payload);
}

void Shell::page_closed(const std::string& label) {
  std::lock_guard lock(events_mu_);
  pages_.erase(label);
}

}  // namespace merivane
