/*
 * Writes the practice data as one gzip tar and reads such archives back, either only to check them
 * or to unpack them. The reading functions all end in one read_backup() walk over a byte source,
 * and its `dest` decides whether anything reaches the disk. write_backup() relies on that walk
 * too: it fills a temporary file, reads it back, compares the totals and only then gives the file
 * its real name. Single values are picked out of config.yaml and user-dirs.dirs line by line,
 * without a full parser.
 */
#include "backup/archive.h"

#include "backup/backup_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/practice_data.h"
#include "base/snapshots.h"
#include "util/fault.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/tar_archive.h"
#include "util/text_utf8.h"

namespace merivane::backup {

namespace {

// Takes the text after a key and gives the bare value: `'O''Brien' # owner` becomes O'Brien. A
// quote that is never closed is no error; what was read up to the line's end is the value.
std::string unquote_yaml(std::string_view v) {
  // Drop a trailing comment outside quotes, then the quotes.
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == q) {
        if (q == '\'' && i + 1 < v.size() && v[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        return out;
      }
      if (q == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        // An escaped line break or tab becomes a space, so the name stays on one line; after any
        // other backslash the next character stands for itself.
        out += n == 'n' ? ' ' : n == 't' ? ' ' : n;
        continue;
      }
      out += c;
    }
    return out;
  }
  // Only a # after a space starts a comment, so `Suite#4` stays whole.
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::unexpected<Error> write_failed(const fs::path& dest, const std::string& why, int code = 0) {
  return fail(Error("The backup could not be written to " + dest.string() + ": " + why, code));
}

std::unexpected<Error> write_failed(const fs::path& dest, const tar::ArchiveError& e) {
  return write_failed(dest, e.detail.empty() ? e.describe() : e.detail, e.code);
}

tar::Rules backup_rules() {
  tar::Rules rules;
  rules.max_bytes = kMaxBackupBytes;
  rules.max_entries = kMaxBackupEntries;
  return rules;
}

// Reads the whole archive from `source`, checking every member; with
// `dest`, unpacks it there too. `path` names the backup in messages.
Result<BackupContents> read_backup(tar::Source source, const fs::path& path, const fs::path* dest) {
  auto refused = [&](const std::string& why) {
    return fail("The file " + path.filename().string() + " is not a backup Merivane can restore: " + why);
  };
  auto reader = tar::Reader::open(std::move(source), backup_rules());
  if (!reader) return fail("The backup " + path.string() + " could not be read: " + reader.error().detail);
  BackupContents contents;
  bool saw_info = false;
  std::string info, config;
  tar::UnpackOptions options;
  // Keeps at most the first 1 MiB (1,048,576 bytes) of the two members whose text is needed later,
  // so a huge config.yaml cannot fill the memory.
  options.seen = [&](const tar::Entry& e, std::string_view block) {
    std::string* small = e.path == kBackupInfoFile ? &info : e.path == "config.yaml" ? &config : nullptr;
    if (small && small->size() < (1u << 20)) small->append(block.substr(0, (1u << 20) - small->size()));
  };
  // Entries come back private whatever the archive says: regular files
  // 0600, folders 0700.
  options.modes = tar::UnpackOptions::Modes::Private;
  // True unpacks the member, false passes it over and an error ends the whole reading. The link
  // test comes before `dest` is looked at, so a link that leads out refuses the backup when it is
  // only inspected too.
  options.take = [&](const tar::Entry& e) -> tar::Checked<bool> {
    if (e.path == kBackupInfoFile) {
      saw_info = true;
      return false;
    }
    if (e.kind == tar::Kind::Symlink && !link_stays_in_practice_data(e.path, e.link)) {
      tar::ArchiveError refused{tar::Problem::UnsafeLink, tar::printable_name(e.path), tar::printable_name(e.link)};
      return std::unexpected(refused);
    }
    // Only practice data comes back: never the environment, WebKit's
    // folders or copies, nor the shell's own records of another install.
    return dest != nullptr && is_practice_data(e.path) && !is_shell_record(e.path);
  };
  tar::CheckedStatus read;
  if (dest) {
    read = tar::unpack(**reader, *dest, options);
  } else {
    // The same walk without a disk: every member checked, its data read.
    for (;;) {
      auto next = (*reader)->next();
      if (!next) {
        read = std::unexpected(next.error());
        break;
      }
      if (!*next) break;
      const tar::Entry& e = **next;
      // take() is asked here for its errors and to set saw_info; its yes or no changes nothing,
      // and the member's data is read either way.
      if (!e.path.empty())
        if (auto taken = options.take(e); !taken) {
          read = std::unexpected(taken.error());
          break;
        }
      read = (*reader)->read_data([&](const void* p, size_t n, int64_t) -> tar::CheckedStatus {
        options.seen(e, std::string_view(static_cast<const char*>(p), n));
        return {};
      });
      if (!read) break;
    }
  }
  if (!read) {
    // A failed write is the disk's trouble and not the backup's, so it keeps its error code and
    // does not call the file unfit to restore.
    if (read.error().problem == tar::Problem::WriteFailed)
      return fail(Error("The backup could not be unpacked: " + read.error().detail, read.error().code));
    if (read.error().problem == tar::Problem::Unreadable) return refused(read.error().detail);
    if (read.error().problem == tar::Problem::TooLarge) return refused("it is larger than a practice's data can be");
    return refused(read.error().describe());
  }
  contents.entries = (*reader)->entries();
  contents.bytes = (*reader)->data_bytes();
  // Known only once the whole archive has been walked, so when unpacking, `dest` may already hold
  // members at this refusal.
  if (!saw_info) return refused("it was not made by Merivane's \"Back up practice data…\"");
  for (std::string_view rest = info; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("made=")) contents.made_at = tar::printable_name(line.substr(5));
  }
  contents.practice_name = tar::printable_name(practice_name_from_config(config));
  return contents;
}

}  // namespace

