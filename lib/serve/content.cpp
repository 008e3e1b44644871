#include "content.hpp"

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/random.h>  // getentropy: macOS declares it here only, glibc here as well
#endif
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../fs/read_at.hpp"
#include "../http/error_response.hpp"
#include "../http/http_date.hpp"
#include "../mime/registry.hpp"
#include "../mime/sniff.hpp"
#include "../thread_cache.hpp"
#include "range.hpp"

namespace vesnaro::serve {

namespace {

using http::Headers;
using http::parseHttpDate;
using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kCannotSeek = "seeker can't seek";

enum class Condition { kNone, kTrue, kFalse };

bool isGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

bool isKnown(ModTime modified) { return modified.time_since_epoch().count() != 0; }

std::int64_t wholeSeconds(ModTime modified) {
  return std::chrono::floor<std::chrono::seconds>(modified.time_since_epoch()).count();
}

// Every precondition field's name starts with "If-", and most requests carry none: one pass
// over the fields spares looking each of them up.
bool hasConditionalField(const Request& request) {
  for (const auto& [name, value] : request.headers.fields()) {
    if (http::equalsIgnoreCase(std::string_view(name).substr(0, 3), "If-")) return true;
  }
  return false;
}

// A present field with an empty value counts as absent.
std::string_view fieldValue(const Request& request, std::string_view name) {
  const std::string* value = request.headers.find(name);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

// True when no entity tag is in play: "*" is the only thing that can match.
Condition checkTagList(std::string_view value) {
  if (value.find_first_not_of(" \t") == std::string_view::npos) return Condition::kNone;
  return http::hasToken(value, "*") ? Condition::kTrue : Condition::kFalse;
}

// kTrue when modified is not later than the field's date; kNone when either is unusable.
Condition checkNotLaterThan(std::string_view value, ModTime modified) {
  if (value.empty() || !isKnown(modified)) return Condition::kNone;
  std::optional<std::int64_t> date = parseHttpDate(value);
  if (!date) return Condition::kNone;
  return wholeSeconds(modified) <= *date ? Condition::kTrue : Condition::kFalse;
}

// Consecutive requests mostly ask for files written in the same second, often the same file.
void setLastModified(Headers& header, ModTime modified) {
  if (!isKnown(modified)) return;
  struct LastModifiedMemo;
  http::HttpDateMemo& memo = threadCache<http::HttpDateMemo, LastModifiedMemo>();
  header.set("Last-Modified", memo.format(wholeSeconds(modified)));
}

void writeNotModified(ResponseWriter& writer) {
  Headers& header = writer.header();
  header.remove("Content-Type");
  header.remove("Content-Length");
  header.remove("Content-Encoding");
  writer.writeStatus(304);
}

// The plain-text error, minus the fields that described the file.
Task<void> writeContentError(ResponseWriter& writer, int status, std::string_view message) {
  Headers& header = writer.header();
  header.remove("Cache-Control");
  header.remove("Content-Encoding");
  header.remove("Etag");
  header.remove("Last-Modified");
  co_await http::writeError(writer, status, message);
}

// Only the end matters: bodies are sent by offset, never from the current position.
Result<std::int64_t> contentSize(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Error::make(std::string(kCannotSeek));
  return static_cast<std::int64_t>(end);
}

std::string multipartBoundary() {
  std::array<unsigned char, 30> bytes{};
#ifdef _WIN32
  bool filled = false;  // std::random_device is the system's own generator there (rand_s)
#else
  bool filled = ::getentropy(bytes.data(), bytes.size()) == 0;
#endif
  if (!filled) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string boundary;
  boundary.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    boundary += "0123456789abcdef"[b >> 4];
    boundary += "0123456789abcdef"[b & 15];
  }
  return boundary;
}

// "bytes " and three 64-bit numbers with their signs and separators.
constexpr std::size_t kContentRangeRoom = 6 + 3 * 20 + 2;

// "bytes first-last/size", written into out without a heap string: every seek of a video asks for
// one, and three to_chars cost a tenth of a format call. Multipart parts spell theirs here too.
std::string_view contentRangeValue(std::array<char, kContentRangeRoom>& out, const ByteRange& range,
                                   std::int64_t size) {
  constexpr std::string_view kUnit = "bytes ";
  char* p = std::copy(kUnit.begin(), kUnit.end(), out.data());
  char* const end = out.data() + out.size();
  p = std::to_chars(p, end, range.start).ptr;
  *p++ = '-';
  p = std::to_chars(p, end, range.last()).ptr;
  *p++ = '/';
  p = std::to_chars(p, end, size).ptr;
  return {out.data(), static_cast<std::size_t>(p - out.data())};
}

// One layout for counting and for sending (RFC 9110 section 14.6): the CRLF that ends a part's
// bytes belongs to the next delimiter, so the first part starts the body with "--".
struct Multipart {
  std::string boundary;
  std::string_view type;
  std::int64_t size;

