/*
 * Writes, reads, measures and unpacks compressed tar archives by driving libarchive through
 * callbacks. Writer turns add_ calls into entries whose compressed bytes go to a Sink. Reader
 * pulls bytes from a Source and checks each header in next() before handing it out, and
 * read_data() then delivers that entry's data. measure() and unpack() are loops over next(), so
 * both apply the same rules. A failing Sink or Source can only return -1 to libarchive, so its own
 * error is kept in the object and preferred when the libarchive call reports failure.
 */
#include "util/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "util/archive_paths.h"
#include "util/fs.h"
#include "util/text_utf8.h"

namespace merivane::tar {

// Paths as safe_archive_path returned them, one per entry already met; next() refuses an entry
// whose path is in here.
struct NameSet {
  std::unordered_set<std::string> names;
};

namespace {

// 64 KiB: the buffer size for both Reader's source reads and add_file's file reads.
constexpr size_t kBlock = size_t(1) << 16;

// Joins libarchive's message with the system's text, unless the message already contains it. Only
// a positive errno is used, because libarchive also reports negative codes of its own.
std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s ? s : "unknown error";
  if (int err = archive_errno(a); err > 0 && text.find(std::strerror(err)) == std::string::npos)
    text += ": " + errno_text(err);
  return text;
}

// Takes the raw name and makes it printable here, so callers must not do it first. The empty third
// field is the link target, which next() fills in for links it refuses.
ArchiveError problem(Problem p, std::string_view name = {}, std::string detail = {}, int code = 0) {
  return ArchiveError{p, name.empty() ? std::string() : printable_name(name), {}, std::move(detail), code};
}

// The data a regular entry carries: its size, or for a sparse file the sum
// of its data regions.
uint64_t expected_data(archive_entry* entry) {
  // The reset returns the number of sparse regions; with none, the plain size counts, and a
  // negative one is taken as 0.
  if (archive_entry_sparse_reset(entry) == 0)
    return static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
  // Holes are left out: a 1 MiB file with two regions of 4096 bytes counts as 8192. read_data adds
  // up the delivered blocks and compares them with this number.
  uint64_t total = 0;
  la_int64_t offset = 0, length = 0;
  while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) total += static_cast<uint64_t>(length);
  return total;
}

// Decodes one UTF-8 sequence at `s[i]`; 0xFFFD for a broken one (then one
// byte is taken).
char32_t decode_at(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14,
  // so three. A continuation byte such as 0x80 matches nothing and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload; each further byte adds six bits. E2 80 8E goes 0x02, 0x80,
  // 0x200E, the left-to-right mark.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is taken, so the byte that broke the sequence is decoded by itself next.
    // In E2 0A 41 the line feed is still found.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

namespace {

// Control characters (C0, DEL, C1) and the marks that change text direction. 0xFFFD is not among
// them, so broken UTF-8 alone does not make a name odd.
bool is_odd_char(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Makes a name fit for a message: at most its first 200 bytes, with each odd character shown as
// "?". A 250-byte name ends in "...", since the length test looks at the original name.
std::string printable_name(std::string_view name) {
  std::string text = utf8_lossy(name.substr(0, 200));
  std::string out;
  // A direction mark shown in a message would turn the message itself
  // around, as it turns the name.
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    out += is_odd_char(decode_at(text, i)) ? std::string("?") : text.substr(start, i - start);
  }
  if (name.size() > 200) out += "...";
  return out;
}

// Looks at the raw bytes, not at the shortened printable form, so an odd character beyond byte 200
// counts too. next() applies it to entry names and to link targets.
bool is_odd_name(std::string_view name) {
  for (size_t i = 0; i < name.size();)
    if (is_odd_char(decode_at(name, i))) return true;
  return false;
}

// The texts are clauses about "it", the archive, for a caller to put its own words in front of.
// The switch has no default, so a compiler can warn when a new Problem lacks a text.
std::string ArchiveError::describe() const {
  auto with_detail = [&](std::string text) { return detail.empty() ? text : text + ": " + detail; };
  switch (problem) {
    case Problem::Unreadable: return with_detail("it could not be read");
    case Problem::UnsafeName: return "it holds an unsafe entry: " + name;
    case Problem::OddName: return "it holds a name with control characters or direction marks: " + name;
    case Problem::HardLink: return "it holds a hard link: " + name;
    case Problem::UnsafeLink: return "it holds a link that leads out: " + name;
    case Problem::UnsupportedType: return "it holds an entry of an unsupported type: " + name;
    case Problem::Duplicate: return "it holds " + name + " twice";
    case Problem::TooManyEntries: return "it holds too many entries";
    case Problem::TooLarge: return "it is larger than allowed";
    case Problem::NotWhole: return name + " is not whole in it";
    case Problem::WriteFailed: return with_detail("it could not be written" + (name.empty() ? "" : " (" + name + ")"));
  }
  return "it could not be read";
}

// The descriptor stays the caller's: it is not closed here and must stay open as long as the sink
// is used.
Sink fd_sink(int fd) {
  return [fd](const void* data, size_t size) -> Status {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing is turned into EIO; otherwise the loop would go round forever
      // with `size` unchanged.
      if (n <= 0) return fail_errno(n < 0 ? errno : EIO);
      p += n;
      size -= size_t(n);
    }
    return {};
  };
}

// May return fewer bytes than asked for; 0 means the end of the input. The descriptor stays the
// caller's to close.
Source fd_source(int fd) {
  return [fd](void* data, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      return size_t(n);
    }
  };
}

