// Headers: HTTP header fields with case-insensitive names (RFC 9110 section 5.1), every line
// kept in arrival order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesnaro::http {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Most names compared differ in length, so that test comes first and stays inline.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated field value (RFC 9110 section 5.6.1) holds token as one of its
// elements, compared without regard to case; blanks around an element do not count.
bool hasToken(std::string_view list, std::string_view token);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, or nullptr when there is no such line.
  const std::string* find(std::string_view name) const;
  // First value, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // Replaces every line of the field with one, where the first of them was.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();

  std::span<const Field> fields() const { return {lines_.data(), count_}; }
  bool empty() const { return count_ == 0; }

 private:
  // A connection clears its fields for every request, so lines past count_ are ones taken away
  // whose storage the next lines reuse; none past touched_ has held a line since the last clear.
  std::vector<Field> lines_;
  std::size_t count_ = 0;
  std::size_t touched_ = 0;
};

}  // namespace vesnaro::http
