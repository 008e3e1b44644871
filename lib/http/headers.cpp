#include "headers.hpp"

#include <algorithm>

namespace vesnaro::http {

namespace {

// Enough kept storage for any usual head, while a huge one still gives its memory back.
constexpr std::size_t kMaxSpareFields = 32;
constexpr std::size_t kMaxSpareCapacity = 256;

void releaseIfLarge(std::string& s) {
  if (s.capacity() > kMaxSpareCapacity) std::string().swap(s);
}

}  // namespace

bool hasToken(std::string_view list, std::string_view token) {
  // For "close, Upgrade" the comma is at 5, so the first item is "close" and the next " Upgrade",
  // trimmed before comparing. Without a comma, substr runs to the end.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields()) {
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

// An absent field and an empty value look alike here; find tells them apart.
std::string_view Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? std::string_view(*value) : std::string_view();
}

void Headers::set(std::string_view name, std::string_view value) {
  // Searching stops at count_, because a removed line behind it can still carry its old name.
  auto live = lines_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto first = std::find_if(lines_.begin(), live, [&](const Field& field) {
    return equalsIgnoreCase(field.first, name);
  });
  if (first == live) {
    add(name, value);
    return;
  }
  first->first.assign(name);
  first->second.assign(value);
  // Later lines of the field go the way remove() takes them.
  std::size_t kept = static_cast<std::size_t>(first - lines_.begin()) + 1;
  // Setting A on A, B, A, C starts with kept at 1: B stays, the second A is skipped, C swaps into
  // slot 2 and count_ becomes 3.
  for (auto it = first + 1; it != live; ++it) {
    if (equalsIgnoreCase(it->first, name)) continue;
    std::swap(lines_[kept++], *it);
  }
  count_ = kept;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ == lines_.size()) {
    lines_.emplace_back(std::string(name), std::string(value));
  } else {
    // The same handler sets the same fields in the same order request after request.
    Field& field = lines_[count_];
    if (field.first != name) field.first.assign(name);
    field.second.assign(value);
  }
  ++count_;
  touched_ = std::max(touched_, count_);
}

void Headers::clear() {
  if (lines_.size() > kMaxSpareFields) lines_.resize(kMaxSpareFields);
  // Goes to touched_, not count_, since a line removed earlier may still hold large storage.
  for (std::size_t i = 0; i < std::min(touched_, lines_.size()); ++i) {
    releaseIfLarge(lines_[i].first);
    releaseIfLarge(lines_[i].second);
  }
  count_ = 0;
  touched_ = 0;
}

void Headers::remove(std::string_view name) {
  // Swapped past count_, a removed line keeps its storage for the next add.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(lines_[i].first, name)) continue;
    if (kept != i) std::swap(lines_[kept], lines_[i]);
    ++kept;
  }
  count_ = kept;
}

}  // namespace vesnaro::http
