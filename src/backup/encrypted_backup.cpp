#include "backup/encrypted_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "backup/archive.h"
#include "backup/backup_rules.h"
#include "base/snapshots.h"
#include "util/archive_paths.h"
#include "util/fault.h"
#include "util/text_utf8.h"

namespace merivane::backup {
namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr size_t kMaxSmallFile = 64u << 20;  // the info file and the manifest
constexpr int kZstdLevel = 3;

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A close that reports: on some file systems (network shares) a failed
  // write shows only here.
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
  }

 private:
  int fd_;
};

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// A member name as the user may see it: valid text, no control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : utf8_lossy(s.substr(0, 200))) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

std::string utc_now_text(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

class Hash {
 public:
  Hash() { crypto_generichash_init(&state_, nullptr, 0, 32); }
  void add(const void* p, size_t n) { crypto_generichash_update(&state_, static_cast<const uint8_t*>(p), n); }
  std::string hex_digest() {
    uint8_t out[32];
    crypto_generichash_final(&state_, out, sizeof out);
    return hex(out, sizeof out);
  }

 private:
  crypto_generichash_state state_;
};

bool is_sqlite_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char head[16];
  return ::read(fd.get(), head, sizeof head) == sizeof head && std::string_view(head, sizeof head) == kSqliteMagic;
}

Status sqlite_failed(sqlite3* db, const std::string& what) {
  return fail(Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory")));
}

// A consistent copy of a database another process may be writing: SQLite's
// online backup reads it inside one read transaction.
Status copy_database(const fs::path& from, const fs::path& to) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, DbClose> src(raw);
  if (rc != SQLITE_OK) return sqlite_failed(src.get(), "could not open the database " + from.filename().string());
  sqlite3_busy_timeout(src.get(), 10000);
  raw = nullptr;
  rc = sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, DbClose> dst(raw);
  if (rc != SQLITE_OK) return sqlite_failed(dst.get(), "could not write a copy of " + from.filename().string());
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (!b) return sqlite_failed(dst.get(), "could not copy the database " + from.filename().string());
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 100) {
      sqlite3_sleep(100);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return sqlite_failed(dst.get(), "could not copy the database " + from.filename().string());
  return {};
}

Result<std::string> integrity_of(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) return fail(Error(std::string("it could not be opened: ") + sqlite3_errmsg(db.get())));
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

// --- Writing: tar -> zstd -> age -> the temporary file.

struct Compressed {
  age::Writer* writer = nullptr;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx{ZSTD_createCCtx()};
  std::vector<uint8_t> out = std::vector<uint8_t>(ZSTD_CStreamOutSize());
  std::optional<Error> error;

