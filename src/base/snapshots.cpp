#include "base/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/practice_data.h"
#include "util/fault.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane::backup {

namespace {

// Folders in snapshots/ that are not (yet, or any more) snapshots. Each is
// removed by finish_interrupted() unless the journal names it.
constexpr std::string_view kPartialPrefix = ".partial-";   // a snapshot being written
constexpr std::string_view kIncomingPrefix = ".incoming-";  // a copy waiting to be put back
constexpr std::string_view kTrashPrefix = ".trash-";        // a pruned snapshot being removed
constexpr std::string_view kJournalName = ".put-back-journal";
constexpr std::string_view kUnfinishedName = ".unfinished-file";

// The journal's states, in the order a put-back passes them.
constexpr std::string_view kMovingAside = "moving-aside";
constexpr std::string_view kPuttingBack = "putting-back";

bool is_log_name(std::string_view name) {
  if (name.ends_with(".log")) return true;
  // Rotated logs: "server.log.1", "x.log.12".
  auto at = name.rfind(".log.");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 5);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_venv_name(std::string_view name) { return name == "venv" || name.starts_with("venv."); }

// Top-level names that belong to the installation or to this run, not to
// the practice: the environment and the record of what built it, the
// shell's own run-time records, WebKit's storage, and the copies themselves.
bool excluded_at_top(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "venv_built_from", "server.pid", "last_run_version", "pycache", "webkit",
      "cache",           ".cache",     "caches",           "snapshots"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  if (is_venv_name(name)) return true;
  // The single-instance socket and its lock when there is no runtime folder.
  return name.ends_with(".sock") || name.ends_with(".sock.lock");
}

bool excluded_anywhere(std::string_view name) {
  if (name == "__pycache__") return true;
  if (is_log_name(name)) return true;
  // atomic_write's temporary files: an unfinished write is nobody's data.
  return name.starts_with(".") && name.find(".tmp-") != std::string_view::npos;
}

std::string utc_compact(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 80) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
}

bool valid_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::unexpected<Error> fail_at(std::string_view what, const fs::path& path, int err) {
  return fail(Error(std::string(what) + " " + path.string() + ": " + errno_text(err), err));
}

Status copy_file_contents(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail_at("Could not read", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail_at("Could not create", to, err);
  }
  auto give_up = [&](std::string_view what, const fs::path& path, int err) {
    ::close(in);
    ::close(out);
    return fail_at(what, path, err);
  };
  bool plain = false;
  for (;;) {
    ssize_t n = plain ? 0 : ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (!plain && n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      plain = true;
      continue;
    }
    if (!plain) {
      if (n < 0) {
        if (errno == EINTR) continue;
        return give_up("Could not copy", from, errno);
      }
      if (n == 0) break;
      continue;
    }
    char buf[1 << 16];
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return give_up("Could not read", from, errno);
    }
    if (r == 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::write(out, buf + off, size_t(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return give_up("Could not write", to, errno);
      }
      off += w;
    }
  }
  if (::fchmod(out, mode & 07777) != 0) return give_up("Could not set the mode of", to, errno);
  struct stat st;
  if (::fstat(in, &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
  }
  if (::fsync(out) != 0) return give_up("Could not write", to, errno);
  ::close(in);
  if (::close(out) != 0) return fail_at("Could not write", to, errno);
  return {};
}

// Copies the practice data under `from` into the existing folder `to`.
// `relative` is where `from` lies below the data directory's top.
// A link that leads out of the practice data stays out, named in
// `left_out`: a copy of the link alone would keep nothing of what it names.
Status copy_practice_tree(const fs::path& from, const fs::path& to, const fs::path& relative,
                          LeftOut* left_out = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail_at("Could not read the folder", from, ec.value());
  std::vector<fs::directory_entry> entries(it, fs::directory_iterator());
  for (const auto& entry : entries) {
    fs::path name = entry.path().filename();
    fs::path rel = relative.empty() ? name : relative / name;
    if (!is_practice_data(rel)) continue;
    fs::path src = entry.path(), dst = to / name;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return fail_at("Could not read", src, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // Writable by us while it is filled; its own mode is set after.
      if (::mkdir(dst.c_str(), 0700) != 0) return fail_at("Could not create the folder", dst, errno);
      if (auto s = copy_practice_tree(src, dst, rel, left_out); !s) return s;
      (void)::chmod(dst.c_str(), (st.st_mode & 07777) | 0700);
      sync_dir(dst);
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = copy_file_contents(src, dst, st.st_mode); !s) return s;
      fault_point("snapshot:copying");
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(src, lec);
      if (lec) return fail_at("Could not read the link", src, lec.value());
      if (!link_stays_in_practice_data(rel, target.string())) {
        if (left_out)
          left_out->items.push_back(tar::printable_name(rel.string()) + " (a link that leads out of the practice data)");
        continue;
      }
      if (::symlink(target.c_str(), dst.c_str()) != 0) return fail_at("Could not create the link", dst, errno);
    }
    // Sockets, pipes and devices are no one's data.
  }
  return {};
}

