// Headers: HTTP header fields with case-insensitive names (RFC 9110 section 5.1), every line
// kept in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesnaro::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, or nullptr when there is no such line.
  const std::string* find(std::string_view name) const;
  // First value, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every line of the field with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
  // Lines taken away by clear(), last first, whose storage the next lines reuse in order.
  std::vector<Field> spare_;
};

}  // namespace vesnaro::http
