#include "claude/claude_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude/claude_tool.h"
#include "claude/json_forms.h"
#include "platform/shell.h"
#include "util/fs.h"
#include "util/home.h"
#include "util/text_utf8.h"

namespace merivane {

namespace fs = std::filesystem;

namespace {

const char* json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    default: return "a number";
  }
}

std::unexpected<Error> fail_ec(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? fail_errno(ec.value())
             : fail(ec.message());
}

// Copies one regular file over `dst` with the source's mode. An existing
// file (or a link someone left there) is replaced, not written through, and
// a failed copy never leaves a half-written file.
Status copy_regular_file(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail_errno(errno);
  struct stat st;
  int stat_rc = ::fstat(in, &st);
  int stat_err = errno;
  ::close(in);
  if (stat_rc != 0) return fail_errno(stat_err);
  auto text = read_file(src);
  if (!text) return fail(text.error());
  WriteOptions o;
  o.mode = st.st_mode & 0777;
  o.existing = ExistingMode::Set;
  return atomic_write(dst, *text, o);
}

// Folder entries in the order the file system returns them, with their
// types read without following links.
struct Entry {
  std::string name;
  mode_t type;
};

Result<std::vector<Entry>> list_folder(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail_errno(errno);
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return fail_errno(err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      return fail_errno(err);
    }
    entries.push_back({std::move(name), static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  return entries;
}

Status make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 as the umask allows
  if (ec) return fail_ec(ec);
  return {};
}

// Merges `src` into `dst`: folders recursively, regular files replaced,
// links and special files passed over, extra files in `dst` left alone.
Status copy_skill(const fs::path& src, const fs::path& dst) {
  if (auto st = make_folders(dst); !st) return st;
  auto entries = list_folder(src);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.type == S_IFDIR) {
      if (auto st = copy_skill(src / entry.name, dst / entry.name); !st) return st;
    } else if (entry.type == S_IFREG) {
      if (auto st = copy_regular_file(src / entry.name, dst / entry.name); !st) return st;
    }
  }
  return {};
}

}  // namespace

std::string practice_db_script_path(const std::string& working_dir) {
  return utf8_lossy((fs::path(working_dir) / "src" / "practice_db_server.py").string());
}

Result<std::string> merge_practice_db_entry(std::string_view existing, const std::string& script_path,
                                            const std::string& python_path) {
  Json doc = Json::object();
  if (!trim_unicode_space(existing).empty()) {
    try {
      doc = Json::parse(existing);
    } catch (const Json::parse_error& e) {
      return fail("merge failed: " + json_parse_error_text(e, existing));
    } catch (const Json::exception& e) {
      return fail("merge failed: " + json_error_text(e));
    }
    if (!doc.is_object()) return fail("merge failed: config JSON must be a JSON object");
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || servers->is_null()) {
    doc["mcpServers"] = Json::object();
  } else if (!servers->is_object()) {
    // Overwriting it would silently drop whatever the user keeps there.
    return fail(std::string("merge failed: \"mcpServers\" in .claude.json must be a JSON object, but it is ") +
                json_kind(*servers));
  }
  doc["mcpServers"]["practice-db"] = Json{{"args", Json::array({script_path})}, {"command", python_path}};
  auto text = json_indented(doc);
  if (!text) return fail("merge failed: ", text.error());
  return text;
}

Status register_practice_db(const std::string& working_dir, const std::string& python_path) {
  auto home = home_dir();
  if (!home) return fail("no home dir");
  fs::path config = *home / ".claude.json";
  std::string script = practice_db_script_path(working_dir);
  // Claude Code would start a program that is not there and show the
  // practice's tools as broken; the folder must be the practice's own.
  struct stat st;
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("This folder does not hold your practice's files: " + utf8_lossy(script) +
                " is missing. Choose the folder you set your practice up in and register again.");

  // Claude Code rewrites this file while it runs; a change made between our
  // read and our replace is read and merged again rather than overwritten.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto existing = read_file_or_empty(config);
    // A file that exists but cannot be read must never be replaced by a
    // near-empty configuration.
    if (!existing) return fail("read failed: ", existing.error());
    if (!utf8_valid(*existing))
      return fail("read failed: " + utf8_lossy(config.string()) + " is not UTF-8 text; it was left unchanged");

    auto merged = merge_practice_db_entry(*existing, script, python_path);
    if (!merged) return fail(merged.error());
    WriteOptions o;
    // New: private, as it can hold other tools' keys; existing: its own mode.
    o.mode = 0600;
    o.links = Links::UpdateTarget;  // a dotfiles checkout keeps its link
    o.unchanged = [&] { return read_file_or_empty(config).value_or(std::string()) == *existing; };
    auto st = atomic_write(config, *merged, o);
    if (st) return {};
    if (st.error().code != EAGAIN || attempt == kAttempts) return fail("write failed: ", st.error());
  }
}

Result<int> install_skills(const std::string& resources_dir) {
  fs::path source = fs::path(resources_dir) / "skills";
  auto home = home_dir();
  if (!home) return fail("no home dir");
  fs::path target = *home / ".claude" / "skills";
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail("skills source missing: " + utf8_lossy(source.string()));
  if (auto made = make_folders(target); !made) return fail(made.error());
  auto entries = list_folder(source);
  if (!entries) return fail(entries.error());
  int count = 0;
  for (const auto& entry : *entries) {
    if (entry.type != S_IFDIR) continue;
    if (auto copied = copy_skill(source / entry.name, target / entry.name); !copied) return fail(copied.error());
    ++count;
  }
  return count;
}

}  // namespace merivane
