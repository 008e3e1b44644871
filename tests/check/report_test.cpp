// The two report forms: lines a reader can trust to be one finding each, and valid JSON.
#include "check/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesnaro::check {
namespace {

CheckReport twoFindings() {
  CheckReport report;
  report.findings.push_back({Severity::kWarning, "js/", 0, "", "outside the allow-list"});
  report.findings.push_back(
      {Severity::kError, "index.html", 4, "js/\"app\".js", "refused: outside the allow-list"});
  // In the order the reports print them: served, never served, checked, failing. A count of 1
  // brings out the singular "1 file", the others the plural.
  report.counts = {1, 2, 3, 1};
  return report;
}

TEST(TextReport, OneLinePerFindingThenCounts) {
  EXPECT_EQ(formatText(twoFindings()),
            "warning: js/: outside the allow-list\n"
            "error: index.html:4: js/\"app\".js: refused: outside the allow-list\n"
            "1 file served, 2 files never served, 3 references checked, 1 reference failing\n");
}

TEST(TextReport, NamesThatWouldBreakTheLineAreQuoted) {
  CheckReport report;
  // Printed raw, the newline would start a second line reading "error: b", a finding nobody made.
  // The expected text has a backslash and an n in its place.
  report.findings.push_back({Severity::kWarning, "assets/a\nerror: b", 0, "", "hidden segment"});
  // The byte 0xFF occurs in no valid UTF-8 text, so the report has to spell it out as \xff.
  report.findings.push_back({Severity::kWarning, "assets/\xFF", 0, "", "hidden segment"});
  EXPECT_EQ(formatText(report),
            "warning: \"assets/a\\nerror: b\": hidden segment\n"
            "warning: \"assets/\\xff\": hidden segment\n"
            "0 files served, 0 files never served, 0 references checked, 0 references failing\n");
}

TEST(JsonReport, SameFindingsAsOneDocument) {
  EXPECT_EQ(formatJson(twoFindings()),
            "{\n"
            "  \"findings\": [\n"
            "    {\"severity\": \"warning\", \"path\": \"js/\", \"reason\": \"outside the "
            "allow-list\"},\n"
            "    {\"severity\": \"error\", \"path\": \"index.html\", \"line\": 4, \"target\": "
            "\"js/\\\"app\\\".js\", \"reason\": \"refused: outside the allow-list\"}\n"
            "  ],\n"
            "  \"files_served\": 1,\n"
            "  \"files_never_served\": 2,\n"
            "  \"references_checked\": 3,\n"
            "  \"references_failing\": 1\n"
            "}\n");
  EXPECT_EQ(formatJson(CheckReport{}),
            "{\n  \"findings\": [],\n  \"files_served\": 0,\n  \"files_never_served\": 0,\n"
            "  \"references_checked\": 0,\n  \"references_failing\": 0\n}\n");
}

}  // namespace
}  // namespace vesnaro::check
