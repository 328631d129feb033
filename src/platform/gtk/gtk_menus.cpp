// The menu bar of dashboard windows and the tray indicator.
#include <gdk/gdkwayland.h>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "util/log.h"

namespace merivane::gtk {

namespace {

// Turns lists of MenuItem into GTK menus for window menu bars and the tray indicator, and sends
// each activation back to the shell. One recursive builder serves both places; the item's target,
// its window and its standard flag decide where a click goes. Menu bar contents are first built on
// a throwaway probe, and only a menu that passes is stored and installed. Tray menus are built
// directly and handed to the indicator once they are complete. Standard items act on a window and
// its current view, while custom items reach the product's handlers by id.
enum class Target { AppMenu, Tray };

// What one activated item needs to know. Each connected item gets its own heap copy, which belongs
// to the signal closure and is freed by free_action, so it does not depend on the MenuItem list it
// was built from.
struct ItemAction {
  Target target;
  TopLevel* top;  // the window whose menu bar holds the item; none in the tray
  std::string id;
  // True sends the id to on_standard_item whatever the target; false sends it to the product's
  // app_menu or tray_menu handler.
  bool standard;
};

struct StandardItem {
  std::string_view id;
  const char* label;        // nullptr: not offered on this desktop
  const char* accelerator;  // GTK form, or nullptr
  // Keys that do the same without being shown (Ctrl+= beside Ctrl++, as
  // browsers take both for Zoom In).
  const char* also[2] = {nullptr, nullptr};
};

// The standard items as GTK offers them, with GNOME's keys: Ctrl+W closes
// the tab, Ctrl+Shift+W the window; minimising and maximising are the
// window manager's keys, not ours.
constexpr StandardItem kStandardItems[] = {
    {"about", "About Merivane", nullptr},
    {"quit", "Quit", "<Primary>q"},
    {"close_tab", "Close Tab", "<Primary>w"},
    {"close_window", "Close Window", "<Primary><Shift>w"},
    {"undo", "Undo", "<Primary>z"},
    {"redo", "Redo", "<Primary><Shift>z"},
    {"cut", "Cut", "<Primary>x"},
    {"copy", "Copy", "<Primary>c"},
    {"paste", "Paste", "<Primary>v"},
    {"select_all", "Select All", "<Primary>a"},
    {"fullscreen", "Toggle Full Screen", "F11"},
    {"minimize", "Minimize", nullptr},
    {"maximize", "Maximize", nullptr},
    {"back", "Back", "<Alt>Left"},
    {"forward", "Forward", "<Alt>Right"},
    {"find", "Find…", "<Primary>f"},
    {"find_next", "Find Next", "F3", {"<Primary>g"}},
    {"find_previous", "Find Previous", "<Shift>F3", {"<Primary><Shift>g"}},
    {"print", "Print…", "<Primary>p"},
    {"zoom_in", "Zoom In", "<Primary>plus", {"<Primary>equal", "<Primary>KP_Add"}},
    {"zoom_out", "Zoom Out", "<Primary>minus", {"<Primary>KP_Subtract"}},
    {"actual_size", "Actual Size", "<Primary>0", {"<Primary>KP_0"}},
};

// A null result means the id is unknown, which fill_menu reports as an error. A known id whose
// label is null is a different case: fill_menu leaves that item out silently.
const StandardItem* standard_item(std::string_view id) {
  for (const auto& item : kStandardItems)
    if (item.id == id) return &item;
  return nullptr;
}

// The standard flag is tested before the target, so a standard item in the tray also goes to
// on_standard_item, with a null window. A custom item whose handler is not set does nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  GtkShell& shell = *GtkShell::instance;
  if (action->standard) {
    shell.on_standard_item(action->top, action->id);
  } else if (action->target == Target::AppMenu) {
    if (shell.handlers().app_menu) shell.handlers().app_menu(action->id);
  } else {
    if (shell.handlers().tray_menu) shell.handlers().tray_menu(action->id);
  }
}

// Has the GClosureNotify signature because GLib calls it when the connection's closure is
// finalized, which follows the destruction of the menu item.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

// The words an item shows; empty for separators and for what this desktop
// does not offer.
std::string shown_label(const MenuItem& item) {
  if (item.kind == MenuItem::Kind::Separator) return {};
  if (item.kind != MenuItem::Kind::Standard || !item.label.empty()) return item.label;
  const StandardItem* standard = standard_item(item.id);
  return standard && standard->label ? standard->label : "";
}

// Parses the text even when `accel` is null and binds the key only when there is a group. That
// lets check_menu find a bad accelerator without any window.
Status add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& gtk_text,
                       GtkAccelFlags flags = GTK_ACCEL_VISIBLE) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_text.c_str(), &key, &mods);
  // GTK reports text it cannot parse by setting the key to 0, not through a return value.
  if (key == 0) return fail("invalid accelerator `" + gtk_text + "`");
  if (accel) gtk_widget_add_accelerator(item, "activate", accel, key, mods, flags);
  return {};
}

