/*
 * Works on an update archive held in memory: sizes it, unpacks it and computes its checksum,
 * leaving tar handling to the shared tar layer and hashing to libsodium. install_archive()
 * measures first, passes the totals through space_needed() to its free-space check, and only then
 * unpacks. Refusals from the tar layer are reworded here before they reach the caller.
 */
#include "update/install.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "util/tar_archive.h"

namespace merivane {

// The privileged script hands this text to sha256sum -c, so it must stay plain hex, two digits a
// byte.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : hash) {
    // High half first: byte 0xA7 gives index 10, 'a', then index 7, '7'.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

// Shared by measuring and unpacking, so both passes judge an archive by the same rules.
tar::Rules update_rules() {
  tar::Rules rules;
  rules.hard_links = true;
  rules.links_within = tar::Rules::LinksWithin::TopFolder;
  return rules;
}

// The update's own words for what the archive layer refused.
Error update_archive_error(const tar::ArchiveError& e) {
  // Only read and write failures pass on the tar layer's code; refusals of the archive's content
  // carry words alone.
  switch (e.problem) {
    case tar::Problem::Unreadable:
      return Error("The update archive could not be read: " + e.detail, e.code);
    case tar::Problem::UnsafeName:
      return Error("The update archive holds an unsafe entry: " + e.name);
    case tar::Problem::UnsafeLink:
      return Error("The update archive holds an unsafe link: " + e.name + " -> " + e.target);
    case tar::Problem::UnsupportedType:
      return Error("The update archive holds an entry of an unsupported type: " + e.name);
    case tar::Problem::NotWhole:
      return Error("The update archive could not be unpacked: " + e.name + " was not written whole (" + e.detail + ")",
                   e.code);
    case tar::Problem::WriteFailed:
      return Error("The update archive could not be unpacked: " + e.detail, e.code);
    default:
      return Error("The update archive cannot be used: " + e.describe());
  }
}

}  // namespace

Status unpack_archive(std::string_view data, const fs::path& dest) {
  auto reader = tar::Reader::open(tar::memory_source(data), update_rules());
  if (!reader) return fail(update_archive_error(reader.error()));
  tar::UnpackOptions options;
  // The install is flushed whole before the swap (flush_tree).
  options.flush = false;
  if (auto st = tar::unpack(**reader, dest, options); !st) return fail(update_archive_error(st.error()));
  return {};
}

// The entry count serves twice: space_needed() charges a block for each, and check_free_space()
// compares it with the free inodes.
Result<UnpackedSize> measure_archive(std::string_view archive_bytes) {
  auto totals = tar::measure(tar::memory_source(archive_bytes), update_rules());
  if (!totals) return fail(update_archive_error(totals.error()));
  return UnpackedSize{totals->bytes, totals->entries};
}

// With 4096-byte blocks, 10,000,000 bytes in 100 entries need 10,000,000 + 409,600 + 156,250 +
// 1,048,576 = 11,614,426 bytes.
uint64_t space_needed(const UnpackedSize& size, uint64_t block) {
  // A block per entry covers a file's last partial block or a directory's
  // own; the rest is for the file system's own records.
  return size.bytes + size.entries * block + size.bytes / 64 + (1u << 20);
}

}  // namespace merivane
