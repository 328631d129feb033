#pragma once
// Where a download a page started is saved, and what the user is told about
// it. Pure text functions shared by every backend: no I/O, any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace merivane {

// The file name a download is saved under, from the name the server or page
// suggested: its last path component only (after '/' or '\'), without
// leading dots or spaces (no hidden file) and trailing dots or spaces, at
// most 200 bytes (the extension kept). A name that is empty then, "." or
// "..", holds a control character or is not UTF-8 gives nothing: the caller
// falls back to another name.
std::optional<std::string> download_file_name(std::string_view suggested);

// The first of "name.pdf", "name (1).pdf", "name (2).pdf", ... that `taken`
// says is free; nothing when ten thousand are taken.
std::optional<std::string> unique_download_name(std::string_view name,
                                                const std::function<bool(const std::string&)>& taken);

// The suffix of the file a download is written to until it is complete.
inline constexpr std::string_view kPartialDownloadSuffix = ".part";

// What the user reads when a download ends. `file` is where it was saved.
std::string download_saved_text(const std::filesystem::path& file);
// `name` is the file's name; `why` says what went wrong, in plain words.
std::string download_failed_text(std::string_view name, std::string_view why);

}  // namespace merivane
