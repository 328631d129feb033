#pragma once
// An in-process shell for tests. It records windows, events, menus and the
// tray, lets a test call a command as a page would, and runs posted closures
// on a loop the test drives: the thread that calls pump()/run_until() is the
// "main thread".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/shell.h"

namespace merivane {

class HeadlessShell final : public Shell {
 public:
  struct Window {
    WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::string current_url;  // app_page or url
    std::vector<std::string> scripts;  // eval_script calls, in order
    std::string tab_group;            // label of the group leader, or empty
    // The page has registered its listeners since it last began to load,
    // as a real page does when it calls the bridge's `ready`. Until then
    // an event handed to it is lost, as it would be in a web view.
    bool listening = false;
    // The shell has started loading the window's page (a window declared
    // with load_when_needed waits until it is shown or sent an event).
    bool load_started = false;
    int reloads = 0;  // reload_window calls
    // How many cookies had been planted when the window was created: a
    // window's first request carries those.
    size_t cookies_at_creation = 0;
    // The page shown in place of current_url (show_page_in_place), until an
    // address is loaded again; how many times one was put there; and how
    // many load_address calls came, with the cookies planted at the last.
    std::string in_place_html;
    int in_place_shown = 0;
    int address_loads = 0;
    size_t cookies_at_last_load = 0;
    double zoom = 1.0;  // the last set_zoom
    // While locked: the lock's page shown in place of this window's own,
    // which is hidden then, and the title shown meanwhile.
    std::string lock_page;
    std::string locked_title;
  };
  struct Cookie {
    std::string name;
    std::string value;
    std::vector<std::string> hosts;
  };
  struct Emitted {
    std::string event;
    Json payload;
    std::string label;  // the window whose page heard it
  };
  struct Tray {
    std::vector<MenuItem> menu;
    std::optional<std::string> tooltip;
  };

  explicit HeadlessShell(AppIdentity identity);
  ~HeadlessShell() override;

  // --- Shell ---
  int run() override;  // start() then pump until exit
  bool post(std::function<void()> fn) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  bool window_is_focused(const std::string& label) const override;
  bool window_is_visible(const std::string& label) const override;
  Status reload_window(const std::string& label) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  std::optional<std::string> key_window() const override;
  Status attach_as_tab(const std::string& label, const std::string& key_label) override;
  Status set_app_menu(const std::vector<MenuItem>& submenus) override;
  Status set_window_menu(const std::string& label, const std::vector<MenuItem>& submenus) override;
  Status create_tray(const std::string& id, const std::vector<MenuItem>& menu) override;
  Status set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  bool has_tray(const std::string& id) const override;
  TrayHost tray_host() const override;
  void warm_up(const std::string& process_group) override;
  Status set_zoom(const std::string& label, double level) override;

  // --- test controls (main thread unless noted) ---
  // Creates the declared windows, runs the setup handler and delivers Ready,
  // as the real loop does when it starts. Returns the setup handler's result.
  Status start();
  // Runs every queued closure (and those they queue) once; returns how many ran.
  size_t pump();
  // Pumps until pred() holds or the timeout passes; true when it held.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A page in `label` calls a native command (origin App unless told) and
  // waits for the answer, pumping the loop meanwhile as the real one runs.
  Result<Json> call(const std::string& label, const std::string& name, Json args,
                    PageOrigin origin = PageOrigin::App);
  // The same without waiting: `answered` runs on the main thread (inside
  // pump) once the command answers.
  void call_async(const std::string& label, const std::string& name, Json args,
                  std::function<void(Result<Json>)> answered, PageOrigin origin = PageOrigin::App);
  // The user clicks the close button / a window gains focus / a page loads.
  void user_close(const std::string& label);
  void user_focus(const std::string& label);
  // A load (or reload) of `url` runs to its end; the page then does not
  // listen until it signals ready. False when the window does not exist.
  bool page_loaded(const std::string& label, const std::string& url);
  // A load of `url` fails at the network, as when nobody answers on its
  // port: the load-failed handler decides. True when it put its own page in
  // place.
  bool load_fails(const std::string& label, const std::string& url);
  // A link, form or script asks to replace the page: the shared rule and the
  // navigation handler decide, and a followed navigation loads. False when it
  // was refused.
  bool navigate(const std::string& label, const std::string& url,
                NavigationCause cause = NavigationCause::LinkClick);
  // The page in `label` registers its listeners and calls the bridge's
  // `ready`, as the application's pages do once they have loaded.
  Result<Json> page_signals_ready(const std::string& label);
  void click_app_menu(const std::string& id);
  // A person zooms the page of `label` (a zoom item, its keys, Ctrl+scroll).
  void user_zoom(const std::string& label, ZoomStep step);
  void click_tray_menu(const std::string& id);
  void click_tray_icon(const TrayClick& click);
  void reopen();
  void deliver_second_instance(const std::vector<std::string>& args);
  void deliver_urls(const std::vector<std::string>& urls);
  void request_new_window(const std::string& label, const std::string& url,
                          NavigationCause cause = NavigationCause::LinkClick);
  // A person chooses the action `action` on the `index`th notification
  // shown (its on_action runs here, as the desktop's signal would run it on
  // the main thread). False when there is no such notification.
  bool choose_notification_action(size_t index, const std::string& action);
  // Runs `observer` on the main thread with each notification as it is shown.
  void on_notification(std::function<void(const Notification&)> observer);
  // What the session bus says of tray hosts from now on; Present until set,
  // as on the desktops the tray was made for.
  void set_tray_host(TrayHost host);
  // A download a page started is saved at `file`, or fails with `why`, as
  // the toolkit reports it.
  void download_completes(const std::filesystem::path& file);
  void download_fails(const std::string& name, const std::string& why);
  // The user resizes, maximises or restores the window of `label`.
  void user_sets_geometry(const std::string& label, const WindowGeometry& geometry);
  // Value the folder chooser facility answers with (nullopt: cancelled).
  void set_folder_choice(std::optional<std::string> path);
  // What the user picks in the next choose_path calls, in order (nullopt:
  // cancelled); with none left, a chooser is cancelled.
  void queue_path_choice(std::optional<std::filesystem::path> path);
  // The answer to every confirm() from now on (false until set).
  void set_confirm_answer(bool go_ahead);

