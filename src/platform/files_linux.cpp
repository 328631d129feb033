/*
 * Swaps two paths through Linux's renameat2, reading errno only when the call fails.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace merivane {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace merivane
