/*
 * Writes practice data as one gzip tar and reads such a tar back, with libarchive doing the format
 * work. Writing goes to a hidden partial file: the info member first, then a recursive walk of the
 * folder; the finished file is read back and counted before link() gives it its name. Inspecting
 * and unpacking share one reading loop, so a backup meets the same checks either way; a
 * destination only adds the disk writer. The name helpers stand apart: they take the practice's
 * name from config.yaml, build a file name from it and find the Documents folder.
 */
#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/snapshots.h"
#include "util/archive_paths.h"
#include "util/fault.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text_utf8.h"

namespace merivane::backup {

namespace {

// Readers and writers are the same C type, `archive`, but are freed by different calls; separate
// deleters make the two owners distinct types.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Serves both the tar writer of write_backup and the disk writer of read_backup.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// libarchive may have no message and then gives null, from which a std::string must not be built.
// The text belongs to the handle, so it is copied here before the handle is freed.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// A member name as the user may see it: valid text, no control characters.
std::string printable(std::string_view s) {
  // The cut at 200 bytes can split a character, so it comes before utf8_lossy. The cast matters
  // where char is signed: bytes from 0x80 up would otherwise count as below 0x20 and turn into
  // '?'.
  std::string out;
  for (char c : utf8_lossy(s.substr(0, 200))) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

std::string unquote_yaml(std::string_view v) {
  // Drop a trailing comment outside quotes, then the quotes.
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == q) {
        // Inside single quotes a doubled quote stands for one: 'Ann''s Practice' gives Ann's
        // Practice. The extra ++i steps over the second quote, which would otherwise end the
        // value.
        if (q == '\'' && i + 1 < v.size() && v[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        return out;
      }
      // Backslashes count in double quotes only. \n and \t become a space, so the result stays on
      // one line; any other escaped character is kept as it is, so \" does not end the value.
      if (q == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out += n == 'n' ? ' ' : n == 't' ? ' ' : n;
        continue;
      }
      out += c;
    }
    // No closing quote: what was collected up to the end of the line is the value.
    return out;
  }
  // In a bare value '#' starts a comment only after a space: "Lee # main" is cut to "Lee", "Lee#2"
  // stays whole.
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

// The buffer limits `format`: the two used here give 10 and 20 characters. A result that does not
// fit in 40 with its terminator would leave the contents undefined.
std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// `code` carries the errno when a system call failed; failures reported by libarchive leave it 0.
std::unexpected<Error> write_failed(const fs::path& dest, const std::string& why, int code = 0) {
  return fail(Error("The backup could not be written to " + dest.string() + ": " + why, code));
}

// Counted while writing, as BackupContents is counted while reading: each member is an entry, and
// only file data adds bytes. write_backup compares the two, so a change to one count needs the
// same change to the other.
struct Written {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// Adds the practice data under `root` / `relative` to the archive.
Status add_tree(archive* out, const fs::path& root, const fs::path& relative, Written& written, const fs::path& dest) {
  // `relative` is empty only in the first call. Names are tested and stored relative to `root`, so
  // the members do not depend on where the data lay.
  fs::path dir = relative.empty() ? root : root / relative;
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  if (ec) return write_failed(dest, "could not read " + dir.string() + ": " + ec.message(), ec.value());
  // Directory order is arbitrary; sorting gives the same tree the same member order. The listing
  // is finished and its handle closed before any recursion, so a deep tree does not hold one open
  // per level.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path rel = relative.empty() ? name : relative / name;
    // A folder refused here takes everything below it along, since the recursion at the end of the
    // loop is not reached.
    if (!is_practice_data(rel)) continue;
    fs::path path = root / rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The lstat above sees a link as itself. Sockets, pipes and devices are left out;
    // checked_member would refuse such members on reading back.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), rel.c_str());
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(e.get(), AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::read_symlink(path, lec);
      if (lec) return write_failed(dest, "could not read the link " + path.string(), lec.value());
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), target.c_str());
    } else {
      // The path may have become a link since the lstat; O_NOFOLLOW then fails the open instead of
      // storing another file's data under this name.
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return write_failed(dest, "could not read " + path.string() + ": " + errno_text(errno), errno);
      archive_entry_set_filetype(e.get(), AE_IFREG);
      // The header promises this size before any data is written, so the loop below has to deliver
      // exactly that many bytes.
      archive_entry_set_size(e.get(), st.st_size);
    }
    if (archive_write_header(out, e.get()) != ARCHIVE_OK) {
      if (fd >= 0) ::close(fd);
      return write_failed(dest, archive_error(out));
    }
    ++written.entries;
    if (fd >= 0) {
      // Reads no more than lstat saw: of a file that grew from 100 to 130 bytes, the first 100 are
      // stored.
      uint64_t left = uint64_t(st.st_size);
      char buf[1 << 16];
      while (left > 0) {
        ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, left));
        if (n < 0 && errno == EINTR) continue;
        // At the end of the file read returns 0 and sets no errno, so EIO stands in as the code.
        if (n <= 0) {
          int err = n < 0 ? errno : EIO;
          ::close(fd);
          // A file that shrank meanwhile would leave a short member.
          return write_failed(dest, "could not read " + path.string() + " whole: " + errno_text(err), err);
        }
        if (archive_write_data(out, buf, size_t(n)) != n) {
          ::close(fd);
          return write_failed(dest, archive_error(out));
        }
        left -= uint64_t(n);
        written.bytes += uint64_t(n);
      }
      ::close(fd);
      fault_point("backup:writing");
    }
    // A link to a folder is not a folder here, so the walk does not descend into it and cannot be
    // caught in a loop of links.
    if (S_ISDIR(st.st_mode))
      if (auto s = add_tree(out, root, rel, written, dest); !s) return s;
  }
  return {};
}