bool is_shell_record(const fs::path& relative) {
  static constexpr std::string_view kRecords[] = {"refused-version", "last_route", "last_run_version",
                                                  "venv_built_from"};
  // Normalised first, so `./last_route` matches; the whole relative path is compared, so
  // `notes/last_route` is not a record.
  std::string name = relative.lexically_normal().string();
  return std::find(std::begin(kRecords), std::end(kRecords), name) != std::end(kRecords);
}

// A line scan that knows just enough of the layout: an unindented line opens or ends the
// practitioner block, while empty lines and lines that begin with # leave it as it is. With `name:
// Ann` and `business_name: Oak Clinic` indented under `practitioner:` it gives Oak Clinic, in
// whichever order they stand; a repeated key's last value wins.
std::string practice_name_from_config(std::string_view yaml) {
  bool in_practitioner = false;
  std::string business, name;
  while (!yaml.empty()) {
    auto end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    yaml = end == std::string_view::npos ? std::string_view() : yaml.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    bool indented = line.front() == ' ' || line.front() == '\t';
    if (!indented) {
      in_practitioner = line.starts_with("practitioner:");
      continue;
    }
    if (!in_practitioner) continue;
    std::string_view key = line;
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    if (key.starts_with("business_name:")) business = unquote_yaml(key.substr(14));
    else if (key.starts_with("name:")) name = unquote_yaml(key.substr(5));
  }
  std::string chosen = !business.empty() ? business : name;
  return std::string(trim_unicode_space(utf8_lossy(chosen)));
}

std::string backup_file_name(std::string_view practice_name, std::time_t now) {
  std::string safe = practice_name_for_file(practice_name);
  if (safe.empty()) safe = "Merivane";
  return safe + " backup " + utc_text(now, "%Y-%m-%d") + ".tar.gz";
}

fs::path documents_folder(const fs::path& home) {
  fs::path config = home / ".config";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) config = x;
  std::string text = read_file_or_empty(config / "user-dirs.dirs").value_or(std::string());
  for (std::string_view rest = text; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("XDG_DOCUMENTS_DIR=")) continue;
    std::string value = unquote_yaml(line.substr(18));
    // With the home /home/ann, `$HOME/Papers` gives /home/ann/Papers. Any other value must be
    // absolute. One that is not, or whose folder does not exist, leaves the choice to ~/Documents
    // and then the home folder.
    fs::path dir = value.starts_with("$HOME/") ? home / value.substr(6) : fs::path(value);
    std::error_code ec;
    if (dir.is_absolute() && fs::is_directory(dir, ec)) return dir;
  }
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

