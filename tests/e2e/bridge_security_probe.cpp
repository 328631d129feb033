// End-to-end check of the page bridge's sender checks, run under Xvfb against
// the real GTK shell. It opens the application's own setup page, a page of
// another origin in a dashboard window (a local HTTP server stands in for the
// dashboard), a cross-origin frame inside the setup page, and an application
// page in a window without the grant. Only the setup page's own calls may
// reach the command handler; every other attempt must be refused or find no
// bridge at all. Exits 0 when every check holds.
//
// Usage: bridge_security_probe <folder with the probe pages>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "platform/gtk/gtk_shell.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "base/app_paths.h"
#include "base/bundle_config.h"

using namespace merivane;
using namespace std::chrono_literals;

namespace {

// What the probe has seen so far, filled by the HTTP server's worker threads and the shell's
// handlers and judged by the driver thread. The mutex guards every field. Writers fill a field
// under the lock, release it and then call notify(); the preflight origin goes without a notify,
// since no wait depends on it.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Json> reports;  // by sender: other, frame, stranger, app
  std::vector<PageCall> calls;          // what reached the command handler
  std::vector<std::pair<std::string, std::string>> loads;  // finished loads (label, url)
  std::vector<std::pair<std::string, std::string>> new_windows;
  std::vector<Json> events_seen;
  std::string settings_origin;  // Origin header of the PUT
  std::string preflight_origin;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 30s) {
    // The predicate runs with the mutex held, so it reads the fields directly and must not lock
    // again or call wait() itself. The result is false when the limit passes with the predicate
    // still unmet.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void notify() { cv.notify_all(); }
};

Observed observed;
// Both strings are set in main() before any thread that reads them starts its work, and never
// changed afterwards, so they are read without the lock.
std::string pages_dir;
std::string server_origin;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// --- a small HTTP/1.1 server on 127.0.0.1 (one request per connection) ---

struct Request {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Reads the head a byte at a time up to the blank line, so that no byte of the body is swallowed
// with it; the body is then read by its Content-Length. False when the stream ends or fails within
// the head, or the head grows past 65536 bytes.
bool read_request(GInputStream* in, Request& req) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (g_input_stream_read(in, &c, 1, nullptr, nullptr) != 1) return false;
    head += c;
    if (head.size() > 65536) return false;
  }
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string target;
  first >> req.method >> target;
  // "/report?from=frame" becomes the path "/report" and the query "from=frame". Without a question
  // mark the whole target is the path, as substr then runs to the end.
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  while (std::getline(lines, line)) {
    // getline removes only the line feed. With the carriage return gone too, the blank line that
    // ends the head is empty, has no colon and is skipped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names compare without regard to case, so they are stored in lower case and looked up
    // that way ("origin", "content-length").
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[name] = value;
  }
  size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  req.body.resize(length);
  gsize got = 0;
  if (length && !g_input_stream_read_all(in, req.body.data(), length, &got, nullptr, nullptr)) return false;
  return true;
}

// Sends one whole response. Extra headers are given as complete lines without their line end. The
// reason phrase knows 200 and 204 and calls any other status "Not Found", so a new status needs
// its own phrase here.
void respond(GOutputStream* out, int status, const std::string& type, const std::string& body,
             const std::vector<std::string>& extra = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 204 ? " No Content" : " Not Found") +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& h : extra) text += h + "\r\n";
  text += "\r\n" + body;
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// Answers one connection on a worker thread of the service, several possibly at once, which is why
// everything it records goes in under the lock. Returning TRUE tells GIO that the connection has
// been dealt with.
gboolean on_http(GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  Request req;
  if (!read_request(in, req)) return TRUE;
  const std::string app = app_origin();
  if (req.method == "GET" && (req.path == "/other.html" || req.path == "/frame.html")) {
    respond(out, 200, "text/html; charset=utf-8", read_text(pages_dir + req.path));
  } else if (req.method == "POST" && req.path == "/report") {
    // The sender's name is what follows the first equals sign: "from=frame" files the report under
    // "frame". A later report from the same sender replaces the earlier one.
    std::string from = req.query.substr(req.query.find('=') + 1);
    // Parsing without exceptions turns a malformed body into a discarded value instead of throwing
    // on a worker thread. A bare number is valid too: the event count arrives as the body "0".
    Json report = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(observed.mu);
      observed.reports[from] = report;
    }
    observed.notify();
    respond(out, 204, "text/plain", "");
  } else if (req.path == "/api/settings" && req.method == "OPTIONS") {
    // The back end's preflight answer: the application's origin and no other.
    {
      std::lock_guard lock(observed.mu);
      observed.preflight_origin = req.headers["origin"];
    }
    // A preflight answered without the allow headers makes the browser withhold the PUT, so the
    // PUT arriving at all shows that the page's origin was the application's.
    if (req.headers["origin"] == app)
      respond(out, 204, "text/plain", "",
              {"Access-Control-Allow-Origin: " + app, "Access-Control-Allow-Methods: PUT",
               "Access-Control-Allow-Headers: Content-Type"});
    else
      respond(out, 204, "text/plain", "");
  } else if (req.path == "/api/settings" && req.method == "PUT") {
    {
      std::lock_guard lock(observed.mu);
      observed.settings_origin = req.headers["origin"];
    }
    observed.notify();
    respond(out, 200, "application/json", "{\"ok\":true}", {"Access-Control-Allow-Origin: " + app});
  } else {
    respond(out, 404, "text/plain", "not found");
  }
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  return TRUE;
}

