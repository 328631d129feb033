// End-to-end check of the GTK shell's windows, tabs, menu bar, tray and exit
// under Xvfb: dashboard views share one top-level as tabs, the menu bar's
// accelerators reach the product, closing a tab reports CloseRequested then
// Destroyed for it alone, and an exit request delivers the run events in
// order. Key presses come from xdotool, as a user's would.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_shell.h"
#include "platform/process.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"

using namespace merivane;
using namespace std::chrono_literals;

namespace {

// Guards log_lines, which the shell's handlers fill on the main thread while the driver thread
// waits for entries. Both threads use cv with it.
std::mutex mu;
std::condition_variable cv;
std::vector<std::string> log_lines;  // "run:Ready", "win:main-1:CloseRequested", "menu:new_window", ...
// Counted without the mutex. Main-thread checks made through on_main run while the driver is
// blocked there, so the two do not count at the same moment; keep new checks to that pattern.
int failures = 0;

// The lock is dropped before the notify, so a woken waiter can take the mutex at once.
void record(std::string line) {
  {
    std::lock_guard lock(mu);
    log_lines.push_back(std::move(line));
  }
  cv.notify_all();
}

// The caller must hold mu. This function does not lock it because wait_for calls it with the mutex
// already held, and std::mutex cannot be locked twice by one thread.
bool seen(const std::string& line) {
  for (const auto& l : log_lines)
    if (l == line) return true;
  return false;
}

// Lines are kept for the whole run, so one recorded before the call satisfies it at once; a new
// step needs a label or event not logged before. Call it from the driver thread: on the main
// thread it would block the loop that delivers the events. It returns false when the limit passes.
bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, [&] { return seen(line); });
}

// A failed check is counted and the run goes on, so one run reports every check it reaches.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

const char* kind_name(WindowEventKind k) {
  switch (k) {
    case WindowEventKind::CloseRequested: return "CloseRequested";
    case WindowEventKind::Focused: return "Focused";
    case WindowEventKind::Unfocused: return "Unfocused";
    case WindowEventKind::Destroyed: return "Destroyed";
  }
  return "?";
}

// A run that fails gives an empty string, the same as one that prints nothing. A lost key press
// therefore shows up later, as a wait or check that fails, and a failed search counts as zero
// windows.
std::string xdotool(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = "xdotool";
  o.args = std::move(args);
  auto r = run_captured(o, 10s);
  return r && r->status ? r->out : std::string();
}

// The top-level windows as GTK knows them (main thread only): the one with
// the given title (any, when empty), or the one whose notebook holds `tabs`
// pages.
GtkWindow* top_level(const std::string& title, int tabs = -1) {
  GtkWindow* found = nullptr;
  // The caller owns this list but not the windows in it, so only the list is freed.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // GTK may hold top-levels of its own without a title, and hidden windows stay in the list;
    // both are passed over, even when any title will do.
    if (!t || (!title.empty() && title != t) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (tabs < 0) {
      // Without a tab count the first match wins. With one, the search runs on to the end and a
      // later match replaces an earlier one.
      found = w;
      break;
    }
    // The notebook is looked for among the direct children of the window's one child, no deeper,
    // so a window laid out otherwise is not found by its tab count.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w));
    if (!box || !GTK_IS_CONTAINER(box)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next)
      if (GTK_IS_NOTEBOOK(c->data) && gtk_notebook_get_n_pages(GTK_NOTEBOOK(c->data)) == tabs) found = w;
    g_list_free(children);
  }
  g_list_free(all);
  return found;
}

// The window's find bar and its field, and where they sit (main thread).
struct FindBarWidgets {
  GtkWidget* bar = nullptr;
  GtkWidget* entry = nullptr;
  bool below_tabs = false;
};

