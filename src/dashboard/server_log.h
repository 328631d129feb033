#pragma once
// server.log: the dashboard server's output, which a supporter asks for when
// the dashboard misbehaves. The shell reads the server's pipes and writes the
// file itself, so a server that prints without pause (or a flood of requests
// it logs) cannot fill the disk: past the cap the file moves to server.log.1
// and a new one begins, so the two hold the newest output and never more
// than twice the cap.
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <utility>

namespace merivane {

class Child;

// Copies of a server child's output pipes, owned: the Child keeps its own
// ends, and whoever ends the Child cannot close these under the reader.
struct ServerPipes {
  int out = -1;
  int err = -1;
  ServerPipes() = default;
  ServerPipes(ServerPipes&& o) noexcept : out(std::exchange(o.out, -1)), err(std::exchange(o.err, -1)) {}
  ServerPipes& operator=(ServerPipes&& o) noexcept;
  ServerPipes(const ServerPipes&) = delete;
  ServerPipes& operator=(const ServerPipes&) = delete;
  ~ServerPipes();
};

// The child's output pipes, duplicated; empty ones for a child without.
ServerPipes server_pipes(const Child& child);

inline constexpr const char* kServerLogName = "server.log";
inline constexpr size_t kServerLogCap = 1024 * 1024;

// Trims server.log to its last lines (reading only its tail, however large
// the file has grown) and appends the start line. Failures are ignored: the
// log is for reading, never for running.
void start_server_log(const std::filesystem::path& data_dir);

// Copies what arrives on the pipes into `data_dir`/server.log, rotating past `cap` bytes. Returns
// once both pipes have closed, that is once the server and every program
// that inherited them have ended, or soon after `stop` is requested. It
// always keeps reading, even when the file cannot be written, so no writer
// ever blocks on a full pipe.
void copy_server_output(ServerPipes pipes, const std::filesystem::path& data_dir, std::stop_token stop,
                        size_t cap = kServerLogCap);

}  // namespace merivane
