#pragma once
// Every wait the product makes, and the one-way channel that the setup page's
// `ui_ready` fills and the first-run pipeline waits on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace merivane {

using std::chrono::milliseconds;

// Every wait the product makes, so tests can shorten them. The defaults are
// the product's real values.
struct Timings {
  milliseconds startup_gate_wait{12000};
  milliseconds uv_retry_step{3000};  // 3 s after the first failure, 6 s after the second
  // Tries to start the dashboard server before "server-error" says why not.
  int server_attempts = 3;
  milliseconds server_retry_step{2000};  // 2 s before attempt 2, 4 s before attempt 3
  // How long a started server has to answer on its port; the failure's
  // words name it.
  milliseconds server_deadline{40000};
  // A probe is one local connection attempt: a short rhythm finds the port
  // soon after it opens.
  milliseconds server_probe_interval{50};
  // How long the exit waits for the server's family to end (its stop waits
  // up to 5 s for the last member) before the process ends or restarts.
  milliseconds server_end_at_exit{6000};
  // A server that answered before the loop runs waits at most this long
  // for the loop's Ready before its windows are asked for.
  milliseconds loop_ready_limit{10000};
  milliseconds update_delay{60000};
  milliseconds restore_gap{200};
  // A normal start whose server has not answered by then shows a window:
  // at once, as soon as the loop can show one. Its words appear only after
  // a moment (ui/opening.html), so a server that answers soon after shows
  // the dashboard without a flash of them.
  milliseconds opening_window_after{0};
  // How often a server that answered is looked at, to notice its end. Not a
  // pause: tests keep it.
  milliseconds server_watch_interval{250};
  milliseconds claude_version_limit{8000};
  milliseconds claude_validation_limit{60000};
  // Every pause the product makes passes through here first and lasts what
  // it returns; tests record the requested gaps and shorten them. The pause
  // itself ends early when the application stops.
  std::function<milliseconds(milliseconds)> pause_length;
  // The monotonic clock used for deadlines.
  std::function<std::chrono::steady_clock::time_point()> now;

  Timings();
};

inline constexpr uint16_t kServerPort = 9222;

// The sending end of the one-way channel that `ui_ready` fills and the
// first-run pipeline waits on.
class StartupGate {
 public:
  void send();
  // Waits for a message for at most `limit`, or until `stop` is requested.
  // True when one arrived.
  bool wait(milliseconds limit, std::stop_token stop = {});
  // The receiving side stops listening; later sends are dropped.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace merivane
