/*
 * Builds a directory tree under a fresh temporary root, passing the entries in order to add(),
 * which picks the kind of node from the entry's form and makes its parent folders first.
 */
#include "temp_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vesnaro::testing {

namespace fs = std::filesystem;

TempTree::TempTree(std::initializer_list<std::string_view> entries) {
  std::string pattern = (fs::temp_directory_path() / "vesnaro-tree-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolved because the temporary directory may itself lie behind a symbolic link.
  root_ = fs::canonical(pattern).string();
  for (std::string_view entry : entries) add(entry);
}

TempTree::~TempTree() {
  // With an error_code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempTree::path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

void TempTree::add(std::string_view entry) {
  // Tested first, so the arrow wins over the other marks: "a=b -> c/" makes a link named a=b to
  // c/.
  if (auto arrow = entry.find(" -> "); arrow != std::string_view::npos) {
    fs::path link = path(entry.substr(0, arrow));
    fs::create_directories(link.parent_path());
    fs::create_symlink(std::string(entry.substr(arrow + 4)), link);
    return;
  }
  if (entry.ends_with('/')) {
    fs::create_directories(path(entry));
    return;
  }
  if (entry.ends_with('|')) {
    fs::path fifo = path(entry.substr(0, entry.size() - 1));
    fs::create_directories(fifo.parent_path());
    if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    return;
  }
  // Only the first = splits: "a=b=c" writes "b=c" to a, and "a=" makes an empty file.
  auto equals = entry.find('=');
  std::string_view name = entry.substr(0, equals);
  std::string_view content = equals == std::string_view::npos ? "x" : entry.substr(equals + 1);
  fs::path file = path(name);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace vesnaro::testing
