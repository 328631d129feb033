#pragma once
// File operations whose form differs between systems.
#include <filesystem>

namespace merivane {

// Exchanges what `a` and `b` name, in one step: at no moment does either
// name nothing. 0 when done, otherwise the errno; EINVAL, ENOSYS or ENOTSUP
// where the system or the file system cannot exchange, so that the caller
// falls back to two renames.
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace merivane
