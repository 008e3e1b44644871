// TempTree: a throwaway directory built from one line per entry, so each test shows its fixture:
//   "dir/"            a folder
//   "path=content"    a file with that content (folders above are made)
//   "path"            a file holding "x"
//   "link -> target"  a symbolic link, target taken as written
//   "path|"           a named pipe
// Removed with everything below it when the tree goes out of scope.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vesnaro::testing {

class TempTree {
 public:
  TempTree(std::initializer_list<std::string_view> entries = {});
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;
  void add(std::string_view entry);

 private:
  std::string root_;  // absolute, links resolved
};

}  // namespace vesnaro::testing
