#include "base/practice_data.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/snapshots.h"
#include "util/archive_paths.h"
#include "util/fs.h"

namespace merivane::backup {

namespace {

// 4 MB of 4 KiB pages a step: a writer of the server waits a few
// milliseconds at most, and a large database is not copied in thousands of
// steps.
constexpr int kPagesAStep = 1024;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

std::string sqlite_text(sqlite3* db, int rc) {
  return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// The files SQLite keeps beside a database while it is open.
bool is_database_companion(std::string_view name, const std::set<std::string>& databases) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"})
    if (name.ends_with(suffix) && databases.contains(std::string(name.substr(0, name.size() - suffix.size()))))
      return true;
  return false;
}

Status from_tar(const tar::ArchiveError& e) {
  return fail(Error(e.detail.empty() ? e.describe() : e.detail, e.code));
}

Status add_tree(tar::Writer& out, const fs::path& root, const fs::path& relative, Databases mode,
                const fs::path& staging, LeftOut& left_out, const std::function<void()>& after_file,
                const std::function<void(const std::string&)>& checked) {
  fs::path dir = relative.empty() ? root : root / relative;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  if (ec) return fail(Error("could not read " + dir.string() + ": " + ec.message(), ec.value()));
  std::sort(names.begin(), names.end());
  std::set<std::string> databases;
  if (mode == Databases::OnlineCopy)
    for (const auto& name : names)
      if (is_sqlite_database(dir / name)) databases.insert(name);
  for (const auto& name : names) {
    fs::path rel = relative.empty() ? fs::path(name) : relative / name;
    if (!is_practice_data(rel) || is_database_companion(name, databases)) continue;
    fs::path path = root / rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    tar::CheckedStatus added;
    if (S_ISDIR(st.st_mode)) {
      added = out.add_directory(rel.string(), st.st_mode, st.st_mtim.tv_sec);
      if (!added) return from_tar(added.error());
      if (auto s = add_tree(out, root, rel, mode, staging, left_out, after_file, checked); !s) return s;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(path, lec);
      if (lec) return fail(Error("could not read the link " + path.string(), lec.value()));
      if (!link_stays_in_practice_data(rel, target.string())) {
        left_out.items.push_back(tar::printable_name(rel.string()) + " (a link that leads out of the practice data)");
        continue;
      }
      added = out.add_symlink(rel.string(), target.string(), st.st_mtim.tv_sec);
      if (!added) return from_tar(added.error());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // sockets, pipes and devices are no one's data
    fs::path source = path;
    fs::path copy;
    if (databases.contains(name)) {
      copy = staging / ("db-" + std::to_string(::getpid()) + "-" + name);
      ::unlink(copy.c_str());
      if (auto s = copy_database(path, copy); !s) {
        ::unlink(copy.c_str());
        return fail("could not copy the database " + path.string() + ": ", s.error());
      }
      source = copy;
    }
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!copy.empty()) ::unlink(copy.c_str());
      return fail(Error("could not read " + path.string() + ": " + errno_text(err), err));
    }
    // The copy is checked while it goes in: it is not changed by either,
    // and the verdict is had before this returns.
    std::optional<Result<std::string>> whole;
    std::thread checking;
    if (!copy.empty() && checked) {
      checked(rel.string());
      checking = std::thread([&whole, copy] { whole = database_integrity(copy); });
    }
    struct stat now;
    uint64_t size = ::fstat(fd, &now) == 0 ? uint64_t(now.st_size) : uint64_t(st.st_size);
    added = out.add_file(rel.string(), fd, size, st.st_mode, st.st_mtim.tv_sec);
    ::close(fd);
    if (checking.joinable()) checking.join();
    if (!copy.empty()) ::unlink(copy.c_str());
    if (whole && (!*whole || **whole != "ok"))
      return fail(Error("the database " + path.string() + " did not pass SQLite's integrity check" +
                        (*whole ? " (" + tar::printable_name(**whole) + ")" : ": " + whole->error().text)));
    if (!added) {
      if (added.error().problem == tar::Problem::NotWhole)
        // A file that shrank or grew meanwhile would leave a wrong member.
        return fail(Error("could not read " + path.string() + " whole: " + added.error().detail, added.error().code));
      return from_tar(added.error());
    }
    if (after_file) after_file();
  }
  return {};
}

}  // namespace

std::string LeftOut::sentence() const {
  if (items.empty()) return {};
  std::string text = items.size() == 1 ? "1 item was left out: " : std::to_string(items.size()) + " items were left out: ";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + ".";
}

bool link_stays_in_practice_data(const fs::path& relative, std::string_view target) {
  if (!link_stays_inside("root/" + relative.string(), target)) return false;
  fs::path named = (relative.parent_path() / fs::path(target)).lexically_normal();
  return is_practice_data(named);
}

bool is_sqlite_database(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char head[16] = {};
  bool is = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == 16 &&
            std::memcmp(head, "SQLite format 3\0", 16) == 0;
  ::close(fd);
  return is;
}

Status copy_database(const fs::path& from, const fs::path& to) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db source(raw);
  if (rc != SQLITE_OK) return fail(sqlite_text(raw, rc));
  sqlite3_busy_timeout(source.get(), 5000);
  // Created private, before SQLite opens it.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  ::close(fd);
  raw = nullptr;
  rc = sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db dest(raw);
  if (rc != SQLITE_OK) return fail(sqlite_text(raw, rc));
  sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", source.get(), "main");
  if (!backup) return fail(sqlite_text(dest.get(), SQLITE_ERROR));
  // The copy is thrown away once it is in the archive: nothing of it needs
  // to reach the disk.
  sqlite3_exec(dest.get(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  // A few pages at a time: between steps the server's writers go on. A
  // write by another connection restarts the copy, so it ends consistent.
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesAStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    break;
  }
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  if (finished != SQLITE_OK) return fail(sqlite_text(dest.get(), finished));
  // The copy is one file: no journal of its own stays beside it.
  if (sqlite3_exec(dest.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlite_text(dest.get(), SQLITE_ERROR));
  dest.reset();
  return {};
}

Result<std::string> database_integrity(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail(Error(std::string("it could not be opened: ") + sqlite_text(db.get(), rc)));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK)
    return fail(Error(std::string("it could not be checked: ") + sqlite3_errmsg(db.get())));
  std::string first;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    first = text ? reinterpret_cast<const char*>(text) : "";
  } else {
    first = sqlite3_errmsg(db.get());
  }
  sqlite3_finalize(stmt);
  return first;
}

Status add_practice_data(tar::Writer& out, const fs::path& data_dir, Databases databases, const fs::path& staging,
                         LeftOut& left_out, const std::function<void()>& after_file,
                         const std::function<void(const std::string&)>& checked) {
  return add_tree(out, data_dir, {}, databases, staging, left_out, after_file, checked);
}

}  // namespace merivane::backup
