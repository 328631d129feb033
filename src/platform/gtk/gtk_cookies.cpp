// Cookies the shell plants in the web context's store for its own pages, and
// the service workers it takes out of it.
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane::gtk {

namespace {

// One set_dashboard_cookie call: `done` runs once the last host's cookie is
// stored, with the first failure if any.
struct CookieBatch {
  size_t pending = 0;
  Status result;
  std::function<void(Status)> done;
};

void cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  auto* batch = static_cast<CookieBatch*>(data);
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error) && batch->result) {
    batch->result = fail(std::string("WebKit refused the cookie: ") + (error ? error->message : "no reason given"));
  }
  g_clear_error(&error);
  if (--batch->pending > 0) return;
  std::unique_ptr<CookieBatch> owned(batch);
  start_mark("cookie planted");
  owned->done(std::move(owned->result));
}

}  // namespace

void GtkShell::set_cookie_impl(const std::string& name, const std::string& value,
                               const std::vector<std::string>& hosts, std::function<void(Status)> done) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  WebKitCookieManager* cookies = data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
  if (!cookies) {
    done(fail("the web context has no cookie store"));
    return;
  }
  auto* batch = new CookieBatch{hosts.size(), {}, std::move(done)};
  for (const auto& host : hosts) {
    // A domain without a leading dot is the host alone, no subdomain. A max
    // age of -1 makes a session cookie: WebKit's store writes to disk only
    // cookies that carry an expiry, so the value stays in memory.
    SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), host.c_str(), "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, cookie_added, batch);
    soup_cookie_free(cookie);
  }
}

void GtkShell::forget_service_workers_impl(std::function<void()> done) {
  start_mark("service workers asked");
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  if (!data) {
    done();
    return;
  }
  // A worker another program registered while it held the dashboard's port
  // would answer the dashboard's pages from then on, with copies of them in
  // its caches; nothing of the dashboard needs either.
  auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS |
                                                   WEBKIT_WEBSITE_DATA_DOM_CACHE);
  webkit_website_data_manager_clear(
      data, types, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(p));
        GError* error = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error))
          shell_diag(std::string("the pages' service workers could not be removed: ") +
                     (error ? error->message : "no reason given"));
        g_clear_error(&error);
        start_mark("service workers forgotten");
        (*then)();
      },
      new std::function<void()>(std::move(done)));
}

}  // namespace merivane::gtk
