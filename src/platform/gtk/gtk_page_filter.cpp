// The content filter every view carries. The navigation decision sees only
// navigations; a page's script reaches the network in many other ways (fetch,
// an image, a frame, a beacon, a form, a web socket). WebKit's content
// blocker stops each of those requests before it is sent, whoever starts it,
// unless it goes to the application's own pages or to the origins the
// application names.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/page_origins.h"
#include "util/log.h"
#include "util/start_marks.h"

namespace merivane::gtk {

namespace {

constexpr const char* kFilterId = "page-reach";
// Compiling takes milliseconds. Should WebKit never answer, the windows
// load after this, with the navigation decision as their only guard, rather
// than stay blank.
constexpr guint kFilterDeadlineSeconds = 10;

void on_filter_saved(GObject* store, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  std::string text = error ? error->message : (filter ? "" : "no filter");
  g_clear_error(&error);
  if (cancelled || !GtkShell::instance) {
    if (filter) webkit_user_content_filter_unref(filter);
    return;
  }
  GtkShell::instance->page_filter_settled(filter, text);
}

}  // namespace

void GtkShell::compile_page_filter() {
  // The compiled form is kept with WebKit's other data; without a data
  // directory, in a private folder that goes with the process.
  std::filesystem::path dir;
  std::error_code ec;
  if (!options_.web_data_dir.empty()) {
    dir = options_.web_data_dir / "content-filters";
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (dir.empty() || ec) {
    gchar* made = g_dir_make_tmp("merivane-filters-XXXXXX", nullptr);
    if (made) {
      dir = filter_temp_dir_ = made;
      g_free(made);
    } else {
      dir.clear();
    }
  }
  if (dir.empty()) {
    page_filter_settled(nullptr, "no folder to compile it in");
    return;
  }
  filter_store_.reset(webkit_user_content_filter_store_new(dir.c_str()));
  std::string rules = content_blocker_rules(identity().page_origins);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  filter_cancel_.reset(g_cancellable_new());
  webkit_user_content_filter_store_save(filter_store_, kFilterId, source, filter_cancel_, on_filter_saved, nullptr);
  g_bytes_unref(source);
  filter_deadline_ = SourceId(g_timeout_add_seconds(
      kFilterDeadlineSeconds,
      [](gpointer) -> gboolean {
        GtkShell* shell = GtkShell::instance;
        shell->filter_deadline_.ended();
        if (!shell->page_filter_settled_) shell->page_filter_settled(nullptr, "WebKit did not answer in time");
        return G_SOURCE_REMOVE;
      },
      nullptr));
}

void GtkShell::page_filter_settled(WebKitUserContentFilter* filter, const std::string& error) {
  filter_deadline_.reset();
  if (page_filter_settled_) {
    // Late, after the deadline: the views take it now.
    if (!filter) return;
  }
  if (filter) {
    if (page_filter_) webkit_user_content_filter_unref(page_filter_);
    page_filter_ = filter;
    for (const auto& view : views_) add_page_filter(view->ucm);
    for (const auto& spare : spares_) add_page_filter(spare.ucm);
  } else {
    shell_diag("the filter that keeps pages to their own server could not be made (" + error +
               "); pages load with the navigation checks alone");
  }
  if (page_filter_settled_) return;
  page_filter_settled_ = true;
  start_mark("page filter settled");
  for (const auto& label : std::exchange(loads_waiting_for_filter_, {}))
    if (View* view = find(label)) start_load(view);
}

void GtkShell::add_page_filter(WebKitUserContentManager* ucm) {
  if (page_filter_ && ucm) webkit_user_content_manager_add_filter(ucm, page_filter_);
}

void GtkShell::end_page_filter() {
  filter_deadline_.reset();
  if (filter_cancel_) g_cancellable_cancel(filter_cancel_);
  filter_cancel_.reset();
  filter_store_.reset();
  if (page_filter_) webkit_user_content_filter_unref(std::exchange(page_filter_, nullptr));
  loads_waiting_for_filter_.clear();
  if (!filter_temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(filter_temp_dir_, ec);
    filter_temp_dir_.clear();
  }
}

}  // namespace merivane::gtk
