#pragma once
// The project's archives, written and read in one place and by one set of
// rules: the update's archives, the practice data's backups, whatever wraps
// them (an encryption layer gives a sink or a source of its own).
//
// Both ways stream through callbacks: a Writer hands compressed bytes to a
// Sink as they come, a Reader asks a Source for them. No whole archive is
// held in memory; what an archive costs is a few buffers and, for the
// duplicate check, its member names.
//
// What a Reader gives out has been checked: every member name relative and
// clean (no absolute name, no "..", no control characters or bidi marks),
// no member twice, only regular files, folders and links (no devices, pipes
// or sockets), a link's target only ever descending from where it stands,
// the caps on entries and bytes, and every file's data exactly as long as
// its header says. A refusal is a typed ArchiveError; each caller words it
// for its own user.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct archive;
struct archive_entry;

namespace merivane::tar {

namespace fs = std::filesystem;

enum class Compression { Gzip, Zstd };

// Takes the next bytes of the archive as written. An error ends the write.
using Sink = std::function<Status(const void* data, size_t size)>;
// Fills up to `size` bytes of `data` with the archive's next bytes; 0 at the
// end. An error ends the read.
using Source = std::function<Result<size_t>(void* data, size_t size)>;

// Writes to / reads from an open descriptor, every write checked whole.
Sink fd_sink(int fd);
Source fd_source(int fd);
// Reads bytes the caller keeps alive for as long as the reader reads.
Source memory_source(std::string_view bytes);

// Why an archive was refused or could not be unpacked. `name` is the
// member's name as it may be shown (valid text, on one line, shortened).
enum class Problem {
  Unreadable,       // not an archive of a supported kind, damaged, or the source failed
  UnsafeName,       // absolute, "..", or no readable name
  OddName,          // control characters or bidi marks in it
  HardLink,         // refused by the rules
  UnsafeLink,       // a link whose target leaves where it stands
  UnsupportedType,  // a device, a pipe, a socket
  Duplicate,        // a member named twice
  TooManyEntries,
  TooLarge,
  NotWhole,         // a file with fewer or more bytes than its header says
  WriteFailed,      // the sink or the disk did not take a write whole
};

struct ArchiveError {
  Problem problem;
  std::string name;    // printable
  std::string target;  // a link's target, printable
  std::string detail;  // libarchive's or the system's words
  int code = 0;        // the errno behind a failed write or read
  // One sentence without the caller's framing ("holds an unsafe entry: x").
  std::string describe() const;
};

template <class T>
using Checked = std::expected<T, ArchiveError>;
using CheckedStatus = std::expected<void, ArchiveError>;

// A member name as it may be shown: valid UTF-8, control characters as
// '?', at most 200 bytes (then "..."). No I/O.
std::string printable_name(std::string_view name);

// True when `name` holds a control character (C0, DEL, C1) or a bidi
// formatting mark (U+061C, U+200E/F, U+202A..E, U+2066..9): a name that
// would show as something it is not. No I/O.
bool is_odd_name(std::string_view name);

// ---- writing --------------------------------------------------------------

class Writer {
 public:
  // `threads`: compression threads for zstd (0: as many as the machine has;
  // ignored for gzip).
  static Checked<std::unique_ptr<Writer>> open(Sink sink, Compression compression, int threads = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  CheckedStatus add_directory(std::string_view name, mode_t mode, std::time_t mtime);
  CheckedStatus add_symlink(std::string_view name, std::string_view target, std::time_t mtime);
  CheckedStatus add_bytes(std::string_view name, std::string_view data, mode_t mode, std::time_t mtime);
  // Reads `size` bytes of `fd` from where it stands: a file that shrank
  // meanwhile fails, rather than leave a short member.
  // `after_block` runs after each block (a kill point, a stop check).
  CheckedStatus add_file(std::string_view name, int fd, uint64_t size, mode_t mode, std::time_t mtime,
                         const std::function<void()>& after_block = {});
  // Ends the archive; the sink has every byte once this succeeds.
  CheckedStatus close();
  // Sees every regular file's data as it goes in: once with an empty block
  // as the file begins (so empty files are seen too), then each block.
  void watch_data(std::function<void(std::string_view name, std::string_view block)> watch) {
    watch_ = std::move(watch);
  }

  uint64_t entries() const { return entries_; }
  uint64_t data_bytes() const { return data_bytes_; }     // the files' bytes
  uint64_t archive_bytes() const { return sink_bytes_; }  // what the sink took

 private:
  explicit Writer(Sink sink);
  CheckedStatus header(::archive_entry* entry, std::string_view name);
  CheckedStatus failed(std::string_view name);
  static ssize_t write_cb(::archive*, void* self, const void* data, size_t size);

  Sink sink_;
  std::unique_ptr<::archive, void (*)(::archive*)> a_;
  std::optional<ArchiveError> sink_error_;
  std::function<void(std::string_view, std::string_view)> watch_;
  uint64_t entries_ = 0, data_bytes_ = 0, sink_bytes_ = 0;
  bool closed_ = false;
};

// ---- reading --------------------------------------------------------------

struct Rules {
  uint64_t max_bytes = uint64_t(64) << 30;
  uint64_t max_entries = 1'000'000;
  // Hard links to earlier members (the update's archives may hold them).
  bool hard_links = false;
  // Where a link may point: below the top-level folder that holds it (an
  // install's tree), or anywhere below the archive's root (practice data).
  enum class LinksWithin { TopFolder, Root } links_within = LinksWithin::Root;
};

enum class Kind { File, Directory, Symlink, HardLink };
struct UnpackOptions;
class Reader;
struct Entry;
CheckedStatus unpack(Reader& reader, const fs::path& dest, const UnpackOptions& options);

struct Entry {
  std::string path;  // clean and relative; "" for the root itself
  Kind kind = Kind::File;
  uint64_t size = 0;     // a file's data (sparse files: their data regions)
  std::string link;      // a link's target (a hard link's: a clean path)
  mode_t mode = 0;       // permission bits as archived
  std::time_t mtime = 0;
};

class Reader {
 public:
  // Gzip and zstd tars, told apart by their first bytes.
  static Checked<std::unique_ptr<Reader>> open(Source source, Rules rules = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next member, checked; nothing after the last. The previous member's
  // data is skipped if it was not read.
  Checked<std::optional<Entry>> next();
  // The current member's data in blocks, `block(data, size, offset)` for
  // each; the count must come to the entry's size.
  CheckedStatus read_data(const std::function<CheckedStatus(const void*, size_t, int64_t)>& block);
  // The current member's data whole, at most `limit` bytes kept (for small
  // records inside the archive); the count is still checked.
  Checked<std::string> read_small(size_t limit);

  uint64_t entries() const { return entries_; }
  uint64_t data_bytes() const { return data_bytes_; }

  ::archive* raw() { return a_.get(); }

 private:
  friend CheckedStatus unpack(Reader&, const fs::path&, const UnpackOptions&);
  Reader(Source source, Rules rules);
  static ssize_t read_cb(::archive*, void* self, const void** buffer);

  Source source_;
  Rules rules_;
  std::unique_ptr<::archive, void (*)(::archive*)> a_;
  std::unique_ptr<char[]> buffer_;
  std::optional<ArchiveError> source_error_;
  ::archive_entry* current_ = nullptr;
  std::optional<Entry> current_entry_;
  bool data_read_ = false;
  uint64_t entries_ = 0, data_bytes_ = 0;
  std::unique_ptr<struct NameSet> seen_;
};

// How many members an archive holds and the bytes its files carry, every
// member checked; nothing is written.
struct Totals {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};
Checked<Totals> measure(Source source, Rules rules = {});

// ---- unpacking ------------------------------------------------------------

struct UnpackOptions {
  // As archived (set-id bits never kept; the process's umask applies), or
  // private: regular files 0600 and folders 0700 whatever the archive says.
  enum class Modes { AsArchived, Private } modes = Modes::AsArchived;
  // Keep each member's time.
  bool times = true;
  // Asked for every member before it is written: an error refuses the
  // archive, `false` leaves the member out (its data is still checked).
  std::function<Checked<bool>(const Entry&)> take;
  // Every file and folder flushed to disk once written.
  bool flush = true;
  // Sees every member's data as it passes, taken or not (small records
  // inside the archive are read this way).
  std::function<void(const Entry&, std::string_view block)> seen;
};

// Unpacks every remaining member of `reader` into `dest`, an existing
// folder whose path holds no symbolic link. Nothing is written outside it:
// names are checked before libarchive sees them and libarchive's own guards
// against ".." and writing through links stay on. Any write the file system
// did not take whole fails the unpack (libarchive reports a short write()
// as a mere warning and pads the file with zeros).
CheckedStatus unpack(Reader& reader, const fs::path& dest, const UnpackOptions& options);

}  // namespace merivane::tar
