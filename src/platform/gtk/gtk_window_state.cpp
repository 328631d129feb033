// Window size and state: a window opens at the size and state it was left
// in, kept within the screen it opens on, and tells the product when the
// user changes them.
#include "platform/gtk/gtk_shell_impl.h"

namespace merivane::gtk {

namespace {

// A resize by dragging reports dozens of sizes a second; the one it settles
// on is the one worth keeping.
constexpr guint kSettleMs = 400;

// The work area of the screen a new window opens on: the primary monitor,
// else the first; nothing when the display does not say.
bool screen_work_area(GdkRectangle& area) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  return area.width > 0 && area.height > 0;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  // Only the size the window has on its own counts: un-maximising returns
  // to it.
  if (!top->maximized && !top->fullscreen) {
    gtk_window_get_size(GTK_WINDOW(widget), &top->normal_width, &top->normal_height);
    GtkShell::instance->report_geometry_soon(top);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (maximized == top->maximized && fullscreen == top->fullscreen) return FALSE;
  top->maximized = maximized;
  top->fullscreen = fullscreen;
  GtkShell::instance->report_geometry_soon(top);
  return FALSE;
}

gboolean report_settled(gpointer data) {
  auto* top = static_cast<TopLevel*>(data);
  top->geometry_report.ended();
  GtkShell::instance->report_geometry(top);
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShell::open_with_geometry(TopLevel* top, const WindowOptions& options) {
  WindowGeometry wanted{options.width > 0 ? options.width : 800, options.height > 0 ? options.height : 600,
                        options.maximized, options.fullscreen};
  GdkRectangle area{};
  if (screen_work_area(area))
    wanted = fit_to_screen(wanted, area.width, area.height, options.min_width, options.min_height);
  gtk_window_set_default_size(top->window, wanted.width, wanted.height);
  top->normal_width = wanted.width;
  top->normal_height = wanted.height;
  top->screen_size = {options.width, options.height};
  // Asked before the window is shown, so that it appears that way at once;
  // the window manager decides, and its answer comes as a state event.
  if (wanted.maximized) gtk_window_maximize(top->window);
  if (wanted.fullscreen) gtk_window_fullscreen(top->window);
  top->signals.push_back(connect(top->window, "configure-event", on_configure, top));
  top->signals.push_back(connect(top->window, "window-state-event", on_state, top));
}

void GtkShell::size_for_page(TopLevel* top, const WindowOptions& options, std::string_view page_title) {
  if (options.screen_sizes.empty()) return;
  std::pair<int, int> wanted = size_for_screen(options, page_title);
  if (wanted == top->screen_size) return;
  top->screen_size = wanted;
  WindowGeometry fitted{wanted.first, wanted.second, false, false};
  GdkRectangle area{};
  if (screen_work_area(area))
    fitted = fit_to_screen(fitted, area.width, area.height, options.min_width, options.min_height);
  // The window stays centred where it was (on the window it serves), not
  // pinned by its top-left corner. Where windows cannot place themselves
  // (Wayland) the move does nothing and the compositor decides.
  if (gtk_widget_get_visible(GTK_WIDGET(top->window)) && !top->maximized && !top->fullscreen) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(top->window, &x, &y);
    gtk_window_get_size(top->window, &width, &height);
    gtk_window_move(top->window, x + (width - fitted.width) / 2, y + (height - fitted.height) / 2);
  }
  gtk_window_resize(top->window, fitted.width, fitted.height);
}

void GtkShell::report_geometry_soon(TopLevel* top) {
  if (exiting()) return;
  top->geometry_report.reset();
  top->geometry_report = SourceId(g_timeout_add(kSettleMs, report_settled, top));
}

void GtkShell::report_geometry(TopLevel* top) {
  top->geometry_report.reset();
  if (!handlers_.window_geometry || top->normal_width <= 0 || top->normal_height <= 0) return;
  WindowGeometry geometry{top->normal_width, top->normal_height, top->maximized, top->fullscreen};
  std::vector<std::string> labels;
  if (top->notebook) {
    for (int i = 0; i < gtk_notebook_get_n_pages(top->notebook); ++i)
      if (View* v = find(WEBKIT_WEB_VIEW(gtk_notebook_get_nth_page(top->notebook, i)))) labels.push_back(v->label);
  } else if (top->single) {
    labels.push_back(top->single->label);
  }
  for (const auto& label : labels) handlers_.window_geometry(label, geometry);
}

void GtkShell::flush_geometry_reports() {
  for (const auto& top : tops_)
    if (top->geometry_report) report_geometry(top.get());
}

}  // namespace merivane::gtk
