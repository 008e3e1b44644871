/*
 * Builds the whole report as one string and leaves the writing to the caller. Both forms keep the
 * findings in the order given and put the counts last. A finding whose line is 0 concerns a file
 * as a whole, so its line and target are left out. Text quotes a value only when it would spoil
 * the line, JSON quotes paths, targets and reasons throughout.
 */
#include "check/report.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

// Any severity other than kError reads as a warning.
std::string_view severityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}

// Control characters and bytes that are not UTF-8 would break the line or hide what is there.
bool needsQuotes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control
    // character.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    auto decoded = decodeUtf8(text, i);
    if (!decoded) return true;
    // Steps over the whole sequence, as its later bytes would not decode by themselves.
    i += decoded->second;
  }
  return false;
}

std::string shown(std::string_view text) {
  return needsQuotes(text) ? quoteText(text) : std::string(text);
}

// Gives "1 file served" but "0 files served".
std::string counted(std::size_t n, std::string_view noun, std::string_view what) {
  return fmt::format("{} {}{} {}", n, noun, n == 1 ? "" : "s", what);
}

std::string countsLine(const Counts& c) {
  return fmt::format("{}, {}, {}, {}\n", counted(c.filesServed, "file", "served"),
                     counted(c.filesNeverServed, "file", "never served"),
                     counted(c.referencesChecked, "reference", "checked"),
                     counted(c.referencesFailing, "reference", "failing"));
}

std::string jsonFinding(const Finding& finding) {
  // In a format string a doubled brace prints one brace.
  std::string out = fmt::format("{{\"severity\": \"{}\", \"path\": {}",
                                severityName(finding.severity), quoteJson(finding.path));
  if (finding.line > 0) {
    out += fmt::format(", \"line\": {}, \"target\": {}", finding.line, quoteJson(finding.target));
  }
  out += fmt::format(", \"reason\": {}}}", quoteJson(finding.reason));
  return out;
}

}  // namespace

std::string formatText(const CheckReport& report) {
  std::string out;
  for (const Finding& finding : report.findings) {
    out += fmt::format("{}: {}", severityName(finding.severity), shown(finding.path));
    if (finding.line > 0) out += fmt::format(":{}: {}", finding.line, shown(finding.target));
    out += fmt::format(": {}\n", shown(finding.reason));
  }
  return out + countsLine(report.counts);
}

std::string formatJson(const CheckReport& report) {
  std::string out = "{\n  \"findings\": [";
  // Only later findings get the comma, so none trails the last one, which JSON forbids.
  const char* separator = "\n";
  for (const Finding& finding : report.findings) {
    out += separator;
    out += "    " + jsonFinding(finding);
    separator = ",\n";
  }
  // An empty list closes on its own line as "[]".
  out += report.findings.empty() ? "],\n" : "\n  ],\n";
  const Counts& c = report.counts;
  out += fmt::format(
      "  \"files_served\": {},\n  \"files_never_served\": {},\n"
      "  \"references_checked\": {},\n  \"references_failing\": {}\n}}\n",
      c.filesServed, c.filesNeverServed, c.referencesChecked, c.referencesFailing);
  return out;
}

}  // namespace vesnaro::check