// Builds the items into `shell` (a GtkMenu or GtkMenuBar). Separators never
// lead, trail or follow each other, so leaving out the items this desktop
// lacks leaves no gaps.
Status fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items, Target target, TopLevel* top,
                 GtkAccelGroup* accel) {
  // Every item of a window's menus gets its own access key (Alt+F for File,
  // then F for an item), as GNOME's keyboard users expect. The tray's menu
  // is the panel's to show, and some panels would show the marks as they
  // stand.
  std::vector<std::string> shown;
  for (const auto& item : items) shown.push_back(shown_label(item));
  std::vector<std::string> keyed = shown;
  if (target == Target::AppMenu) {
    keyed = with_access_keys(shown);
  } else {
    for (auto& label : keyed)  // shown as they stand: a label's own underscore stays one
      for (size_t at = label.find('_'); at != std::string::npos; at = label.find('_', at + 2)) label.insert(at, 1, '_');
  }
  bool last_was_separator = true;
  GtkWidget* pending_separator = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    const char* label = keyed[i].c_str();
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        if (!last_was_separator && !pending_separator) pending_separator = gtk_separator_menu_item_new();
        continue;
      case MenuItem::Kind::Custom: {
        if (item.id.empty()) return fail("a menu item has no id");
        widget = gtk_menu_item_new_with_mnemonic(label);
        if (!item.accelerator.empty()) {
          if (auto st = add_accelerator(widget, accel, item.accelerator); !st) {
            gtk_widget_destroy(widget);
            return st;
          }
        }
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemAction{target, top, item.id, false}, free_action, GConnectFlags{});
        break;
      }
      case MenuItem::Kind::Standard: {
        const StandardItem* standard = standard_item(item.id);
        if (!standard) return fail("unknown standard menu item `" + item.id + "`");
        if (!standard->label) continue;
        widget = gtk_menu_item_new_with_mnemonic(label);
        if (standard->accelerator) (void)add_accelerator(widget, accel, standard->accelerator);
        for (const char* also : standard->also)
          if (also) (void)add_accelerator(widget, accel, also, GtkAccelFlags(0));
        if (top && item.id == "back") top->back_item = widget;
        if (top && item.id == "forward") top->forward_item = widget;
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemAction{target, top, item.id, true}, free_action, GConnectFlags{});
        break;
      }
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(label);
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        if (auto st = fill_menu(GTK_MENU_SHELL(sub), item.children, target, top, accel); !st) {
          gtk_widget_destroy(widget);
          return st;
        }
        break;
      }
    }
    if (pending_separator) {
      gtk_menu_shell_append(shell, pending_separator);
      pending_separator = nullptr;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(shell, widget);
    last_was_separator = false;
  }
  if (pending_separator) gtk_widget_destroy(pending_separator);
  return {};
}

}  // namespace

