/*
 * Builds the text of a response head by appending to a string the caller owns. A status line goes
 * in first, then the fields, and the caller adds the empty line that ends the head, as
 * ServerWriter does. Field names are checked against a lookup table and line breaks in values are
 * overwritten after copying, so both ways of adding fields share the same rules through putField.
 * The remaining functions answer small questions about status codes, the date and Content-Length
 * for the code that chooses the framing.
 */
#include "response_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "../text.hpp"
#include "../thread_cache.hpp"
#include "http_date.hpp"

namespace vesnaro::http {

namespace {

struct StatusEntry {
  int code;
  std::string_view text;
};

// Searched from the front by statusText, so the order affects only speed. Each code listed here
// has three digits, which appendStatusLine relies on.
constexpr StatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// RFC 9110 section 5.6.2 tchar, as a table: names are checked on every field of every response.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  // The string_view leaves out the literal's terminating NUL, so table[0] stays false and a name
  // holding a NUL byte is no token.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view s) {
  // No early exit: names are short and nearly always valid, so a branch per byte costs more.
  bool valid = !s.empty();
  // Without the cast, a byte above 0x7F would be a negative index where char is signed.
  for (char c : s) valid &= kTokenChars[static_cast<unsigned char>(c)];
  return valid;
}

// Eight bytes at a time, since every value of every response passes here.
bool hasLineBreak(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto hasByte = [](std::uint64_t word, char c) {
    // A byte equal to c becomes zero in x. Subtracting one from each byte then sets that byte's
    // high bit, while ~x rules out bytes whose high bit was already set: 0x0D ^ 0x0D = 0x00, which
    // turns into 0xFF. A borrow can mark the byte above a real match too, but never without one,
    // so the yes or no answer is exact.
    std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // memcpy because the text may start at any alignment. Byte order is irrelevant, as only the
    // presence of a match counts.
    std::memcpy(&word, s.data() + i, sizeof word);
    if (hasByte(word, '\r') || hasByte(word, '\n')) return true;
  }
  // The last zero to seven bytes: a 19-byte value is read as words at 0 and 8, then bytes 16 to 18
  // here.
  for (; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return true;
  }
  return false;
}

}  // namespace

std::string_view statusText(int code) {
  for (const StatusEntry& entry : kStatusTexts) {
    if (entry.code == code) return entry.text;
  }
  return {};
}

// Judges by the status alone; ServerWriter handles HEAD requests separately.
bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

std::string_view currentHttpDate() {
  struct DateMemo;
  HttpDateMemo& memo = threadCache<HttpDateMemo, DateMemo>();
  return memo.format(std::time(nullptr));
}

std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  return parseDecimal(value);
}

void appendStatusLine(std::string& out, int minorVersion, int code) {
  out += minorVersion >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  std::string_view text = statusText(code);
  if (text.empty()) {
    // A code without a phrase still gets some text: 299 gives "299 status code 299".
    fmt::format_to(std::back_inserter(out), "{:03} status code {}", code, code);
  } else {
    // Digits by division: 404 gives 4, 40 % 10 = 0 and 4. The array has no terminating NUL, hence
    // the explicit size in the append.
    char digits[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                      static_cast<char>('0' + code % 10), ' '};
    out.append(digits, sizeof digits);
    out += text;
  }
  out += "\r\n";
}

namespace {

// Writes one field at p, which has room for it, and returns the end. Line breaks in the value
// become spaces so no field can smuggle in another.
char* putField(char* p, std::string_view name, std::string_view value) {
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  char* valueStart = p;
  p = std::copy(value.begin(), value.end(), p);
  // Replaced in the copy, since value is only a view. One space per byte keeps the length, so the
  // room the caller reserved still fits: "a\r\nb" ends up with two spaces.
  if (hasLineBreak(value)) {
    std::replace_if(valueStart, p, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

constexpr std::size_t kFieldPunctuation = 4;  // ": " and CRLF

}  // namespace

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!isToken(name)) return;
  std::size_t at = out.size();
  // Growing out may move its storage, so name and value must not be views into it.
  out.resize(at + name.size() + value.size() + kFieldPunctuation);
  putField(out.data() + at, name, value);
}

void appendFields(std::string& out, const Headers& fields) {
  // One resize for the whole head, trimmed afterwards by the fields that were dropped.
  std::size_t room = 0;
  // Counts fields with invalid names too, making room an upper bound that putField cannot overrun.
  for (const auto& [name, value] : fields.fields()) {
    room += name.size() + value.size() + kFieldPunctuation;
  }
  std::size_t at = out.size();
  out.resize(at + room);
  // Taken only after the resize, which may have moved the buffer.
  char* p = out.data() + at;
  for (const auto& [name, value] : fields.fields()) {
    if (isToken(name)) p = putField(p, name, value);
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace vesnaro::http
