#include "check/check.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "check/import_map.hpp"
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

// A finding in one scanned file, with the class it is summed up under when the page never
// reaches the file.
struct FileFinding {
  Finding finding;
  std::string kind;
};

struct FileScan {
  std::vector<FileFinding> findings;  // in line order
  std::vector<std::string> reaches;   // the files its references are served from
  std::size_t checked = 0;
  std::size_t failing = 0;
};

struct Judged {
  const ScannedReference* reference = nullptr;
  int line = 0;
  Judgement judgement;
  std::string coveredBy;  // when an alternative of its group is served: why it still matters
};

// Who still asks for a failing alternative when another of its list is served.
std::string alternativeNote(const ScannedReference& reference, bool isBeforeServed) {
  if (reference.format == "embedded-opentype") {
    return "only Internet Explorer asks for embedded-opentype";
  }
  if (reference.format == "svg") return "only old Safari asks for svg fonts";
  if (!reference.format.empty() && isBeforeServed) {
    return fmt::format("every browser that reads {} asks for it first and gets a 404",
                       reference.format);
  }
  return "a browser or screen that picks it gets a 404";
}

// Font formats only browsers of the past read.
bool isLegacyFormat(std::string_view format) {
  return format == "embedded-opentype" || format == "svg";
}

// A group with one alternative served leaves the failing others as warnings; a served one in
// a format no current browser reads covers nothing.
void settleAlternatives(std::vector<Judged>& judged) {
  std::map<std::size_t, std::size_t> firstServed;  // group -> index in judged
  std::set<std::size_t> legacyServed;              // groups with a legacy alternative served
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const ScannedReference& reference = *judged[i].reference;
    if (reference.group == 0 || judged[i].judgement.verdict != Judgement::Verdict::kServed)
      continue;
    if (isLegacyFormat(reference.format)) {
      legacyServed.insert(reference.group);
    } else {
      firstServed.try_emplace(reference.group, i);
    }
  }
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (judged[i].judgement.verdict != Judgement::Verdict::kFailing) continue;
    std::size_t group = judged[i].reference->group;
    auto served = firstServed.find(group);
    if (served != firstServed.end()) {
      judged[i].coveredBy = alternativeNote(*judged[i].reference, i < served->second);
    } else if (legacyServed.contains(group)) {
      judged[i].judgement.reason +=
          "; its list serves only formats no current browser reads (embedded-opentype, svg)";
    }
  }
}

void addJudgement(FileScan& scan, const std::string& path, Judged judged) {
  using Verdict = Judgement::Verdict;
  Judgement& judgement = judged.judgement;
  if (judgement.verdict == Verdict::kIgnored) return;
  if (judgement.verdict == Verdict::kServed || judgement.verdict == Verdict::kFailing) {
    ++scan.checked;
  }
  if (judgement.verdict == Verdict::kServed) {
    if (!judgement.path.empty()) scan.reaches.push_back(std::move(judgement.path));
    return;
  }
  Severity severity = Severity::kWarning;
  if (!judged.coveredBy.empty()) {
    judgement.reason +=
        fmt::format("; an alternative in its list is served, but {}", judged.coveredBy);
    judgement.kind = "alternative failing, another served";
  } else if (judgement.verdict == Verdict::kFailing) {
    severity = Severity::kError;
    ++scan.failing;
  }
  scan.findings.push_back(FileFinding{
      Finding{severity, path, judged.line, judged.reference->target, std::move(judgement.reason)},
      std::move(judgement.kind)});
}

