#include "check/check.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "check/references.hpp"
#include "check/scan/scan.hpp"
#include "check/walk.hpp"
#include "lib/fs/read_at.hpp"
#include "lib/mime/media_type.hpp"
#include "src/content_types.hpp"
#include "src/server.hpp"

namespace vesnaro::check {

namespace {

using Scanner = References (*)(std::string_view);

// Which scanner reads a served file: the page, the top-level JSON files, and whatever is sent
// as CSS or JavaScript.
Scanner scannerFor(const ServedEntry& entry) {
  Result<mime::MediaType> type = mime::parseMediaType(entry.type);
  std::string essence = type ? type->essence : "";
  if (entry.path == launcher::requestedPath("/")) return &scanHtml;
  if (essence == "text/css") return &scanCss;
  if (isJavaScriptEssence(essence)) return &scanJs;
  bool isTopLevel = entry.path.find('/') == std::string::npos;
  if (isTopLevel && essence == "application/json") return &scanJson;
  return nullptr;
}

struct Head {
  std::string text;
  bool isCut = false;  // the file goes on past kScanLimit
};

Result<Head> readHead(const WorkIndex& work, const std::string& path) {
  Result<launcher::ServedFile> served = work.open(work.root, path);
  if (!served) return served.error();
  Head head;
  head.text.resize(std::min<std::size_t>(kScanLimit, served->status.st_size));
  Result<std::size_t> read =
      fs::readFullAt(served->file.get(), head.text.data(), head.text.size(), 0);
  if (!read) return read.error();
  head.text.resize(*read);
  head.isCut = static_cast<std::size_t>(served->status.st_size) > kScanLimit;
  return head;
}

// Line numbers for offsets asked for in increasing order.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  int lineOf(std::size_t offset) {
    offset = std::min(offset, text_.size());
    line_ +=
        static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                                    text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    at_ = offset;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

void addJudgement(CheckReport& report, const std::string& path, int line,
                  const ScannedReference& reference, Judgement judgement) {
  using Verdict = Judgement::Verdict;
  if (judgement.verdict == Verdict::kIgnored) return;
  if (judgement.verdict == Verdict::kServed || judgement.verdict == Verdict::kFailing) {
    ++report.counts.referencesChecked;
  }
  if (judgement.verdict == Verdict::kServed) return;
  Severity severity = Severity::kWarning;
  if (judgement.verdict == Verdict::kFailing) {
    severity = Severity::kError;
    ++report.counts.referencesFailing;
  }
  report.findings.push_back(
      Finding{severity, path, line, reference.target, std::move(judgement.reason)});
}

void scanFile(const WorkIndex& work, const ServedEntry& entry, CheckReport& report) {
  Scanner scanner = scannerFor(entry);
  if (scanner == nullptr) return;
  Result<Head> head = readHead(work, entry.path);
  if (!head) {
    report.findings.push_back(Finding{Severity::kWarning, entry.path, 0, "",
                                      fmt::format("not scanned: {}", head.error().message())});
    return;
  }
  if (head->isCut) {
    report.findings.push_back(
        Finding{Severity::kWarning, entry.path, 0, "",
                fmt::format("references past the first {} MiB not checked", kScanLimit >> 20)});
  }
  References references = scanner(head->text);
  std::stable_sort(references.begin(), references.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  LineCounter lines(head->text);
  for (const ScannedReference& reference : references) {
    int line = lines.lineOf(reference.offset);
    addJudgement(report, entry.path, line, reference, judgeReference(work, entry.path, reference));
  }
}

}  // namespace

bool CheckReport::hasError() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

CheckReport checkWork(std::string_view workDirectory) {
  CheckReport report;
  auto fail = [&](std::string path, const Error& error) {
    report.findings.push_back(Finding{Severity::kError, std::move(path), 0, "", error.message()});
  };
  if (Status types = launcher::installContentTypes(); !types) fail(".", types.error());
  Result<std::string> root = launcher::resolveWorkDirectory(workDirectory);
  if (!root) {
    fail(".", root.error());
    return report;
  }
  if (Status index = launcher::checkIndexFile(*root); !index) {
    fail(std::string(launcher::requestedPath("/")), index.error());
  }
  Walk walk = walkWork(*root);
  report.findings.insert(report.findings.end(), walk.findings.begin(), walk.findings.end());
  report.counts.filesServed = walk.served.size();
  report.counts.filesNeverServed = walk.neverServed;
  for (const ServedEntry& entry : walk.served) scanFile(walk.index, entry, report);
  return report;
}

}  // namespace vesnaro::check
