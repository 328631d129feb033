#include "backup/encrypted_backup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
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
#include "util/byte_pipe.h"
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

// Members' hashes made on a thread of their own, so that hashing overlaps
// the reading and writing of the stream; in the order the members pass.
class Hashing {
 public:
  Hashing() : thread_([this] { run(); }) {}
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;
  ~Hashing() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  // A new member: its number among the members hashed.
  size_t begin() {
    push({}, true);
    return members_++;
  }
  // Bytes of the member begun last, copied.
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kPiece);
      push(bytes.substr(0, n), false);
      bytes.remove_prefix(n);
    }
  }
  // Waits for the last byte: every member's hash, by its number.
  std::vector<std::string> digests() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (current_) done_.push_back(current_->hex_digest());
    current_.reset();
    return done_;
  }

 private:
  static constexpr size_t kPiece = size_t(64) << 10;
  static constexpr size_t kPieces = 8;
  struct Piece {
    std::string bytes;
    bool begins = false;
  };
  void push(std::string_view bytes, bool begins) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kPieces; });
    Piece piece;
    if (!spare_.empty()) {
      piece.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    piece.bytes.assign(bytes);
    piece.begins = begins;
    queue_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      cv_.notify_all();
      lock.unlock();
      // Only this thread touches the hash states.
      if (piece.begins) {
        if (current_) done_.push_back(current_->hex_digest());
        current_.emplace();
      } else if (current_) {
        current_->add(piece.bytes.data(), piece.bytes.size());
      }
      lock.lock();
      busy_ = false;
      spare_.push_back(std::move(piece.bytes));
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::vector<std::string> spare_;
  bool busy_ = false;
  bool ended_ = false;
  size_t members_ = 0;
  std::optional<Hash> current_;
  std::vector<std::string> done_;
  std::thread thread_;
};

std::string info_text(std::string_view version, std::time_t now) {
  return "made=" + utc_now_text(now) + "\nversion=" + std::string(version) +
         "\nformat=" + std::to_string(kEncryptedBackupFormat) + "\n";
}

// --- Reading: the file -> age -> zstd -> tar, each stage on a thread of
// its own (util/byte_pipe.h), so decrypting, decompressing and checking the
// members overlap.
//
// The zstd stream is decoded here rather than by the archive layer: a
// backup's tar ends before its file does, and what follows the tar's end
// must still be read to the last authenticated chunk and be nothing but the
// end of the compressed stream.

class Decompressed {
 public:
  explicit Decompressed(ReadAhead::Source source) : source_(std::move(source)) {}

  // The next decompressed bytes; 0 at the end of a whole stream.
  Result<size_t> read(std::span<uint8_t> into) {
    while (true) {
      if (in_.pos == in_.size && !source_done_) {
        auto n = source_(in_buf_);
        if (!n) return fail(n.error());
        in_ = {in_buf_.data(), *n, 0};
        source_done_ = *n == 0;
      }
      if (in_.pos == in_.size && source_done_) {
        if (frame_left_ != 0) return fail(Error("This backup is incomplete: the file ends early."));
        return size_t{0};
      }
      ZSTD_outBuffer o{into.data(), into.size(), 0};
      frame_left_ = ZSTD_decompressStream(dctx_.get(), &o, &in_);
      if (ZSTD_isError(frame_left_)) return fail(Error("This backup is damaged and cannot be opened."));
      if (o.pos > 0) return o.pos;
    }
  }

 private:
  ReadAhead::Source source_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_{ZSTD_createDCtx()};
  std::vector<uint8_t> in_buf_ = std::vector<uint8_t>(ZSTD_DStreamInSize());
  ZSTD_inBuffer in_{in_buf_.data(), 0, 0};
  bool source_done_ = false;
  size_t frame_left_ = 1;  // ZSTD_decompressStream's last answer: 0 at a frame's end
};

struct Member {
  uint64_t size = 0;
  std::string hash;
  size_t hashed = 0;  // its number in the Hashing that hashes it
};

std::unexpected<Error> refuse(const std::string& why) {
  return fail(Error("This backup cannot be restored: " + why));
}

