// Downloads a page starts (an invoice PDF, an export): saved into the user's
// Downloads folder under a name that stays inside it, written under a
// partial name until complete, and never silent: the desktop's notification
// names the file, or says why there is none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/downloads.h"
#include "platform/page_origins.h"
#include "platform/permissions.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "util/home.h"
#include "util/log.h"
#include "util/result.h"

namespace merivane::gtk {

namespace fs = std::filesystem;

namespace {

struct DownloadJob {
  ObjectRef<WebKitDownload> download;
  fs::path dir;
  std::string name;   // the name the user is told of, before it is final
  fs::path partial;   // what WebKit writes to
  std::string why;    // set when this side stopped the download
  bool failed = false;
  // Declared last: our handlers come off before the reference goes.
  std::vector<SignalConnection> signals;
};

// Main thread only: the downloads still running.
std::vector<std::unique_ptr<DownloadJob>>& jobs() {
  static std::vector<std::unique_ptr<DownloadJob>> running;
  return running;
}

void forget(DownloadJob* job) {
  std::erase_if(jobs(), [job](const auto& j) { return j.get() == job; });
}

// The Downloads folder of the desktop's user directories; the home
// directory's "Downloads" when none is set.
fs::path downloads_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return home_dir().value_or(fs::path(g_get_home_dir())) / "Downloads";
}

bool name_taken(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // A dangling link counts as taken too: nothing is written through one.
  return fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found ||
         fs::symlink_status(dir / (name + std::string(kPartialDownloadSuffix)), ec).type() != fs::file_type::not_found;
}

// The name from the server or the page, else the last part of the address,
// else a plain one.
std::string chosen_name(const char* suggested, WebKitDownload* download) {
  if (suggested)
    if (auto name = download_file_name(suggested)) return *name;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) {
      std::string path = uri;
      if (size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
      if (gchar* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = unescaped;
        g_free(unescaped);
      }
      if (auto name = download_file_name(path)) return *name;
    }
  return "download";
}

// What a failed status line means to the user.
std::string server_refusal(guint status) {
  if (status == 404 || status == 410) return "the practice server no longer has this file";
  if (status == 401 || status == 403) return "the practice server did not allow it";
  return "the practice server answered with an error (HTTP " + std::to_string(status) + ")";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  job->name = chosen_name(suggested, download);
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    guint status = webkit_uri_response_get_status_code(response);
    if (status >= 400) {
      job->why = server_refusal(status);
      webkit_download_cancel(download);
      return TRUE;
    }
  }
  std::error_code ec;
  fs::create_directories(job->dir, ec);
  if (ec) {
    job->why = "the " + job->dir.filename().string() + " folder could not be made (" + ec.message() + ")";
    webkit_download_cancel(download);
    return TRUE;
  }
  // The partial file is made here, exclusively, so that two downloads of the
  // same name never share it; WebKit then writes over this empty file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto name = unique_download_name(job->name, [&](const std::string& n) { return name_taken(job->dir, n); });
    if (!name) break;
    fs::path partial = job->dir / (*name + std::string(kPartialDownloadSuffix));
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      job->why = "it could not be saved in the " + job->dir.filename().string() + " folder (" +
                 std::strerror(errno) + ")";
      webkit_download_cancel(download);
      return TRUE;
    }
    ::close(fd);
    job->name = *name;
    job->partial = partial;
    gchar* uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }
  job->why = "the " + job->dir.filename().string() + " folder has too many files of that name";
  webkit_download_cancel(download);
  return TRUE;
}

// Plain words for WebKit's errors.
std::string failure_text(const DownloadJob& job, GError* error) {
  if (!job.why.empty()) return job.why;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION))
    return "it could not be written to the " + job.dir.filename().string() + " folder" +
           (error && error->message ? std::string(" (") + error->message + ")" : std::string());
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return "it was stopped before it was complete";
  return "the connection to the practice server broke off";
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  job->failed = true;
  // Failed before the server named it: the address names it.
  if (job->name.empty()) job->name = chosen_name(nullptr, download);
  if (!job->partial.empty()) {
    std::error_code ec;
    fs::remove(job->partial, ec);
  }
  // A download that ends with the application is not the user's news.
  if (GtkShell::instance && !GtkShell::instance->exiting())
    GtkShell::instance->report_download_failed(job->name, failure_text(*job, error));
}