  Status push(const void* data, size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, n, 0};
    while (true) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      if (ZSTD_isError(left)) return fail(Error(std::string("compression failed: ") + ZSTD_getErrorName(left)));
      if (o.pos > 0) {
        if (auto ok = writer->write(std::span<const uint8_t>(out.data(), o.pos)); !ok) return ok;
      }
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
    }
  }

  static la_ssize_t on_write(archive* a, void* self, const void* buf, size_t n) {
    auto* c = static_cast<Compressed*>(self);
    if (auto ok = c->push(buf, n, ZSTD_e_continue); !ok) {
      c->error = ok.error();
      archive_set_error(a, ok.error().code ? ok.error().code : EIO, "%s", ok.error().text.c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

struct TreeWriter {
  archive* out;
  const fs::path& data_dir;
  const fs::path& work;
  Compressed& compressed;
  nlohmann::json files = nlohmann::json::array();
  uint64_t entries = 0, bytes = 0;
  int databases = 0;

  Status failed(const std::string& why, int code = 0) {
    if (compressed.error) return fail(*compressed.error);
    return fail(Error(why, code));
  }

  Status header(archive_entry* e) {
    if (archive_write_header(out, e) != ARCHIVE_OK) return failed(archive_error_string(out));
    ++entries;
    return {};
  }

  // One regular file's bytes under `name`, hashed on the way; the size it
  // had when looked at is what is written, and a file that shrank meanwhile
  // fails the backup rather than leave a short member.
  Status add_file(const std::string& name, const fs::path& path, mode_t mode, const struct timespec& mtime) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return failed("could not read " + name + ": " + errno_text(errno), errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed("could not read " + name + ": " + errno_text(errno), errno);
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), mode & 0777);
    archive_entry_set_mtime(e.get(), mtime.tv_sec, mtime.tv_nsec);
    archive_entry_set_size(e.get(), st.st_size);
    if (auto ok = header(e.get()); !ok) return ok;
    Hash hash;
    uint64_t left = static_cast<uint64_t>(st.st_size);
    std::vector<char> buf(1 << 16);
    while (left > 0) {
      const ssize_t n = ::read(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(name + " changed while it was copied", EAGAIN);
      if (archive_write_data(out, buf.data(), static_cast<size_t>(n)) != n) return failed(archive_error_string(out));
      hash.add(buf.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    bytes += static_cast<uint64_t>(st.st_size);
    files.push_back({{"name", name}, {"size", st.st_size}, {"blake2b", hash.hex_digest()}});
    fault_point("encrypted-backup:file");
    return {};
  }

  Status add_small(std::string_view name, std::string_view text, std::time_t now) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), std::string(name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_mtime(e.get(), now, 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    if (auto ok = header(e.get()); !ok) return ok;
    if (archive_write_data(out, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
      return failed(archive_error_string(out));
    bytes += text.size();
    return {};
  }

  Status add_tree(const fs::path& relative) {
    const fs::path dir = relative.empty() ? data_dir : data_dir / relative;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    if (ec) return failed("could not read " + dir.string() + ": " + ec.message(), ec.value());
    std::sort(names.begin(), names.end());
    // A database's journal files are in its copy already; as they are, they
    // would belong to another moment than the copy.
    std::set<std::string> sidecars;
    for (const auto& name : names) {
      if (is_sqlite_file(dir / name)) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) sidecars.insert(name + suffix);
      }
    }
    for (const auto& name : names) {
      const fs::path rel = relative.empty() ? fs::path(name) : relative / name;
      if (!is_practice_data(rel) || sidecars.contains(name)) continue;
      const fs::path path = dir / name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISREG(st.st_mode) && is_sqlite_file(path)) {
        const fs::path copy = work / ("db-" + std::to_string(databases));
        if (auto ok = copy_database(path, copy); !ok) return failed(ok.error().text);
        if (auto ok = add_file(rel.string(), copy, st.st_mode, st.st_mtim); !ok) return ok;
        std::error_code rm;
        fs::remove(copy, rm);
        ++databases;
      } else if (S_ISREG(st.st_mode)) {
        if (auto ok = add_file(rel.string(), path, st.st_mode, st.st_mtim); !ok) return ok;
      } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), rel.c_str());
        archive_entry_set_perm(e.get(), st.st_mode & 0777);
        archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
          archive_entry_set_filetype(e.get(), AE_IFDIR);
        } else {
          std::error_code lec;
          const fs::path target = fs::read_symlink(path, lec);
          if (lec) return failed("could not read the link " + rel.string(), lec.value());
          archive_entry_set_filetype(e.get(), AE_IFLNK);
          archive_entry_set_symlink(e.get(), target.c_str());
        }
        if (auto ok = header(e.get()); !ok) return ok;
        if (S_ISDIR(st.st_mode)) {
          if (auto ok = add_tree(rel); !ok) return ok;
        }
      }
    }
    return {};
  }
};

std::string info_text(std::string_view version, std::time_t now) {
  return "made=" + utc_now_text(now) + "\nversion=" + std::string(version) +
         "\nformat=" + std::to_string(kEncryptedBackupFormat) + "\n";
}

// --- Reading: the file -> age -> zstd -> tar.

struct Decompressed {
  age::Reader reader;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx{ZSTD_createDCtx()};
  std::vector<uint8_t> in_buf = std::vector<uint8_t>(ZSTD_DStreamInSize());
  std::vector<uint8_t> out_buf = std::vector<uint8_t>(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{in_buf.data(), 0, 0};
  bool source_done = false;
  size_t frame_left = 1;  // ZSTD_decompressStream's last answer: 0 at a frame's end
  std::optional<Error> error;

  explicit Decompressed(age::Reader r) : reader(std::move(r)) {}

  Result<size_t> next() {
    while (true) {
      if (in.pos == in.size && !source_done) {
        auto n = reader.read(in_buf);
        if (!n) return fail(n.error());
        in = {in_buf.data(), *n, 0};
        source_done = *n == 0;
      }
      if (in.pos == in.size && source_done) {
        if (frame_left != 0) return fail(Error("This backup is incomplete: the file ends early."));
        return size_t{0};
      }
      ZSTD_outBuffer o{out_buf.data(), out_buf.size(), 0};
      frame_left = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(frame_left)) return fail(Error("This backup is damaged and cannot be opened."));
      if (o.pos > 0) return o.pos;
    }
  }

