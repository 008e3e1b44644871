/*
 * Creates a uniquely named file in the temporary directory, keeps it open for the object's life
 * and unlinks it by path at the end.
 */
#include "tests/support/temp_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace vesnaro::testing {

TempFile::TempFile(std::string_view content) {
  std::string name = (std::filesystem::temp_directory_path() / "vesnaro-file-XXXXXX").string();
  fd_ = UniqueFd(::mkstemp(name.data()));
  // mkstemp has filled in the X's in place by now, so this is the real path.
  path_ = name;
  EXPECT_TRUE(fd_) << "mkstemp " << name;
  if (!content.empty()) {
    EXPECT_EQ(::write(fd_.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

void TempFile::resize(off_t size) { EXPECT_EQ(::ftruncate(fd_.get(), size), 0); }

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The i / 13 term breaks the period of 26: index 26 gives 'c', not 'a' again.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

}  // namespace vesnaro::testing