// Moves the partial file to its final name without replacing anything that
// appeared there meanwhile.
Result<fs::path> move_into_place(DownloadJob& job) {
  // WebKit writes a file of its own over the private one made at the start;
  // the saved file ends as private as it began, whatever the umask.
  if (int fd = ::open(job.partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  std::string base = job.name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto name = unique_download_name(base, [&](const std::string& n) {
      std::error_code ec;
      return fs::symlink_status(job.dir / n, ec).type() != fs::file_type::not_found;
    });
    if (!name) break;
    fs::path target = job.dir / *name;
    if (::renameat2(AT_FDCWD, job.partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EEXIST) continue;
    return fail(Error(std::strerror(err), err));
  }
  return fail("too many files of that name");
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  if (!job->failed && !job->partial.empty()) {
    auto placed = move_into_place(*job);
    if (placed) {
      GtkShell::instance->report_download_saved(*placed);
    } else {
      std::error_code ec;
      fs::remove(job->partial, ec);
      GtkShell::instance->report_download_failed(job->name, "it could not be saved in the " +
                                                             job->dir.filename().string() + " folder (" +
                                                             placed.error().text + ")");
    }
  }
  forget(job);
}

// How long after a person's press a download it started may still begin:
// long enough for the server to prepare an export, too short for a page to
// keep a press for later.
constexpr std::chrono::seconds kDownloadAfterPress{60};

// A download saves a file into the person's folder, so it follows their
// press on the page (a click, Enter, Space), one download for each; a page
// that starts one by itself gets nothing written.
bool person_asked_for(WebKitDownload* download) {
  WebKitWebView* web = webkit_download_get_web_view(download);
  View* view = web ? GtkShell::instance->find(web) : nullptr;
  std::string origin;
  if (view) {
    const char* uri = webkit_web_view_get_uri(view->web);
    origin = web_origin(uri ? uri : "").value_or(uri && is_app_uri(uri) ? app_origin() : "an unknown origin");
    if (view->press_unused && std::chrono::steady_clock::now() - view->pressed_at <= kDownloadAfterPress) {
      view->press_unused = false;
      return true;
    }
  }
  shell_diag("a page of " + (origin.empty() ? std::string("no window") : origin) +
             " started a download without a click; it was refused");
  return false;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (!person_asked_for(download)) {
    webkit_download_cancel(download);
    return;
  }
  auto job = std::make_unique<DownloadJob>();
  job->download.reset(WEBKIT_DOWNLOAD(g_object_ref(download)));
  job->dir = downloads_folder();
  DownloadJob* j = job.get();
  j->signals.push_back(connect(download, "decide-destination", on_decide_destination, j));
  j->signals.push_back(connect(download, "failed", on_download_failed, j));
  j->signals.push_back(connect(download, "finished", on_download_finished, j));
  jobs().push_back(std::move(job));
}

void on_show_items_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<gchar, decltype(&g_free)> folder_uri(static_cast<gchar*>(data), g_free);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  // No file manager that selects files: the folder opens as a folder.
  if (!g_app_info_launch_default_for_uri(folder_uri.get(), nullptr, &error)) {
    shell_diag(std::string("couldn't show the Downloads folder: ") + (error ? error->message : "no file manager"));
    g_clear_error(&error);
  }
}

}  // namespace

void GtkShell::watch_downloads() {
  download_started_ = connect(context_.get(), "download-started", on_download_started, this);
}

void GtkShell::end_downloads() {
  download_started_.disconnect();
  // Cancelling reports through "failed", which leaves the partial file gone
  // and, while exiting, tells nobody.
  auto running = std::move(jobs());
  for (auto& job : running) {
    if (!job->failed) webkit_download_cancel(job->download);
    job->signals.clear();
    if (!job->partial.empty()) {
      std::error_code ec;
      fs::remove(job->partial, ec);
    }
  }
}

void GtkShell::report_download_saved(const fs::path& file) { download_saved(file); }

void GtkShell::report_download_failed(const std::string& name, const std::string& why) {
  download_failed(name, why);
}

Status GtkShell::show_in_folder_impl(const fs::path& file) {
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (!file_uri || !folder_uri) {
    g_free(file_uri);
    g_free(folder_uri);
    return fail("not a file name: " + file.string());
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    g_free(file_uri);
    g_free(folder_uri);
    if (!opened) return fail("Could not open the folder: " + why);
    return {};
  }
  // The file manager's own interface selects the file in its folder.
  const gchar* uris[] = {file_uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_answered, folder_uri);
  g_object_unref(bus);
  g_free(file_uri);
  return {};
}

}  // namespace merivane::gtk
