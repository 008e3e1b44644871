/*
 * Makes a uniquely named directory under the system's temporary folder and fills it from short
 * text entries, in the order given. The constructor passes each entry to add, which can also be
 * called later and picks the kind of entry by its punctuation. Every name goes through path, which
 * puts it below the root, and the destructor removes the whole tree.
 */
#include "temp_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <random>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vesnaro::testing {

namespace fs = std::filesystem;

TempTree::TempTree(std::initializer_list<std::string_view> entries) {
#ifdef _WIN32
  // No mkdtemp there; a random name that create_directory refuses to reuse does its work.
  std::random_device random;
  fs::path made;
  do {
    made = fs::temp_directory_path() / ("vesnaro-tree-" + std::to_string(random()));
  } while (!fs::create_directory(made));
  root_ = fs::canonical(made).generic_string();  // "C:/...", as the launcher writes paths
#else
  std::string pattern = (fs::temp_directory_path() / "vesnaro-tree-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Where the temporary folder is itself reached through a link, as on macOS, this gives the real
  // path.
  root_ = fs::canonical(pattern).string();
#endif
  for (std::string_view entry : entries) add(entry);
}

TempTree::~TempTree() {
  // With an error_code a failed removal does not throw filesystem_error, which would end the
  // program if it left a destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempTree::path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

void TempTree::add(std::string_view entry) {
  // Looked for before the other marks, so "a=b -> c" makes a link named "a=b", not a file.
  if (auto arrow = entry.find(" -> "); arrow != std::string_view::npos) {
    fs::path link = path(entry.substr(0, arrow));
    fs::create_directories(link.parent_path());
#ifdef _WIN32
    // Windows' C++ library makes no links; Windows wants to know whether one names a folder.
    std::wstring target = fs::path(std::string(entry.substr(arrow + 4))).wstring();
    std::replace(target.begin(), target.end(), L'/', L'\\');
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // The target is looked up from the link's folder, so a folder has to be added before a link to
    // it.
    if (fs::is_directory(link.parent_path() / target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    // Wine answers success and makes nothing: say so rather than test a tree without its links.
    if (!::CreateSymbolicLinkW(link.wstring().c_str(), target.c_str(), flags) ||
        !fs::is_symlink(fs::symlink_status(link))) {
      throw std::runtime_error("CreateSymbolicLinkW made no link (under Wine it never does)");
    }
#else
    fs::create_symlink(std::string(entry.substr(arrow + 4)), link);
#endif
    return;
  }
  if (entry.ends_with('/')) {
    fs::create_directories(path(entry));
    return;
  }
  if (entry.ends_with('|')) {
    fs::path fifo = path(entry.substr(0, entry.size() - 1));
    fs::create_directories(fifo.parent_path());
#ifdef _WIN32
    throw std::runtime_error("no named pipes in a Windows folder");
#else
    if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
#endif
    return;
  }
  // Splits at the first '=': "a=b=c" holds "b=c" and "a=" is empty. Without one, equals is npos
  // and name takes the whole entry.
  auto equals = entry.find('=');
  std::string_view name = entry.substr(0, equals);
  std::string_view content = equals == std::string_view::npos ? "x" : entry.substr(equals + 1);
  fs::path file = path(name);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace vesnaro::testing