// Replaces the window's menu bar from the stored menus. Windows with a notebook share app_menu_; a
// single-view window uses the entry under its view's label, and ends up without a bar when there
// is no entry or the entry is empty.
void GtkShell::install_menubar(TopLevel* top) {
  if (top->menubar) {
    gtk_widget_destroy(top->menubar);
    top->menubar = nullptr;
  }
  // The old items went with the old bar. Clearing the pointers before the early returns keeps them
  // from naming destroyed widgets when no new bar is built.
  top->back_item = top->forward_item = nullptr;
  const std::vector<MenuItem>* menu = &app_menu_;
  if (!top->notebook) {
    auto it = top->single ? window_menus_.find(top->single->label) : window_menus_.end();
    if (it == window_menus_.end()) return;
    menu = &it->second;
  }
  if (menu->empty()) return;
  GtkWidget* bar = gtk_menu_bar_new();
  // The menu was checked when it was set; a failure here cannot happen.
  if (auto st = fill_menu(GTK_MENU_SHELL(bar), *menu, Target::AppMenu, top, top->accel); !st) {
    shell_diag("could not build the menu bar: " + st.error().text);
    gtk_widget_destroy(bar);
    return;
  }
  gtk_box_pack_start(GTK_BOX(top->box), bar, FALSE, FALSE, 0);
  // The window's content may already be in the box, so the bar is packed and then moved to
  // position 0 to sit above it.
  gtk_box_reorder_child(GTK_BOX(top->box), bar, 0);
  gtk_widget_show_all(bar);
  top->menubar = bar;
  // Must come after fill_menu, which has just set back_item and forward_item to the new widgets.
  update_history_items(top);
}

namespace {

// Builds the menu once to find every fault before any window shows it.
Status check_menu(const std::vector<MenuItem>& submenus) {
  GtkWidget* probe = gtk_menu_bar_new();
  // A new widget has a floating reference and the probe gets no parent to take it. Sinking it
  // gives this function a reference of its own, released after the destroy.
  g_object_ref_sink(probe);
  Status st = fill_menu(GTK_MENU_SHELL(probe), submenus, Target::AppMenu, nullptr, nullptr);
  gtk_widget_destroy(probe);
  g_object_unref(probe);
  return st;
}

}  // namespace

// The check comes before the assignment, so a faulty menu returns an error and leaves both the
// stored menu and the visible bars as they were.
Status GtkShell::set_app_menu(const std::vector<MenuItem>& submenus) {
  if (auto st = check_menu(submenus); !st) return st;
  app_menu_ = submenus;
  for (const auto& top : tops_)
    if (top->notebook) install_menubar(top.get());
  return {};
}

Status GtkShell::set_window_menu(const std::string& label, const std::vector<MenuItem>& submenus) {
  if (auto st = check_menu(submenus); !st) return st;
  window_menus_[label] = submenus;
  // Only a single-view window is rebuilt. For a label that lives in a notebook the menu is stored,
  // but the window keeps showing the application menu.
  if (View* view = find(label); view && !view->top->notebook) install_menubar(view->top);
  return {};
}

void GtkShell::watch_tray_host() {
  // A nonzero id means the watch is already running, so repeated calls do not register a second
  // one.
  if (tray_host_watch_) return;
  // Asked at start and followed while the loop runs: a panel may come and go
  // (a session that starts its tray host late, an extension switched off).
  // No session bus at all counts as no host, through the same callback.
  tray_host_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->tray_host_ != TrayHost::Present) shell_diag("the desktop shows tray icons");
        shell->tray_host_ = TrayHost::Present;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->tray_host_ != TrayHost::Absent)
          shell_diag("the desktop shows no tray icons: closing the last window quits");
        shell->tray_host_ = TrayHost::Absent;
      },
      this, nullptr);
}

