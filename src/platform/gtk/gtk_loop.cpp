// The shell's life: the main loop, work posted to it, events to pages, the
// end of the loop and the restart.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <glib-unix.h>
#include <unistd.h>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_signals.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "util/log.h"

namespace merivane::gtk {

GtkShell* GtkShell::instance = nullptr;

GtkShell::GtkShell(GtkShellOptions options) : Shell(options.identity), options_(std::move(options)) {
  instance = this;
  // Only the program's name is kept: a restart runs the program alone.
  if (options_.argc && options_.argv && *options_.argc > 0) program_name_ = (*options_.argv)[0];
  remember_exe();
  if (!options_.activation_token.empty()) keep_activation_token(options_.activation_token);
}

GtkShell::~GtkShell() {
  *loop_over_ = true;
  teardown();
  if (instance == this) instance = nullptr;
}

void GtkShell::remember_exe() {
  // The path as it is now: after an update has replaced the installation,
  // /proc/self/exe still names the old, deleted file, while this path names
  // the new program.
  std::error_code ec;
  exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe_path_.clear();
}

int GtkShell::run() {
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  // Decoded once the first web process has been asked for (the product
  // warms one up between init and run), while it launches; every window is
  // made after this.
  read_window_icons();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources_.emplace_back(g_unix_signal_add(sig, on_unix_signal, this));
  watch_tray_host();
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->start();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  loop_ended_ = true;
  *loop_over_ = true;
  teardown();
  return exit_code_;
}

void GtkShell::start() {
  if (!start_sequence()) return;
  // Launches handed over by later instances are acted on from now on; before
  // this they wait in the socket.
  if (options_.instance.valid())
    instance_watch_ = SourceId(watch_instance_listener(options_.instance, [this](Handover handover) {
      if (exiting()) return;
      // Kept before the product acts: the window it brings forward, now or
      // after a check on another thread, is presented with it.
      if (!handover.activation_token.empty()) keep_activation_token(handover.activation_token);
      if (handlers_.second_instance) handlers_.second_instance(handover.args);
    }));
}

void GtkShell::keep_activation_token(const std::string& token) {
  // Long enough for a cold start's first window; a compositor may refuse an
  // old token anyway, and then the window is only marked as wanting attention.
  constexpr gint64 kFreshFor = 60 * G_USEC_PER_SEC;
  activation_token_ = token;
  activation_token_until_ = g_get_monotonic_time() + kFreshFor;
}

bool GtkShell::post(std::function<void()> fn) {
  if (loop_ended_) return false;
  struct Posted {
    std::shared_ptr<std::atomic<bool>> over;
    std::function<void()> fn;
  };
  auto* box = new Posted{loop_over_, std::move(fn)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        // Work still queued when the loop ended never runs, even if another
        // loop (a dialog after a failed start) turns the context again.
        if (*posted->over) return G_SOURCE_REMOVE;
        try {
          posted->fn();
        } catch (const std::exception& e) {
          shell_diag(std::string("posted work failed: ") + e.what());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<Posted*>(data); });
  return true;
}

void GtkShell::emit_impl(const std::string& label, const std::string& event, const Json& payload) {
  auto deliver = [this, label, script = event_script(event, payload)] {
    View* view = find(label);
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(view->web);
    // Events are for the application's own pages; the relay that receives
    // them exists only there, and other pages are not even asked.
    if (!uri || !is_app_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  // On the main thread (a page just said it is ready) the page gets it at
  // once, before anything can start to replace it.
  if (std::this_thread::get_id() == main_thread_)
    deliver();
  else
    post(std::move(deliver));
}

void GtkShell::notify_impl(Notification notification) {
  if (!notifications_)
    notifications_ = std::make_unique<DesktopNotifications>(NotificationSender{
        identity().name, notification_icon(options_.icons, identity().program), identity().desktop_entry});
  notifications_->send(std::move(notification));
}

void GtkShell::exit_begins_impl() {
  // A resize just before quitting is kept too.
  flush_geometry_reports();
  if (open_dialog_) gtk_dialog_response(GTK_DIALOG(open_dialog_), GTK_RESPONSE_CANCEL);
  end_browsing();
  if (text_window_) gtk_widget_destroy(text_window_);
  // Hiding a native dialog ends its run as a cancel.
  if (open_native_) gtk_native_dialog_hide(open_native_);
  for (const auto& top : tops_) gtk_widget_hide(GTK_WIDGET(top->window));
}

void GtkShell::end_loop_impl(int code) {
  exit_code_ = code;
  if (running_) gtk_main_quit();
}

void GtkShell::teardown() {
  signal_sources_.clear();
  instance_watch_.reset();
  if (guint watch = std::exchange(tray_host_watch_, 0)) g_bus_unwatch_name(watch);
  options_.instance.close();
  // Our own signal handlers come off first, so that destroying the windows
  // reaches no product code and no half-destroyed view.
  for (const auto& view : views_) view->signals.clear();
  for (const auto& view : lock_views_) view->signals.clear();
  for (const auto& top : tops_) {
    top->signals.clear();
    top->pending_show.reset();
    gtk_widget_destroy(GTK_WIDGET(top->window));
  }
  views_.clear();
  lock_views_.clear();
  tops_.clear();
  last_active_ = nullptr;
  for (auto& spare : spares_) gtk_widget_destroy(GTK_WIDGET(spare.web.get()));
  spares_.clear();
  for (auto& [id, tray] : trays_)
    if (tray.menu) gtk_widget_destroy(tray.menu);
  trays_.clear();
  end_page_filter();
  end_downloads();
  stop_following_color_scheme();
  notifications_.reset();
  // WebKit's own processes are told to finish their work and end.
  context_.reset();
  settings_.reset();
}

void GtkShell::restart_impl(const std::vector<std::string>& arguments) {
  options_.instance.close();
  std::filesystem::path exe = exe_path_;
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec)) exe = "/proc/self/exe";
  std::vector<std::string> words = {program_name_.empty() ? identity().program : program_name_};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stderr);
  // The new process must not inherit what GLib, WebKit or libcurl opened.
  close_on_exec_above_stdio();
  ::execv(exe.c_str(), argv.data());
  shell_diag("restart failed: " + errno_text(errno));
  end_loop_impl(1);
}

}  // namespace merivane::gtk

namespace merivane {

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  // Set before GTK starts: it names the windows' class and the places GLib
  // and WebKit would otherwise derive from the executable's file name.
  g_set_prgname(options.identity.program.c_str());
  auto shell = std::make_unique<gtk::GtkShell>(std::move(options));
  if (auto st = shell->init(); !st) return fail(st.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace merivane