FileScan scanFile(const WorkIndex& work, const ServedEntry& entry, const ImportMap& importMap) {
  FileScan scan;
  Scanner scanner = scannerFor(entry);
  if (scanner == nullptr) return scan;
  Result<Head> head = readHead(work, entry.path);
  if (!head) {
    scan.findings.push_back(
        FileFinding{Finding{Severity::kWarning, entry.path, 0, "",
                            fmt::format("not scanned: {}", head.error().message())},
                    "not scanned"});
    return scan;
  }
  if (head->isCut) {
    scan.findings.push_back(FileFinding{
        Finding{Severity::kWarning, entry.path, 0, "",
                fmt::format("references past the first {} MiB not checked", kScanLimit >> 20)},
        "scanned only in part"});
  }
  References references = scanner(head->text);
  std::stable_sort(references.begin(), references.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  LineCounter lines(head->text);
  std::vector<Judged> judged;
  for (const ScannedReference& reference : references) {
    judged.push_back(Judged{&reference, lines.lineOf(reference.offset),
                            judgeReference(work, entry.path, reference, importMap), ""});
  }
  settleAlternatives(judged);
  for (Judged& one : judged) addJudgement(scan, entry.path, std::move(one));
  return scan;
}

// The page's import maps, merged in their order; a map the browser refuses is left out.
ImportMap readImportMaps(const WorkIndex& work, std::vector<FileFinding>& findings) {
  ImportMap merged;
  std::string page(launcher::requestedPath("/"));
  Result<Head> head = readHead(work, page);
  if (!head) return merged;
  for (const InlineText& block : scanPage(head->text).importMaps) {
    ParsedImportMap parsed = parseImportMap(block.text);
    for (const ImportMapNote& note : parsed.notes) {
      std::size_t offset = block.offset + note.offset;
      int line = 1 + static_cast<int>(std::count(
                         head->text.begin(),
                         head->text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
      findings.push_back(FileFinding{Finding{note.isError ? Severity::kError : Severity::kWarning,
                                             page, line, "importmap", note.message},
                                     "import map"});
    }
    merged.merge(parsed.map);
  }
  return merged;
}

// What the page loads, from index.html and the top-level JSON files a work's runtime reads by
// name, through every reference that is served.
std::set<std::string> reachedFiles(const std::vector<ServedEntry>& served,
                                   const std::unordered_map<std::string, FileScan>& scans) {
  std::vector<std::string> next;
  for (const ServedEntry& entry : served) {
    bool isTopLevel = entry.path.find('/') == std::string::npos;
    if (isTopLevel && scannerFor(entry) != nullptr) next.push_back(entry.path);
  }
  std::set<std::string> reached;
  while (!next.empty()) {
    std::string path = std::move(next.back());
    next.pop_back();
    if (!reached.insert(path).second) continue;
    auto scan = scans.find(path);
    if (scan == scans.end()) continue;
    next.insert(next.end(), scan->second.reaches.begin(), scan->second.reaches.end());
  }
  return reached;
}

std::string counted(std::size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// Findings in files the page never reaches: each listed as a warning, or one line per kind.
class Unreached {
 public:
  explicit Unreached(bool isListed) : isListed_(isListed) {}

  void add(CheckReport& report, const std::string& path, std::vector<FileFinding>& findings) {
    for (FileFinding& one : findings) {
      if (isListed_) {
        one.finding.severity = Severity::kWarning;
        one.finding.reason += " (in a file the page never reaches)";
        report.findings.push_back(std::move(one.finding));
        continue;
      }
      auto kind = std::find_if(kinds_.begin(), kinds_.end(),
                               [&](const Kind& k) { return k.name == one.kind; });
      if (kind == kinds_.end()) kind = kinds_.insert(kinds_.end(), Kind{one.kind, 0, {}});
      ++kind->findings;
      kind->files.insert(path);
    }
  }

  // The kind with the most findings first.
  void summarize(CheckReport& report) {
    std::stable_sort(kinds_.begin(), kinds_.end(),
                     [](const Kind& a, const Kind& b) { return a.findings > b.findings; });
    for (const Kind& kind : kinds_) {
      report.findings.push_back(
          Finding{Severity::kWarning, ".", 0, "",
                  fmt::format("{} in {} the page never reaches: {} (-all lists them)",
                              counted(kind.findings, "finding"), counted(kind.files.size(), "file"),
                              kind.name)});
    }
  }

 private:
  struct Kind {
    std::string name;
    std::size_t findings = 0;
    std::set<std::string> files;
  };
  bool isListed_;
  std::vector<Kind> kinds_;  // in the order first met
};

using Scans = std::unordered_map<std::string, FileScan>;

// Every served file a scanner reads, through the page's import maps; the maps' own findings go
// with the page's, in line order. Files with nothing to report or follow are left out.
Scans scanServedFiles(const Walk& walk) {
  std::vector<FileFinding> mapFindings;
  ImportMap importMap = readImportMaps(walk.index, mapFindings);
  Scans scans;
  for (const ServedEntry& entry : walk.served) {
    FileScan scan = scanFile(walk.index, entry, importMap);
    if (entry.path == launcher::requestedPath("/")) {
      scan.findings.insert(scan.findings.begin(), mapFindings.begin(), mapFindings.end());
      std::stable_sort(
          scan.findings.begin(), scan.findings.end(),
          [](const auto& a, const auto& b) { return a.finding.line < b.finding.line; });
    }
    if (!scan.findings.empty() || !scan.reaches.empty()) scans.emplace(entry.path, std::move(scan));
  }
  return scans;
}

// The findings of the files the page reaches as they are, in walk order, and the others' apart.
void addScans(CheckReport& report, const std::vector<ServedEntry>& served, Scans scans,
              const CheckOptions& options) {
  std::set<std::string> reached = reachedFiles(served, scans);
  Unreached unreached(options.listsUnreached);
  for (const ServedEntry& entry : served) {
    auto scan = scans.find(entry.path);
    if (scan == scans.end()) continue;
    if (!reached.contains(entry.path)) {
      unreached.add(report, entry.path, scan->second.findings);
      continue;
    }
    for (FileFinding& one : scan->second.findings) {
      report.findings.push_back(std::move(one.finding));
    }
    report.counts.referencesChecked += scan->second.checked;
    report.counts.referencesFailing += scan->second.failing;
  }
  unreached.summarize(report);
}

}  // namespace

bool CheckReport::hasError() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

CheckReport checkWork(std::string_view workDirectory, const CheckOptions& options) {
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
  addScans(report, walk.served, scanServedFiles(walk), options);
  return report;
}

}  // namespace vesnaro::check