  std::string partHead(std::size_t index, const ByteRange& range) const {
    std::array<char, kContentRangeRoom> spelled;
    return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                       index == 0 ? "" : "\r\n", boundary, contentRangeValue(spelled, range, size),
                       type);
  }
  std::string closing() const { return fmt::format("\r\n--{}--\r\n", boundary); }

  std::int64_t length(const std::vector<ByteRange>& ranges) const {
    std::int64_t total = static_cast<std::int64_t>(closing().size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      total += static_cast<std::int64_t>(partHead(i, ranges[i]).size()) + ranges[i].length;
    }
    return total;
  }
};

// No field, or an empty one, asks for the whole file.
Result<std::vector<ByteRange>> parseRangeField(std::string_view field, std::int64_t size) {
  if (field.empty()) return std::vector<ByteRange>();
  return parseRange(field, size);
}

Task<void> sendMultipart(ResponseWriter& writer, bool isHead, int fd, std::int64_t size,
                         const std::vector<ByteRange>& ranges, std::string_view type) {
  Multipart body{multipartBoundary(), type, size};
  Headers& header = writer.header();
  header.set("Content-Type", "multipart/byteranges; boundary=" + body.boundary);
  header.set("Content-Length", std::to_string(body.length(ranges)));
  writer.writeStatus(206);
  if (isHead) co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!co_await writer.write(body.partHead(i, ranges[i]))) co_return;
    const ByteRange& range = ranges[i];
    if (!co_await writer.writeFile(fd, static_cast<std::uint64_t>(range.start),
                                   static_cast<std::uint64_t>(range.length))) {
      co_return;
    }
  }
  (void)co_await writer.write(body.closing());
}

// Sets the fields of a whole or single-range answer; returns the part of the file that is its
// body, or nullopt when it has none.
std::optional<ByteRange> startSinglePart(ResponseWriter& writer, bool isHead, std::int64_t size,
                                         const std::vector<ByteRange>& ranges) {
  Headers& header = writer.header();
  ByteRange range = ranges.empty() ? ByteRange{0, size} : ranges.front();
  if (!ranges.empty()) {
    std::array<char, kContentRangeRoom> value;
    header.set("Content-Range", contentRangeValue(value, range, size));
  }
  header.set("Content-Length", std::to_string(range.length));
  writer.writeStatus(ranges.empty() ? 200 : 206);
  if (isHead || range.length == 0) return std::nullopt;
  return range;
}

}  // namespace

