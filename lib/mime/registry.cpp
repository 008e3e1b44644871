#include "registry.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "../text.hpp"
#include "../thread_cache.hpp"
#include "media_type.hpp"
#include "type_lists.hpp"

namespace vesnaro::mime {
namespace {

// With is_transparent here and in std::equal_to<>, find() accepts a string_view without building a
// std::string key.
struct ExactHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Hashes and compares as if both sides were lower case, so a lookup need not copy to lower it.
struct FoldedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    std::size_t h = 14695981039346656037ull;  // FNV-1a
    // The cast keeps a byte above 0x7f from being sign-extended where char is signed, which would
    // disturb the upper bits of the hash.
    for (char c : s) h = (h ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ull;
    return h;
  }
};
// Has to fold in the same way as FoldedHash: keys that compare equal must hash equal, or lookups
// would miss them.
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
  }
};

using ExactMap = std::unordered_map<std::string, std::string, ExactHash, std::equal_to<>>;
using FoldedMap = std::unordered_map<std::string, std::string, FoldedHash, FoldedEqual>;

// These go into the maps without passing through canonicalType(), so an entry must be written in
// canonical form already, with the charset on text types.
constexpr std::pair<std::string_view, std::string_view> kBuiltIns[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// A text type without a charset is taken as UTF-8, so a browser never has to guess its encoding.
Result<std::string> canonicalType(std::string_view text) {
  Result<MediaType> type = parseMediaType(text);
  if (!type) return type.error();
  bool hasCharset = false;
  for (const auto& parameter : type->parameters) hasCharset |= parameter.first == "charset";
  if (!hasCharset && type->essence.starts_with("text/")) {
    type->parameters.emplace_back("charset", "utf-8");
    // Appending can break the order by name: "text/plain; format=flowed" has to become
    // "text/plain; charset=utf-8; format=flowed".
    std::sort(type->parameters.begin(), type->parameters.end());
  }
  return formatMediaType(*type);
}

enum class Store { kReplace, kKeep };

class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  Status add(std::string_view ext, std::string_view type) {
    std::unique_lock lock(mu_);
    fillLocked();
    if (!ext.starts_with('.')) {
      return Error::make("mime: extension " + quoteText(ext) + " has no leading dot");
    }
    Result<std::string> canonical = canonicalType(type);
    if (!canonical) return canonical.error();
    storeLocked(ext, std::move(*canonical), Store::kReplace);
    generation_.fetch_add(1, std::memory_order_release);
    return {};
  }

  // Every response looks its type up here, from every event loop, and even a read lock writes
  // to a count they all share: each thread keeps the answers it got until the registry changes.
  std::optional<std::string> find(std::string_view ext) {
    Answers& answers = threadCache<Answers>();
    std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (answers.generation != generation) {
      answers.entries.clear();
      answers.generation = generation;
    }
    for (const auto& [asked, type] : answers.entries) {
      if (asked == ext) return type;
    }
    // Read after the generation, so an answer is never older than the generation it is kept for.
    std::optional<std::string> type = findShared(ext);
    if (answers.entries.size() < kMaxAnswers) answers.entries.emplace_back(ext, type);
    return type;
  }

  void reset(SystemListPaths paths) {
    std::unique_lock lock(mu_);
    generation_.fetch_add(1, std::memory_order_release);
    paths_ = std::move(paths);
    exact_.clear();
    folded_.clear();
    filled_ = false;
  }

 private:
  // A work's extensions number a handful; one past these is looked up in the maps every time.
  static constexpr std::size_t kMaxAnswers = 32;
  struct Answers {
    std::uint64_t generation = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  };

  Registry() : paths_(defaultSystemListPaths()) {}

  std::optional<std::string> findShared(std::string_view ext) {
    {
      std::shared_lock lock(mu_);
      if (filled_) return findLocked(ext);
    }
    std::unique_lock lock(mu_);
    fillLocked();
    return findLocked(ext);
  }

  // After ".C" and then ".c" are registered with different types, ".C" still finds its own through
  // the exact map, because the folded map holds only the later one.
  std::optional<std::string> findLocked(std::string_view ext) const {
    if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
    if (auto it = folded_.find(ext); it != folded_.end()) return it->second;
    return std::nullopt;
  }

  void storeLocked(std::string_view ext, std::string type, Store mode) {
    if (mode == Store::kReplace) {
      // The folded map gets a copy first, since the next line moves type away.
      folded_.insert_or_assign(asciiLower(ext), type);
      exact_.insert_or_assign(std::string(ext), std::move(type));
    } else {
      folded_.try_emplace(asciiLower(ext), type);
      exact_.try_emplace(std::string(ext), std::move(type));
    }
  }

  void fillLocked();
  void storeListLocked(const std::vector<ListEntry>& entries, Store mode);

  std::shared_mutex mu_;
  std::atomic<std::uint64_t> generation_{1};  // changed by every add and reset, under mu_
  bool filled_ = false;                       // built-ins and system lists are in the maps
  SystemListPaths paths_;
  ExactMap exact_;    // keyed by the extension as registered
  FoldedMap folded_;  // keyed by the extension in lower case
};

void Registry::storeListLocked(const std::vector<ListEntry>& entries, Store mode) {
  for (const ListEntry& entry : entries) {
    Result<std::string> canonical = canonicalType(entry.type);
    // An entry whose type does not parse is left out and the rest of the list still counts.
    if (canonical) storeLocked(entry.extension, std::move(*canonical), mode);
  }
}

// Unreadable lists are skipped silently: they never keep the service from starting.
void Registry::fillLocked() {
  if (filled_) return;
  filled_ = true;
  for (const auto& [ext, type] : kBuiltIns) storeLocked(ext, std::string(type), Store::kReplace);
  // Under the built-ins: a Windows registry often carries an editor's choice, as text/plain for
  // ".js", that would break a page's modules.
  storeListLocked(systemRegistryTypes(), Store::kKeep);
  for (const std::string& path : paths_.globs2) {
    Result<UniqueFd> file = openTypeList(path);
    if (!file) continue;
    if (Result<std::string> text = readTypeList(*file)) {
      storeListLocked(parseGlobs2(*text), Store::kKeep);
    }
    return;  // the first glob file that opens is the only one read
  }
  for (const std::string& path : paths_.mimeTypes) {
    Result<UniqueFd> file = openTypeList(path);
    if (!file) continue;
    if (Result<std::string> text = readTypeList(*file)) {
      storeListLocked(parseMimeTypes(*text), Store::kReplace);
    }
  }
}

}  // namespace

Status addExtensionType(std::string_view ext, std::string_view type) {
  return Registry::instance().add(ext, type);
}

std::optional<std::string> typeByExtension(std::string_view ext) {
  return Registry::instance().find(ext);
}

SystemListPaths defaultSystemListPaths() {
#ifdef _WIN32
  return {};  // the registry is Windows' list (systemRegistryTypes)
#endif
  return {
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
       "/etc/httpd/conf/mime.types"},
  };
}

void setSystemListPaths(SystemListPaths paths) { Registry::instance().reset(std::move(paths)); }

}  // namespace vesnaro::mime
