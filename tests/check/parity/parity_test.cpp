// The checker's verdicts beside the running launcher's answers: the same paths, fed to both,
// must be served by both or refused by both.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/references.hpp"
#include "check/walk.hpp"
#include "lib/mime/registry.hpp"
#include "src/content_types.hpp"
#include "tests/support/launched_service.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::check {
namespace {

using vesnaro::testing::LaunchedService;
using vesnaro::testing::LoopbackClient;
using vesnaro::testing::TempTree;

// A path of every kind the checker tells apart; escape targets exist, so only the guard
// refuses them.
TempTree& workTree() {
  static TempTree* tree = [] {
    auto* t = new TempTree({
        "secret.txt=SECRET",
        "work/index.html=<p>work</p>",
        "work/index.json={}",
        "work/bundle.JSON={}",
        "work/assets/a.png=A",
        "work/assets/sp ace.png=S",
        "work/assets/a:b.png=C",
        "work/assets/a\\b.png=B",
        "work/assets/.hidden=H",
        "work/assets/img/",
        "work/assets/deep/er/x.bin=D",
        "work/assets/to_static.png -> ../static/y",
        "work/assets/out.png -> ../../secret.txt",
        "work/assets/loop -> loop",
        "work/assets/dangling.png -> gone.png",
        "work/assets/shared -> ../static",
        "work/assets/pipe|",
        "work/static/y=Y",
        "work/Assets/x.png=X",
        "work/js/app.js=J",
        "work/.git/config=G",
    });
    t->add("work/assets/abs.png -> " + t->path("work/static/y"));
    // chain0 takes 9 links to reach static/y, one more than the rooted open follows.
    for (int i = 0; i < 8; ++i) {
      t->add(fmt::format("work/assets/chain{} -> chain{}", i, i + 1));
    }
    t->add("work/assets/chain8 -> ../static/y");
    return t;
  }();
  return *tree;
}

// As a browser puts a path on the wire: unreserved bytes and "/" as they are, others escaped.
std::string encodePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, c) : fmt::format("%{:02X}", u);
  }
  return out;
}

class Parity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(launcher::installContentTypes());
    walk_ = new Walk(walkWork(workTree().path("work")));
    service_ = new LaunchedService(workTree().path("work"));
  }
  static void TearDownTestSuite() {
    delete service_;
    delete walk_;
  }

  // The launcher's status for a GET of the wire path.
  static int statusOf(const std::string& wirePath) {
    LoopbackClient client(service_->port());
    EXPECT_TRUE(client.send("GET " + wirePath + " HTTP/1.1\r\nHost: " + service_->address() +
                            "\r\nConnection: close\r\n\r\n"));
    std::optional<testing::WireResponse> response = client.readResponse();
    return response ? response->status : 0;
  }

  // The checker's verdict on the same path, met as a reference in the page.
  static bool isServedByCheck(const std::string& wirePath) {
    ScannedReference reference;
    reference.target = wirePath;
    reference.isFromDocument = true;
    return judgeReference(walk_->index, "index.html", reference).verdict ==
           Judgement::Verdict::kServed;
  }

  static Walk* walk_;
  static LaunchedService* service_;
};
Walk* Parity::walk_ = nullptr;
LaunchedService* Parity::service_ = nullptr;

TEST_F(Parity, SamePathsSameVerdicts) {
  ASSERT_TRUE(service_->ready());
  const std::vector<std::string> kPaths = {
      "/",
      "/index.html",
      "/index.html?v=3",
      "/index.json",
      "/bundle.JSON",
      "/favicon.ico",
      "/assets/a.png",
      "/assets/A.png",
      "/Assets/x.png",
      "/assets/sp%20ace.png",
      "/assets/a%3Ab.png",
      "/assets/a%5Cb.png",
      "/assets/.hidden",
      "/assets/img",
      "/assets/img/",
      "/assets//a.png",
      "/assets/deep/er/x.bin",
      "/assets/to_static.png",
      "/assets/out.png",
      "/assets/abs.png",
      "/assets/loop",
      "/assets/dangling.png",
      "/assets/shared/y",
      "/assets/pipe",
      "/assets/chain1",
      "/assets/chain0",
      "/static/y",
      "/js/app.js",
      "/.git/config",
      "/assets/%zz",
  };
  for (const std::string& path : kPaths) {
    int status = statusOf(path);
    EXPECT_TRUE(status == 200 || status == 404 || status == 400) << path << ": " << status;
    EXPECT_EQ(isServedByCheck(path), status == 200) << path << ": launcher " << status;
  }
}

// Every file the walk calls served is served, and every file it names as never served is not.
TEST_F(Parity, WalkVerdictsMatchTheLauncher) {
  ASSERT_TRUE(service_->ready());
  ASSERT_FALSE(walk_->served.empty());
  for (const ServedEntry& entry : walk_->served) {
    EXPECT_EQ(statusOf("/" + encodePath(entry.path)), 200) << entry.path;
  }
  std::size_t files = 0;
  for (const Finding& finding : walk_->findings) {
    if (finding.path.ends_with('/')) continue;
    ++files;
    EXPECT_EQ(statusOf("/" + encodePath(finding.path)), 404)
        << finding.path << ": " << finding.reason;
  }
  // Three rule breakers below assets, bundle.JSON, five bad links and the pipe.
  EXPECT_EQ(files, 10u);
}

}  // namespace
}  // namespace vesnaro::check
