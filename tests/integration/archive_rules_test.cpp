// The one archive layer under updates, backups and restores: what it
// refuses, what it writes, and that a write the sink or the disk does not
// take is never a success. Hostile archives are made with libarchive
// directly, as an attacker would.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <unistd.h>

#include "support/test_support.h"
#include "util/tar_archive.h"

namespace merivane::tar {
namespace {

using merivane::testing::read_text;
using merivane::testing::TempDir;
using merivane::testing::write_text;

// Aggregate initialisation fills the fields in this order, so a case spells out only the first
// ones it needs; a hard link has to give name, type, empty data and mode to reach its target, as
// in {"b", AE_IFREG, "", 0644, "a"}.
struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string data;     // a file's bytes, a link's target
  mode_t mode = 0644;
  std::string hard;     // a hard link's target
  int64_t size = -1;    // the header's size, when it lies
};

// Members go in exactly as given, with no cleaning of names or targets, so the reader under test
// meets "../outside" or a raw escape byte unchanged.
std::string make_archive(const std::vector<Member>& members, Compression c = Compression::Gzip) {
  std::string out;
  archive* a = archive_write_new();
  c == Compression::Gzip ? archive_write_add_filter_gzip(a) : archive_write_add_filter_zstd(a);
  archive_write_set_format_pax_restricted(a);
  // Without this, libarchive fills the last block up to its full size with zero bytes. The cut
  // archive below compresses to far less than one block, so halving a padded string would drop
  // only padding and leave the archive whole.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* self, const void* p, size_t n) -> la_ssize_t {
        // The lambda captures nothing, because libarchive takes a plain function pointer; the
        // string comes back through the client pointer instead. It has to outlive the archive
        // handle.
        static_cast<std::string*>(self)->append(static_cast<const char*>(p), n);
        return la_ssize_t(n);
      },
      nullptr, nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (!m.hard.empty()) archive_entry_set_hardlink(e, m.hard.c_str());
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
    // A hard link carries no bytes of its own, so it gets no size; its data is empty too, which
    // keeps the write below from running for it.
    if (m.type == AE_IFREG && m.hard.empty())
      archive_entry_set_size(e, m.size >= 0 ? m.size : la_int64_t(m.data.size()));
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing pushes the end of the archive and the compressor's last bytes into the string, so it
  // comes before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Checked<Totals> read_all(const std::string& bytes, Rules rules = {}) { return measure(memory_source(bytes), rules); }

TEST(ArchiveRules, RefusesWhatCouldLeaveTheFolderOrPassForSomethingElse) {
  // Links must stay inside the top folder of the member that holds them: "app/l" to "bin" means
  // app/bin and passes, while "l" at the top has no such folder and is refused even for the
  // harmless target "x".
  Rules install;
  install.hard_links = true;
  install.links_within = Rules::LinksWithin::TopFolder;
  // Each limit is passed by a small margin: three empty files against two entries, and twelve
  // bytes against ten.
  Rules tiny;
  tiny.max_entries = 2;
  tiny.max_bytes = 10;
  struct Case {
    const char* what;
    std::vector<Member> members;
    Rules rules;
    std::optional<Problem> refused;  // nothing: accepted
  };
  // "a/../../outside" goes down one level and up two, ending above the root; "a/l" to "../../home"
  // does the same from the link's own folder. "./a" counts as "a", hence the duplicate. The C1
  // case splits its literal because a hex escape takes in every hex digit after it, and "b" is
  // one.
  const Case cases[] = {
      {"plain files, folders and a link down", {{"a", AE_IFDIR}, {"a/b", AE_IFREG, "x"}, {"l", AE_IFLNK, "a/b"}}, {}, {}},
      {"a climb out", {{"../outside", AE_IFREG, "x"}}, {}, Problem::UnsafeName},
      {"a climb in the middle", {{"a/../../outside", AE_IFREG, "x"}}, {}, Problem::UnsafeName},
      {"an absolute name", {{"/etc/passwd", AE_IFREG, "x"}}, {}, Problem::UnsafeName},
      {"a link out", {{"l", AE_IFLNK, "/etc"}}, {}, Problem::UnsafeLink},
      {"a link that climbs", {{"a/l", AE_IFLNK, "../../home"}}, {}, Problem::UnsafeLink},
      {"a link at an install's top", {{"l", AE_IFLNK, "x"}}, install, Problem::UnsafeLink},
      {"a link within an install's folder", {{"app/l", AE_IFLNK, "bin"}}, install, {}},
      {"a hard link in a backup", {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", 0644, "a"}}, {}, Problem::HardLink},
      {"a hard link in an install", {{"a", AE_IFREG, "x"}, {"b", AE_IFREG, "", 0644, "a"}}, install, {}},
      {"a hard link that climbs", {{"b", AE_IFREG, "", 0644, "../a"}}, install, Problem::UnsafeLink},
      {"a character device", {{"tty", AE_IFCHR}}, {}, Problem::UnsupportedType},
      {"a pipe", {{"fifo", AE_IFIFO}}, {}, Problem::UnsupportedType},
      {"a member twice", {{"a", AE_IFREG, "x"}, {"./a", AE_IFREG, "y"}}, {}, Problem::Duplicate},
      {"a newline in a name", {{"notes\nfake.txt", AE_IFREG, "x"}}, {}, Problem::OddName},
      {"an escape in a name", {{"a\x1b[31m", AE_IFREG, "x"}}, {}, Problem::OddName},
      {"a carriage return", {{"a\rb", AE_IFREG, "x"}}, {}, Problem::OddName},
      {"a right-to-left override", {{"invoice\xE2\x80\xAEtxt.exe", AE_IFREG, "x"}}, {}, Problem::OddName},
      {"a C1 control", {{"a\xC2\x85" "b", AE_IFREG, "x"}}, {}, Problem::OddName},
      {"an accented name is fine", {{"Zo\xC3\xAB.txt", AE_IFREG, "x"}}, {}, {}},
      {"too many entries", {{"a", AE_IFREG}, {"b", AE_IFREG}, {"c", AE_IFREG}}, tiny, Problem::TooManyEntries},
      {"too many bytes", {{"a", AE_IFREG, "0123456789ab"}}, tiny, Problem::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = make_archive(c.members);
    auto got = read_all(bytes, c.rules);
    if (!c.refused) {
      EXPECT_TRUE(got) << got.error().describe();
      continue;
    }
    // An expectation rather than an assertion, so one wrongly accepted case does not hide the
    // rest; the check after it keeps error() from being asked of a success.
    EXPECT_FALSE(got);
    if (got) continue;
    EXPECT_EQ(got.error().problem, *c.refused) << got.error().describe();
    // Whatever the name holds, the text shown has no control characters.
    EXPECT_FALSE(is_odd_name(got.error().describe())) << got.error().describe();
  }
  // An archive cut short (a copy that stopped halfway).
  std::string whole = make_archive({{"a", AE_IFREG, std::string(100000, 'x')}, {"b", AE_IFREG, "y"}});
  auto cut = read_all(whole.substr(0, whole.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().problem, Problem::Unreadable);
  EXPECT_FALSE(read_all("not an archive"));
  EXPECT_EQ(read_all("not an archive").error().problem, Problem::Unreadable);
}

TEST(ArchiveRules, GzipAndZstdRoundTripThroughASinkAndASource) {
  for (Compression c : {Compression::Gzip, Compression::Zstd}) {
    SCOPED_TRACE(c == Compression::Gzip ? "gzip" : "zstd");
    TempDir t;
    write_text(t / "big", std::string(300000, 'q') + "end");
    int fd = ::open((t / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string bytes;
    // The sink appends to a string declared before the writer, so the string outlives it.
    auto w = Writer::open([&](const void* p, size_t n) -> Status {
      bytes.append(static_cast<const char*>(p), n);
      return {};
    }, c, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->add_directory("notes", 0755, 1735786800));
    ASSERT_TRUE((*w)->add_bytes("notes/a.txt", "hello", 0600, 1735786800));
    ASSERT_TRUE((*w)->add_file("notes/big", fd, 300003, 0600, 1735786800));
    ASSERT_TRUE((*w)->add_symlink("latest", "notes/a.txt", 1735786800));
    // The counts and the reader below need the finished archive, so closing comes first.
    ASSERT_TRUE((*w)->close());
    ::close(fd);
    EXPECT_EQ((*w)->entries(), 4u);
    // 5 bytes of "hello" plus 300003 of the big file; the folder and the link add nothing.
    EXPECT_EQ((*w)->data_bytes(), 300008u);
    EXPECT_EQ((*w)->archive_bytes(), bytes.size());
    // The compression is the one asked for: what `zstd -d` or `gzip -d` opens.
    if (c == Compression::Zstd) EXPECT_EQ(bytes.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
    else EXPECT_EQ(bytes.substr(0, 2), std::string("\x1F\x8B", 2));

    auto r = Reader::open(memory_source(bytes));
    ASSERT_TRUE(r);
    fs::path into = t / "into";
    fs::create_directories(into);
    UnpackOptions o;
    o.modes = UnpackOptions::Modes::Private;
    ASSERT_TRUE(unpack(**r, into, o));
    EXPECT_EQ(read_text(into / "notes" / "a.txt"), "hello");
    EXPECT_EQ(read_text(into / "notes" / "big").size(), 300003u);
    // Compares the target's text as stored, not the file it leads to.
    EXPECT_EQ(fs::read_symlink(into / "latest"), "notes/a.txt");
    struct stat st;
    ASSERT_EQ(::stat((into / "notes").c_str(), &st), 0);
    // The folder was archived as 0755, so 0700 shows that the private option decides the mode, not
    // the archive.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(ArchiveRules, AWriteTheSinkOrTheDiskDoesNotTakeIsAFailure) {
  // The sink refuses after a while (a full disk, a drive pulled out).
  size_t taken = 0;
  auto w = Writer::open([&](const void*, size_t n) -> Status {
    // A chunk that would pass the limit is refused whole and not counted.
    if (taken + n > 20000) return fail(Error("No space left on device", ENOSPC));
    taken += n;
    return {};
  }, Compression::Gzip);
  ASSERT_TRUE(w);
  std::string noise;
  // Random bytes hardly compress, so 200000 of them overrun the sink's 20000; a run of one letter
  // would shrink below the limit and never be refused. The fixed seed makes each run the same.
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) noise += char(random());
  // Buffering decides which call first meets the refusal, so the chain stops at the first failure
  // and accepts it from either member or from the close.
  CheckedStatus st = (*w)->add_bytes("a", noise, 0600, 0);
  if (st) st = (*w)->add_bytes("b", noise, 0600, 0);
  if (st) st = (*w)->close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().problem, Problem::WriteFailed);
  // The sink's own error code has to come through, not just the fact of a failure.
  EXPECT_EQ(st.error().code, ENOSPC);

  // A file that shrank after its size was read.
  TempDir t;
  write_text(t / "f", "short");
  int fd = ::open((t / "f").c_str(), O_RDONLY);
  std::string sink;
  auto w2 = Writer::open([&](const void* p, size_t n) -> Status {
    sink.append(static_cast<const char*>(p), n);
    return {};
  }, Compression::Gzip);
  // The file holds 5 bytes but 100 are promised, so reading ends 95 short of the size given for
  // the member.
  auto added = (*w2)->add_file("f", fd, 100, 0600, 0);
  ::close(fd);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().problem, Problem::NotWhole);
}

}  // namespace
}  // namespace merivane::tar