// Holds only a view, so the bytes must outlive the source. Once `at` reaches the end each call
// returns 0, which read_cb passes on as the end of the archive.
Source memory_source(std::string_view bytes) {
  return [bytes, at = size_t(0)](void* data, size_t size) mutable -> Result<size_t> {
    size_t n = std::min(size, bytes.size() - at);
    std::memcpy(data, bytes.data() + at, n);
    at += n;
    return n;
  };
}

// ---- writing --------------------------------------------------------------

namespace {
// These wrappers drop libarchive's int result, giving the void (*)(archive*) type that unpack's
// handle needs as its deleter.
void free_writer(archive* a) { archive_write_free(a); }
void free_reader(archive* a) { archive_read_free(a); }
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;
}  // namespace

Writer::Writer(Sink sink) : sink_(std::move(sink)), a_(archive_write_new(), free_writer) {}
// Freeing the archive flushes what it still holds through write_cb, which
// records a failure in sink_error_: the archive goes first, while every
// member it may reach is still there.
Writer::~Writer() { a_.reset(); }

// libarchive calls this with compressed output; `self` is the Writer given to archive_write_open2.
// A sink either takes the whole block or fails, so success always reports the full size.
ssize_t Writer::write_cb(archive* a, void* self, const void* data, size_t size) {
  auto* w = static_cast<Writer*>(self);
  if (auto st = w->sink_(data, size); !st) {
    w->sink_error_ = problem(Problem::WriteFailed, {}, st.error().text, st.error().code);
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
    archive_set_error(a, st.error().code ? st.error().code : EIO, "%s", st.error().text.c_str());
    return -1;
  }
  // Counts bytes after compression, while data_bytes_ counts file content before it.
  w->sink_bytes_ += size;
  return static_cast<ssize_t>(size);
}