fs::path snapshots_dir(const fs::path& data_dir) { return data_dir / kSnapshotsDir; }

Status ensure_snapshots_dir(const fs::path& data_dir) {
  fs::path dir = snapshots_dir(data_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_at("Could not create the folder", dir, errno);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail_at("Could not read", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fail(Error(dir.string() + " is not a folder", ENOTDIR));
  (void)::chmod(dir.c_str(), 0700);
  return {};
}

// A free name "<stamp>-<label>" in snapshots/ for a snapshot taken now: two
// in the same second take the next second's stamp.
std::string fresh_snapshot_name(const fs::path& data_dir, std::string_view label) {
  std::time_t now = std::time(nullptr);
  for (int i = 0;; ++i) {
    std::string name = utc_compact(now + i) + "-" + std::string(label);
    fs::path dir = snapshots_dir(data_dir);
    if (!file_exists(dir / name) && !file_exists(dir / (std::string(kPartialPrefix) + name))) return name;
  }
}

// Renames a folder to a trash name, then removes it: a kill halfway through
// never leaves a half folder under a snapshot's name.
void remove_folder(const fs::path& dir) {
  fs::path trash = dir.parent_path() / (std::string(kTrashPrefix) + dir.filename().string());
  std::error_code ec;
  if (dir.filename().string().starts_with(kTrashPrefix)) {
    trash = dir;
  } else {
    fs::rename(dir, trash, ec);
    if (ec) return;
    sync_dir(dir.parent_path());
  }
  fs::remove_all(trash, ec);
}

// Top-level entries of `dir` that are practice data.
std::vector<std::string> practice_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (is_practice_data(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Moves every entry of `from` into `to` by rename (one file system). An
// entry whose name `to` holds already stays where it is and is reported.
Status move_entries(const fs::path& from, const fs::path& to, const std::vector<std::string>& names,
                    std::string_view step) {
  bool first = true;
  for (const auto& name : names) {
    if (::rename((from / name).c_str(), (to / name).c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail_at("Could not move", from / name, errno);
    }
    if (first) {
      sync_dir(from);
      sync_dir(to);
      fault_point(step);
      first = false;
    }
  }
  sync_dir(from);
  sync_dir(to);
  return {};
}

std::vector<std::string> all_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Journal {
  std::string state;
  std::string incoming;  // folder names in snapshots/
  std::string aside;     // the set-aside's partial name
  std::string final;     // the set-aside's name once complete
};

// The journal is JSON, as the going back's is; the key=value lines of
// earlier versions are still read, so that a put-back they began finishes.
std::string journal_text(const Journal& j) {
  nlohmann::json doc = {{"state", j.state}, {"incoming", j.incoming}, {"aside", j.aside}, {"final", j.final}};
  return doc.dump(2) + "\n";
}

std::optional<Journal> parse_journal(std::string_view text) {
  Journal j;
  std::vector<std::pair<std::string, std::string>> fields;
  if (text.starts_with('{')) {
    try {
      auto doc = nlohmann::json::parse(text);
      for (const char* key : {"state", "incoming", "aside", "final"}) fields.emplace_back(key, doc.at(key).get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    while (!text.empty()) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      fields.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  for (const auto& [key, value] : fields) {
    // Only plain names inside snapshots/: a damaged journal must not point
    // anywhere else.
    if (value.find('/') != std::string::npos || value == "." || value == ".." ||
        value.find('\0') != std::string::npos)
      return std::nullopt;
    if (key == "state") j.state = value;
    if (key == "incoming") j.incoming = value;
    if (key == "aside") j.aside = value;
    if (key == "final") j.final = value;
  }
  if (j.state != kMovingAside && j.state != kPuttingBack) return std::nullopt;
  if (!j.incoming.starts_with(kIncomingPrefix) || !j.aside.starts_with(kPartialPrefix)) return std::nullopt;
  auto info = j.final.size() > 17 ? std::string_view(j.final).substr(0, 16) : std::string_view();
  if (!valid_stamp(info) || j.final[16] != '-') return std::nullopt;
  return j;
}

Status write_journal(const fs::path& data_dir, const Journal& j) {
  fs::path path = snapshots_dir(data_dir) / kJournalName;
  if (auto s = atomic_write(path, journal_text(j), FileMode::Private); !s)
    return fail("Could not write " + path.string() + ": ", s.error());
  return {};
}

void remove_journal(const fs::path& data_dir) {
  ::unlink((snapshots_dir(data_dir) / kJournalName).c_str());
  sync_dir(snapshots_dir(data_dir));
}

// Undoes a put-back that had begun moving the current data aside: what was
// moved goes back, and the copy that was to replace it is removed.
void roll_back(const fs::path& data_dir, const Journal& j) {
  fs::path dir = snapshots_dir(data_dir);
  fs::path aside = dir / j.aside;
  if (file_exists(aside)) {
    for (const auto& name : all_entries(aside)) {
      if (::rename((aside / name).c_str(), (data_dir / name).c_str()) != 0)
        log_line(data_dir, "could not move " + (aside / name).string() + " back: " + errno_text(errno));
    }
    sync_dir(data_dir);
    // A leftover here means something could not go back: keep it whole as
    // a snapshot rather than remove anything of the practice's.
    if (all_entries(aside).empty())
      ::rmdir(aside.c_str());
    else if (::rename(aside.c_str(), (dir / j.final).c_str()) == 0)
      log_line(data_dir, "kept what could not be moved back in " + (dir / j.final).string());
  }
  remove_folder(dir / j.incoming);
  remove_journal(data_dir);
}

// Completes a put-back whose current data is aside already: the rest of the
// copy goes into place and the set-aside gets its snapshot name.
Status roll_forward(const fs::path& data_dir, const Journal& j) {
  fs::path dir = snapshots_dir(data_dir);
  fs::path incoming = dir / j.incoming;
  if (file_exists(incoming)) {
    std::vector<std::string> names;
    for (const auto& name : all_entries(incoming))
      if (!file_exists(data_dir / name)) names.push_back(name);
    if (auto s = move_entries(incoming, data_dir, names, "put-back:putting-back"); !s) return s;
  }
  fault_point("put-back:put-back");
  fs::path aside = dir / j.aside;
  if (file_exists(aside)) {
    if (::rename(aside.c_str(), (dir / j.final).c_str()) != 0) return fail_at("Could not rename", aside, errno);
    sync_dir(dir);
  }
  fault_point("put-back:renamed");
  remove_folder(incoming);
  remove_journal(data_dir);
  return {};
}

bool settle_put_back(const fs::path& data_dir);

}  // namespace

bool is_practice_data(const fs::path& relative) {
  bool top = true;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return false;
    if (top && excluded_at_top(name)) return false;
    if (excluded_anywhere(name)) return false;
    top = false;
  }
  return !top;
}

Result<fs::path> take_snapshot(const fs::path& data_dir, std::string_view label, LeftOut* left_out) {
  if (!valid_label(label)) return fail("A snapshot label may hold only letters, digits, '.', '-', '_' and '+'.");
  if (auto s = ensure_snapshots_dir(data_dir); !s) return fail("Could not take a snapshot of the practice data: ", s.error());
  std::string name = fresh_snapshot_name(data_dir, label);
  fs::path dir = snapshots_dir(data_dir);
  fs::path partial = dir / (std::string(kPartialPrefix) + name), done = dir / name;
  if (::mkdir(partial.c_str(), 0700) != 0)
    return fail("Could not take a snapshot of the practice data: ", fail_at("Could not create", partial, errno).error());
  if (auto s = copy_practice_tree(data_dir, partial, {}, left_out); !s) {
    remove_folder(partial);
    return fail("Could not take a snapshot of the practice data: ", s.error());
  }
  sync_dir(partial);
  fault_point("snapshot:copied");
  if (::rename(partial.c_str(), done.c_str()) != 0) {
    int err = errno;
    remove_folder(partial);
    return fail("Could not take a snapshot of the practice data: ", fail_at("Could not rename", partial, err).error());
  }
  sync_dir(dir);
  return done;
}

std::vector<SnapshotInfo> list_snapshots(const fs::path& data_dir) {
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(snapshots_dir(data_dir), ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 18 || name[16] != '-' || !valid_stamp(std::string_view(name).substr(0, 16))) continue;
    std::string label = name.substr(17);
    if (!valid_label(label)) continue;
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({entry.path(), name.substr(0, 16), label});
  }
  std::sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.dir.filename() < b.dir.filename();
  });
  return out;
}

void prune_snapshots(const fs::path& data_dir, std::string_view label_prefix, size_t keep) {
  std::vector<SnapshotInfo> kind;
  for (auto& s : list_snapshots(data_dir))
    if (s.label.starts_with(label_prefix)) kind.push_back(std::move(s));
  if (kind.size() <= keep) return;
  for (size_t i = 0; i + keep < kind.size(); ++i) {
    log_line(data_dir, "removing the older snapshot " + kind[i].dir.filename().string());
    remove_folder(kind[i].dir);
  }
}

std::optional<fs::path> newest_snapshot(const fs::path& data_dir, std::string_view label_prefix) {
  auto all = list_snapshots(data_dir);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->label.starts_with(label_prefix)) return it->dir;
  return std::nullopt;
}

Result<fs::path> set_aside_and_put_back(const fs::path& data_dir, const fs::path& source,
                                        std::string_view current_version) {
  std::string label = std::string(kSetAsidePrefix) + std::string(current_version);
  if (!valid_label(label)) return fail("The version " + std::string(current_version) + " cannot name a snapshot.");
  auto failed = [](const Error& e) { return fail("Could not put the practice data back: ", e); };
  if (auto s = ensure_snapshots_dir(data_dir); !s) return failed(s.error());
  // A put-back an earlier kill left is settled first; work folders stay, as
  // `source` may be one.
  settle_put_back(data_dir);
  fs::path dir = snapshots_dir(data_dir);
  std::string name = fresh_snapshot_name(data_dir, label);
  Journal j{std::string(kMovingAside), std::string(kIncomingPrefix) + name, std::string(kPartialPrefix) + name, name};
  fs::path incoming = dir / j.incoming, aside = dir / j.aside;

  // 1. A whole copy of what goes back, beside the data, before anything moves.
  if (::mkdir(incoming.c_str(), 0700) != 0) return failed(fail_at("Could not create", incoming, errno).error());
  if (auto s = copy_practice_tree(source, incoming, {}); !s) {
    remove_folder(incoming);
    return failed(s.error());
  }
  sync_dir(incoming);
  fault_point("put-back:staged");
  if (::mkdir(aside.c_str(), 0700) != 0) {
    int err = errno;
    remove_folder(incoming);
    return failed(fail_at("Could not create", aside, err).error());
  }
  sync_dir(dir);

  // 2. From here on the journal says how to finish or undo.
  if (auto s = write_journal(data_dir, j); !s) {
    ::rmdir(aside.c_str());
    remove_folder(incoming);
    return failed(s.error());
  }
  fault_point("put-back:journal-written");

  // 3. The current data goes aside, whole.
  if (auto s = move_entries(data_dir, aside, practice_entries(data_dir), "put-back:moving-aside"); !s) {
    roll_back(data_dir, j);
    return failed(s.error());
  }
  fault_point("put-back:moved-aside");

  // 4. From now on finishing is forward: the old data is whole in `aside`.
  j.state = kPuttingBack;
  if (auto s = write_journal(data_dir, j); !s) {
    roll_back(data_dir, j);
    return failed(s.error());
  }
  fault_point("put-back:journal-forward");
  if (auto s = roll_forward(data_dir, j); !s) {
    // The journal stays: the next start finishes it.
    return failed(s.error());
  }
  return dir / j.final;
}

namespace {

// Finishes or undoes a journaled put-back. False when a journal is there
// that could not be settled (then nothing that it may name is removed).
bool settle_put_back(const fs::path& data_dir) {
  fs::path dir = snapshots_dir(data_dir);
  std::optional<Journal> journal;
  if (auto text = read_file(dir / kJournalName)) {
    journal = parse_journal(*text);
    if (!journal) log_line(data_dir, "a put-back journal could not be read; left in place: " + (dir / kJournalName).string());
  }
  if (journal) {
    if (journal->state == kMovingAside) {
      log_line(data_dir, "an interrupted put-back of practice data is undone; the data is as before it");
      roll_back(data_dir, *journal);
    } else if (auto s = roll_forward(data_dir, *journal); s) {
      log_line(data_dir, "an interrupted put-back of practice data is completed; the data it replaced is in " +
                             (dir / journal->final).string());
    } else {
      log_line(data_dir, "could not complete an interrupted put-back of practice data: " + s.error().text);
      return false;
    }
  } else if (file_exists(dir / kJournalName)) {
    // An unreadable journal: nothing is removed that it might still name.
    return false;
  }
  return true;
}

}  // namespace

Status note_unfinished_file(const fs::path& data_dir, const fs::path& file) {
  if (auto s = ensure_snapshots_dir(data_dir); !s) return s;
  return atomic_write(snapshots_dir(data_dir) / kUnfinishedName, file.string() + "\n", FileMode::Private);
}

void forget_unfinished_file(const fs::path& data_dir) {
  ::unlink((snapshots_dir(data_dir) / kUnfinishedName).c_str());
}

void remove_unfinished_file(const fs::path& data_dir) {
  fs::path record = snapshots_dir(data_dir) / kUnfinishedName;
  auto text = read_file(record);
  if (!text) return;
  fs::path file = text->substr(0, text->find('\n'));
  std::string name = file.filename().string();
  struct stat st;
  if (file.is_absolute() && name.starts_with('.') && name.ends_with(".partial") && ::lstat(file.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    if (::unlink(file.c_str()) == 0) log_line(data_dir, "removed the unfinished backup " + file.string());
  }
  ::unlink(record.c_str());
}

void finish_interrupted(const fs::path& data_dir) {
  fs::path dir = snapshots_dir(data_dir);
  if (!file_exists(dir)) return;
  remove_unfinished_file(data_dir);
  if (!settle_put_back(data_dir)) return;
  for (const auto& s : list_snapshots(data_dir))
    if (s.label == kForBackupLabel) remove_folder(s.dir);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(kPartialPrefix) || name.starts_with(kIncomingPrefix) || name.starts_with(kTrashPrefix)) {
      log_line(data_dir, "removing the unfinished copy " + name);
      remove_folder(entry.path());
    }
  }
}

Result<fs::path> make_work_folder(const fs::path& data_dir, std::string_view purpose) {
  if (!valid_label(purpose)) return fail("A work folder's name may hold only letters, digits, '.', '-', '_' and '+'.");
  if (auto s = ensure_snapshots_dir(data_dir); !s) return fail(s.error());
  fs::path dir = snapshots_dir(data_dir) / (std::string(kPartialPrefix) + fresh_snapshot_name(data_dir, purpose));
  if (::mkdir(dir.c_str(), 0700) != 0) return fail_at("Could not create", dir, errno);
  return dir;
}

void remove_work_folder(const fs::path& dir) { remove_folder(dir); }

uint64_t practice_data_size(const fs::path& data_dir) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(data_dir);
    if (!is_practice_data(rel)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    // Every entry costs at least a block of its own.
    if (::lstat(it->path().c_str(), &st) == 0) total += (S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0) + 4096;
  }
  return total;
}

uint64_t free_space_margin(uint64_t total) {
  // What stays free after the copy: 2% of the disk, never under 256 MiB,
  // so that the practice's own writes and the system keep their room.
  return std::max<uint64_t>(uint64_t(256) << 20, total / 50);
}

bool fits_with_margin(uint64_t needed, uint64_t available, uint64_t total) {
  uint64_t margin = free_space_margin(total);
  return available >= needed && available - needed >= margin;
}

std::optional<DiskRoom> disk_room(const fs::path& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  DiskRoom room{uint64_t(vfs.f_bavail) * vfs.f_frsize, uint64_t(vfs.f_blocks) * vfs.f_frsize};
  if (auto fake = test_setting("FREE_BYTES")) room.available = std::strtoull(fake->c_str(), nullptr, 10);
  return room;
}

bool room_for_snapshot(const fs::path& data_dir) {
  auto room = disk_room(data_dir);
  return room && fits_with_margin(practice_data_size(data_dir), room->available, room->total);
}

}  // namespace merivane::backup
