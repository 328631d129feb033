#include "backup/encrypted_backup.h"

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
#include "base/practice_data.h"
#include "util/fault.h"
#include "util/tar_archive.h"
#include "util/text_utf8.h"

namespace merivane::backup {
namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr size_t kMaxSmallFile = 64u << 20;  // the info file and the manifest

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

std::string info_text(std::string_view version, std::time_t now) {
  return "made=" + utc_now_text(now) + "\nversion=" + std::string(version) +
         "\nformat=" + std::to_string(kEncryptedBackupFormat) + "\n";
}

// --- Reading: the file -> age -> zstd -> tar.
//
// The zstd stream is decoded here rather than by the archive layer: a
// backup's tar ends before its file does, and what follows the tar's end
// must still be read to the last authenticated chunk and be nothing but the
// end of the compressed stream.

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

  // The archive's bytes for tar::Reader; a failure is kept to be said in
  // this layer's own words.
  size_t pending_at = 0, pending = 0;
  Result<size_t> fill(void* data, size_t size) {
    if (pending == 0) {
      auto n = next();
      if (!n) {
        error = n.error();
        return fail(n.error());
      }
      pending_at = 0;
      pending = *n;
      if (pending == 0) return size_t{0};
    }
    const size_t n = std::min(size, pending);
    std::memcpy(data, out_buf.data() + pending_at, n);
    pending_at += n;
    pending -= n;
    return n;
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
  auto work = make_work_folder(data_dir, "check");
  if (!work) return fail("The backup could not be checked: ", work.error());
  struct RemoveWork {
    fs::path dir;
    ~RemoveWork() { remove_work_folder(dir); }
  } remove_work{*work};

  tar::Rules rules;
  rules.max_bytes = kMaxBackupBytes;
  rules.max_entries = kMaxBackupEntries;
  rules.links_within = tar::Rules::LinksWithin::Root;
  auto reader = tar::Reader::open([&](void* data, size_t size) { return source.fill(data, size); }, rules);

  EncryptedBackupFacts facts;
  facts.file = file;
  std::map<std::string, Member> seen;
  std::string info, manifest;
  bool info_read = false;
  std::vector<std::pair<std::string, fs::path>> databases;
  std::optional<Error> refusal;  // this layer's own, said in its words

  // The member whose data is passing.
  struct Current {
    std::string path;
    bool file = false;
    std::string* small = nullptr;
    Hash hash;
    std::string head;
    std::optional<Fd> db_copy;
    fs::path db_path;
    uint64_t offset = 0;
  };
  std::optional<Current> current;
  bool wrote_one = false;

  auto refused = [&](Error why) {
    refusal = std::move(why);
    return std::unexpected(tar::ArchiveError{tar::Problem::Unreadable, {}, {}, refusal->text});
  };
  auto parse_info = [&]() -> std::optional<Error> {
    info_read = true;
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
                        "). Update Merivane first, then restore it.")
              .error();
        if (format < 1) return refuse("it was not made by Merivane's automatic backups.").error();
      }
    }
    if (facts.version.empty()) return refuse("it was not made by Merivane's automatic backups.").error();
    return std::nullopt;
  };
  // What the member that just passed was: its size and hash for the
  // comparison with the list, and a database's copy closed for its check.
  auto finish_member = [&]() -> std::optional<Error> {
    if (!current) return std::nullopt;
    struct Reset {
      std::optional<Current>& c;
      ~Reset() { c.reset(); }
    } reset{current};
    Current& c = *current;
    if (!c.file || c.small) return std::nullopt;
    seen[c.path] = {c.offset, c.hash.hex_digest()};
    if (c.head == kSqliteMagic) {
      if (c.db_copy) {
        if (auto closed = c.db_copy->close(); !closed)
          return Error("The backup could not be checked: " + closed.error().text, closed.error().code);
      }
      databases.emplace_back(c.path, unpack_to ? *unpack_to / c.path : c.db_path);
    }
    return std::nullopt;
  };

  tar::UnpackOptions options;
  options.modes = tar::UnpackOptions::Modes::AsArchived;
  options.flush = unpack_to != nullptr;
  options.take = [&](const tar::Entry& e) -> tar::Checked<bool> {
    if (auto bad = finish_member()) return refused(*bad);
    const bool is_info = e.path == kBackupInfoFile, is_manifest = e.path == kBackupManifestFile;
    if ((facts.entries == 0) != is_info) return refused(refuse("it was not made by Merivane's automatic backups.").error());
    if (facts.entries > 0 && !info_read) {
      if (auto bad = parse_info()) return refused(*bad);
    }
    ++facts.entries;
    if (e.kind == tar::Kind::File) facts.bytes += e.size;
    current.emplace();
    current->path = e.path;
    current->file = e.kind == tar::Kind::File;
    current->small = is_info ? &info : is_manifest ? &manifest : nullptr;
    const bool take = unpack_to && !is_info && !is_manifest;
    if (take && wrote_one) fault_point("encrypted-backup:unpacking");
    wrote_one = wrote_one || take;
    return take;
  };
  options.seen = [&](const tar::Entry&, std::string_view block) {
    if (!current || refusal) return;
    Current& c = *current;
    c.hash.add(block.data(), block.size());
    if (c.small) {
      if (c.small->size() + block.size() > kMaxSmallFile) {
        refusal = refuse("its list of files is too large.").error();
        return;
      }
      c.small->append(block);
    }
    // The first bytes tell a database, which is then checked on a copy.
    if (c.head.size() < kSqliteMagic.size())
      c.head.append(block.substr(0, std::min(block.size(), kSqliteMagic.size() - c.head.size())));
    if (!c.small && !unpack_to && !c.db_copy && c.head == kSqliteMagic) {
      c.db_path = *work / ("db-" + std::to_string(databases.size()));
      c.db_copy.emplace(::open(c.db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (c.db_copy->get() < 0) {
        refusal = Error("The backup could not be checked: " + errno_text(errno), errno);
        return;
      }
      if (c.offset != 0 && ::pwrite(c.db_copy->get(), c.head.data(), c.head.size(), 0) < 0) {
        refusal = Error("The backup could not be checked: " + errno_text(errno), errno);
        return;
      }
    }
    if (c.db_copy && ::pwrite(c.db_copy->get(), block.data(), block.size(), static_cast<off_t>(c.offset)) !=
                         static_cast<ssize_t>(block.size())) {
      refusal = Error("The backup could not be checked: " + errno_text(errno), errno);
      return;
    }
    c.offset += block.size();
  };

  auto unpacked = reader ? tar::unpack(**reader, unpack_to ? *unpack_to : *work, options)
                         : tar::CheckedStatus(std::unexpected(reader.error()));
  if (refusal) return fail(*refusal);
  if (source.error) return fail(*source.error);
  if (!unpacked) {
    const tar::ArchiveError& e = unpacked.error();
    if (e.problem == tar::Problem::Unreadable) return fail(Error("This backup is damaged and cannot be opened."));
    if (e.problem == tar::Problem::WriteFailed)
      return fail(Error("The backup could not be unpacked: " + (e.detail.empty() ? e.describe() : e.detail), e.code));
    return refuse(e.describe() + ".");
  }
  if (auto bad = finish_member()) return fail(*bad);
  if (refusal) return fail(*refusal);
  if (!info_read) {
    if (facts.entries == 0) return refuse("it was not made by Merivane's automatic backups.");
    if (auto bad = parse_info()) return fail(*bad);
  }
  // The tar's end is not the file's: what follows is read to its last
  // authenticated chunk, so a cut or a changed tail is found.
  while (source.pending == 0) {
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
  // Compression is most of a backup's time; a few threads overlap it with
  // the reading and the encryption. Three keep the peak memory of a backup
  // under 100 MB (each holds its own buffers).
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto out = tar::Writer::open(
      [&](const void* data, size_t size) {
        return writer->write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
      },
      tar::Compression::Zstd, static_cast<int>(std::min(3u, cores)));
  auto archive_failed = [&](const tar::ArchiveError& e) {
    return failed(Error(e.detail.empty() ? e.describe() : e.detail, e.code));
  };
  if (!out) return archive_failed(out.error());
  if (auto ok = (*out)->add_bytes(kBackupInfoFile, info_text(version, now), 0600, now); !ok)
    return archive_failed(ok.error());
  // Every file's size and hash as it goes in, for the list at the end.
  struct Listed {
    std::string name;
    uint64_t size = 0;
    Hash hash;
  };
  std::vector<Listed> listed;
  (*out)->watch_data([&](std::string_view member, std::string_view block) {
    if (listed.empty() || listed.back().name != member) listed.push_back({std::string(member), 0, {}});
    listed.back().size += block.size();
    listed.back().hash.add(block.data(), block.size());
  });
  LeftOut left_out;
  if (auto ok = add_practice_data(**out, data_dir, Databases::OnlineCopy, *work, left_out,
                                  [] { fault_point("encrypted-backup:file"); });
      !ok)
    return failed(ok.error());
  (*out)->watch_data({});
  nlohmann::json files = nlohmann::json::array();
  for (auto& f : listed) files.push_back({{"name", f.name}, {"size", f.size}, {"blake2b", f.hash.hex_digest()}});
  const nlohmann::json manifest = {{"format", kEncryptedBackupFormat}, {"files", files}};
  if (auto ok = (*out)->add_bytes(kBackupManifestFile, manifest.dump(1), 0600, now); !ok)
    return archive_failed(ok.error());
  if (auto ok = (*out)->close(); !ok) return archive_failed(ok.error());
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
  if (facts->entries != (*out)->entries()) return fail("The backup just written could not be read back whole.");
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