// Filter, options and format have to be set before archive_write_open2. The Writer lives on the
// heap because libarchive keeps its address for write_cb.
Checked<std::unique_ptr<Writer>> Writer::open(Sink sink, Compression compression, int threads) {
  std::unique_ptr<Writer> w(new Writer(std::move(sink)));
  archive* a = w->a_.get();
  if (!a) return std::unexpected(problem(Problem::WriteFailed, {}, "out of memory", ENOMEM));
  int r = compression == Compression::Gzip ? archive_write_add_filter_gzip(a) : archive_write_add_filter_zstd(a);
  if (r != ARCHIVE_OK) return std::unexpected(problem(Problem::WriteFailed, {}, archive_text(a)));
  if (compression == Compression::Zstd) {
    // Zero or a negative count means one thread per processor; hardware_concurrency() may return 0
    // when it cannot tell, hence the floor of 1.
    unsigned n = threads > 0 ? unsigned(threads) : std::max(1u, std::thread::hardware_concurrency());
    // A libarchive without the option compresses on one thread: slower,
    // the same archive.
    (void)archive_write_set_filter_option(a, "zstd", "threads", std::to_string(n).c_str());
  }
  archive_write_set_format_pax_restricted(a);
  // No padding after the compressed stream: the sink gets exactly it.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, w.get(), nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(w->sink_error_ ? *w->sink_error_ : problem(Problem::WriteFailed, {}, archive_text(a)));
  return w;
}

// Call it straight after the libarchive call that failed, as it reads the handle's last error. A
// sink error is not cleared, so later failures name the same cause with the entry then being
// written.
CheckedStatus Writer::failed(std::string_view name) {
  if (sink_error_) {
    ArchiveError e = *sink_error_;
    e.name = printable_name(name);
    return std::unexpected(e);
  }
  return std::unexpected(problem(Problem::WriteFailed, name, archive_text(a_.get()), archive_errno(a_.get())));
}

// The common step of all add_ methods. A warning from libarchive counts as failure too, and
// entries_ grows only for headers that were accepted.
CheckedStatus Writer::header(archive_entry* entry, std::string_view name) {
  if (closed_) return std::unexpected(problem(Problem::WriteFailed, name, "the archive is closed already"));
  if (archive_write_header(a_.get(), entry) != ARCHIVE_OK) return failed(name);
  ++entries_;
  return {};
}

CheckedStatus Writer::add_directory(std::string_view name, mode_t mode, std::time_t mtime) {
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFDIR);
  // Only the nine permission bits are stored: 04755 becomes 0755.
  archive_entry_set_perm(e.get(), mode & 0777);
  archive_entry_set_mtime(e.get(), mtime, 0);
  return header(e.get(), name);
}

// Stores the target exactly as given; whether it leads out of the archive is tested when a Reader
// meets it, not here.
CheckedStatus Writer::add_symlink(std::string_view name, std::string_view target, std::time_t mtime) {
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFLNK);
  archive_entry_set_perm(e.get(), 0777);
  archive_entry_set_symlink(e.get(), std::string(target).c_str());
  archive_entry_set_mtime(e.get(), mtime, 0);
  return header(e.get(), name);
}

CheckedStatus Writer::add_bytes(std::string_view name, std::string_view data, mode_t mode, std::time_t mtime) {
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), mode & 0777);
  archive_entry_set_mtime(e.get(), mtime, 0);
  // The size stands in the header ahead of the data, so it must be known before header() is
  // called.
  archive_entry_set_size(e.get(), la_int64_t(data.size()));
  if (auto h = header(e.get(), name); !h) return h;
  // The empty call tells the watcher that an entry begins. An empty file gets just this one call.
  if (watch_) watch_(name, {});
  if (!data.empty() && archive_write_data(a_.get(), data.data(), data.size()) != la_ssize_t(data.size()))
    return failed(name);
  if (watch_ && !data.empty()) watch_(name, data);
  data_bytes_ += data.size();
  return {};
}