  static la_ssize_t on_read(archive* a, void* self, const void** buf) {
    auto* d = static_cast<Decompressed*>(self);
    auto n = d->next();
    if (!n) {
      d->error = n.error();
      archive_set_error(a, EIO, "%s", n.error().text.c_str());
      return -1;
    }
    *buf = d->out_buf.data();
    return static_cast<la_ssize_t>(*n);
  }
};

struct Member {
  uint64_t size = 0;
  std::string hash;
};

std::unexpected<Error> refuse(const std::string& why) {
  return fail(Error("This backup cannot be restored: " + why));
}

Result<EncryptedBackupFacts> read_back(const fs::path& file, Result<age::Reader> opened, const fs::path& data_dir,
                                       const fs::path* unpack_to) {
  if (!opened) return fail(opened.error());
  Decompressed source(std::move(*opened));
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &source, nullptr, &Decompressed::on_read, nullptr) != ARCHIVE_OK)
    return fail(source.error ? *source.error : Error("This backup is damaged and cannot be opened."));
  std::unique_ptr<archive, WriteFree> out;
  if (unpack_to) {
    out.reset(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  }
  auto work = make_work_folder(data_dir, "check");
  if (!work) return fail("The backup could not be checked: ", work.error());
  struct RemoveWork {
    fs::path dir;
    ~RemoveWork() { remove_work_folder(dir); }
  } remove_work{*work};

  auto damaged = [&](std::string_view fallback) {
    return fail(source.error ? *source.error : Error(std::string(fallback)));
  };
  EncryptedBackupFacts facts;
  facts.file = file;
  std::map<std::string, Member> seen;
  std::string info, manifest;
  std::vector<std::pair<std::string, fs::path>> databases;
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return damaged("This backup is damaged and cannot be opened.");
    const char* raw_name = archive_entry_pathname(entry);
    auto rel = safe_archive_path(raw_name ? raw_name : "");
    if (!raw_name || !rel || rel->empty()) return refuse("it holds an unsafe entry.");
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) return refuse("it holds a hard link: " + printable(*rel));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside("root/" + *rel, target))
        return refuse("it holds a link that leads out: " + printable(*rel));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("it holds an entry of an unsupported type: " + printable(*rel));
    }
    if (++facts.entries > kMaxBackupEntries) return refuse("it holds too many entries.");
    const bool is_info = *rel == kBackupInfoFile, is_manifest = *rel == kBackupManifestFile;
    if (first != is_info) return refuse("it was not made by Merivane's automatic backups.");
    first = false;
    const uint64_t size = type == AE_IFREG ? static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    facts.bytes += size;
    if (facts.bytes > kMaxBackupBytes) return refuse("it is larger than a practice's data can be.");
    const bool write_out = unpack_to && !is_info && !is_manifest;
    if (write_out) {
      archive_entry_set_pathname(entry, (*unpack_to / *rel).c_str());
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | (type == AE_IFDIR ? 0700 : 0));
      if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
        return fail("The backup could not be unpacked: " + std::string(archive_error_string(out.get())));
    }
    Hash hash;
    uint64_t got = 0;
    std::string head;
    std::string* small = is_info ? &info : is_manifest ? &manifest : nullptr;
    std::optional<Fd> db_copy;
    fs::path db_path;
    while (true) {
      const void* buf = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      const int rr = archive_read_data_block(in.get(), &buf, &n, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr < ARCHIVE_WARN) return damaged("This backup is damaged and cannot be opened.");
      if (static_cast<uint64_t>(offset) != got) return refuse(printable(*rel) + " is not whole in it.");
      hash.add(buf, n);
      if (small) {
        if (small->size() + n > kMaxSmallFile) return refuse("its list of files is too large.");
        small->append(static_cast<const char*>(buf), n);
      }
      // The first bytes tell a database, which is then checked on a copy.
      if (head.size() < kSqliteMagic.size())
        head.append(static_cast<const char*>(buf), std::min(n, kSqliteMagic.size() - head.size()));
      if (!small && !unpack_to && type == AE_IFREG && !db_copy && head == kSqliteMagic) {
        db_path = *work / ("db-" + std::to_string(databases.size()));
        db_copy.emplace(::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (db_copy->get() < 0) return fail("The backup could not be checked: " + errno_text(errno));
        if (offset != 0 && ::pwrite(db_copy->get(), head.data(), head.size(), 0) < 0)
          return fail("The backup could not be checked: " + errno_text(errno));
      }
      if (db_copy && ::pwrite(db_copy->get(), buf, n, offset) != static_cast<ssize_t>(n))
        return fail("The backup could not be checked: " + errno_text(errno));
      if (write_out && archive_write_data_block(out.get(), buf, n, offset) < ARCHIVE_WARN)
        return fail("The backup could not be unpacked: " + std::string(archive_error_string(out.get())));
      got += n;
    }
    if (got != size) return refuse(printable(*rel) + " is not whole in it.");
    if (write_out && archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail("The backup could not be unpacked: " + std::string(archive_error_string(out.get())));
    if (write_out) fault_point("encrypted-backup:unpacking");
    if (is_info) {
      for (std::string_view rest = info; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("made=")) facts.made_at = printable(line.substr(5));
        if (line.starts_with("version=")) facts.version = printable(line.substr(8));
        if (line.starts_with("format=")) {
          int format = 0;
          try {
            format = std::stoi(std::string(line.substr(7)));
          } catch (...) {
            format = 0;
          }
          if (format > kEncryptedBackupFormat)
            return refuse("it was made by a newer version of Merivane (" + facts.version +
                          "). Update Merivane first, then restore it.");
          if (format < 1) return refuse("it was not made by Merivane's automatic backups.");
        }
      }
      if (facts.version.empty()) return refuse("it was not made by Merivane's automatic backups.");
    } else if (type == AE_IFREG && !is_manifest) {
      seen[*rel] = {size, hash.hex_digest()};
      if (head == kSqliteMagic) {
        if (db_copy) {
          if (auto closed = db_copy->close(); !closed) return fail("The backup could not be checked: ", closed.error());
        }
        databases.emplace_back(*rel, unpack_to ? *unpack_to / *rel : db_path);
      }
    }
  }
  // The tar's end is not the file's: what follows is read to its last
  // authenticated chunk, so a cut or a changed tail is found.
  while (true) {
    auto n = source.next();
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  if (manifest.empty()) return refuse("it is incomplete: its list of files is missing.");
  std::map<std::string, Member> listed;
  try {
    const auto json = nlohmann::json::parse(manifest);
    for (const auto& f : json.at("files")) listed[f.at("name").get<std::string>()] = {f.at("size").get<uint64_t>(), f.at("blake2b").get<std::string>()};
  } catch (const std::exception&) {
    return refuse("its list of files cannot be read.");
  }
  for (const auto& [name, member] : listed) {
    auto it = seen.find(name);
    if (it == seen.end()) return refuse(printable(name) + " is missing from it.");
    if (it->second.size != member.size || it->second.hash != member.hash)
      return refuse(printable(name) + " is not as it was when the backup was made.");
  }
  for (const auto& [name, _] : seen) {
    if (!listed.contains(name)) return refuse(printable(name) + " was added to it afterwards.");
  }
  if (out && archive_write_close(out.get()) != ARCHIVE_OK)
    return fail("The backup could not be unpacked: " + std::string(archive_error_string(out.get())));
  for (const auto& [name, path] : databases) {
    auto result = integrity_of(path);
    if (!result) return refuse("the database " + printable(name) + " in it is damaged: " + result.error().text);
    if (*result != "ok") return refuse("the database " + printable(name) + " in it is damaged.");
    ++facts.databases;
  }
  return facts;
}

