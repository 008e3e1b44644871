// Windows keeps its type list in the registry: each HKEY_CLASSES_ROOT\.ext key may carry a
// "Content Type" value.
#include <windows.h>

#include <string>

#include "type_lists.hpp"

namespace vesnaro::mime {

namespace {

std::string toUtf8(const wchar_t* wide, int length) {
  // The first call only measures. A failure yields 0 and so an empty string.
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

std::vector<ListEntry> systemRegistryTypes() {
  std::vector<ListEntry> entries;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // Set anew on each pass, because the call overwrites it with the length of the name it found.
    DWORD nameLength = sizeof name / sizeof name[0];
    LONG found = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &nameLength, nullptr, nullptr,
                                 nullptr, nullptr);
    if (found == ERROR_MORE_DATA) continue;  // no extension is that long
    if (found != ERROR_SUCCESS) break;
    // The root also holds keys that are not extensions; a lone "." is too short to name one.
    if (nameLength < 2 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD typeBytes = sizeof type;
    // A value that is missing, not a string or too long for the buffer drops just this extension.
    if (::RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type,
                       &typeBytes) != ERROR_SUCCESS) {
      continue;
    }
    // Length -1 converts the terminating null as well; c_str() cuts the text before it.
    entries.push_back({toUtf8(name, static_cast<int>(nameLength)), toUtf8(type, -1).c_str()});
  }
  return entries;
}

}  // namespace vesnaro::mime