// Copies exactly `size` bytes from the descriptor's current position and leaves it open. Bytes a
// growing file gains beyond that are not read, and a file that turns out shorter fails as
// NotWhole.
CheckedStatus Writer::add_file(std::string_view name, int fd, uint64_t size, mode_t mode, std::time_t mtime,
                               const std::function<void()>& after_block) {
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), mode & 0777);
  archive_entry_set_mtime(e.get(), mtime, 0);
  archive_entry_set_size(e.get(), la_int64_t(size));
  if (auto h = header(e.get(), name); !h) return h;
  if (watch_) watch_(name, {});
  auto buf = std::make_unique<char[]>(kBlock);
  uint64_t left = size;
  while (left > 0) {
    // Never asks for more than is left: 100000 bytes are read as 65536 and then 34464, if the
    // reads come back full.
    ssize_t n = ::read(fd, buf.get(), std::min<uint64_t>(kBlock, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before `size` bytes sets no errno, so EIO stands for it. The header with the
      // full size has already been passed on, so the archive is no faithful copy after this.
      int err = n < 0 ? errno : EIO;
      return std::unexpected(problem(Problem::NotWhole, name, errno_text(err), err));
    }
    if (archive_write_data(a_.get(), buf.get(), size_t(n)) != n) return failed(name);
    if (watch_) watch_(name, std::string_view(buf.get(), size_t(n)));
    left -= uint64_t(n);
    data_bytes_ += uint64_t(n);
    if (after_block) after_block();
  }
  return {};
}

// Writes the end of the archive and the compressor's remaining output, so a full disk may show up
// only here. The flag is set before the attempt: only the first call can report a failure, and its
// result must be checked.
CheckedStatus Writer::close() {
  if (closed_) return {};
  closed_ = true;
  if (archive_write_close(a_.get()) != ARCHIVE_OK) return failed({});
  return {};
}

// ---- reading --------------------------------------------------------------

Reader::Reader(Source source, Rules rules)
    : source_(std::move(source)),
      rules_(rules),
      a_(archive_read_new(), free_reader),
      buffer_(std::make_unique<char[]>(kBlock)),
      seen_(std::make_unique<NameSet>()) {}
// The archive goes first: freeing it may still call back into this reader.
Reader::~Reader() { a_.reset(); }

// Lends libarchive the reader's own buffer, which the next call overwrites. A result of 0 bytes
// tells it the input has ended.
ssize_t Reader::read_cb(archive* a, void* self, const void** buffer) {
  auto* r = static_cast<Reader*>(self);
  auto n = r->source_(r->buffer_.get(), kBlock);
  if (!n) {
    r->source_error_ = problem(Problem::Unreadable, {}, n.error().text, n.error().code);
    archive_set_error(a, n.error().code ? n.error().code : EIO, "%s", n.error().text.c_str());
    return -1;
  }
  *buffer = r->buffer_.get();
  return static_cast<ssize_t>(*n);
}