// In a tar the header comes before the data, so the text must be complete, and its size set,
// before the header is written.
Status add_info(archive* out, std::string_view text, Written& written, std::time_t now, const fs::path& dest) {
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), std::string(kBackupInfoFile).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_mtime(e.get(), now, 0);
  archive_entry_set_size(e.get(), la_int64_t(text.size()));
  if (archive_write_header(out, e.get()) != ARCHIVE_OK) return write_failed(dest, archive_error(out));
  if (archive_write_data(out, text.data(), text.size()) != la_ssize_t(text.size()))
    return write_failed(dest, archive_error(out));
  ++written.entries;
  written.bytes += text.size();
  return {};
}

// Only the gzip filter and the tar format are enabled, so another container, a zip for example, is
// not recognised. The error text is built while the Reader still owns the handle.
Result<Reader> open_backup(const fs::path& path) {
  Reader in(archive_read_new());
  if (!in) return fail("The backup could not be read: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail("The backup " + path.string() + " could not be read: " + archive_error(in.get()));
  return in;
}

// One member checked by the rules in the header: its clean relative name,
// or why it is refused.
Result<std::string> checked_member(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return fail("it holds an entry without a readable name");
  auto rel = safe_archive_path(name);
  if (!rel) return fail("it holds an unsafe entry: " + printable(name));
  // libarchive keeps a hard link's target beside the file type, so the type test below would not
  // be enough to catch one.
  if (archive_entry_hardlink(entry)) return fail("it holds a hard link: " + printable(name));
  auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    // The data's root is the top here: a link may only point further down.
    std::string inside = "root/" + *rel;
    if (!target || !link_stays_inside(inside, target))
      return fail("it holds a link that leads out: " + printable(name));
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return fail("it holds an entry of an unsupported type: " + printable(name));
  }
  return *rel;
}