Precondition checkPreconditions(const Request& request, ModTime modified) {
  Condition match = checkTagList(fieldValue(request, "If-Match"));
  if (match == Condition::kNone) {
    match = checkNotLaterThan(fieldValue(request, "If-Unmodified-Since"), modified);
  }
  if (match == Condition::kFalse) return Precondition::kFailed;
  // If-None-Match is true when nothing matches, that is when its list holds no "*".
  Condition noneMatch = checkTagList(fieldValue(request, "If-None-Match"));
  if (noneMatch == Condition::kTrue) {
    return isGetOrHead(request) ? Precondition::kNotModified : Precondition::kFailed;
  }
  if (noneMatch == Condition::kNone && isGetOrHead(request) &&
      checkNotLaterThan(fieldValue(request, "If-Modified-Since"), modified) == Condition::kTrue) {
    return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool checkIfRange(const Request& request, ModTime modified) {
  std::string_view value = fieldValue(request, "If-Range");
  if (value.empty()) return true;
  // An entity tag never matches, having none; it does not parse as a date either.
  std::optional<std::int64_t> date = parseHttpDate(value);
  return date && isKnown(modified) && *date == wholeSeconds(modified);
}

// Sniffing reads by offset, so there is no position to restore; a pipe cannot be read this way.
Result<std::string> contentType(std::string_view name, int fd) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    if (std::optional<std::string> type = mime::typeByExtension(base.substr(dot))) {
      return std::move(*type);
    }
  }
  std::array<char, mime::kSniffLength> head;
  Result<std::size_t> read = fs::readFullAt(fd, head.data(), head.size(), 0);
  if (!read && read.error().systemCode() == ESPIPE) return Error::make(std::string(kCannotSeek));
  // A file that cannot be read sniffs as empty; sending it reports the failure.
  std::size_t filled = read ? *read : 0;
  return std::string(mime::sniffContentType(std::string_view(head.data(), filled)));
}

namespace {

// owned, when given, is fd itself, held by the frame so that it closes with the task.
Task<void> serveFile(ResponseWriter& writer, const Request& request, std::string_view name,
                     ModTime modified, int fd, std::optional<std::int64_t> knownSize,
                     [[maybe_unused]] UniqueFd owned = {}) {
  Headers& header = writer.header();
  setLastModified(header, modified);
  const bool conditional = hasConditionalField(request);
  Precondition precondition =
      conditional ? checkPreconditions(request, modified) : Precondition::kProceed;
  if (precondition == Precondition::kFailed) {
    writer.writeStatus(412);
    co_return;
  }
  if (precondition == Precondition::kNotModified) {
    writeNotModified(writer);
    co_return;
  }
  std::string_view rangeField =
      !conditional || checkIfRange(request, modified) ? fieldValue(request, "Range") : "";
  Result<std::string> type = contentType(name, fd);
  Result<std::int64_t> size = !type       ? Result<std::int64_t>(type.error())
                              : knownSize ? Result<std::int64_t>(*knownSize)
                                          : contentSize(fd);
  if (!size) {
    co_await writeContentError(writer, 500, size.error().message());
    co_return;
  }
  if (*size < 0) {
    co_await writeContentError(writer, 500, "negative content size computed");
    co_return;
  }
  header.set("Content-Type", *type);
  Result<std::vector<ByteRange>> ranges = parseRangeField(rangeField, *size);
  if (!ranges) {
    if (ranges.error().is(rangeNotOverlapping())) {
      header.set("Content-Range", fmt::format("bytes */{}", *size));
    }
    co_await writeContentError(writer, 416, ranges.error().message());
    co_return;
  }
  header.set("Accept-Ranges", "bytes");
  bool isHead = request.method == "HEAD";
  if (ranges->size() > 1) {
    co_await sendMultipart(writer, isHead, fd, *size, *ranges, *type);
  } else if (std::optional<ByteRange> part = startSinglePart(writer, isHead, *size, *ranges)) {
    // Sent here rather than by a helper coroutine: a frame less for nearly every request.
    (void)co_await writer.writeFile(fd, static_cast<std::uint64_t>(part->start),
                                    static_cast<std::uint64_t>(part->length));
  }
}

}  // namespace

Task<void> serveContent(ResponseWriter& writer, const Request& request, std::string_view name,
                        ModTime modified, int fd) {
  return serveFile(writer, request, name, modified, fd, std::nullopt);
}

Task<void> serveContent(ResponseWriter& writer, const Request& request, std::string_view name,
                        ModTime modified, int fd, std::int64_t size) {
  return serveFile(writer, request, name, modified, fd, size);
}

Task<void> serveContent(ResponseWriter& writer, const Request& request, std::string_view name,
                        ModTime modified, UniqueFd file, std::int64_t size) {
  int fd = file.get();
  return serveFile(writer, request, name, modified, fd, size, std::move(file));
}

}  // namespace vesnaro::serve
