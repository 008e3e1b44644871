// What the Windows file-system glue (*_windows.cpp) shares: UTF-8 "/" paths to Windows' wide
// paths and back, Windows' errors as errno values, and the final path of an open handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::fs::win32 {

// A handle closed on every way out.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (isOpen()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool isOpen() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

std::wstring toWide(std::string_view utf8);
// UTF-8 with "/" for "\\"; the "\\\\?\\" prefix of a final path is dropped (UNC as "//").
std::string fromWide(std::wstring_view wide);
// The errno value closest to a Windows error code (ENOENT for a missing or refused name).
int errnoFromWindows(DWORD code);
Error lastError(std::string_view context);

// Opens path (absolute, "/" or "\\") for reading, folders included, shared, not inherited.
UniqueHandle openForReading(const std::wstring& path);
// The handle's final path: every link and junction resolved, as Windows names it.
Result<std::string> finalPath(HANDLE handle);
// Hands the handle to the C library as a read-only descriptor.
Result<UniqueFd> toDescriptor(UniqueHandle handle);

}  // namespace vesnaro::fs::win32