// Listens on the loopback address at port 0, which lets the system choose a free port; the bound
// address then tells which. The handler is connected before the service starts, so no connection
// finds it absent. At most 8 connections are handled at a time.
Result<std::string> start_server() {
  GSocketService* service = g_threaded_socket_service_new(8);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), any_port, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error))
    return fail(std::string("cannot listen: ") + error->message);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_signal_connect(service, "run", G_CALLBACK(on_http), nullptr);
  g_socket_service_start(service);
  g_object_unref(any_port);
  g_object_unref(loopback);
  return "http://127.0.0.1:" + std::to_string(port);
}

// --- checks ---

int failures = 0;

// Prints one result line, with the detail in parentheses unless it is null, and counts the
// failures. The counter needs no lock: only the driver thread calls this, and main() reads the
// count after joining it.
void check(bool ok, const std::string& what, const Json& detail = nullptr) {
  std::printf("%s %s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.is_null() ? "" : ("  (" + detail.dump() + ")").c_str());
  if (!ok) ++failures;
}

// Searches every finished load so far, not just the page now showing, so one that was soon
// replaced still counts. The caller must hold the mutex, as wait() predicates do. An origin alone
// as prefix matches any page of that origin.
bool loaded(const std::string& label, const std::string& prefix) {
  for (const auto& [l, url] : observed.loads)
    if (l == label && url.starts_with(prefix)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering puts each result out as it happens even when the output is a pipe, so a hang or
  // crash still shows how far the checks came.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <probe pages folder>\n", argv[0]);
    return 2;
  }
  pages_dir = argv[1];
  auto origin = start_server();
  if (!origin) {
    std::fprintf(stderr, "%s\n", origin.error().text.c_str());
    return 2;
  }
  // The port is known only once the server listens, so the server has to start before the shell's
  // identity is built and before the scripts receive their origin.
  server_origin = *origin;

  GtkShellOptions options;
  options.identity = app_identity();
  // The probe's own server stands where the dashboard server would.
  options.identity.page_origins.push_back(server_origin);
  options.icons = app_icons();
  options.argc = &argc;
  options.argv = &argv;
  auto made = make_gtk_shell(std::move(options));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 2;
  }
  Shell& shell = **made;

  ShellHandlers h;
  h.setup = [] { return Status{}; };
  h.window_event = [](const WindowEvent&) { return CloseResponse::Allow; };
  // Records every call before looking at its name, so a forged call is counted whatever it asks
  // for. The lock is released before the result is built and handed back.
  auto answer = [](const PageCall& call) -> Result<Json> {
    {
      std::lock_guard lock(observed.mu);
      observed.calls.push_back(call);
      // The setup page reports through the bridge itself, while the frame, the other origin and
      // the stranger window report over HTTP.
      if (call.name == "probe_report") observed.reports["app"] = call.args;
      if (call.name == "probe_event_seen") observed.events_seen.push_back(call.args.value("payload", Json()));
      if (call.name == "probe_folder") observed.reports["folder"] = call.args;
    }
    observed.notify();
    if (call.name == "probe_echo") return Json{{"echo", call.args}};
    // The quotes and the closing script tag would damage a text pasted unescaped into a script; a
    // check below compares the rejection reason with this text character by character.
    if (call.name == "probe_fail") return fail("Could not do it: \"quoted\" </script>");
    return Json(nullptr);  // the real page's own calls (ui_ready, ...)
  };
  h.command = [answer](const PageCall& call, CommandReply reply) { reply(answer(call)); };
  h.page_load = [](const std::string& label, const std::string& url, PageLoadPhase phase) {
    if (phase != PageLoadPhase::Finished) return;
    {
      std::lock_guard lock(observed.mu);
      observed.loads.emplace_back(label, url);
    }
    observed.notify();
  };
  // Only notes the request and opens nothing, so the number of windows must stay as it was; the
  // checks at the end count both.
  h.new_window_request = [](const std::string& label, const std::string& url, NavigationCause) {
    {
      std::lock_guard lock(observed.mu);
      observed.new_windows.emplace_back(label, url);
    }
    observed.notify();
  };
  shell.set_handlers(h);

  WindowOptions setup;
  setup.label = "setup";
  setup.app_page = "index.html";
  setup.title = "Merivane — Setup";
  setup.width = 480;
  setup.height = 720;
  shell.declare_window(setup);

  // The driver runs beside the main loop and reaches the shell through post().
  std::thread driver([&] {
    // Runs a function on the main loop and blocks the driver until it has finished, which makes
    // capturing locals by reference sound. It must never be called from the main loop's own
    // thread, which would then wait for itself.
    auto on_main = [&](std::function<void()> fn) {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      shell.post([&] {
        fn();
        // The notification happens with the lock held: the waiter cannot return, and so destroy
        // the condition variable on its stack, until this block lets the lock go.
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
    };
    // Every way out of the driver goes through here, the early return included; without the exit
    // request the main loop would go on running and main() would never reach the join.
    auto finish = [&] { shell.request_exit(failures ? 1 : 0); };

    if (!observed.wait([] { return loaded("setup", app_page_url("index.html")); })) {
      check(false, "the setup page loads");
      return finish();
    }
    on_main([&] {
      WindowOptions main;
      main.label = "main";
      main.url = server_origin + "/other.html";
      main.title = "Merivane";
      main.tabbed = true;
      (void)shell.create_window(main);
      WindowOptions stranger;
      stranger.label = "stranger";
      stranger.app_page = "index.html";
      stranger.visible = Visible::No;
      (void)shell.create_window(stranger);
    });
    // A finished load and the page's own report arrive by separate paths in either order, so both
    // are awaited before the probes start.
    bool pages = observed.wait([] {
      return loaded("main", server_origin) && loaded("stranger", app_origin()) && observed.reports.count("other");
    });
    check(pages, "the dashboard stand-in and the window without grant load");

    // Marks where the probes begin. The real setup page has made calls of its own by now; only
    // calls from this index on are searched for the "from" argument that gives away a forged one.
    size_t calls_before;
    {
      std::lock_guard lock(observed.mu);
      calls_before = observed.calls.size();
    }
    // The port differs from run to run, so the scripts carry a placeholder that is filled in with
    // the server's origin here.
    std::string app_probe = replace_all(read_text(pages_dir + "/app_probe.js"), "__ORIGIN__", server_origin);
    std::string stranger_probe = replace_all(read_text(pages_dir + "/stranger_probe.js"), "__ORIGIN__", server_origin);
    on_main([&] {
      (void)shell.eval_script("setup", app_probe);
      (void)shell.eval_script("stranger", stranger_probe);
    });
    // The settings origin is awaited as well, because a server thread records it apart from the
    // reports.
    bool reported = observed.wait([] {
      return observed.reports.count("app") && observed.reports.count("frame") && observed.reports.count("stranger") &&
             !observed.settings_origin.empty();
    });
    check(reported, "every probe reported");

    // Events: from a background thread, to the application's pages only.
    shell.emit("probe-event", Json{{"text", "ü \u2028 </script> \"q\""}, {"n", 1}});
    // Sent to prove a negative: the last checks want exactly one event seen, so this one turning
    // up as well would fail them.
    shell.emit("probe-unlistened", nullptr);
    bool seen = observed.wait([] { return !observed.events_seen.empty(); }, 10s);
    // An event that must not arrive cannot be waited for. The pause gives a stray delivery time to
    // show before the other page is asked for its count.
    std::this_thread::sleep_for(500ms);
    on_main([&] {
      (void)shell.eval_script("main", "fetch('/report?from=other-events', {method: 'POST', body: String(window.__eventsSeen)})");
    });
    observed.wait([] { return observed.reports.count("other-events") > 0; }, 10s);

    // Navigation and new windows from the other origin.
    on_main([&] {
      (void)shell.eval_script("main", "const a = document.createElement('a'); a.target = '_blank'; "
                                      "a.href = '" + server_origin + "/frame.html?link'; document.body.appendChild(a); a.click(); "
                                      "window.open('" + server_origin + "/frame.html?popup'); "
                                      "setTimeout(() => { location.href = '" + app_page_url("index.html") + "'; }, 100);");
    });
    // Returns as soon as two requests are in. The pause after it leaves time for a third, unwanted
    // one and for the navigation that the script starts 100 ms later.
    observed.wait([] { return observed.new_windows.size() >= 2; }, 10s);
    std::this_thread::sleep_for(1500ms);
    std::vector<std::string> labels;
    on_main([&] { labels = shell.window_labels(); });

    // The folder chooser is a real dialog: the user types a folder and
    // presses Enter, and the page receives the path. The name stays ASCII:
    // xdotool types other letters by remapping a key for a moment, which a
    // loaded machine can lose (texts beyond ASCII are checked by the echo).
    std::filesystem::path chosen = std::filesystem::temp_directory_path() / "merivane probe folder";
    std::filesystem::create_directories(chosen);
    on_main([&] {
      (void)shell.eval_script("setup", "window.merivane.chooseFolder({ title: 'Choose working directory' })"
                                       ".then((path) => window.merivane.invoke('probe_folder', { path }))");
    });
    // Gives back the tool's output, or an empty string for every kind of failure: no result, no
    // exit status or an unsuccessful one. The search loop can therefore treat a failed search as a
    // dialog that is not there yet.
    auto xdotool = [](std::vector<std::string> args) {
      SpawnOptions o;
      o.program = "xdotool";
      o.args = std::move(args);
      auto r = run_captured(o, 10s);
      return r && r->status && r->status->success() ? r->out : std::string();
    };
    std::string dialog;
    // Up to 50 searches with 200 ms between them: about 10 seconds for the dialog to appear, plus
    // the time the searches take.
    for (int i = 0; i < 50 && dialog.empty(); ++i) {
      dialog = xdotool({"search", "--onlyvisible", "--name", "^Choose working directory$"});
      if (dialog.empty()) std::this_thread::sleep_for(200ms);
    }
    check(!dialog.empty(), "the folder chooser opens with the page's title");
    if (!dialog.empty()) {
      // The search prints one window id per line; the first is used.
      std::string id = dialog.substr(0, dialog.find('\n'));
      xdotool({"windowfocus", "--sync", id});
      // Ctrl+L opens the GTK chooser's location field, so that the path typed next goes in as
      // text.
      xdotool({"key", "--clearmodifiers", "ctrl+l"});
      xdotool({"type", "--delay", "20", chosen.string() + "/"});
      std::this_thread::sleep_for(500ms);
      xdotool({"key", "Return"});
    }
    observed.wait([] { return observed.reports.count("folder") > 0; }, 15s);

    // Held until the driver ends, since everything below reads the shared record. No wait() may be
    // added after this point: it would lock the same mutex again. The window labels were fetched
    // earlier, while the main loop could still record freely.
    std::lock_guard lock(observed.mu);
    // References into a std::map stay valid when other keys are added, so the lookups further down
    // that may insert "other-events" or "folder" do not disturb these four.
    const Json& app = observed.reports["app"];
    const Json& frame = observed.reports["frame"];
    const Json& other = observed.reports["other"];
    const Json& stranger = observed.reports["stranger"];

    // Each default is the failing answer: false where true is wanted, true where the check negates
    // it. A field the page left out therefore fails its check instead of passing unnoticed.
    check(app.value("hasBridge", false), "the setup page has window.merivane", app);
    check(!app.value("handlerInPageWorld", true), "the setup page's own world has no message handler");
    // The handler wraps the arguments in "echo", hence the nested object. The text mixes a letter
    // beyond ASCII, U+2028, quotes, a backslash and a closing script tag, so a slip in escaping on
    // the way in or out changes it.
    check(app.value("echo", Json()) == Json{{"echo", {{"text", "ü \u2028 </script> \"q\" \\"}}}},
          "the setup page's call reaches the command and its result comes back intact", app.value("echo", Json()));
    check(app.value("failText", Json()) == "Could not do it: \"quoted\" </script>",
          "a command's failure text is the rejection reason");
    check(!app.value("setSizeOffered", true), "the bridge offers no resizing");
    check(app.value("setSize", Json()) == "facility not allowed: facility:set_size",
          "a resize asked for by name is refused", app.value("setSize", Json()));
    // The type is tested first because the indexing after it needs the key to exist: a missing
    // field gives null, which is no string, and the rest is not evaluated.
    check(app.value("openFile", Json()).is_string() &&
              app["openFile"].get<std::string>().starts_with("open not allowed"),
          "the URL opener refuses a file address", app.value("openFile", Json()));
    check(app.value("malformed", Json()).value("ok", true) == false, "a malformed message is answered with a refusal",
          app.value("malformed", Json()));
    // Takes both ends into account: the status the page received and the Origin header the server
    // saw on the PUT.
    check(app.value("settingsPut", Json()) == 200 && observed.settings_origin == app_origin(),
          "the setup page's PUT to the settings API passes the CORS check with the app origin",
          Json{{"status", app.value("settingsPut", Json())}, {"origin", observed.settings_origin},
               {"preflight", observed.preflight_origin}});

    check(!frame.value("hasBridge", true) && !frame.value("hasHandler", true) && !frame.value("anyHandlers", true),
          "a cross-origin frame in the setup page finds no bridge", frame);
    check(!frame.value("ownDocumentCallTaken", true), "nothing takes a call the frame dispatches in its own document");
    // The page has to say "blocked" for each attempt; the empty default makes a missing answer a
    // failure.
    check(frame.value("parentDocument", "") == "blocked" && frame.value("parentBridge", "") == "blocked" &&
              frame.value("topBridge", "") == "blocked",
          "the frame cannot reach the setup page's document or bridge");

    check(!other.value("hasBridge", true) && !other.value("hasHandler", true), "a page of another origin finds no bridge",
          other);
    check(!other.value("callTaken", true), "nothing takes a call a page of another origin dispatches");
    check(other.value("appFetch", "") == "blocked", "a page of another origin cannot load the application's pages");
    // Passes only on a reported number 0. If no report came, the lookup yields null, which does
    // not equal 0, so silence is not mistaken for success.
    check(observed.reports["other-events"] == 0, "events never reach a page of another origin",
          observed.reports["other-events"]);

    check(stranger.value("hasBridge", false) && stranger.value("call", Json()).is_string() &&
              stranger["call"].get<std::string>().find("not allowed") != std::string::npos,
          "an application page in a window without the grant is refused", stranger);

    // Every recorded call, those from the page's start included, must name the setup window and
    // carry the application's origin. From the marked index on, none may hold a "from" argument
    // either.
    bool only_setup = true;
    for (size_t i = 0; i < observed.calls.size(); ++i) {
      const auto& c = observed.calls[i];
      if (c.window_label != "setup" || c.origin != PageOrigin::App) only_setup = false;
      if (i >= calls_before && c.args.contains("from")) only_setup = false;  // a forged call got through
    }
    check(only_setup, "every call that reached the command handler came from the setup page itself");

    check(seen && observed.events_seen.size() == 1 &&
              observed.events_seen[0] == Json{{"text", "ü \u2028 </script> \"q\""}, {"n", 1}},
          "an event from a background thread reaches the setup page's listener intact (and an unlistened one does not)",
          observed.events_seen);

    // Compares the whole address, query included, since "?link" and "?popup" are all that tells
    // the two requests apart.
    auto requested = [&](const std::string& url) {
      for (const auto& [label, u] : observed.new_windows)
        if (label == "main" && u == url) return true;
      return false;
    };
    check(requested(server_origin + "/frame.html?link"),
          "a blank-target link's new-window request is refused and handed over with its address");
    check(requested(server_origin + "/frame.html?popup"),
          "a script's window.open is refused and handed over with its address");
    check(observed.new_windows.size() == 2, "each request is handed over once");
    // The three are setup, main and stranger.
    check(labels.size() == 3, "no window was created for the request");
    // The loads are a history, so even a brief visit to an application page in the main window
    // would be found here.
    check(!loaded("main", app_origin()), "a page of another origin cannot navigate its view to the application's pages");

    Json folder = observed.reports["folder"];
    // A missing report or a path that is not text becomes an empty string, which cannot equal the
    // folder. Trailing slashes are dropped before the comparison, because the path was typed with
    // one.
    std::string got = folder.is_object() && folder.value("path", Json()).is_string() ? folder["path"].get<std::string>() : "";
    while (got.size() > 1 && got.back() == '/') got.pop_back();
    check(got == chosen.string(), "the chosen folder's path reaches the page", folder);
    std::filesystem::remove_all(chosen);

    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "PASSED", failures);
    finish();
  });

  int code = shell.run();
  // The driver must have finished before the failure count is read. When no check failed, the
  // shell's own exit code is passed on, so a shell that ended badly still makes the probe fail.
  driver.join();
  return failures ? 1 : code;
}
