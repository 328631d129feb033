/* The floor for the start-up benchmark: the least a WebKitGTK program does to
 * show the setup page. One window, one web view with default settings, the
 * page loaded from a file. It prints the same kind of line as the
 * application does when the page has finished loading.
 *
 * Build: cc -O2 floor.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o floor
 * Usage: floor <file URL of the page> */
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

/* The same kind of step line as the application's (util/start_marks.h). */
static void start_mark(const char* step) {
  fprintf(stderr, "[floor] start mark: %s %lld\n", step, ms_since_exec());
  fflush(stderr);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    start_mark("page loaded: main");
    fprintf(stderr, "[floor] page load finished: setup %lld\n", ms_since_exec());
    fflush(stderr);
  }
}

int main(int argc, char** argv) {
  start_mark("main");
  if (argc < 2) {
    fprintf(stderr, "usage: %s <page URL>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  start_mark("window shown: main");
  gtk_main();
  return 0;
}