// Only tar is enabled as a format, with gzip and zstd as compressions. Opening already reads the
// first bytes to detect these, so a source error can surface here.
Checked<std::unique_ptr<Reader>> Reader::open(Source source, Rules rules) {
  std::unique_ptr<Reader> r(new Reader(std::move(source), rules));
  archive* a = r->a_.get();
  if (!a) return std::unexpected(problem(Problem::Unreadable, {}, "out of memory", ENOMEM));
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_format_tar(a);
  if (archive_read_open2(a, r.get(), nullptr, read_cb, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(r->source_error_ ? *r->source_error_ : problem(Problem::Unreadable, {}, archive_text(a)));
  return r;
}

// Returns the next entry, or an empty optional at the end. Data of the previous entry that was not
// read is skipped by libarchive.
Checked<std::optional<Entry>> Reader::next() {
  // Cleared first, so that after an error or the end read_data finds no entry and does nothing.
  current_ = nullptr;
  current_entry_.reset();
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a_.get(), &entry);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  // ARCHIVE_WARN lets the entry through; only the worse codes, which are lower numbers, stop the
  // reading.
  if (r < ARCHIVE_WARN)
    return std::unexpected(source_error_ ? *source_error_ : problem(Problem::Unreadable, {}, archive_text(a_.get())));
  const char* name = archive_entry_pathname(entry);
  if (!name) return std::unexpected(problem(Problem::UnsafeName, "(no readable name)"));
  if (is_odd_name(name)) return std::unexpected(problem(Problem::OddName, name));
  auto rel = safe_archive_path(name);
  if (!rel) return std::unexpected(problem(Problem::UnsafeName, name));
  // Checked while walking, so a huge archive is given up early: with a limit of 3, the fourth
  // entry fails.
  if (++entries_ > rules_.max_entries) return std::unexpected(problem(Problem::TooManyEntries));
  Entry e;
  e.path = *rel;
  e.mode = archive_entry_perm(entry) & 07777;
  e.mtime = archive_entry_mtime(entry);
  // Must come before the file type: tar hard links can look like regular files, and would
  // otherwise be taken for files with content.
  if (const char* hard = archive_entry_hardlink(entry)) {
    if (!rules_.hard_links) return std::unexpected(problem(Problem::HardLink, name));
    auto target = safe_archive_path(hard);
    if (!target || target->empty() || is_odd_name(hard)) {
      ArchiveError err = problem(Problem::UnsafeLink, name);
      err.target = printable_name(hard);
      return std::unexpected(err);
    }
    e.kind = Kind::HardLink;
    e.link = *target;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        e.kind = Kind::File;
        e.size = expected_data(entry);
        break;
      case AE_IFDIR:
        e.kind = Kind::Directory;
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // With Root, the link at "a/b" is checked as if it were at "root/a/b", one folder deeper;
        // e.path itself stays unchanged.
        std::string inside = rules_.links_within == Rules::LinksWithin::Root ? "root/" + *rel : *rel;
        if (!target || is_odd_name(target) || !link_stays_inside(inside, target)) {
          ArchiveError err = problem(Problem::UnsafeLink, name);
          err.target = printable_name(target ? target : "");
          return std::unexpected(err);
        }
        e.kind = Kind::Symlink;
        e.link = target;
        break;
      }
      default:
        // Devices, FIFOs and whatever else is not a file, folder or link end the reading.
        return std::unexpected(problem(Problem::UnsupportedType, name));
    }
  }
  // An empty path is exempt and may occur more than once; unpack passes over it.
  if (!e.path.empty() && !seen_->names.insert(e.path).second) return std::unexpected(problem(Problem::Duplicate, name));
  // Adds the size the header announces, so the limit acts before any of this entry's data is read.
  data_bytes_ += e.size;
  if (data_bytes_ > rules_.max_bytes) return std::unexpected(problem(Problem::TooLarge));
  // libarchive owns this entry and reuses it at the next header, so the pointer holds only until
  // next() is called again. current_entry_ is a copy of its own.
  current_ = entry;
  current_entry_ = e;
  data_read_ = false;
  return current_entry_;
}

// Delivers the current entry's data once; a second call, or one without an entry, succeeds without
// calling `block`. An error from `block` ends the reading and is returned as it is.
CheckedStatus Reader::read_data(const std::function<CheckedStatus(const void*, size_t, int64_t)>& block) {
  if (!current_entry_ || data_read_) return {};
  data_read_ = true;
  uint64_t got = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a_.get(), &buf, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return std::unexpected(source_error_ ? *source_error_
                                           : problem(Problem::Unreadable, current_entry_->path, archive_text(a_.get())));
    got += n;
    if (block)
      if (auto st = block(buf, n, offset); !st) return st;
  }
  // Catches content shorter or longer than next() announced, as in "10 of 20 bytes". Links and
  // folders are not compared.
  if (current_entry_->kind == Kind::File && got != current_entry_->size)
    return std::unexpected(problem(Problem::NotWhole, current_entry_->path,
                                   std::to_string(got) + " of " + std::to_string(current_entry_->size) + " bytes"));
  return {};
}

