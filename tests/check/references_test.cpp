// A reference judged on a file system that ignores case, as macOS's usual one does: the open
// succeeds for a name spelt otherwise, and only the index can tell that a player on another
// system would get a 404.
#include "check/references.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/mime/registry.hpp"
#include "lib/text.hpp"
#include "src/content_types.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::check {
namespace {

using vesnaro::testing::TempTree;

// Each segment takes the name on disk that matches it but for case, then the launcher's own open
// runs on those names.
Result<launcher::ServedFile> openIgnoringCase(std::string_view root, std::string_view path) {
  std::filesystem::path folder(root);
  std::string onDisk;
  for (std::string_view rest = path; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string segment(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::string name = entry.path().filename().string();
      if (asciiLower(name) == asciiLower(segment)) segment = name;
    }
    folder /= segment;
    onDisk += (onDisk.empty() ? "" : "/") + segment;
  }
  return launcher::openServedFile(root, onDisk);
}

struct CaseRow {
  const char* name;
  const char* target;
  Expect expect;
  Judgement::Verdict verdict;
  const char* reason;
};
void PrintTo(const CaseRow& row, std::ostream* out) { *out << row.name; }

const CaseRow kCaseRows[] = {
    {"same_spelling", "assets/logo.png", Expect::kAnything, Judgement::Verdict::kServed, ""},
    {"file_name", "assets/Logo.png", Expect::kAnything, Judgement::Verdict::kFailing,
     "differs in case from assets/logo.png"},
    {"folder_name", "assets/IMG/a.png", Expect::kAnything, Judgement::Verdict::kFailing,
     "differs in case from assets/img/a.png"},
    {"before_the_type", "assets/S.CSS", Expect::kStyle, Judgement::Verdict::kFailing,
     "differs in case from assets/s.css"},
};

class CaseInsensitiveSystem : public ::testing::TestWithParam<CaseRow> {
 protected:
  static void SetUpTestSuite() {
    mime::setSystemListPaths({});
    ASSERT_TRUE(launcher::installContentTypes());
  }
};

TEST_P(CaseInsensitiveSystem, NameSpeltOtherwiseFailsThoughItOpens) {
  TempTree tree({"index.html=x", "assets/logo.png", "assets/img/a.png", "assets/s.css=p{}"});
  Walk walk = walkWork(tree.root());
  walk.index.open = &openIgnoringCase;
  const CaseRow& row = GetParam();
  // The open itself succeeds, so only the judgement after it can refuse the name.
  ASSERT_TRUE(openIgnoringCase(tree.root(), row.target)) << row.target;
  ScannedReference reference;
  reference.target = row.target;
  reference.expect = row.expect;
  reference.isFromDocument = true;
  Judgement judgement = judgeReference(walk.index, "index.html", reference);
  EXPECT_EQ(judgement.verdict, row.verdict);
  EXPECT_EQ(judgement.reason, row.reason);
}
INSTANTIATE_TEST_SUITE_P(All, CaseInsensitiveSystem, ::testing::ValuesIn(kCaseRows),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::check