void GtkShell::on_standard_item(TopLevel* top, const std::string& id) {
  if (!top) top = last_active_;
  if (top && on_browsing_item(top, id)) return;
  View* view = current_view(top);
  if (id == "quit") {
    request_exit(0);
  } else if (id == "about") {
    // The icon from the application's own files: an icon name finds nothing
    // in a copy the desktop's icon theme does not know (a build tree).
    auto icon = options_.icons.find(128);
    GdkPixbuf* logo = icon == options_.icons.end() ? nullptr : gdk_pixbuf_new_from_file(icon->second.c_str(), nullptr);
    if (logo)
      gtk_show_about_dialog(top ? top->window : nullptr, "program-name", identity().name.c_str(), "version",
                            identity().version.c_str(), "logo", logo, nullptr);
    else
      gtk_show_about_dialog(top ? top->window : nullptr, "program-name", identity().name.c_str(), "version",
                            identity().version.c_str(), "logo-icon-name", identity().program.c_str(), nullptr);
    if (logo) g_object_unref(logo);
  } else if (id == "close_tab") {
    if (view) request_close(view);
  } else if (id == "close_window") {
    if (top) request_close_top(top);
  } else if (!top) {
    return;
  } else if (id == "fullscreen") {
    if (top->fullscreen)
      gtk_window_unfullscreen(top->window);
    else
      gtk_window_fullscreen(top->window);
  } else if (id == "minimize") {
    gtk_window_iconify(top->window);
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(top->window))
      gtk_window_unmaximize(top->window);
    else
      gtk_window_maximize(top->window);
  } else if (edit_focused_field(top, id)) {
    return;
  } else if (view) {
    const char* command = id == "undo"         ? WEBKIT_EDITING_COMMAND_UNDO
                          : id == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                          : id == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                          : id == "copy"       ? WEBKIT_EDITING_COMMAND_COPY
                          : id == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                          : id == "select_all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                               : nullptr;
    if (command) webkit_web_view_execute_editing_command(view->web, command);
  }
}

// Returns null and fills `st` on failure. With no accelerator group, shortcuts are checked but not
// bound; with no window, standard items fall back to the last active one.
static GtkWidget* build_tray_menu(const std::vector<MenuItem>& items, Status& st) {
  GtkWidget* menu = gtk_menu_new();
  st = fill_menu(GTK_MENU_SHELL(menu), items, Target::Tray, nullptr, nullptr);
  if (!st) {
    gtk_widget_destroy(menu);
    return nullptr;
  }
  gtk_widget_show_all(menu);
  return menu;
}

Status GtkShell::create_tray(const std::string& id, const std::vector<MenuItem>& menu) {
  if (has_tray(id)) return fail("a tray icon with id `" + id + "` already exists");
  auto icon = options_.icons.find(128);
  if (icon == options_.icons.end()) return fail("the application has no icon for the tray");
  Status st;
  GtkWidget* gtk_menu = build_tray_menu(menu, st);
  if (!gtk_menu) return st;
  // Where no tray host runs, the indicator stands in with GTK's status icon,
  // which exists only on X11: on Wayland it has no window and each start
  // warned of it. There the icon simply waits for a host.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    indicator_class->fallback = nullptr;
    g_type_class_unref(indicator_class);
  }
  std::string indicator_id = identity().id + "." + id;
  AppIndicator* indicator =
      app_indicator_new(indicator_id.c_str(), icon->second.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(gtk_menu);
    return fail("could not create the tray icon");
  }
  app_indicator_set_icon_full(indicator, icon->second.c_str(), identity().name.c_str());
  app_indicator_set_title(indicator, identity().name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays_.push_back({id, Tray{ObjectRef<AppIndicator>(indicator), gtk_menu}});
  return {};
}

Status GtkShell::set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  for (auto& [tray_id, tray] : trays_) {
    if (tray_id != id) continue;
    Status st;
    // The new menu is built completely before the swap, so an error leaves the current tray menu
    // in place.
    GtkWidget* gtk_menu = build_tray_menu(menu, st);
    if (!gtk_menu) return st;
    // The indicator holds the only reference to its menu and drops the old
    // one here; destroying it as well touched a freed widget.
    app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu));
    tray.menu = gtk_menu;
    return {};
  }
  return fail("tray not found: " + id);
}

Status GtkShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  for (auto& [tray_id, tray] : trays_) {
    if (tray_id != id) continue;
    // Indicators have no tooltip of their own; hosts show the title there.
    app_indicator_set_title(tray.indicator, tooltip.c_str());
    return {};
  }
  return fail("tray not found: " + id);
}

bool GtkShell::has_tray(const std::string& id) const {
  for (const auto& [tray_id, tray] : trays_)
    if (tray_id == id) return true;
  return false;
}

}  // namespace merivane::gtk
