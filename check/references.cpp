/*
 * Takes one reference from its raw text to a verdict. The cleaned text goes one of two ways: a
 * module specifier through the import map, anything else through a test of its form and then URL
 * resolution. Both ways meet in judgeUrlPath, which decodes percent escapes and hands the path to
 * judgePath, where the launcher's own opening code and the content type decide. JSON strings pass
 * looser tests on the way, since most text in a data file need not name a file. Nothing is kept
 * between calls, and the work index is read, not changed.
 */
#include "check/references.hpp"

#include <fmt/format.h>

#include <vector>

#include "lib/http/request_parser.hpp"
#include "lib/mime/media_type.hpp"
#include "lib/serve/content.hpp"
#include "lib/text.hpp"
#include "src/server.hpp"
#include "src/session.hpp"

namespace vesnaro::check {

namespace {

using Verdict = Judgement::Verdict;

// As the URL parser reads an attribute or a literal: outer blanks trimmed, tabs and line breaks
// inside dropped.
std::string cleaned(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
  // Spaces inside stay, so "img/my\n pic.png" becomes "img/my pic.png".
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme before the first ":", lower case, when the text starts with one.
std::string schemeOf(std::string_view text) {
  // Without a colon find gives npos and substr the whole text; the size test then fails and the
  // result is empty. "data:x" has 4 characters before the colon out of 6 and passes on to the
  // scheme test.
  std::string_view scheme = text.substr(0, text.find(':'));
  return scheme.size() < text.size() && isUriScheme(scheme) ? asciiLower(scheme) : "";
}

// A count of 1 asks for ".", any other count for "..". The escaped spellings count as well because
// dot segments are applied before percentDecode runs: "%2e%2e" left in place would turn into ".."
// only after resolution.
bool isDots(std::string_view segment, int count) {
  std::string lowered = asciiLower(segment);
  if (count == 1) return lowered == "." || lowered == "%2e";
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The segments before the last slash: "css/fonts/a.css" gives "css" and "fonts", "a.css" gives
// none. They are views into path, whose text has to outlive them.
std::vector<std::string_view> folderOf(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/')) {
    segments.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A JSON value without a file of its name is a reference only when it reads like one.
bool looksLikePath(std::string_view target) {
  if (target.starts_with("./") || target.starts_with("../")) return true;
  std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view name = target.substr(slash + 1);
  // The last segment needs a dot that is not its first character, then 1 to 8 letters or digits:
  // "img/a.png" passes, while "text/html", "img/.png" and "three/" do not.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > 8) return false;
  for (char c : extension) {
    bool isAlnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!isAlnum) return false;
  }
  return true;
}

// The word after "not" in judgePath's message; kAnything is answered there before a name is
// needed.
std::string_view expectedName(Expect expect) {
  switch (expect) {
    case Expect::kScript:
      return "javascript";
    case Expect::kStyle:
      return "css";
    case Expect::kJson:
      return "json";
    case Expect::kAnything:
      break;
  }
  return "";
}

// Parameters do not count, so "text/css; charset=utf-8" is accepted as a style. A type that does
// not parse is compared whole, in lower case.
bool isAccepted(Expect expect, const std::string& type) {
  Result<mime::MediaType> parsed = mime::parseMediaType(type);
  std::string essence = parsed ? parsed->essence : asciiLower(type);
  switch (expect) {
    case Expect::kScript:
      return isJavaScriptEssence(essence);
    case Expect::kStyle:
      return essence == "text/css";
    case Expect::kJson:
      return essence == "application/json" || essence == "text/json" || essence.ends_with("+json");
    case Expect::kAnything:
      break;
  }
  return true;
}

// failure compares openReason's text with this word, so the two wordings have to agree, or an
// absent file is summed up as "refused".
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kCaseDiffers = "differs in case";

Judgement failing(std::string reason, std::string_view kind) {
  return {Verdict::kFailing, std::move(reason), std::string(kind), ""};
}

Judgement caseDiffers(const std::string& variant) {
  return failing("differs in case from " + variant, kCaseDiffers);
}

// resolved names the request path when the reference spells it otherwise.
Judgement failure(const WorkIndex& work, const std::string& path, const Error& error,
                  std::string_view resolved) {
  // A name that differs in case is looked for first, so that the report points to the existing
  // file instead of calling it missing.
  if (std::optional<std::string> variant = work.caseVariant(path)) return caseDiffers(*variant);
  // A refused path goes through the launcher's check once more, this time to learn which rule it
  // broke.
  std::string reason = error.is(launcher::pathRefused())
                           ? ruleReason(path, launcher::checkRequestedPath(path))
                           : openReason(error);
  // The kind is taken while reason is still bare; the prefix and the resolved path added below
  // vary from one finding to the next, and findings are summed up by kind.
  std::string_view kind = reason == kMissing ? kMissing : "refused";
  if (reason != kMissing) reason = "refused: " + reason;
  return failing(resolved.empty() ? reason : fmt::format("{} ({})", reason, resolved), kind);
}

// The request for path as the launcher answers it, then the type the browser requires.
Judgement judgePath(const WorkIndex& work, const std::string& path, const std::string& target,
                    Expect expect) {
  Result<launcher::ServedFile> served = work.open(work.root, path);
  // Left empty when the reference already spells the request path, so the message does not say the
  // same name twice.
  std::string_view resolved = path == target ? std::string_view() : std::string_view(path);
  if (!served) return failure(work, path, served.error(), resolved);
  // Only a file system that ignores case opens a name spelt otherwise; others would not.
  if (std::optional<std::string> variant = work.caseVariant(path)) return caseDiffers(*variant);
  Judgement isServed{Verdict::kServed, "", "", path};
  if (expect == Expect::kAnything) return isServed;
  // For a path without a slash rfind gives npos, which wraps to 0 when 1 is added, and the whole
  // path is the name.
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  Result<std::string> type = serve::contentType(name, served->file.get());
  if (type && isAccepted(expect, *type)) return isServed;
  // When no type can be told, the error's text takes its place in the message and the reference
  // fails.
  std::string sent = type ? *type : type.error().message();
  return failing(fmt::format("sent as {}, not {}", sent, expectedName(expect)),
                 "sent as another type");
}

// The request for a URL path of the work ("/x/y", escapes in place).
Judgement judgeUrlPath(const WorkIndex& work, const std::string& urlPath, const std::string& target,
                       const ScannedReference& reference) {
  bool isJson = reference.kind == ReferenceKind::kJsonValue;
  std::string decoded;
  if (!http::percentDecode(urlPath, decoded)) {
    // A "%" in a JSON string may be plain text, so a bad escape counts only when the string reads
    // like a path.
    if (isJson && !looksLikePath(target)) return {};
    return failing("refused: malformed percent escape", "refused");
  }
  // The session is answered without a file, hence the empty path in a served verdict.
  if (decoded == launcher::kSessionPath) return {Verdict::kServed, "", "", ""};
  std::string path(launcher::requestedPath(decoded));
  // A JSON string is judged when a file has its name, in whatever case, or when its own text reads
  // like a path. "hero" without such a file is ignored, while "img/hero.png" goes on and can be
  // reported missing. The test takes target, not path, because resolution has already removed a
  // leading "./".
  if (isJson && !work.names.contains(path) && !work.caseVariant(path) && !looksLikePath(target)) {
    return {};
  }
  return judgePath(work, path, target, reference.expect);
}

// Reason and kind are the same words, so all external references are summed up together.
Judgement external() {
  return {Verdict::kExternal, "external, needs the network", "external, needs the network", ""};
}

// Resolved through the page's import map first, as the browser does for every import.
Judgement judgeModuleSpecifier(const WorkIndex& work, std::string_view referrer,
                               const std::string& target, const ScannedReference& reference,
                               const ImportMap& importMap) {
  // Import map keys and addresses begin with "/", so the referrer "js/app.js" becomes the base
  // "/js/app.js".
  std::string base = reference.isFromDocument ? "/" : "/" + std::string(referrer);
  ModuleResolution resolved = resolveModuleSpecifier(importMap, target, base);
  if (!resolved.url) return failing(resolved.failure, "bare module specifier not resolved");
  const std::string& url = *resolved.url;
  // A URL without a leading "/" is absolute: http and https need the network, and other schemes
  // such as data: are left unjudged.
  if (!url.starts_with('/')) {
    std::string scheme = schemeOf(url);
    return scheme == "http" || scheme == "https" ? external() : Judgement{};
  }
  return judgeUrlPath(work, url, target, reference);
}

// Which of target's forms never reach the work folder: none, the network.
std::optional<Judgement> judgeForm(const std::string& target, const ScannedReference& reference) {
  bool isJson = reference.kind == ReferenceKind::kJsonValue;
  if (target.empty() || target.front() == '#') return Judgement{};
  // Browsers read a backslash in a web address as a slash, so "\\cdn.example\x.js" is the network
  // address "//cdn.example/x.js". The copy serves this test alone; target keeps its spelling.
  std::string slashed = target;
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  std::string scheme = schemeOf(slashed);
  if (slashed.starts_with("//") || scheme == "http" || scheme == "https") {
    // A web address in a JSON file is data that the page may never load, so it is not reported as
    // external.
    if (isJson) return Judgement{};
    return external();
  }
  if (!scheme.empty()) return Judgement{};
  // A JSON string that still has a blank after cleaning is taken for prose.
  if (isJson && target.find_first_of(" \t\n\r\f") != std::string::npos) return Judgement{};
  return std::nullopt;
}

}  // namespace

std::string resolveUrlPath(std::string_view referrer, std::string_view target) {
  std::string path(target.substr(0, target.find_first_of("?#")));
  // The query and fragment are gone by now, so only slashes of the path are changed.
  for (char& c : path) c = c == '\\' ? '/' : c;
  // out holds views into referrer and path, both of which live until the URL is joined below. With
  // referrer "css/main.css" and target "../img/a.png" it starts as "css", loses that to "..", then
  // takes "img" and "a.png", which gives "/img/a.png".
  std::vector<std::string_view> out = folderOf(referrer);
  std::string_view rest = path;
  if (rest.starts_with('/')) {
    out.clear();
    rest.remove_prefix(1);
  }
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool isLast = slash == std::string_view::npos;
    // With out empty a ".." has nothing to remove and is dropped, which keeps the result at or
    // below the top.
    if (isDots(segment, 2) && !out.empty()) out.pop_back();
    if (!isDots(segment, 1) && !isDots(segment, 2)) out.push_back(segment);
    // A dot segment at the end names a folder, so an empty segment is added to keep the closing
    // slash: "." in "css/main.css" gives "/css/".
    if (isLast && (isDots(segment, 1) || isDots(segment, 2))) out.push_back("");
    if (isLast) break;
    rest.remove_prefix(slash + 1);
  }
  std::string url;
  for (std::string_view segment : out) url += "/" + std::string(segment);
  return url.empty() ? "/" : url;
}

Judgement judgeReference(const WorkIndex& work, std::string_view referrer,
                         const ScannedReference& reference, const ImportMap& importMap) {
  std::string target = cleaned(reference.target);
  if (target.empty() || target.front() == '#') return {};
  // Specifiers branch off before judgeForm because an import map may send even an absolute URL to
  // a file of the work.
  if (reference.kind == ReferenceKind::kModuleSpecifier) {
    return judgeModuleSpecifier(work, referrer, target, reference, importMap);
  }
  if (std::optional<Judgement> form = judgeForm(target, reference)) return *form;
  // What resolves against the document starts from the page's own file, even when the reference
  // was found in a script in another folder.
  std::string base =
      reference.isFromDocument ? std::string(launcher::requestedPath("/")) : std::string(referrer);
  return judgeUrlPath(work, resolveUrlPath(base, target), target, reference);
}

}  // namespace vesnaro::check