// Returns at most `limit` bytes without saying that it cut: with a limit of 4, blocks of 3 and 3
// bytes give 3 and then 1. The rest is still read, so an incomplete entry is noticed.
Checked<std::string> Reader::read_small(size_t limit) {
  std::string out;
  auto st = read_data([&](const void* p, size_t n, int64_t) -> CheckedStatus {
    if (out.size() < limit) out.append(static_cast<const char*>(p), std::min(n, limit - out.size()));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Counts entries and announced bytes from the headers alone. As read_data is not called, content
// that falls short of its size is not reported as NotWhole.
Checked<Totals> measure(Source source, Rules rules) {
  auto reader = Reader::open(std::move(source), rules);
  if (!reader) return std::unexpected(reader.error());
  for (;;) {
    auto e = (*reader)->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return Totals{(*reader)->entries(), (*reader)->data_bytes()};
  }
}

// ---- unpacking ------------------------------------------------------------

CheckedStatus unpack(Reader& reader, const fs::path& dest, const UnpackOptions& options) {
  // This handle writes to disk instead of into an archive. What was unpacked before a failure
  // stays in `dest`; clearing it up is left to the caller.
  std::unique_ptr<archive, void (*)(archive*)> out(archive_write_disk_new(), free_writer);
  if (!out) return std::unexpected(problem(Problem::WriteFailed, {}, "out of memory", ENOMEM));
  const bool private_modes = options.modes == UnpackOptions::Modes::Private;
  // libarchive refuses to write through symbolic links or along paths with "..", on top of the
  // checks in next().
  int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (options.times) flags |= ARCHIVE_EXTRACT_TIME;
  // Without this flag the umask narrows the modes; with it, the 0600 and 0700 set below are
  // applied exactly.
  if (private_modes) flags |= ARCHIVE_EXTRACT_PERM;
  archive_write_disk_set_options(out.get(), flags);
  auto write_failed = [&](std::string_view name) {
    return std::unexpected(problem(Problem::WriteFailed, name, archive_text(out.get()), archive_errno(out.get())));
  };
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const Entry& e = **next;
    if (e.path.empty()) continue;
    if (options.take) {
      auto take = options.take(e);
      if (!take) return std::unexpected(take.error());
      // An entry that is turned down is still read to its end, so `seen` gets its bytes and a
      // short entry still fails.
      if (!*take) {
        auto st = reader.read_data([&](const void* p, size_t n, int64_t) -> CheckedStatus {
          if (options.seen) options.seen(e, std::string_view(static_cast<const char*>(p), n));
          return {};
        });
        if (!st) return st;
        continue;
      }
    }
    // The reader's own libarchive entry is changed in place and passed on, which keeps its times
    // and sparse map. `e` is a separate copy and still holds the path inside the archive.
    archive_entry* raw = reader.current_;
    archive_entry_set_pathname(raw, (dest / e.path).c_str());
    // The link target needs `dest` in front as well, or it would be looked up from the current
    // directory.
    if (e.kind == Kind::HardLink) archive_entry_set_hardlink(raw, (dest / e.link).c_str());
    if (private_modes && e.kind == Kind::File) archive_entry_set_perm(raw, 0600);
    if (private_modes && e.kind == Kind::Directory) archive_entry_set_perm(raw, 0700);
    if (archive_write_header(out.get(), raw) < ARCHIVE_WARN) return write_failed(e.path);
    // A short write() is only a warning to libarchive: anything but OK fails.
    auto st = reader.read_data([&](const void* p, size_t n, int64_t offset) -> CheckedStatus {
      if (options.seen) options.seen(e, std::string_view(static_cast<const char*>(p), n));
      if (archive_write_data_block(out.get(), p, n, offset) != ARCHIVE_OK) return write_failed(e.path);
      return {};
    });
    if (!st) return st;
    // Finishing the entry reports errors that come after its last block, such as when its mode or
    // times are set.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return write_failed(e.path);
  }
  // libarchive puts off some folder modes and times until here, since writing files into a folder
  // would change its time again.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return write_failed({});
  if (options.flush) {
    // One flush of the file system that holds `dest` rather than one per
    // file: the disk takes the whole at once instead of one file after
    // another, and what was written is durable all the same when it returns.
    const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
      // Saved at once, because close() may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(problem(Problem::WriteFailed, dest.string(), errno_text(err), err));
    }
    ::close(fd);
  }
  return {};
}

}  // namespace merivane::tar
