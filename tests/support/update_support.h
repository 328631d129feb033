#pragma once
// Real peers for the updater's tests, made at test time: TLS certificates
// from `openssl`, a local HTTPS server (a small Python http.server + ssl
// script), minisign keys and signatures from the `minisign` tool and
// archives from `tar`. Header-only so that the test library needs no change.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/test_support.h"
#include "update/updater.h"

namespace merivane::testing {

// An update downloaded, verified and installed without an administrator,
// as the update check does for a copy the user may replace.
[[nodiscard]] inline Status download_and_install(const Updater& updater, const Update& update,
                                                 const ChunkCallback& on_chunk = {},
                                                 const std::function<void()>& on_finished = {}) {
  auto archive = updater.download_verified(update, on_chunk, on_finished);
  if (!archive) return fail(archive.error());
  return updater.install(*archive, /*with_administrator=*/false);
}

// The messages of updater.log, time stamps dropped.
inline std::vector<std::string> log_messages(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::ifstream in(data_dir / "updater.log");
  for (std::string line; std::getline(in, line);) {
    auto sep = line.find("Z  ");
    out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
  }
  return out;
}

// Runs a tool from an argument list; a failure fails the current test.
// Returns its standard output.
inline std::string run_tool(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto r = run_captured(o, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status && r->status->success())
      << program << " failed: " << (r ? r->err : r.error().text);
  return r ? r->out : std::string();
}

inline std::string base64_of(std::string_view bytes) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return out.data();
}

struct MinisignKey {
  fs::path pub, sec;
  // The build setting's form: base64 of the public-key file.
  std::string pub_base64;
};

inline MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run_tool("minisign", {"-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
  k.pub_base64 = base64_of(read_text(k.pub));
  return k;
}

enum class SignMode { Prehashed, Legacy };

// A trusted comment as the release script writes it: minisign's own fields,
// then the version and platform key the updater checks.
inline std::string release_comment(const std::string& version = "1.2.0", const std::string& platform = "linux-x86_64-tar") {
  return "timestamp:1700000000\tfile:update.tar.gz\tversion:" + version + "\tplatform:" + platform;
}

// The whole signature file minisign writes for `file`.
inline std::string minisign_sign(const MinisignKey& key, const fs::path& file, SignMode mode,
                                 const std::string& trusted_comment = release_comment()) {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", key.sec.string(), "-m", file.string(), "-x", sig.string(),
                                   "-t", trusted_comment};
  if (mode == SignMode::Legacy) args.insert(args.begin() + 1, "-l");
  run_tool("minisign", args);
  return read_text(sig);
}

struct TlsCert {
  fs::path cert, key;
};

// A self-signed certificate with the given subjectAltName ("IP:127.0.0.1").
inline TlsCert make_tls_cert(const fs::path& dir, const std::string& name, const std::string& san) {
  TlsCert c{dir / (name + ".crt"), dir / (name + ".key")};
  run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=" + name,
                       "-addext", "subjectAltName=" + san});
  return c;
}

// An HTTPS server on 127.0.0.1 and an ephemeral port. Routes live in a JSON
// file the server reads on every request, so a test can change answers while
// it runs; every request is logged with its path and Accept header.
class HttpsTestServer {
 public:
  struct Request {
    std::string path;
    std::string accept;
  };

  HttpsTestServer(const fs::path& dir, const TlsCert& cert) : dir_(dir) {
    fs::create_directories(dir_);
    write_text(dir_ / "routes.json", "{}");
    write_text(dir_ / "server.py", kScript);
    SpawnOptions o;
    o.program = "python3";
    o.args = {(dir_ / "server.py").string(), dir_.string(), cert.cert.string(), cert.key.string()};
    o.in = Stdio::Null;
    o.die_with_parent = DieWithParent::Yes;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("python3: " + child.error().text);
    child_ = std::move(*child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string p = read_text(dir_ / "port");
      if (!p.empty()) {
        port_ = static_cast<uint16_t>(std::stoi(p));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the HTTPS test server did not start");
  }
  ~HttpsTestServer() { child_.kill_and_reap(); }
  HttpsTestServer(const HttpsTestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Answers GET `path` with `status` and `body`; without `content_length`
  // the body is sent with no Content-Length and ended by closing. The body
  // is sent `repeat` times over (a large answer the server never holds
  // whole); with `drip`, one byte at a time, a second apart.
  void route(const std::string& path, int status, const std::string& body, bool content_length = true,
             int repeat = 1, bool drip = false) {
    std::lock_guard lock(mu_);
    std::string file = "body" + std::to_string(++bodies_);
    write_text(dir_ / file, body);
    auto routes = nlohmann::json::parse(read_text(dir_ / "routes.json"));
    routes[path] = {{"status", status}, {"body", file}, {"length", content_length}, {"repeat", repeat}, {"drip", drip}};
    write_text(dir_ / "routes.tmp", routes.dump());
    fs::rename(dir_ / "routes.tmp", dir_ / "routes.json");
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j["path"], j["accept"]});
    }
    return out;
  }

 private:
  static constexpr const char* kScript = R"PY(
import http.server, json, os, ssl, sys, time

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept", "")}) + "\n")
        with open(os.path.join(root, "routes.json")) as f:
            route = json.load(f).get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(os.path.join(root, route["body"]), "rb") as f:
            body = f.read()
        self.send_response(route["status"])
        if route["length"] and route["status"] != 204:
            self.send_header("Content-Length", str(len(body) * route["repeat"]))
        self.end_headers()
        if route["status"] == 204:
            return
        try:
            for _ in range(route["repeat"]):
                if route["drip"]:
                    for i in range(len(body)):
                        self.wfile.write(body[i:i + 1])
                        self.wfile.flush()
                        time.sleep(1)
                else:
                    self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(root, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
server.serve_forever()
)PY";

  fs::path dir_;
  Child child_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  int bodies_ = 0;
};

// A gzip tar of `top` (a directory under `src`). `extra` options go before
// the member list (for example --transform to plant hostile names; -P keeps
// them as written).
inline std::string make_tar_gz(const fs::path& src, const std::string& top, const fs::path& out,
                               std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-P", "-czf", out.string(), "-C", src.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(top);
  run_tool("tar", args);
  return read_text(out);
}

// Every file, directory and link under `root` with its contents (links by
// their target), to show that a refused update changed nothing.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

// Marks `dir` as an install folder the updater may replace.
inline void write_install_marker(const fs::path& dir) { write_text(dir / ".merivane-install", "application=merivane\n"); }

}  // namespace merivane::testing