// Reads the whole archive, checking every member; with `dest`, unpacks it
// there too.
Result<BackupContents> read_backup(const fs::path& path, const fs::path* dest) {
  // An error return removes nothing already unpacked, so a caller must not use a `dest` for which
  // this failed.
  auto opened = open_backup(path);
  if (!opened) return fail(opened.error());
  Reader in = std::move(*opened);
  auto refused = [&](const std::string& why) {
    return fail("The file " + path.filename().string() + " is not a backup Merivane can restore: " + why);
  };
  std::unique_ptr<archive, WriteFree> out;
  if (dest) {
    out.reset(archive_write_disk_new());
    if (!out) return fail("The backup could not be unpacked: out of memory");
    // No owners, no set-id bits; libarchive's own guards stay on as well
    // (names are rewritten under `dest`, so absolute ones are ours).
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  }
  BackupContents contents;
  bool saw_info = false;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's failure codes are negative and lower than ARCHIVE_WARN, so a member with a mere
    // warning goes on and real failures end the reading.
    if (r < ARCHIVE_WARN) return refused(archive_error(in.get()));
    auto rel = checked_member(entry);
    if (!rel) return refused(rel.error().text);
    if (++contents.entries > kMaxBackupEntries) return refused("it holds too many entries");
    uint64_t size = uint64_t(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (archive_entry_filetype(entry) != AE_IFREG) size = 0;
    // Adds the size the header declares, so the cap applies before any of this member's data is
    // unpacked. Checking after each addition also keeps the sum from wrapping: it was at most the
    // cap before, and one size is below 2^63.
    contents.bytes += size;
    if (contents.bytes > kMaxBackupBytes) return refused("it is larger than a practice's data can be");
    // Such a member has no name of its own under `dest`. It stays counted, but its data is not
    // read here; the next header call skips it.
    if (rel->empty()) continue;
    bool info = *rel == kBackupInfoFile;
    bool config = *rel == "config.yaml";
    std::string small;  // the info file and config.yaml are read for the confirmation
    auto keep = [&](const void* p, size_t n) {
      // The limit is tested before appending, so `small` can pass 1 MiB by part of one block, and
      // later blocks are dropped. This bounds memory whatever size the member has.
      if ((info || config) && small.size() < (1u << 20)) small.append(static_cast<const char*>(p), n);
    };
    // The info file describes the backup and is not practice data, so it is read but not unpacked.
    if (dest && !info) {
      // The checked name is what gets joined to `dest`, not the one in the archive. Hard links
      // were refused, so no second path in the entry needs rewriting.
      archive_entry_set_pathname(entry, (*dest / *rel).c_str());
      // Folders stay open to their owner, whatever the archive says.
      if (archive_entry_filetype(entry) == AE_IFDIR) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | 0700);
      else archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
      if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
        return fail("The backup could not be unpacked: " + archive_error(out.get()));
    }
    uint64_t got = 0;
    while (true) {
      const void* buf = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int rr = archive_read_data_block(in.get(), &buf, &n, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr < ARCHIVE_WARN) return refused(archive_error(in.get()));
      got += n;
      keep(buf, n);
      if (dest && !info && archive_write_data_block(out.get(), buf, n, offset) < ARCHIVE_WARN)
        return fail("The backup could not be unpacked: " + archive_error(out.get()));
    }
    // Holds the member to its header: 300 bytes declared and 200 delivered is refused. For folders
    // and links `size` is 0, so they may not carry data.
    if (got != size) return refused(printable(*rel) + " is not whole in it");
    if (dest && !info && archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail("The backup could not be unpacked: " + archive_error(out.get()));
    if (info) {
      saw_info = true;
      // Copes with a last line that has no newline. Other keys, `version=` among them, are passed
      // over, and a missing `made=` just leaves made_at empty.
      for (std::string_view rest = small; !rest.empty();) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("made=")) contents.made_at = printable(line.substr(5));
      }
    }
    if (config) contents.practice_name = printable(practice_name_from_config(small));
  }
  // The info file may stand anywhere in the archive, so its absence is known only after the last
  // member, when an unpacking has already filled `dest`.
  if (!saw_info) return refused("it was not made by Merivane's \"Back up practice data…\"");
  // The disk writer puts off some folder permissions and times until it is closed, so the close
  // can fail too and has to be checked.
  if (dest && archive_write_close(out.get()) != ARCHIVE_OK)
    return fail("The backup could not be unpacked: " + archive_error(out.get()));
  return contents;
}

}  // namespace

