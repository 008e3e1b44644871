// What the fuzz targets share: a fixture work directory with links and a secret beside it, and
// a failure that libFuzzer records as a crash with its input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesnaro::fuzz {

struct InsideFile {
  std::string relative;  // below the work directory
  std::string content;
  dev_t device = 0;
  ino_t inode = 0;
};

// Built once per process under a fresh temporary folder, removed at exit:
//   base/secret.txt                 never reachable through the work directory
//   base/work/...                   servable files, hidden files, links in and out, a pipe
struct Fixture {
  std::string base;
  std::string root;  // base/work, absolute, no links
  std::string secretPath;
  std::string secret;
  dev_t secretDevice = 0;
  ino_t secretInode = 0;
  std::vector<InsideFile> files;                 // every regular file below root
  std::vector<std::pair<dev_t, ino_t>> folders;  // root and every real folder below it

  bool isInsideFolder(dev_t device, ino_t inode) const;

  const InsideFile* findByIdentity(dev_t device, ino_t inode) const;
  const InsideFile* findByContent(std::string_view content) const;
  // True when bytes holds any 8-byte window of the secret.
  bool holdsSecret(std::string_view bytes) const;
};

const Fixture& fixture();

// Prints what went wrong and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Reads a little-endian unsigned integer of n bytes off the front of data (fewer if short).
std::uint64_t takeNumber(const std::uint8_t*& data, std::size_t& size, std::size_t n);

}  // namespace vesnaro::fuzz
