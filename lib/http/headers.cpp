#include "headers.hpp"

#include <algorithm>

namespace vesnaro::http {

namespace {

// A connection clears its fields for every request; keeping a few lines' storage spares the
// allocations of the next one, while a huge head still gives its memory back.
constexpr std::size_t kMaxSpareFields = 32;
constexpr std::size_t kMaxSpareCapacity = 256;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isWorthKeeping(const Headers::Field& field) {
  return field.first.capacity() <= kMaxSpareCapacity &&
         field.second.capacity() <= kMaxSpareCapacity;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? std::string_view(*value) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) out.emplace_back(value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  Field& field = fields_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  field.first.clear();
  field.first.append(name);
  field.second.clear();
  field.second.append(value);
}

void Headers::clear() {
  for (auto it = fields_.rbegin(); it != fields_.rend() && spare_.size() < kMaxSpareFields; ++it) {
    if (isWorthKeeping(*it)) spare_.push_back(std::move(*it));
  }
  fields_.clear();
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalsIgnoreCase(field.first, name); });
}

}  // namespace vesnaro::http