// Goes line by line rather than parsing YAML. Given "practitioner:", "  name: Ann" and "
// business_name: 'Lee Clinic'", the first line opens the block, both values are collected, and
// "Lee Clinic" is chosen.
std::string practice_name_from_config(std::string_view yaml) {
  bool in_practitioner = false;
  std::string business, name;
  while (!yaml.empty()) {
    auto end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    yaml = end == std::string_view::npos ? std::string_view() : yaml.substr(end + 1);
    // Skipped before the indentation test, so blank lines and comments in the first column do not
    // end the block.
    if (line.empty() || line.front() == '#') continue;
    bool indented = line.front() == ' ' || line.front() == '\t';
    if (!indented) {
      // Each unindented key decides anew: it opens the practitioner block or closes it.
      in_practitioner = line.starts_with("practitioner:");
      continue;
    }
    if (!in_practitioner) continue;
    std::string_view key = line;
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    // The depth of the indentation is not looked at, so a nested key of the same name matches too;
    // the last one found wins.
    if (key.starts_with("business_name:")) business = unquote_yaml(key.substr(14));
    else if (key.starts_with("name:")) name = unquote_yaml(key.substr(5));
  }
  std::string chosen = !business.empty() ? business : name;
  return std::string(trim_unicode_space(utf8_lossy(chosen)));
}

// Works in steps that build on each other: replace and collapse, strip the front, cut to 60 bytes,
// strip the end. The end comes last because the cut can expose a new trailing space, dash or dot.
std::string backup_file_name(std::string_view practice_name, std::time_t now) {
  std::string safe;
  for (char c : utf8_lossy(practice_name)) {
    unsigned char u = static_cast<unsigned char>(c);
    bool bad = u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
               c == '<' || c == '>' || c == '|';
    char put = bad ? '-' : c;
    // Skips spaces and dashes at the start, and repeats of the same one: "A//B" becomes "A-B",
    // while "A / B" becomes "A - B" because its neighbours differ.
    if ((put == ' ' || put == '-') && (safe.empty() || safe.back() == put)) continue;
    safe += put;
  }
  while (!safe.empty() && (safe.front() == '.' || safe.front() == '-' || safe.front() == ' ')) safe.erase(0, 1);
  if (safe.size() > 60) {
    safe.resize(60);
    // Never cut a character in two: a last sequence shorter than its lead
    // byte announces goes.
    size_t start = safe.size();
    while (start > 0 && (static_cast<unsigned char>(safe[start - 1]) & 0xC0) == 0x80) --start;
    // `start` is now just past the last lead byte. If byte 60 is the first of a two-byte
    // character, `length` is 2 but one byte is left, so the name shrinks to 59; a complete last
    // character stays.
    if (start > 0) {
      unsigned char lead = static_cast<unsigned char>(safe[start - 1]);
      size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (safe.size() - (start - 1) < length) safe.resize(start - 1);
    }
  }
  while (!safe.empty() && (safe.back() == ' ' || safe.back() == '-' || safe.back() == '.')) safe.pop_back();
  // Reached with no name, or with one made only of stripped characters, such as "...".
  if (safe.empty()) safe = "Merivane";
  return safe + " backup " + utc_text(now, "%Y-%m-%d") + ".tar.gz";
}

// Tries the configured folder, then ~/Documents, then home itself, so the caller gets a path even
// when the settings file is missing or unreadable.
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
    // The file holds shell syntax, but only a leading $HOME/ is expanded: "$HOME/Papers" becomes
    // Papers under `home`. Any other variable leaves a relative path, which the next test rejects.
    fs::path dir = value.starts_with("$HOME/") ? home / value.substr(6) : fs::path(value);
    std::error_code ec;
    if (dir.is_absolute() && fs::is_directory(dir, ec)) return dir;
  }
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

