// serveContent: sends one open file as the response, with Last-Modified, conditional requests
// and byte ranges after RFC 9110 and the type from the media-type registry or from sniffing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "../http/handler.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::serve {

// The zero value (the Unix epoch) means "unknown": no Last-Modified, date conditions ignored.
using ModTime = std::chrono::system_clock::time_point;

// Status and body for a GET or HEAD of fd, whose type is looked up by name's extension.
// Bodies go out by offset through writeFile, so fd's position is left wherever it is;
// fd stays owned by the caller and must stay open until the task ends.
http::Task<void> serveContent(http::ResponseWriter& writer, const http::Request& request,
                              std::string_view name, ModTime modified, int fd);
// The same for a regular file whose size the caller has just read (fstat), which spares the
// seek that finds the end.
http::Task<void> serveContent(http::ResponseWriter& writer, const http::Request& request,
                              std::string_view name, ModTime modified, int fd, std::int64_t size);
// The same, taking the file over: it is closed when the task ends, so a caller that only opens
// the file can return this task instead of awaiting it in a frame of its own.
http::Task<void> serveContent(http::ResponseWriter& writer, const http::Request& request,
                              std::string_view name, ModTime modified, UniqueFd file,
                              std::int64_t size);

// The Content-Type sent for fd under name: the registry's type for name's extension, else the
// sniffed type of its first bytes (read by offset). Fails only when fd cannot be read by offset.
Result<std::string> contentType(std::string_view name, int fd);

enum class Precondition { kProceed, kNotModified, kFailed };
// RFC 9110 section 13.2.2 over If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// for a representation without an entity tag.
Precondition checkPreconditions(const http::Request& request, ModTime modified);
// Whether "Range" is to be honoured: no If-Range, or one whose date equals modified.
bool checkIfRange(const http::Request& request, ModTime modified);

}  // namespace vesnaro::serve