// Searches depth first and tests the widget itself before its children. A null result means
// nothing of that type was found; the widget must not be null.
GtkWidget* first_of_type(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = first_of_type(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

// Without a window or a search bar the pointers stay null, which search_open reads as closed and
// field_text as empty. A window with a search bar is expected to have a notebook as well.
FindBarWidgets find_bar_of(GtkWindow* window) {
  FindBarWidgets out;
  if (!window) return out;
  out.bar = first_of_type(GTK_WIDGET(window), GTK_TYPE_SEARCH_BAR);
  if (!out.bar) return out;
  out.entry = first_of_type(out.bar, GTK_TYPE_SEARCH_ENTRY);
  GtkWidget* notebook = first_of_type(GTK_WIDGET(window), GTK_TYPE_NOTEBOOK);
  GtkAllocation bar{}, tabs{};
  gtk_widget_get_allocation(out.bar, &bar);
  gtk_widget_get_allocation(notebook, &tabs);
  // y grows downwards, so the bar must start at or after the notebook's lower edge: with tabs at y
  // 30 and 600 high, a bar at 630 passes and one at 629 does not.
  out.below_tabs = bar.y >= tabs.y + tabs.height;
  return out;
}

bool search_open(const FindBarWidgets& f) { return f.bar && gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(f.bar)); }
std::string field_text(const FindBarWidgets& f) { return f.entry ? gtk_entry_get_text(GTK_ENTRY(f.entry)) : ""; }

// The pattern is a regular expression. xdotool prints one window id a line, so counting newlines
// counts windows: two ids give 2, empty output 0.
size_t visible_windows_named(const std::string& pattern) {
  std::string out = xdotool({"search", "--onlyvisible", "--name", pattern});
  size_t n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

// The ids of custom items come back through the app_menu handler, so new_window and new_tab must
// match the "menu:" lines the driver waits for. Standard items are given by name alone.
std::vector<MenuItem> app_menu() {
  return {
      MenuItem::submenu("Merivane", {MenuItem::standard("about"), MenuItem::separator(), MenuItem::standard("quit")}),
      MenuItem::submenu("File", {MenuItem::custom("new_window", "New Window", "<Primary>n"),
                                 MenuItem::custom("new_tab", "New Tab", "<Primary>t"), MenuItem::separator(),
                                 MenuItem::standard("close_tab"), MenuItem::standard("close_window")}),
      MenuItem::submenu("Edit", {MenuItem::standard("undo"), MenuItem::standard("redo"), MenuItem::separator(),
                                 MenuItem::standard("cut"), MenuItem::standard("copy"), MenuItem::standard("paste"),
                                 MenuItem::standard("select_all"), MenuItem::separator(), MenuItem::standard("find")}),
      MenuItem::submenu("View", {MenuItem::custom("reload", "Reload", "<Primary>r"), MenuItem::separator(),
                                 MenuItem::standard("fullscreen")}),
      MenuItem::submenu("Window", {MenuItem::standard("minimize"), MenuItem::standard("maximize")}),
  };
}

// A data: address needs no server. The page's own title is what tells the windows apart: "First"
// here is looked for later as "First — Merivane". The tabbed flag marks a window that can share a
// notebook, which the setup window lacks.
WindowOptions dashboard(const std::string& label, const std::string& title) {
  WindowOptions w;
  w.label = label;
  w.url = "data:text/html,<title>" + title + "</title><p>" + title + "</p>";
  w.title = "Merivane";
  w.width = 900;
  w.height = 650;
  w.min_width = 600;
  w.min_height = 400;
  w.tabbed = true;
  return w;
}

}  // namespace

// Two threads share the work. This one sets the handlers and runs the GTK loop; the driver sends
// keys through xdotool, waits for log lines and posts each look at a widget back to this thread.
// The driver asks for the exit at the end, run() returns, and the last checks read the log once
// the driver has been joined.
int main(int argc, char** argv) {
  // Line buffering sends each result out at once, even into a pipe, so the lines before a hang or
  // crash are not lost.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  GtkShellOptions options;
  options.identity = app_identity();
  // The test's own site, which its pages may reach as the dashboard's.
  if (const char* site = std::getenv("PROBE_SITE")) options.identity.page_origins.push_back(site);
  options.icons = app_icons();
  options.argc = &argc;
  options.argv = &argv;
  auto made = make_gtk_shell(std::move(options));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    // Differs from the 1 that failed checks give, so the caller can tell a shell that could not be
    // made.
    return 2;
  }
  Shell& shell = **made;

  ShellHandlers h;
  h.setup = [&]() -> Status {
    // Faults in a menu are found when it is set, not when a window shows it.
    check(!shell.set_app_menu({MenuItem::submenu("Bad", {MenuItem::custom("x", "X", "Ctrl+X")})}),
          "a menu with an accelerator not in GTK's form is refused");
    check(!shell.set_app_menu({MenuItem::submenu("Bad", {MenuItem::standard("no_such_item")})}),
          "a menu with an unknown standard item is refused");
    // Returned, not checked: the key presses below depend on this menu, so without it the start
    // itself is to fail.
    if (auto st = shell.set_app_menu(app_menu()); !st) return st;
    std::vector<MenuItem> tray = {MenuItem::custom("open", "Open Merivane"), MenuItem::separator(),
                                  MenuItem::custom("quit", "Quit")};
    if (auto st = shell.create_tray("main", tray); !st) return st;
    check(shell.has_tray("main") && !shell.has_tray("other"), "the tray icon exists under its id");
    // The new entries go in front of the old ones, giving a five-item menu to replace the
    // three-item one.
    tray.insert(tray.begin(), {MenuItem::custom("restart", "↻ Restart to apply update"), MenuItem::separator()});
    check(bool(shell.set_tray_menu("main", tray)), "the tray menu can be replaced");
    check(bool(shell.set_tray_tooltip("main", "Merivane — update ready, restart to apply")), "the tray tooltip can be set");
    check(!shell.set_tray_menu("other", tray), "an unknown tray id is an error");
    // Logged last, just before returning, so that its place ahead of run:Ready shows which came
    // first.
    record("setup");
    return {};
  };
  h.run_event = [](RunEvent e) {
    // Indexed by the enum's value, so the names must keep the order and number of the RunEvent
    // members.
    const char* names[] = {"Ready", "ExitRequested", "Exit", "Reopen"};
    record(std::string("run:") + names[static_cast<int>(e)]);
  };
  h.window_event = [](const WindowEvent& e) {
    // Focus changes get a prefix of their own, so the checks on closing do not depend on how often
    // the focus moves.
    if (e.kind != WindowEventKind::Focused && e.kind != WindowEventKind::Unfocused)
      record("win:" + e.label + ":" + kind_name(e.kind));
    else
      record("focus:" + e.label + ":" + kind_name(e.kind));
    // Refuses each close of the setup window and allows the dashboard's, so both answers are
    // exercised in one run.
    return e.label == "setup" ? CloseResponse::Prevent : CloseResponse::Allow;
  };
  h.app_menu = [](const std::string& id) { record("menu:" + id); };
  h.page_load = [](const std::string& label, const std::string&, PageLoadPhase phase) {
    // Other phases are dropped, so a "load:" line means the page has finished.
    if (phase == PageLoadPhase::Finished) record("load:" + label);
  };
  shell.set_handlers(h);

  WindowOptions setup;
  setup.label = "setup";
  setup.app_page = "index.html";
  setup.title = "Merivane — Setup";
  setup.width = 480;
  setup.height = 720;
  setup.visible = Visible::No;
  // Declared before run(), unlike the dashboard windows, which are created while the loop is
  // running. The driver expects it to exist, hidden, once Ready has arrived.
  shell.declare_window(setup);

  // Started before the loop runs, so its first act is to wait for Ready. It uses main's locals by
  // reference, and main therefore joins it before they go.
  std::thread driver([&] {
    // Runs fn on the GTK thread and returns when it is done, so fn may write to the caller's
    // locals and the caller may read them straight after. Called on the main thread it would
    // deadlock, waiting for a task that this same thread has to run.
    auto on_main = [&](std::function<void()> fn) {
      std::mutex m;
      std::condition_variable done_cv;
      bool done = false;
      shell.post([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        // Notified with the lock still held: the waiter cannot return, and so destroy the mutex
        // and the condition variable on its stack, until this call is over.
        done_cv.notify_all();
      });
      std::unique_lock lock(m);
      done_cv.wait(lock, [&] { return done; });
    };

    check(wait_for("run:Ready"), "Ready arrives after the setup handler");
    {
      std::lock_guard lock(mu);
      // The size is tested first because after a timed-out wait the log may hold fewer than two
      // lines.
      check(log_lines.size() >= 2 && log_lines[0] == "setup" && log_lines[1] == "run:Ready",
            "the setup handler runs before Ready");
    }
    bool setup_hidden = false;
    on_main([&] { setup_hidden = shell.has_window("setup") && !shell.window_is_visible("setup"); });
    check(setup_hidden, "the declared window exists and stays hidden");

    // New Window, then New Tab: the tab joins the key window's notebook.
    on_main([&] { check(bool(shell.create_window(dashboard("main", "First"))), "a dashboard window opens"); });
    check(wait_for("load:main"), "the dashboard page loads");
    // The load event speaks for the page, not for the X server; the pause lets the window be shown
    // and take the focus before key_window() is asked.
    std::this_thread::sleep_for(500ms);
    std::optional<std::string> key;
    on_main([&] {
      // Read before the second window exists, since opening that one could change which window is
      // in front.
      key = shell.key_window();
      check(bool(shell.create_window(dashboard("main-1", "Second"))), "a second dashboard window opens");
      check(bool(shell.attach_as_tab("main-1", *key)), "it becomes a tab of the key window");
      // The refused attach must also leave the tab where it is: the window count and the front tab
      // are checked next.
      check(!shell.attach_as_tab("main-1", "setup"), "the setup window takes no tabs");
      check(!shell.create_window(dashboard("main", "Again")), "a label is never used twice");
    });
    check(key == "main", "the dashboard window is the key window");
    check(wait_for("load:main-1"), "the tab's page loads");
    std::this_thread::sleep_for(500ms);
    // Two windows were created, so a count of 1 shows that the attached one gave up its own
    // top-level.
    check(visible_windows_named(" — Merivane$") == 1, "both dashboard views share one top-level window");
    on_main([&] {
      check(shell.key_window() == std::optional<std::string>("main-1"), "the new tab is in front");
      check(shell.window_is_visible("main") && shell.window_is_visible("main-1"), "both tabs are visible");
    });

    // The window is titled for the tab in front, and the keys switch tabs
    // with the focus in the page, never on the tab strip.
    auto window_is = [&](const std::string& title, const std::string& front) {
      bool ok = false;
      // Keys reach GTK through the X server some time after xdotool returns, so the state is
      // polled: up to 50 tries 100 ms apart, about five seconds.
      for (int i = 0; i < 50 && !ok; ++i) {
        on_main([&] {
          GtkWindow* w = top_level(title);
          GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
          auto* tabs = w ? GTK_NOTEBOOK(first_of_type(GTK_WIDGET(w), GTK_TYPE_NOTEBOOK)) : nullptr;
          GtkWidget* page = tabs ? gtk_notebook_get_nth_page(tabs, gtk_notebook_get_current_page(tabs)) : nullptr;
          // The title alone would not do. The shell must name the same tab as its key window, and
          // the focus must be on the notebook's current page, which must itself be a web view.
          ok = w && shell.key_window() == std::optional<std::string>(front) && focus && focus == page &&
               WEBKIT_IS_WEB_VIEW(focus);
        });
        if (!ok) std::this_thread::sleep_for(100ms);
      }
      return ok;
    };
    // Key presses go to whichever window has the X focus; --sync waits until this one has it.
    xdotool({"search", "--onlyvisible", "--name", " — Merivane$", "windowfocus", "--sync"});
    on_main([&] {
      GtkWindow* w = top_level("Second — Merivane");
      check(w != nullptr, "the window takes the title of the page in front");
      // Before its page paints, a tab shows the theme's background, not white.
      GdkRGBA theme{}, shown{};
      auto* tabs = w ? GTK_NOTEBOOK(first_of_type(GTK_WIDGET(w), GTK_TYPE_NOTEBOOK)) : nullptr;
      // Page 0 is the "First" tab. Its page sets no background, so the view still has the colour
      // it was given from outside.
      GtkWidget* page = tabs ? gtk_notebook_get_nth_page(tabs, 0) : nullptr;
      if (page && WEBKIT_IS_WEB_VIEW(page)) webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(page), &shown);
      // False when the theme defines no such colour. Both values then start as zeros and might
      // compare equal, which is why the check also asks for this flag.
      bool themed = w && gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(w)), "theme_bg_color", &theme);
      // Compared as the screen shows them: WebKit keeps the colour in less precision.
      gchar* theme_text = gdk_rgba_to_string(&theme);
      gchar* shown_text = gdk_rgba_to_string(&shown);
      check(themed && std::string(theme_text) == shown_text, "a tab's view takes the theme's background while it loads");
      g_free(theme_text);
      g_free(shown_text);
    });
    // The rows form a chain: the second tab is in front at the start, and each press must switch
    // to the other one, so a key that does nothing fails. With two tabs alt+9 has to mean the
    // last. The chain ends on "Second", where the find bar checks begin; keep that when adding
    // rows.
    struct TabKey {
      const char* keys;
      const char* title;
      const char* front;
    } tab_keys[] = {
        {"alt+1", "First — Merivane", "main"},   {"ctrl+Tab", "Second — Merivane", "main-1"},
        {"ctrl+shift+Tab", "First — Merivane", "main"}, {"alt+9", "Second — Merivane", "main-1"},
        {"ctrl+Page_Up", "First — Merivane", "main"},  {"ctrl+Page_Down", "Second — Merivane", "main-1"},
    };
    for (const auto& k : tab_keys) {
      // From the tab strip too, where a click on a tab leaves the focus.
      on_main([&] {
        // Puts the focus on the notebook before the press, so the check on the page's focus
        // afterwards proves that the key moved it.
        if (GtkWindow* w = top_level("")) gtk_widget_grab_focus(first_of_type(GTK_WIDGET(w), GTK_TYPE_NOTEBOOK));
      });
      xdotool({"key", "--clearmodifiers", k.keys});
      check(window_is(k.title, k.front), std::string(k.keys) + " brings " + k.front +
                                             " forward, the window titled for it, the focus in its page");
    }

    // The find bar's field takes its own editing keys, never the page's.
    xdotool({"key", "--clearmodifiers", "ctrl+f"});
    // Gives the bar time to open and take the focus; characters typed sooner could go to the page.
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "30", "abc"});
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    // If Ctrl+A had gone to the page, the field would now read "abcx" instead of "x".
    xdotool({"type", "--delay", "30", "x"});
    std::this_thread::sleep_for(300ms);
    on_main([&] {
      auto bar = find_bar_of(top_level("Second — Merivane"));
      check(search_open(bar), "Ctrl+F opens the find bar");
      check(bar.below_tabs, "the find bar sits below the tabs, with the page it searches");
      check(field_text(bar) == "x", "Ctrl+A selects the field's text, so typing replaces it (field: \"" +
                                        field_text(bar) + "\")");
      // Set here so the paste has known text. The caret stands after the "x", so Ctrl+V must make
      // "xpasted".
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted", -1);
    });
    xdotool({"key", "--clearmodifiers", "ctrl+v"});
    std::this_thread::sleep_for(300ms);
    on_main([&] {
      auto bar = find_bar_of(top_level("Second — Merivane"));
      check(field_text(bar) == "xpasted", "Ctrl+V pastes into the field (field: \"" + field_text(bar) + "\")");
    });
    // The bar belongs to the tab it searches: the other tab has none, and
    // coming back gives this one its search again.
    xdotool({"key", "--clearmodifiers", "ctrl+Tab"});
    // The second tab is the last, so Ctrl+Tab wraps round to the first.
    check(window_is("First — Merivane", "main"), "Ctrl+Tab leaves the find bar's field for the other page");
    on_main([&] {
      check(!search_open(find_bar_of(top_level("First — Merivane"))), "the other tab shows no find bar");
    });
    xdotool({"key", "--clearmodifiers", "ctrl+Tab"});
    std::this_thread::sleep_for(300ms);
    on_main([&] {
      auto bar = find_bar_of(top_level("Second — Merivane"));
      check(search_open(bar) && field_text(bar) == "xpasted", "back on its tab, the find bar is there with its text");
      // Closed through GTK itself, not by a key, so the check that follows tests that the focus
      // returns to the page however the bar is closed.
      if (bar.bar) gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar.bar), FALSE);
    });
    check(window_is("Second — Merivane", "main-1"), "closing the find bar gives the page the focus");

    // The menu bar's accelerators reach the product; Ctrl+W closes the
    // current tab only.
    xdotool({"search", "--onlyvisible", "--name", " — Merivane$", "windowfocus", "--sync"});
    xdotool({"key", "--clearmodifiers", "ctrl+n"});
    check(wait_for("menu:new_window"), "Ctrl+N reaches the application menu handler as new_window");
    xdotool({"key", "--clearmodifiers", "ctrl+t"});
    check(wait_for("menu:new_tab"), "Ctrl+T reaches it as new_tab");
    xdotool({"key", "--clearmodifiers", "ctrl+w"});
    check(wait_for("win:main-1:Destroyed"), "Ctrl+W closes the current tab");
    {
      std::lock_guard lock(mu);
      auto req = std::find(log_lines.begin(), log_lines.end(), "win:main-1:CloseRequested");
      auto gone = std::find(log_lines.begin(), log_lines.end(), "win:main-1:Destroyed");
      // A CloseRequested that was never logged leaves req at the end of the log, which is not
      // before gone, so that case fails too.
      check(req < gone, "CloseRequested comes before Destroyed");
      check(!seen("win:main:CloseRequested"), "the other tab is not asked to close");
    }
    std::vector<std::string> labels;
    on_main([&] { labels = shell.window_labels(); });
    // The order counts: the setup window was declared before the first dashboard window was
    // created.
    check(labels == std::vector<std::string>({"setup", "main"}), "the window list holds setup and main");
    // The X server learns of the closed tab asynchronously; give it a moment.
    bool one_window = false;
    // Up to 30 tries 100 ms apart, about three seconds.
    for (int i = 0; i < 30 && !one_window; ++i) {
      one_window = visible_windows_named(" — Merivane$") == 1;
      if (!one_window) std::this_thread::sleep_for(100ms);
    }
    check(one_window, "the remaining tab keeps its window");

    // A question before something that cannot be undone: heading and detail
    // left-aligned, the going-ahead button marked destructive, Cancel the
    // answer to Enter.
    on_main([&] {
      // Filled in by the timer below while confirm() is still waiting. It can live on this stack
      // because confirm() returns only after the dialog has been answered.
      struct Seen {
        bool destructive = false, left_aligned = false, found = false;
      } q;
      // confirm() blocks this thread until there is an answer, but GTK's loop keeps running
      // beneath it, so a timer set beforehand can inspect the dialog and close it. A C callback
      // cannot capture, so the results travel through the data pointer.
      g_timeout_add(300, [](gpointer data) -> gboolean {
        auto* q = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
          if (!t || std::string(t) != "Go Back" || !GTK_IS_DIALOG(l->data)) continue;
          GtkDialog* dialog = GTK_DIALOG(l->data);
          q->found = true;
          GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
          q->destructive = accept && gtk_style_context_has_class(gtk_widget_get_style_context(accept),
                                                                 GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
          GtkWidget* label = first_of_type(gtk_dialog_get_content_area(dialog), GTK_TYPE_LABEL);
          // An xalign of 0 puts the text at the left edge; GTK's default of 0.5 would centre it.
          q->left_aligned = label && gtk_label_get_xalign(GTK_LABEL(label)) == 0;
          // The response GTK sends when a dialog's window is closed, so this tests that closing
          // counts as "no".
          gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
        }
        g_list_free(all);
        // Removes the timer after one run, so it cannot fire again when q is gone.
        return G_SOURCE_REMOVE;
      }, &q);
      bool yes = shell.confirm("main", {"Go Back", "Go back to version 1.0?", "Your data is put back.", "_Go Back"});
      check(q.found && !yes, "the question is asked and closing it is no");
      check(q.destructive, "the button that goes ahead is marked destructive");
      check(q.left_aligned, "the question's heading is left-aligned");
    });

    // Without the desktop's portal the file chooser is GTK's dialog, made
    // by the shell so that the button that goes ahead is the suggested one
    // and Enter's; a file filter offers what it names. Both choosers, each
    // cancelled.
    struct ChooserCase {
      PathChoice choice;
      const char* label;
    };
    // No filter name and no patterns, as a folder is chosen; the file choice below has both. The
    // last check in the loop relies on this difference.
    PathChoice folder_choice{PathChoice::Kind::SelectFolder, "Back Up — Choose a Folder", {}, "_Back Up Here", {}, {}};
    PathChoice file_choice{PathChoice::Kind::OpenFile, "Restore — Choose a Backup", {}, "_Restore…", "Backups",
                           {"*.tar.gz"}};
    for (const auto& c : {ChooserCase{folder_choice, "_Back Up Here"}, ChooserCase{file_choice, "_Restore…"}}) {
      on_main([&] {
        struct Seen {
          // The title goes in with the results because the callback has no other way to know which
          // of the two dialogs to look for.
          std::string title, accept;
          bool found = false, suggested = false, is_default = false, filtered = false;
        } q{c.choice.title, {}};
        // As with confirm(), the timer must be set before the blocking call and does its work
        // while choose_path() waits.
        g_timeout_add(300, [](gpointer data) -> gboolean {
          auto* q = static_cast<Seen*>(data);
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
            if (!t || q->title != t || !GTK_IS_FILE_CHOOSER_DIALOG(l->data)) continue;
            GtkDialog* dialog = GTK_DIALOG(l->data);
            q->found = true;
            GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
            if (accept) {
              q->accept = gtk_button_get_label(GTK_BUTTON(accept));
              q->suggested = gtk_style_context_has_class(gtk_widget_get_style_context(accept),
                                                         GTK_STYLE_CLASS_SUGGESTED_ACTION);
              // The default widget is the one Enter activates, so this stands for pressing the
              // key.
              q->is_default = gtk_widget_has_default(accept);
            }
            GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
            // The filter's name is what the user sees in the dialog; the folder chooser should
            // have no filter at all.
            q->filtered = filter && std::string(gtk_file_filter_get_name(filter)) == "Backups";
            gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
          }
          g_list_free(all);
          return G_SOURCE_REMOVE;
        }, &q);
        auto chosen = shell.choose_path("main", c.choice);
        check(q.found && !chosen, c.choice.title + ": GTK's chooser dialog is shown and Cancel chooses nothing");
        // GTK returns the label as it was set, with the underscore that marks the mnemonic, so the
        // expected text keeps it.
        check(q.accept == c.label, c.choice.title + ": its button reads " + c.label + " (" + q.accept + ")");
        check(q.suggested && q.is_default, c.choice.title + ": the button that goes ahead is the suggested one, and Enter's");
        // Compared both ways: a filter missing from the file chooser fails, and so does one that
        // turns up in the folder chooser.
        check(q.filtered == (c.choice.kind == PathChoice::Kind::OpenFile),
              c.choice.title + ": a file filter only where files are chosen");
      });
    }

    // The setup window opens centred on the dashboard window it serves.
    on_main([&] { (void)shell.show_window("setup"); });
    std::this_thread::sleep_for(500ms);
    on_main([&] {
      GtkWindow* setup_window = top_level("Merivane — Setup");
      // Found by its tab count: one tab is left since Ctrl+W, and the setup window is not meant to
      // match because it has no notebook.
      GtkWindow* dashboard_window = top_level("", 1);
      int sx = 0, sy = 0, sw = 0, sh = 0, dx = 0, dy = 0, dw = 0, dh = 0;
      if (setup_window && dashboard_window) {
        gtk_window_get_position(setup_window, &sx, &sy);
        gtk_window_get_size(setup_window, &sw, &sh);
        gtk_window_get_position(dashboard_window, &dx, &dy);
        gtk_window_get_size(dashboard_window, &dw, &dh);
      }
      check(setup_window && gtk_window_get_transient_for(setup_window) == dashboard_window,
            "the setup window belongs to the dashboard window in front");
      // Compares the centres and allows 40 pixels for rounding and window placement. A 900 by 650
      // dashboard at 100,50 has its centre at 550,375; a 480 by 720 setup window at 310,15 has the
      // same one.
      check(std::abs((sx + sw / 2) - (dx + dw / 2)) <= 40 && std::abs((sy + sh / 2) - (dy + dh / 2)) <= 40,
            "the setup window is centred on it (" + std::to_string(sx) + "," + std::to_string(sy) + " over " +
                std::to_string(dx) + "," + std::to_string(dy) + ")");
      (void)shell.hide_window("setup");
    });

    // The setup window refuses to close; the product decides.
    on_main([&] {
      (void)shell.show_window("setup");
      (void)shell.close_window("setup");
      // close_window() goes through the window_event handler, whose answer for "setup" is Prevent.
      check(shell.has_window("setup"), "a prevented close keeps the window");
      (void)shell.hide_window("setup");
      check(!shell.window_is_visible("setup"), "hide hides it");
      (void)shell.focus_window("main");
    });

    // A separate New Window is its own top-level.
    on_main([&] { (void)shell.create_window(dashboard("main-2", "Third")); });
    check(wait_for("load:main-2"), "a separate dashboard window loads");
    std::this_thread::sleep_for(500ms);
    // One for the first window and one for this one. The setup window was hidden again above, and
    // its title does not end in the pattern.
    check(visible_windows_named(" — Merivane$") == 2, "a window not attached as a tab is a top-level of its own");
    {
      std::lock_guard lock(mu);
      check(seen("focus:main:Focused"), "a dashboard window gaining focus is reported");
    }

    // The window manager's close button: the setup window's close is
    // prevented by the product; a tabbed window closes each of its tabs.
    on_main([&] {
      (void)shell.show_window("setup");
      // Acts as the title bar's close button would, so it tests the path from GTK to the handler
      // and not the shell's own close_window().
      if (GtkWindow* w = top_level("Merivane — Setup")) gtk_window_close(w);
    });
    check(wait_for("win:setup:CloseRequested"), "the close button asks the product about the setup window");
    on_main([&] {
      check(shell.has_window("setup"), "the prevented close keeps the setup window");
      (void)shell.hide_window("setup");
      (void)shell.create_window(dashboard("main-3", "Fourth"));
      (void)shell.attach_as_tab("main-3", "main");
    });
    check(wait_for("load:main-3"), "a tab added to the first window loads");
    on_main([&] {
      // Two tabs single out the first window, as main-2 stands alone in the other one.
      GtkWindow* w = top_level("", 2);
      check(w != nullptr, "the first window holds two tabs");
      if (w) gtk_window_close(w);
    });
    check(wait_for("win:main:Destroyed") && wait_for("win:main-3:Destroyed"),
          "closing a tabbed window closes each of its tabs");
    labels.clear();
    on_main([&] { labels = shell.window_labels(); });
    // Only the tabs of the closed window may go; the hidden setup window and main-2 keep their
    // places.
    check(labels == std::vector<std::string>({"setup", "main-2"}), "the other dashboard window stays open");

    // Ctrl+Shift+W closes the whole window, every tab of it, where Ctrl+W
    // closed one.
    on_main([&] {
      (void)shell.create_window(dashboard("main-4", "Fifth"));
      (void)shell.attach_as_tab("main-4", "main-2");
    });
    check(wait_for("load:main-4"), "a tab added to the other window loads");
    // The tab attached last is in front and titles the window, so the anchored pattern finds the
    // window by "Fifth".
    xdotool({"search", "--onlyvisible", "--name", "^Fifth — Merivane$", "windowfocus", "--sync"});
    xdotool({"key", "--clearmodifiers", "ctrl+shift+w"});
    check(wait_for("win:main-2:Destroyed") && wait_for("win:main-4:Destroyed"),
          "Ctrl+Shift+W closes the window with both its tabs");

    // A tab loading a page of an origin seen before shows the background
    // that origin's page had, not the theme's, until it paints; once loaded,
    // a page that paints none has the theme's back. The site (PROBE_SITE)
    // holds its second page back for a while.
    if (const char* site = std::getenv("PROBE_SITE")) {
      // Both addresses have the same origin, which is what the remembered colour goes by. The
      // second is the page that the site holds back.
      const std::string painted = std::string(site) + "/painted", slow = std::string(site) + "/slow-clear";
      // Looks through each tab of each window for the view at exactly this address and returns its
      // colour as text. "none" matches no colour, so a page that is not open fails the comparison.
      auto background_of = [&](const std::string& uri) {
        std::string out = "none";
        on_main([&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            GtkWidget* notebook = first_of_type(GTK_WIDGET(l->data), GTK_TYPE_NOTEBOOK);
            if (!notebook) continue;
            for (int i = 0; i < gtk_notebook_get_n_pages(GTK_NOTEBOOK(notebook)); ++i) {
              GtkWidget* page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(notebook), i);
              const char* at = WEBKIT_IS_WEB_VIEW(page) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(page)) : nullptr;
              if (!at || uri != at) continue;
              GdkRGBA color{};
              webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(page), &color);
              char* text = gdk_rgba_to_string(&color);
              out = text;
              g_free(text);
            }
          }
          g_list_free(all);
        });
        return out;
      };
      // Not a colour either, so if the theme could not be read the comparisons below fail instead
      // of passing by chance.
      std::string theme = "unknown";
      // Opens a window at the address and reads the theme's colour anew in the same main-thread
      // step. It does not wait for the page, so the caller can look at the view while it is still
      // loading.
      auto open_at = [&](const std::string& label, const std::string& url) {
        on_main([&] {
          WindowOptions w = dashboard(label, label);
          w.url = url;
          (void)shell.create_window(w);
          if (GtkWindow* window = top_level("")) {
            GdkRGBA color{};
            if (gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(window)), "theme_bg_color",
                                               &color)) {
              char* text = gdk_rgba_to_string(&color);
              theme = text;
              g_free(text);
            }
          }
        });
      };
      open_at("main-5", painted);
      check(wait_for("load:main-5"), "a page with a background of its own loads");
      std::this_thread::sleep_for(700ms);  // its colour is read once it has loaded
      open_at("main-6", slow);
      // Long enough for the view to exist with its first background, and meant to be shorter than
      // the site's delay.
      std::this_thread::sleep_for(800ms);
      bool loaded = false;
      {
        std::lock_guard lock(mu);
        loaded = seen("load:main-6");
      }
      // The page must still be loading for the colour to prove anything: once loaded, it should be
      // the theme's. Both colours are printed to show which one was used.
      check(!loaded && background_of(slow) == "rgb(18,52,86)",
            "a tab loading another page of that origin shows that colour meanwhile (" + background_of(slow) +
                ", the theme's " + theme + ")");
      check(wait_for("load:main-6"), "the held page loads");
      std::this_thread::sleep_for(700ms);
      check(background_of(slow) == theme,
            "a page that paints no background has the theme's behind it (" + background_of(slow) + ")");
      // The query makes the address differ from the tab opened just before, which is still there,
      // so background_of() cannot pick that one. The origin stays the same.
      open_at("main-7", slow + "?again");
      std::this_thread::sleep_for(800ms);
      check(background_of(slow + "?again") == theme,
            "that origin's colour is forgotten once its page painted none (" + background_of(slow + "?again") + ")");
      // Waited for even though the colour has been checked, so the exit does not start in the
      // middle of a load.
      check(wait_for("load:main-7"), "the held page loads again");
    }

    // The driver's last act. An on_main() after this could wait for ever on a task that the ended
    // loop does not run.
    shell.request_exit(0);
  });

  // Blocks until the exit is done, delivering every handler call and every task from on_main on
  // this thread.
  int code = shell.run();
  driver.join();
  std::lock_guard lock(mu);
  // A line not in the log gets the log's length, which is greater than the place of any line
  // present. A missing run:Exit would thus seem to come last, so the checks ask seen() first.
  auto pos = [&](const std::string& l) { return std::find(log_lines.begin(), log_lines.end(), l) - log_lines.begin(); };
  check(seen("run:ExitRequested") && seen("run:Exit") && pos("run:ExitRequested") < pos("run:Exit"),
        "ExitRequested comes before Exit");
  check(seen("win:main-2:Destroyed") && pos("win:main-2:Destroyed") < pos("run:Exit"),
        "open windows are reported closed before Exit");
  check(code == 0, "the loop ends with the requested code");
  std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "PASSED", failures);
  // A failed check ends the process with 1 whatever code the loop returned.
  return failures ? 1 : 0;
}
