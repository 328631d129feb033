#include "platform/proc_info.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "util/fs.h"

namespace merivane {

namespace {

constexpr const char* kListenState = "0A";

std::filesystem::path proc_path(pid_t pid, const char* what) {
  return std::filesystem::path("/proc") / std::to_string(pid) / what;
}

bool all_zero(std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; }

// The kernel prints addresses as the bytes of the address in host order,
// four bytes per 32-bit group; on a little-endian machine 127.0.0.1 reads
// "0100007F".
bool loopback_v4(std::string_view hex) {
  if (hex.size() != 8) return false;
  uint32_t raw = 0;
  if (std::from_chars(hex.data(), hex.data() + 8, raw, 16).ec != std::errc()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&raw);
  return raw == 0 || bytes[0] == 127;
}

bool loopback_v6(std::string_view hex) {
  if (hex.size() != 32) return false;
  if (all_zero(hex)) return true;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i)
    if (std::from_chars(hex.data() + 8 * i, hex.data() + 8 * i + 8, words[i], 16).ec != std::errc())
      return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  // ::1, or ::ffff:127.x.y.z (an IPv4 loopback address in IPv6 form).
  static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool one = true;
  for (int i = 0; i < 15; ++i) one = one && bytes[i] == 0;
  if (one && bytes[15] == 1) return true;
  return std::equal(v4_mapped, v4_mapped + 12, bytes) && bytes[12] == 127;
}

// Socket inodes and owners of the listening entries in one /proc/net table.
void listening_entries(const char* table, uint16_t port, bool v6, std::vector<std::pair<unsigned long, uid_t>>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListenState) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned entry_port = 0;
    std::string_view port_hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), entry_port, 16).ec != std::errc())
      continue;
    if (entry_port != port) continue;
    std::string_view addr = std::string_view(local).substr(0, colon);
    if (v6 ? !loopback_v6(addr) : !loopback_v4(addr)) continue;
    out.emplace_back(inode, static_cast<uid_t>(uid));
  }
}

}  // namespace

void for_each_process(const std::function<bool(pid_t)>& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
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
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
        found = pid;
        break;
      }
    }
    ::closedir(d);
    return !found;
  });
  return found;
}

// The fields of /proc/<pid>/stat after the name, which may hold spaces and
// parentheses itself.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto text = read_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::vector<PortListener> loopback_listeners(uint16_t port) {
  std::vector<std::pair<unsigned long, uid_t>> entries;
  listening_entries("/proc/net/tcp", port, false, entries);
  listening_entries("/proc/net/tcp6", port, true, entries);
  std::vector<PortListener> out;
  std::set<unsigned long> seen;
  for (const auto& [inode, uid] : entries) {
    if (!seen.insert(inode).second) continue;
    PortListener l;
    l.uid = uid;
    if (inode != 0) l.pid = socket_holder(inode);
    out.push_back(l);
  }
  return out;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::string> process_name(pid_t pid) {
  auto text = read_file(proc_path(pid, "comm"));
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

std::optional<pid_t> process_group(pid_t pid) {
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

}  // namespace merivane
