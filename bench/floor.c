/* The floor for the start-up benchmark: the least a WebKitGTK program does to
 * show a page (the setup page's file, the dashboard's address). One window,
 * one web view with default settings. It prints the same kind of line as the
 * application does when the page has finished loading, and the same step
 * marks where it has the same steps.
 *
 * Build: cc -O2 floor.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o floor
 * Usage: floor <URL of the page> [label (default main)] [WIDTHxHEIGHT (default 480x720)]
 * The label names the window in its step marks, as the application names the
 * window it is compared with (setup, main); the size is that window's, since
 * a larger window costs more to draw and to keep. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* Milliseconds since exec, from the kernel's start time of this process. */
static long long ms_since_exec(void) {
  char buf[4096];
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  p += 2;
  unsigned long long start = 0;
  for (int field = 3; field <= 22 && p; ++field) {
    if (field == 22) sscanf(p, "%llu", &start);
    p = strchr(p, ' ');
    if (p) ++p;
  }
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  long long now_ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
  return now_ms - (long long)(start * 1000 / (unsigned long long)sysconf(_SC_CLK_TCK));
}

static const char* label = "main";

/* The same kind of step line as the application's (util/start_marks.h); a
 * step that ends in ": " is the window's, and its label follows. */
static void start_mark(const char* step) {
  size_t n = strlen(step);
  int windows = n >= 2 && step[n - 2] == ':' && step[n - 1] == ' ';
  fprintf(stderr, "[floor] start mark: %s%s %lld\n", step, windows ? label : "", ms_since_exec());
  fflush(stderr);
}

static gboolean on_first_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  (void)cr;
  (void)data;
  start_mark("first drawn: ");
  g_signal_handlers_disconnect_by_func(view, G_CALLBACK(on_first_draw), NULL);
  return FALSE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) start_mark("load committed: ");
  if (event == WEBKIT_LOAD_FINISHED) {
    start_mark("page loaded: ");
    fprintf(stderr, "[floor] page load finished: %s %lld\n", label, ms_since_exec());
    fflush(stderr);
  }
}

int main(int argc, char** argv) {
  start_mark("main");
  if (argc < 2) {
    fprintf(stderr, "usage: %s <page URL> [label]\n", argv[0]);
    return 2;
  }
  if (argc > 2) label = argv[2];
  int width = 480, height = 720;
  if (argc > 3 && sscanf(argv[3], "%dx%d", &width, &height) != 2) {
    fprintf(stderr, "not a size: %s\n", argv[3]);
    return 2;
  }
  gtk_init(&argc, &argv);
  start_mark("toolkit started");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  start_mark("view made: ");
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "draw", G_CALLBACK(on_first_draw), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  start_mark("load started: ");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  start_mark("window shown: ");
  gtk_main();
  return 0;
}