Result<BackupContents> write_backup(const fs::path& from, const fs::path& dest, std::string_view version,
                                    std::time_t now) {
  // An early answer that saves the work of writing; the link() at the end is what decides.
  if (file_exists(dest)) return write_failed(dest, "a file of that name is there already", EEXIST);
  // In the same folder, because link() cannot cross file systems. For "A.tar.gz" the name is
  // ".A.tar.gz.partial".
  fs::path tmp = dest.parent_path() / ("." + dest.filename().string() + ".partial");
  ::unlink(tmp.c_str());  // an earlier attempt's, never a backup
  // O_EXCL insists on a file created by this call, and 0600 keeps the data private from its first
  // byte.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_failed(dest, errno_text(errno), errno);
  // Every failure from here until the backup has its name returns through this, so no partial file
  // is left behind. `fd` must be -1 once closed, or it would be closed twice.
  auto give_up = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  Writer out(archive_write_new());
  if (!out) return give_up(Error("The backup could not be written: out of memory"));
  archive_write_add_filter_gzip(out.get());
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_fd(out.get(), fd) != ARCHIVE_OK) return give_up(write_failed(dest, archive_error(out.get())).error());
  Written written;
  std::string info = "made=" + utc_text(now, "%Y-%m-%d %H:%M:%SZ") + "\nversion=" + std::string(version) + "\n";
  if (auto s = add_info(out.get(), info, written, now, dest); !s) return give_up(s.error());
  if (auto s = add_tree(out.get(), from, {}, written, dest); !s) return give_up(s.error());
  if (archive_write_close(out.get()) != ARCHIVE_OK) return give_up(write_failed(dest, archive_error(out.get())).error());
  // The writer does not own the descriptor it was opened on, so freeing it leaves `fd` open for
  // the fsync.
  out.reset();
  if (::fsync(fd) != 0) return give_up(write_failed(dest, errno_text(errno), errno).error());
  // A failed close still uses up the descriptor on Linux, hence the -1 before give_up.
  if (::close(fd) != 0) {
    fd = -1;
    return give_up(write_failed(dest, errno_text(errno), errno).error());
  }
  fd = -1;
  // Read back before it gets its name: a backup that cannot be read must
  // never look like one.
  auto check = inspect_backup(tmp);
  if (!check) return give_up(Error("The backup was written but could not be read back: " + check.error().text));
  // A folder with one 100-byte file and a 40-byte info text make 3 entries and 140 bytes; the
  // archive must give back both numbers.
  if (check->entries != written.entries || check->bytes != written.bytes)
    return give_up(Error("The backup was written but does not read back whole (" + std::to_string(check->entries) +
                         " of " + std::to_string(written.entries) + " entries, " + std::to_string(check->bytes) +
                         " of " + std::to_string(written.bytes) + " bytes)."));
  fault_point("backup:written");
  // link() never replaces: a file that appeared meanwhile stays.
  if (::link(tmp.c_str(), dest.c_str()) != 0) return give_up(write_failed(dest, errno_text(errno), errno).error());
  ::unlink(tmp.c_str());
  // Flushes the folder so that the new name survives a power cut. Errors are ignored, as the
  // backup itself is already complete and on disk.
  if (int dfd = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return *check;
}

Result<BackupContents> inspect_backup(const fs::path& archive) { return read_backup(archive, nullptr); }

// read_backup does the checking and the writing; the walk afterwards only flushes, once the disk
// writer has been closed and the files are final.
Status unpack_backup(const fs::path& archive, const fs::path& dest) {
  auto unpacked = read_backup(archive, &dest);
  if (!unpacked) return fail(unpacked.error());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    // symlink_status does not follow links, so a link is passed over here rather than its target
    // being flushed. Folders are included because their names need flushing as well.
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) return fail("The backup could not be written to disk: " + errno_text(errno));
  }
  return {};
}

}  // namespace merivane::backup