Result<BackupContents> write_backup(const fs::path& from, const fs::path& dest, std::string_view version,
                                    std::time_t now, Databases databases, const fs::path& staging) {
  // An early answer that saves the work; link() at the end is what decides, since a file may
  // appear in between.
  if (file_exists(dest)) return write_failed(dest, "a file of that name is there already", EEXIST);
  fs::path tmp = partial_backup_path(dest);
  ::unlink(tmp.c_str());  // an earlier attempt's, never a backup
  // O_EXCL after the unlink means the file written to is newly made here, private from its first
  // byte, and not one that another process put in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_failed(dest, errno_text(errno), errno);
  // Every failure from here on goes through this, so that no partial file stays behind. It closes
  // `fd` unless that is -1, so `fd` must be set to -1 once it has been closed.
  auto give_up = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  auto opened = tar::Writer::open(tar::fd_sink(fd), tar::Compression::Gzip);
  if (!opened) return give_up(write_failed(dest, opened.error()).error());
  tar::Writer& out = **opened;
  std::string info = "made=" + utc_text(now, "%Y-%m-%d %H:%M:%SZ") + "\nversion=" + std::string(version) + "\n";
  if (auto s = out.add_bytes(kBackupInfoFile, info, 0600, now); !s) return give_up(write_failed(dest, s.error()).error());
  // Online copies of databases are made in a private folder.
  fs::path db_staging = staging;
  bool own_staging = false;
  if (databases == Databases::OnlineCopy && db_staging.empty()) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "merivane-backup-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return give_up(write_failed(dest, errno_text(errno), errno).error());
    db_staging = pattern;
    own_staging = true;
  }
  LeftOut left_out;
  auto added = add_practice_data(out, from, databases, db_staging, left_out, [] { fault_point("backup:writing"); });
  // Runs before `added` is looked at, so the folder goes after a failure too. rmdir() removes only
  // an empty folder, and a `staging` given by the caller is left in place.
  if (own_staging) ::rmdir(db_staging.c_str());
  if (!added) return give_up(write_failed(dest, added.error().text, added.error().code).error());
  if (auto s = out.close(); !s) return give_up(write_failed(dest, s.error()).error());
  // The totals are copied out because the reset below destroys the writer; `out` may not be used
  // after it.
  struct {
    uint64_t entries, bytes;
  } written{out.entries(), out.data_bytes()};
  opened->reset();
  // A full or failing disk may show itself only at fsync() or close(), so both are checked before
  // the file is read back.
  if (::fsync(fd) != 0) return give_up(write_failed(dest, errno_text(errno), errno).error());
  if (::close(fd) != 0) {
    // Linux gives the descriptor up even when close() fails; closing it again could hit a file
    // another thread has opened since.
    fd = -1;
    return give_up(write_failed(dest, errno_text(errno), errno).error());
  }
  fd = -1;
  // Read back before it gets its name: a backup that cannot be read must
  // never look like one.
  auto check = inspect_backup(tmp);
  if (!check) return give_up(Error("The backup was written but could not be read back: " + check.error().text));
  if (check->entries != written.entries || check->bytes != written.bytes)
    return give_up(Error("The backup was written but does not read back whole (" + std::to_string(check->entries) +
                         " of " + std::to_string(written.entries) + " entries, " + std::to_string(check->bytes) +
                         " of " + std::to_string(written.bytes) + " bytes)."));
  check->left_out = left_out.sentence();
  fault_point("backup:written");
  // link() never replaces: a file that appeared meanwhile stays.
  if (::link(tmp.c_str(), dest.c_str()) != 0) return give_up(write_failed(dest, errno_text(errno), errno).error());
  ::unlink(tmp.c_str());
  // Flushes the folder so that the new name outlasts a power cut. A failure here is passed over:
  // the backup has been checked and already has its name.
  if (int dfd = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return *check;
}

// In the same folder as `dest` because link() cannot cross file systems. `Oak backup
// 2025-01-02.tar.gz` is written as `.Oak backup 2025-01-02.tar.gz.partial`, hidden by its dot.
fs::path partial_backup_path(const fs::path& dest) {
  return dest.parent_path() / ("." + dest.filename().string() + ".partial");
}

namespace {
Result<BackupContents> read_backup(const fs::path& path, const fs::path* dest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("The backup " + path.string() + " could not be read: " + errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_backup(tar::fd_source(fd), path, dest);
}
}  // namespace

Result<BackupContents> inspect_backup(const fs::path& archive) { return read_backup(archive, nullptr); }

Result<BackupContents> inspect_backup(tar::Source source, const fs::path& shown_as) {
  return read_backup(std::move(source), shown_as, nullptr);
}

// An error can come after members were written, so on failure `dest` may hold part of the data and
// must not be used as whole.
Status unpack_backup(tar::Source source, const fs::path& shown_as, const fs::path& dest) {
  auto unpacked = read_backup(std::move(source), shown_as, &dest);
  if (!unpacked) return fail(unpacked.error());
  return {};
}

Status unpack_backup(const fs::path& archive, const fs::path& dest) {
  auto unpacked = read_backup(archive, &dest);
  if (!unpacked) return fail(unpacked.error());
  return {};
}

}  // namespace merivane::backup
