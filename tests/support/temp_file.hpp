// TempFile: a throwaway file open for reading and writing, removed when it goes out of scope;
// pattern(): content in which a shifted or repeated piece shows, for checking bytes sent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace vesnaro::testing {

class TempFile {
 public:
  explicit TempFile(std::string_view content = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Grows (sparsely) or cuts the file to size bytes.
  void resize(off_t size);

 private:
  UniqueFd fd_;
  std::string path_;
};

// size letters that never repeat with a short period.
std::string pattern(std::size_t size);

}  // namespace vesnaro::testing