// `checked_before`: databases whose bytes were checked whole before they
// went in (a backup just written); only their hashes are compared here.
// Every other database is checked from its copy.
Result<EncryptedBackupFacts> read_back(const fs::path& file, Result<age::Reader> opened, const fs::path& data_dir,
                                       const fs::path* unpack_to,
                                       const std::function<bool(const std::string&)>& checked_before = {}) {
  if (!opened) return fail(opened.error());
  age::Reader& decrypting = *opened;
  ReadAhead decrypted([&](std::span<uint8_t> into) { return decrypting.read(into); });
  Decompressed decompressing([&](std::span<uint8_t> into) { return decrypted.read(into); });
  ReadAhead plain([&](std::span<uint8_t> into) { return decompressing.read(into); });
  // A failure of the stages, said in this layer's own words.
  std::optional<Error> source_error;
  auto read_plain = [&](void* data, size_t size) -> Result<size_t> {
    auto n = plain.read({static_cast<uint8_t*>(data), size});
    if (!n && !source_error) source_error = n.error();
    return n;
  };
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
  auto reader = tar::Reader::open(read_plain, rules);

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
    size_t hashed = 0;
    std::string head;
    std::optional<Fd> db_copy;
    fs::path db_path;
    bool checked_before = false;
    uint64_t offset = 0;
  };
  std::optional<Current> current;
  bool wrote_one = false;
  Hashing hashing;
  // Each database is checked on a thread while the members after it pass,
  // one at a time; every verdict is had before this returns.
  std::vector<std::pair<std::string, Result<std::string>>> verdicts;
  struct Checking {
    std::thread thread;
    ~Checking() { wait(); }
    void wait() {
      if (thread.joinable()) thread.join();
    }
  } checking;
  auto check_database = [&](const std::string& name, fs::path path) {
    checking.wait();
    verdicts.emplace_back(name, std::string());
    checking.thread = std::thread([&verdict = verdicts.back().second, path] { verdict = database_integrity(path); });
  };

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
    seen[c.path] = {c.offset, {}, c.hashed};
    if (c.head == kSqliteMagic && c.checked_before) {
      ++facts.databases;
    } else if (c.head == kSqliteMagic) {
      if (c.db_copy) {
        if (auto closed = c.db_copy->close(); !closed)
          return Error("The backup could not be checked: " + closed.error().text, closed.error().code);
      }
      databases.emplace_back(c.path, unpack_to ? *unpack_to / c.path : c.db_path);
      check_database(c.path, databases.back().second);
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
    if (current->file && !current->small) current->hashed = hashing.begin();
    current->checked_before = checked_before && checked_before(e.path);
    const bool take = unpack_to && !is_info && !is_manifest;
    if (take && wrote_one) fault_point("encrypted-backup:unpacking");
    wrote_one = wrote_one || take;
    return take;
  };
  options.seen = [&](const tar::Entry&, std::string_view block) {
    if (!current || refusal) return;
    Current& c = *current;
    if (c.file && !c.small) hashing.add(block);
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
    if (!c.small && !unpack_to && !c.checked_before && !c.db_copy && c.head == kSqliteMagic) {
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
  if (source_error) return fail(*source_error);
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
  for (std::vector<uint8_t> rest(kPipeBlock);;) {
    auto n = read_plain(rest.data(), rest.size());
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
  const auto digests = hashing.digests();
  for (auto& [name, member] : seen) member.hash = member.hashed < digests.size() ? digests[member.hashed] : "";
  for (const auto& [name, member] : listed) {
    auto it = seen.find(name);
    if (it == seen.end()) return refuse(printable(name) + " is missing from it.");
    if (it->second.size != member.size || it->second.hash != member.hash)
      return refuse(printable(name) + " is not as it was when the backup was made.");
  }
  for (const auto& [name, _] : seen) {
    if (!listed.contains(name)) return refuse(printable(name) + " was added to it afterwards.");
  }
  checking.wait();
  for (const auto& [name, result] : verdicts) {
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

// How far a backup's file is written, for the reader that proves it while
// it grows.
class WrittenSoFar {
 public:
  void add(size_t n) {
    std::lock_guard lock(mu_);
    bytes_ += n;
    cv_.notify_all();
  }
  // Everything is in the file.
  void finish() { end(State::Whole); }
  // The writing stopped short; a reader still waiting is told so.
  void stop() { end(State::Stopped); }

  // Reads the file at `fd` as far as it is written, waiting for more until
  // the writing ends: what a reader of the whole file would read.
  age::Source follower(int fd) {
    return [this, fd, offset = uint64_t(0)](std::span<uint8_t> into) mutable -> Result<size_t> {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return bytes_ > offset || state_ != State::Writing; });
      if (bytes_ == offset) {
        if (state_ == State::Whole) return size_t{0};
        return fail(Error("the writing stopped.", ECANCELED));
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(into.size(), bytes_ - offset));
      lock.unlock();
      const ssize_t n = ::pread(fd, into.data(), want, static_cast<off_t>(offset));
      if (n < 0) return fail_errno(errno);
      if (n == 0) return fail(Error("the file is shorter than what was written to it."));
      offset += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    };
  }

 private:
  enum class State { Writing, Whole, Stopped };
  void end(State state) {
    std::lock_guard lock(mu_);
    if (state_ == State::Writing) state_ = state;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t bytes_ = 0;
  State state_ = State::Writing;
};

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
  Fd back(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (back.get() < 0) return failed(Error(errno_text(errno), errno));

  WrittenSoFar written;
  const age::Sink to_file = age::fd_sink(fd.get());
  auto writer = age::Writer::start(recipient, [&](std::span<const uint8_t> bytes) -> Status {
    if (auto ok = to_file(bytes); !ok) return ok;
    written.add(bytes.size());
    return {};
  });
  if (!writer) return failed(writer.error());

  // Proven while it is written: a reader follows the file as it grows,
  // with the file key this writer uses (its own copy, forgotten with it),
  // and its verdict is awaited before the file takes its name. It reads
  // what is in the file, not what was handed to it.
  // The databases checked as they went in, told to the reader: each is
  // added before its first byte goes to the archive, so it is there when
  // the reader meets it.
  struct {
    std::mutex mu;
    std::vector<std::string> names;
    bool has(const std::string& name) {
      std::lock_guard lock(mu);
      return std::find(names.begin(), names.end(), name) != names.end();
    }
  } checked;
  std::optional<Result<EncryptedBackupFacts>> proof;
  struct Proving {
    WrittenSoFar& written;
    std::thread thread;
    // A writer that gives up ends the reader's wait first.
    ~Proving() {
      written.stop();
      if (thread.joinable()) thread.join();
    }
  } proving{written, {}};
  proving.thread = std::thread([&, key = writer->file_key()] {
    proof = read_back(final_path, age::Reader::open_with_file_key(written.follower(back.get()), key), data_dir,
                      nullptr, [&](const std::string& name) { return checked.has(name); });
  });

  // Compression is most of a backup's time; a few threads overlap it with
  // the reading, and the encryption runs on a thread of its own. Three keep
  // the peak memory of a backup under 100 MB (each holds its own buffers).
  WriteBehind encrypting([&](std::span<const uint8_t> bytes) { return writer->write(bytes); });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto out = tar::Writer::open(
      [&](const void* data, size_t size) {
        return encrypting.write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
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
  };
  std::vector<Listed> listed;
  Hashing hashing;
  (*out)->watch_data([&](std::string_view member, std::string_view block) {
    if (listed.empty() || listed.back().name != member) {
      listed.push_back({std::string(member), 0});
      hashing.begin();
    }
    listed.back().size += block.size();
    hashing.add(block);
  });
  LeftOut left_out;
  if (auto ok = add_practice_data(
          **out, data_dir, Databases::OnlineCopy, *work, left_out, [] { fault_point("encrypted-backup:file"); },
          [&](const std::string& name) {
            std::lock_guard lock(checked.mu);
            checked.names.push_back(name);
          });
      !ok)
    return failed(ok.error());
  (*out)->watch_data({});
  nlohmann::json files = nlohmann::json::array();
  const auto digests = hashing.digests();
  for (size_t i = 0; i < listed.size(); ++i)
    files.push_back({{"name", listed[i].name}, {"size", listed[i].size}, {"blake2b", digests.at(i)}});
  const nlohmann::json manifest = {{"format", kEncryptedBackupFormat}, {"files", files}};
  if (auto ok = (*out)->add_bytes(kBackupManifestFile, manifest.dump(1), 0600, now); !ok)
    return archive_failed(ok.error());
  if (auto ok = (*out)->close(); !ok) return archive_failed(ok.error());
  if (auto ok = encrypting.finish(); !ok) return failed(ok.error());
  if (auto ok = writer->finish(); !ok) return failed(ok.error());
  writer->forget_file_key();
  if (::fsync(fd.get()) != 0) return failed(Error(errno_text(errno), errno));
  if (auto ok = fd.close(); !ok) return failed(ok.error());
  written.finish();
  fault_point("encrypted-backup:written");

  proving.thread.join();
  back.reset();
  auto& facts = *proof;
  if (!facts) return fail(Error("The backup just written could not be read back: " + facts.error().text, facts.error().code));
  if (facts->entries != (*out)->entries()) return fail("The backup just written could not be read back whole.");
  facts->left_out = left_out.sentence();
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