Status sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    // Some file systems (network shares, FAT drives) cannot sync a folder;
    // the file itself was synced.
    if (errno != EINVAL && errno != ENOTSUP && errno != EBADF) return fail_errno(errno);
  }
  return {};
}

// What a kill or a power cut left of earlier writes: never a backup, as its
// name says.
void remove_unfinished_backups(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + std::string(kAutomaticBackupPrefix)) && name.ends_with(".partial")) {
      std::error_code rm;
      fs::remove(entry.path(), rm);
    }
  }
}

}  // namespace

Result<EncryptedBackupFacts> write_encrypted_backup(const fs::path& data_dir, const fs::path& folder,
                                                    const age::Recipient& recipient, std::string_view practice_name,
                                                    std::string_view version, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = backup_file_name(practice_name, local);
  const fs::path final_path = folder / name;
  // Hidden, and not a name backup_time_from_name takes: a kill leaves
  // nothing that counts as a backup.
  const fs::path temp_path = folder / ("." + name + ".partial");
  auto failed = [&](const Error& why) {
    return fail(Error("The backup could not be written to " + folder.string() + ": " + why.text, why.code));
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return failed(Error("the folder is not there. If it is on a drive, plug the drive in.", ENOENT));
  if (fs::exists(final_path, ec)) return failed(Error("a backup was made there this minute already.", EEXIST));
  remove_unfinished_backups(folder);

  auto work = make_work_folder(data_dir, "backup");
  if (!work) return fail("The backup could not be written: ", work.error());
  struct RemoveWork {
    fs::path dir;
    ~RemoveWork() { remove_work_folder(dir); }
  } remove_work{*work};

  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return failed(Error(errno_text(errno), errno));
  struct RemoveTemp {
    const fs::path& path;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_temp{temp_path};

  auto writer = age::Writer::start(recipient, age::fd_sink(fd.get()));
  if (!writer) return failed(writer.error());
  Compressed compressed;
  compressed.writer = &*writer;
  ZSTD_CCtx_setParameter(compressed.cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(compressed.cctx.get(), ZSTD_c_checksumFlag, 1);
  // Compression is most of a backup's time; a few workers overlap it with
  // the reading and the encryption. Three keep the peak memory of a backup
  // under 100 MB (each worker holds its own buffers); without multithreading
  // built in, zstd refuses the parameter and works alone.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ZSTD_CCtx_setParameter(compressed.cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(std::min(3u, cores)));

  std::unique_ptr<archive, WriteFree> out(archive_write_new());
  archive_write_set_format_pax_restricted(out.get());
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open(out.get(), &compressed, nullptr, &Compressed::on_write, nullptr) != ARCHIVE_OK)
    return failed(Error(archive_error_string(out.get())));
  TreeWriter tree{out.get(), data_dir, *work, compressed};
  if (auto ok = tree.add_small(kBackupInfoFile, info_text(version, now), now); !ok) return failed(ok.error());
  if (auto ok = tree.add_tree({}); !ok) return failed(ok.error());
  const nlohmann::json manifest = {{"format", kEncryptedBackupFormat}, {"files", tree.files}};
  if (auto ok = tree.add_small(kBackupManifestFile, manifest.dump(1), now); !ok) return failed(ok.error());
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return failed(compressed.error ? *compressed.error : Error(archive_error_string(out.get())));
  if (auto ok = compressed.push(nullptr, 0, ZSTD_e_end); !ok) return failed(ok.error());
  if (auto ok = writer->finish(); !ok) return failed(ok.error());
  if (::fsync(fd.get()) != 0) return failed(Error(errno_text(errno), errno));
  if (auto ok = fd.close(); !ok) return failed(ok.error());
  fault_point("encrypted-backup:written");

  // Proven before it takes its name: read back with the file key this
  // writer used, which is forgotten right after.
  Fd back(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (back.get() < 0) return failed(Error(errno_text(errno), errno));
  auto facts = read_back(final_path, age::Reader::open_with_file_key(age::fd_source(back.get()), writer->file_key()),
                         data_dir, nullptr);
  writer->forget_file_key();
  back.reset();
  if (!facts) return fail(Error("The backup just written could not be read back: " + facts.error().text, facts.error().code));
  if (facts->entries != tree.entries) return fail("The backup just written could not be read back whole.");
  fault_point("encrypted-backup:proven");
  if (fs::exists(final_path, ec)) return failed(Error("a backup was made there this minute already.", EEXIST));
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return failed(Error(errno_text(errno), errno));
  remove_temp.keep = true;
  if (auto ok = sync_folder(folder); !ok) return failed(ok.error());
  return facts;
}

Result<EncryptedBackupFacts> check_encrypted_backup(const fs::path& file, std::span<const age::Identity> identities,
                                                    const fs::path& data_dir, const fs::path* unpack_to) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error("The backup " + file.filename().string() + " could not be opened: " + errno_text(errno), errno));
  return read_back(file, age::Reader::open(age::fd_source(fd.get()), identities), data_dir, unpack_to);
}

}  // namespace merivane::backup
