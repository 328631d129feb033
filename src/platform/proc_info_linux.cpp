#include "platform/proc_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <algorithm>
#include <set>
#include <sstream>

#include "util/fs.h"

namespace merivane {

namespace {

// State 10, listening, exactly as the tables print it: two upper-case hex digits, so it is
// compared as text.
constexpr std::string_view kListenState = "0A";

std::filesystem::path proc_path(pid_t pid, const char* what) {
  return std::filesystem::path("/proc") / std::to_string(pid) / what;
}

// The whole text must be hex digits: an empty text, trailing characters or a value too large for T
// all fail.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints an address as 32-bit words of its bytes in host order
// ("0100007F" is 127.0.0.1 on a little-endian machine): each word read back
// into memory gives the bytes in network order again.
std::optional<std::string> address_text(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char bytes[16];
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    uint32_t word = 0;
    if (!parse_hex(hex.substr(8 * i, 8), word)) return std::nullopt;
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  char text[INET6_ADDRSTRLEN];
  int family = hex.size() == 8 ? AF_INET : AF_INET6;
  if (!::inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<ProcNetEntry> parse_proc_net_line(std::string_view line) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  std::vector<std::string_view> fields;
  for (size_t pos = 0; pos < line.size();) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  // The inode is read from index 9, so ten fields are the minimum. Entry lines start with a number
  // and a colon ("0:"), which the title line's "sl" lacks.
  if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  std::string_view local = fields[1];
  auto colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ProcNetEntry e;
  auto address = address_text(local.substr(0, colon));
  unsigned port = 0;
  // The port is parsed into a wider type and checked before it is narrowed: "1F90" gives 8080,
  // while "10000" would be 65536 and is refused instead of wrapping to 0.
  if (!address || !parse_hex(local.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  unsigned state = 0;
  if (fields[3].size() != 2 || !parse_hex(fields[3], state)) return std::nullopt;
  auto decimal = [](std::string_view f, auto& out) {
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size();
  };
  unsigned long uid = 0;
  // Pairs joined by a colon, such as tx_queue:rx_queue, are one field each, which puts uid at
  // index 7 and inode at 9 although the title names more columns.
  if (!decimal(fields[7], uid) || !decimal(fields[9], e.inode)) return std::nullopt;
  e.address = std::move(*address);
  e.port = static_cast<uint16_t>(port);
  e.listening = fields[3] == kListenState;
  e.uid = static_cast<uid_t>(uid);
  return e;
}

bool reached_from_ipv4_loopback(std::string_view address) {
  return address == "127.0.0.1" || address == "0.0.0.0" || address == "::ffff:127.0.0.1" ||
         address == "::ffff:0.0.0.0" || address == "::";
}

std::vector<ProcNetEntry> reachable_listeners(const std::vector<ProcNetEntry>& entries, uint16_t port) {
  auto on_port = [&](const ProcNetEntry& e) { return e.listening && e.port == port; };
  // Gathered in a pass of its own, because a `::` entry may come before the IPv4 entry that rules
  // it out.
  std::vector<uid_t> ipv4_owners;
  for (const auto& e : entries)
    if (on_port(e) && e.address != "::" && reached_from_ipv4_loopback(e.address)) ipv4_owners.push_back(e.uid);
  std::vector<ProcNetEntry> out;
  for (const auto& e : entries) {
    if (!on_port(e) || !reached_from_ipv4_loopback(e.address)) continue;
    if (e.address == "::" && std::ranges::any_of(ipv4_owners, [&](uid_t u) { return u != e.uid; })) continue;
    out.push_back(e);
  }
  return out;
}

namespace {

// The entries of one table. A table the system does not have (tcp6 with
// IPv6 turned off) holds none; any other failure to read one means the
// answer is unknown.
Status read_table(const char* table, bool may_be_missing, std::vector<ProcNetEntry>& out) {
  auto text = read_file(table);
  if (!text) {
    if (may_be_missing && text.error().code == ENOENT) return {};
    return fail(std::string("Could not read ") + table + ": ", text.error());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Entries are appended, so several tables can share one list. Lines that do not parse, the
    // title among them, are skipped without an error.
    if (auto e = parse_proc_net_line(line)) out.push_back(std::move(*e));
  }
  return {};
}

}  // namespace

void for_each_process(const std::function<bool(pid_t)>& fn) {
  DIR* d = ::opendir("/proc");
  // When /proc cannot be opened, `fn` is never called, which a caller cannot tell from finding no
  // match.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    // Entries such as "self" or "." do not start with a number and are passed over.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    if (!fn(pid)) break;
  }
  ::closedir(d);
}

namespace {

// The first process found holding a descriptor for socket `inode`.
std::optional<pid_t> socket_holder(unsigned long inode) {
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::optional<pid_t> found;
  for_each_process([&](pid_t pid) {
    std::filesystem::path fd_dir = proc_path(pid, "fd");
    DIR* d = ::opendir(fd_dir.c_str());
    if (!d) return true;  // another user's process, or gone
    char target[64];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
      // readlinkat writes no terminating NUL, so its length bounds the text. The wanted text is at
      // most 29 characters, so a longer target cut off at 63 cannot match by accident.
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
        found = pid;
        break;
      }
    }
    ::closedir(d);
    // False ends the walk over the processes once a holder is known.
    return !found;
  });
  return found;
}

// The fields of /proc/<pid>/stat after the name, which may hold spaces and
// parentheses itself.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto text = read_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  // The last parenthesis ends the name: "42 (a) b) S 1" leaves "S" and "1". Field n of stat is
  // therefore at index n - 3 of the result.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

Result<std::vector<PortListener>> loopback_listeners(uint16_t port) {
  std::vector<ProcNetEntry> entries;
  if (auto st = read_table("/proc/net/tcp", false, entries); !st) return fail(st.error());
  if (auto st = read_table("/proc/net/tcp6", true, entries); !st) return fail(st.error());
  std::vector<PortListener> out;
  std::set<unsigned long> seen;
  for (const auto& e : reachable_listeners(entries, port)) {
    const unsigned long inode = e.inode;
    // An inode listed more than once gives one listener.
    if (!seen.insert(inode).second) continue;
    PortListener l;
    l.uid = e.uid;
    // Inode 0 identifies no socket to search for, so the pid stays empty.
    if (inode != 0) l.pid = socket_holder(inode);
    out.push_back(l);
  }
  return out;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code ec;
  // The link's target is already the full path. If the file has been deleted since, the kernel
  // appends " (deleted)" to it.
  auto exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return exe;
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message(), ec.value()));
  return exe;
}

// The kernel cuts a program's name to 15 bytes here, so compare long names with that in mind. The
// newline it adds is removed.
std::optional<std::string> process_name(pid_t pid) {
  auto text = read_file(proc_path(pid, "comm"));
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

std::optional<pid_t> process_group(pid_t pid) {
  // For pid 0, getpgid answers with the caller's own group.
  pid_t group = ::getpgid(pid);
  if (group < 0) return std::nullopt;
  return group;
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  // Field 22 of stat: the 20th after the name.
  auto fields = stat_fields(pid);
  if (!fields || fields->size() < 20) return std::nullopt;
  unsigned long long ticks = 0;
  const std::string& f = (*fields)[19];
  if (std::from_chars(f.data(), f.data() + f.size(), ticks).ec != std::errc()) return std::nullopt;
  return ticks;
}

std::optional<pid_t> process_parent(pid_t pid) {
  // Field 4 of stat: the 2nd after the name.
  auto fields = stat_fields(pid);
  if (!fields || fields->size() < 2) return std::nullopt;
  pid_t parent = 0;
  const std::string& f = (*fields)[1];
  if (std::from_chars(f.data(), f.data() + f.size(), parent).ec != std::errc()) return std::nullopt;
  return parent;
}

bool process_is_zombie(pid_t pid) {
  auto fields = stat_fields(pid);
  // The state letter comes first after the name. False also covers a process that is gone or
  // unreadable, so it does not prove that the process is running.
  return fields && !fields->empty() && (*fields)[0] == "Z";
}

std::optional<uid_t> process_uid(pid_t pid) {
  auto text = read_file(proc_path(pid, "status"));
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line. The line lists the real uid first,
  // then the effective and others, so the first number after these five characters is the one
  // wanted.
  auto at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(at + 5));
  unsigned long uid = 0;
  if (!(in >> uid)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<std::string> process_environment_value(pid_t pid, std::string_view name) {
  auto text = read_file(proc_path(pid, "environ"));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The '=' must follow the name directly, so "HOME" matches "HOME=/root" but not "HOMEPAGE=x".
    // The size test comes first to keep the index in range. The first match wins, and a variable
    // set to nothing gives an empty string, not an empty optional.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace merivane
