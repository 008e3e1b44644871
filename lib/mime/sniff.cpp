/*
 * Guesses a media type from the first bytes of some content. sniffContentType() cuts the data to
 * the sniffing length and runs its tests in a fixed order, where the first hit decides: markup,
 * the table of documents and media, MP4, WebM, the table of fonts and archives, and WebAssembly.
 * What is left is told apart as text or binary by looking for control bytes. The tests keep no
 * state, and the types they return are views of string literals, so the result stays valid after
 * the data is gone.
 */
#include "sniff.hpp"

#include <cstdint>

namespace vesnaro::mime {
namespace {

using namespace std::string_view_literals;

// A byte pattern; where mask is given, only the bits it sets are compared.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty, or as long as pattern
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    // Bits outside the mask become zero before the comparison, so the pattern must hold zero there
    // too. That is how "RIFF", any four bytes and "WAVE" match one entry.
    if (!sig.mask.empty()) byte &= static_cast<unsigned char>(sig.mask[i]);
    if (byte != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

std::string_view firstMatch(std::string_view data, const auto& table) {
  for (const Signature& sig : table) {
    if (matches(data, sig)) return sig.type;
  }
  return {};
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Written in upper case; a letter in the data matches in either case.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool isSniffSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool startsWithTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required, because it is examined below: "<br>" matches "<BR" but
  // not "<B", as "r" is neither a space nor ">". A tag that ends exactly where the data ends does
  // not count.
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Leading white space is skipped for these tests only; data is a copy of the view, so the caller's
// later tests still see the first byte.
std::string_view sniffMarkup(std::string_view data) {
  while (!data.empty() && isSniffSpace(data.front())) data.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    if (startsWithTag(data, tag)) return kHtml;
  }
  if (data.starts_with("<?xml")) return "text/xml; charset=utf-8";
  return {};
}

// A literal with a zero byte needs the sv suffix, or the view would end at that zero. The letter A
// after \x00 is spelled \x41 because a hex escape swallows the hex digits that follow: "\x00A"
// would be the single byte 0x0A.
constexpr Signature kDocumentsAndMedia[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Masks out the first 34 bytes, so only "LP" at offsets 34 and 35 is compared.
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

constexpr Signature kFontsAndArchives[] = {
    {kEotPattern, kEotMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
};

constexpr bool masksFit(const auto& table) {
  for (const Signature& sig : table) {
    if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
// matches() indexes the mask by the pattern's length, so a shorter mask would be read past its
// end; an ill-fitting entry stops the build here.
static_assert(masksFit(kDocumentsAndMedia) && masksFit(kFontsAndArchives));
static_assert(kEotPattern.size() == 36);

// Needs at least four bytes of data; 00 00 00 18 gives 24.
std::uint32_t bigEndian32(std::string_view data) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[i]);
  return value;
}

// An ftyp box that fits the data and names an "mp4" brand, major or compatible.
bool isMp4(std::string_view data) {
  // Twelve bytes cover the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // A box of 24 bytes has compatible brands at 16 and 20. Since the size is a multiple of four and
  // no larger than the data, a full brand is present at each offset.
  for (std::size_t at = 16; at < boxSize; at += 4) {  // brands follow the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out and so count as text,
// as do bytes from 0x20 up, including those above 0x7f.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Empty data has no binary byte and so comes out as plain text.
std::string_view sniffTextOrBinary(std::string_view data) {
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  if (std::string_view type = sniffMarkup(data); !type.empty()) return type;
  if (std::string_view type = firstMatch(data, kDocumentsAndMedia); !type.empty()) return type;
  if (isMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";
  if (std::string_view type = firstMatch(data, kFontsAndArchives); !type.empty()) return type;
  // Has to come before the last step, which would see the leading zero byte and answer with the
  // generic binary type.
  if (data.starts_with("\x00\x61\x73\x6D"sv)) return "application/wasm";
  return sniffTextOrBinary(data);
}

}  // namespace vesnaro::mime
