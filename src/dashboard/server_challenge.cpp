/*
 * Decides who holds the dashboard port, first by a cryptographic challenge and then, if that
 * settles nothing, by looking at processes. A fresh random nonce goes out in a loopback HTTP
 * request, and the reply's body is compared with the HMAC computed here from the same nonce and
 * the secret. A right or wrong digest settles the matter; a missing or unusable reply hands the
 * decision to check_port_owner. One deadline covers connecting, sending and receiving.
 */
#include "dashboard/server_challenge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "dashboard/server_identity.h"
#include "base/timings.h"

namespace merivane {

namespace {

using Clock = std::chrono::steady_clock;

int left_ms(Clock::time_point deadline) {
  // The cast drops fractions of a millisecond. A passed deadline must give 0, since a negative
  // timeout would make poll wait forever; with 0 it only looks once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One HTTP/1.1 GET over loopback, the whole answer (at most 4 KiB) read
// until the server closes. Nothing when the exchange did not finish in time.
std::optional<std::string> http_get(uint16_t port, const std::string& target, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    // A non-blocking connect is still under way here. Writability only says that it has ended;
    // SO_ERROR tells whether it succeeded.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer's early close into an EPIPE error instead of a SIGPIPE, which
    // could end this process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return std::nullopt;
  }
  std::string answer;
  char buf[1024];
  // The size is tested before each read, so the last one may overshoot: 4095 bytes held plus 1024
  // read gives 5119.
  while (answer.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return answer;
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) != 1) return std::nullopt;
  }
  return answer;  // more than an answer needs; what came is judged
}

}  // namespace

// The key is the secret's text as it stands, not bytes decoded from its hex digits. The multi-part
// calls are used because they accept a key of any length. The result is 64 digits, or empty if
// libsodium cannot start.
std::string identity_answer(const std::string& secret, const std::string& nonce) {
  if (sodium_init() < 0) return {};
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  std::array<char, 2 * crypto_auth_hmacsha256_BYTES + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  return std::string(hex.data(), 2 * crypto_auth_hmacsha256_BYTES);
}

ServerIdentity challenge_server(uint16_t port, const std::string& secret, std::chrono::milliseconds limit) {
  // Checking libsodium here also ensures that the expected digest below is not empty, so an empty
  // body cannot match it.
  if (secret.empty() || sodium_init() < 0) return ServerIdentity::Unknown;
  std::array<unsigned char, 16> raw{};
  randombytes_buf(raw.data(), raw.size());
  // 16 bytes make 32 digits, plus one place for the terminating NUL that sodium_bin2hex writes.
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  std::string nonce(hex.data(), 32);

  auto answer = http_get(port, std::string(kIdentityPath) + "?nonce=" + nonce, Clock::now() + limit);
  if (!answer) return ServerIdentity::Unknown;
  // "HTTP/1.x 200 ..." and a body of the hex digest (blanks around it allowed).
  auto line_end = answer->find("\r\n");
  std::string status = answer->substr(0, line_end);
  // The length test comes first because the next line reads from offset 8. "HTTP/1.1 200 OK" has "
  // 200 " there; "HTTP/1.1 200", exactly 12 characters, passes by the second comparison.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return ServerIdentity::Unsupported;
  if (status.compare(8, 5, " 200 ") != 0 && status.substr(8) != " 200") return ServerIdentity::Unsupported;
  auto body_at = answer->find("\r\n\r\n");
  if (body_at == std::string::npos) return ServerIdentity::Unsupported;
  std::string body = answer->substr(body_at + 4);
  auto first = body.find_first_not_of(" \t\r\n");
  auto last = body.find_last_not_of(" \t\r\n");
  body = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
  std::string expected = identity_answer(secret, nonce);
  // sodium_memcmp needs equal lengths, hence the size test before it; its running time does not
  // reveal how many leading digits matched.
  if (body.size() == expected.size() && sodium_memcmp(body.data(), expected.data(), expected.size()) == 0)
    return ServerIdentity::Ours;
  return ServerIdentity::NotOurs;
}

PortCheck identify_port_holder(const std::filesystem::path& data_dir, std::optional<pid_t> our_leader,
                               const std::string& secret, bool holds_port) {
  switch (secret.empty() ? ServerIdentity::Unknown : challenge_server(kServerPort, secret)) {
    case ServerIdentity::Ours:
      return {};
    case ServerIdentity::NotOurs:
      // Whatever the process table says, that server does not know our
      // secret; name the program when the table tells who it is.
      if (auto named = check_port_owner(data_dir, std::nullopt); named.owner == PortOwner::Other) return named;
      return {PortOwner::Other, "Another program is using port " + std::to_string(kServerPort) +
                                    ", which Merivane's dashboard needs. Close that program, then choose Try again."};
    case ServerIdentity::Unsupported:
    case ServerIdentity::Unknown:
      break;
  }
  return check_port_owner(data_dir, our_leader, holds_port);
}

}  // namespace merivane