  // --- inspection (any thread) ---
  std::vector<Emitted> events() const;
  std::vector<Emitted> events_named(const std::string& name) const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<Tray> tray(const std::string& id) const;
  std::vector<MenuItem> app_menu() const;
  // The menu bar set for one window without tabs; empty when none was.
  std::vector<MenuItem> window_menu(const std::string& label) const;
  // Addresses and files handed to the desktop: an address as it was given,
  // "file:" + a path opened, "folder:" + a file shown in its folder,
  // "dir:" + a folder opened, "text:" + the title of a text window.
  std::vector<std::string> opened_externally() const;
  // The text window shown last, as title and text.
  std::pair<std::string, std::string> text_window() const;
  // A desktop without a viewer for files, or without a file manager: opening
  // one fails as it would there.
  void set_viewers(bool files, bool folders);
  // Every notification shown, in order (their on_action left out).
  std::vector<Notification> notifications() const;
  std::optional<int> exit_code() const;
  int restart_count() const;
  // The arguments of the last restart.
  std::vector<std::string> restart_arguments() const;
  // The process groups the product asked to warm up, in order.
  std::vector<std::string> warmed_up() const;
  // Warm-ups ("warm-up <group>") and windows made ("window <label>"), in
  // the order the product asked for them.
  std::vector<std::string> made_in_order() const;
  // Every set_dashboard_cookie that passed the shell's checks, in order.
  std::vector<Cookie> cookies() const;
  // For each time the service workers were removed, how many cookies had
  // been planted before.
  std::vector<size_t> service_worker_removals() const;
  // Every chooser and every question asked, in order.
  std::vector<PathChoice> path_choices_asked() const;
  std::vector<Confirmation> confirmations_asked() const;
  // How many times the lock's pages were put up and taken down.
  int locks_shown() const;
  // Events handed to a page that was not listening, and so lost.
  std::vector<Emitted> lost_events() const;

 protected:
  void emit_impl(const std::string& label, const std::string& event, const Json& payload) override;
  Status create_window_impl(const WindowOptions& options) override;
  void load_page_impl(const std::string& label) override;
  Status show_in_place_impl(const std::string& label, const std::string& html, const std::string& address) override;
  Status load_address_impl(const std::string& label, const std::string& address) override;
  Status show_window_impl(const std::string& label) override;
  Status open_external_impl(const std::string& address) override;
  Status open_local_file_impl(const std::filesystem::path& path) override;
  Status open_local_folder_impl(const std::filesystem::path& path) override;
  Status show_text_window_impl(const std::string& title, const std::string& text) override;
  Status show_in_folder_impl(const std::filesystem::path& file) override;
  void notify_impl(Notification notification) override;
  void set_cookie_impl(const std::string& name, const std::string& value, const std::vector<std::string>& hosts,
                       std::function<void(Status)> done) override;
  void forget_service_workers_impl(std::function<void()> done) override;
  std::optional<std::string> choose_folder_impl(const std::string& label, const std::string& title) override;
  std::optional<std::filesystem::path> choose_path_impl(const std::string& label, const PathChoice& choice) override;
  bool confirm_impl(const std::string& label, const Confirmation& question) override;
  void exit_begins_impl() override;
  void lock_impl(const std::string& app_page, const std::string& title) override;
  void unlock_impl() override;
  void end_loop_impl(int code) override;
  void restart_impl(const std::vector<std::string>& arguments) override;

 private:
  Window* find(const std::string& label);
  const Window* find(const std::string& label) const;


  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, Window>> windows_;
  std::vector<Emitted> events_;
  std::vector<std::string> warmed_up_;
  std::vector<std::string> made_in_order_;
  std::vector<Emitted> lost_;
  std::map<std::string, Tray> trays_;
  std::vector<MenuItem> app_menu_;
  std::map<std::string, std::vector<MenuItem>> window_menus_;
  TrayHost tray_host_ = TrayHost::Present;
  std::vector<std::string> opened_;
  bool file_viewer_ = true, folder_viewer_ = true;
  std::pair<std::string, std::string> text_window_;
  std::vector<Notification> notifications_;
  std::function<void(const Notification&)> notification_observer_;
  std::vector<Cookie> cookies_;
  std::vector<size_t> service_worker_removals_;
  std::optional<std::string> key_;
  std::optional<std::string> folder_choice_;
  std::deque<std::optional<std::filesystem::path>> path_choices_;
  std::vector<PathChoice> path_choices_asked_;
  bool confirm_answer_ = false;
  std::vector<Confirmation> confirmations_asked_;
  std::optional<int> exit_code_;
  bool loop_ended_ = false;
  int restarts_ = 0;
  std::vector<std::string> restart_args_;
  std::string lock_page_;
  std::string lock_title_;
  int locks_shown_ = 0;
};

}  // namespace merivane
