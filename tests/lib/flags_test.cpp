/*
 * Checks how a FlagSet turns an argument list into option values, leftover arguments, messages and
 * exit statuses. The two table-driven tests parse against one launcher-like set of options, and
 * the tests at the end use small sets for usage text and lookups. parse puts the values it reads
 * into the set and returns the outcome separately, so values are read back from the set after the
 * call. Each test case builds its own set, which keeps one row's values out of the next.
 */
#include "lib/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/text.hpp"

namespace vesnaro {
namespace {

// Options are listed by name, not in the order they were added: launcherFlags adds root first, yet
// no-browser comes first here. An empty or false default prints no suffix, so the "(default:
// beside launcher)" is simply part of root's own usage text.
constexpr const char* kLauncherUsage =
    "Usage of ./Work.app/Contents/MacOS/launcher:\n"
    "  -no-browser\n"
    "    \tDo not open browser or native stop dialog (automated tests)\n"
    "  -root string\n"
    "    \tServe this exported work directory (default: beside launcher)\n";

// The usage texts must match kLauncherUsage word for word, because reports are compared as whole
// strings. With no default passed, root starts empty and no-browser starts false, which the
// "nothing" row relies on.
FlagSet launcherFlags() {
  FlagSet flags("./Work.app/Contents/MacOS/launcher");
  flags.addString("root", "Serve this exported work directory (default: beside launcher)");
  flags.addBool("no-browser", "Do not open browser or native stop dialog (automated tests)");
  return flags;
}

// root, noBrowser and remaining are compared only for kParsed rows, so other rows can leave them
// out. args holds views, so the texts must outlive the row, as string literals do.
struct ParseCase {
  const char* name;
  std::vector<std::string_view> args;
  ParseStatus status;
  const char* message;  // failure message line; "" otherwise
  const char* root = "";
  // The normalised text, not the one typed: -no-browser=T reads back as "true".
  const char* noBrowser = "false";
  std::vector<std::string> remaining = {};
};

// Options are read left to right until a plain word, a lone hyphen or a double hyphen, and only
// the double hyphen is dropped from the leftovers. A string option without = takes the next
// argument whatever it looks like, so "-root -no-browser" sets root to "-no-browser". A boolean
// never does: in "-no-browser true -root /w" the word true ends the options and all three words
// are left over. The first = ends the name, so -root=a=b gives a=b. Messages show the name with
// one hyphen even when two were typed.
const ParseCase kParseCases[] = {
    {"nothing", {}, ParseStatus::kParsed, "", "", "false", {}},
    {"root_joined", {"-root=/w"}, ParseStatus::kParsed, "", "/w", "false", {}},
    {"root_next", {"-root", "/w"}, ParseStatus::kParsed, "", "/w", "false", {}},
    {"root_two_hyphens", {"--root", "/w"}, ParseStatus::kParsed, "", "/w", "false", {}},
    {"root_value_with_equals", {"-root=a=b"}, ParseStatus::kParsed, "", "a=b", "false", {}},
    {"root_takes_option_like_word",
     {"-root", "-no-browser"},
     ParseStatus::kParsed,
     "",
     "-no-browser",
     "false",
     {}},
    {"root_empty_joined", {"-root="}, ParseStatus::kParsed, "", "", "false", {}},
    {"root_empty_next", {"-root", ""}, ParseStatus::kParsed, "", "", "false", {}},
    {"root_last_wins",
     {"-root=/a", "--root", "/b", "-root=/c"},
     ParseStatus::kParsed,
     "",
     "/c",
     "false",
     {}},
    {"no_browser_alone", {"-no-browser"}, ParseStatus::kParsed, "", "", "true", {}},
    {"no_browser_T", {"--no-browser=T"}, ParseStatus::kParsed, "", "", "true", {}},
    {"no_browser_false", {"-no-browser=false"}, ParseStatus::kParsed, "", "", "false", {}},
    {"no_browser_last_wins",
     {"-no-browser", "-no-browser=0"},
     ParseStatus::kParsed,
     "",
     "",
     "false",
     {}},
    {"no_browser_then_word_stops",
     {"-no-browser", "true", "-root", "/w"},
     ParseStatus::kParsed,
     "",
     "",
     "true",
     {"true", "-root", "/w"}},
    {"plain_argument_stops",
     {"game", "-no-browser"},
     ParseStatus::kParsed,
     "",
     "",
     "false",
     {"game", "-no-browser"}},
    {"lone_hyphen_stops",
     {"-root=/w", "-", "-no-browser"},
     ParseStatus::kParsed,
     "",
     "/w",
     "false",
     {"-", "-no-browser"}},
    {"double_hyphen_dropped",
     {"--", "-no-browser", "--"},
     ParseStatus::kParsed,
     "",
     "",
     "false",
     {"-no-browser", "--"}},
    {"undefined", {"-verbose"}, ParseStatus::kFailed, "flag provided but not defined: -verbose"},
    {"undefined_joined_value",
     {"--port=80"},
     ParseStatus::kFailed,
     "flag provided but not defined: -port"},
    {"undefined_case_differs",
     {"-Root=/w"},
     ParseStatus::kFailed,
     "flag provided but not defined: -Root"},
    {"undefined_after_good",
     {"-no-browser", "-x", "-root=/w"},
     ParseStatus::kFailed,
     "flag provided but not defined: -x"},
    {"three_hyphens", {"---root=/w"}, ParseStatus::kFailed, "bad flag syntax: ---root=/w"},
    {"name_starts_with_equals", {"-=x"}, ParseStatus::kFailed, "bad flag syntax: -=x"},
    {"two_hyphens_then_equals", {"--="}, ParseStatus::kFailed, "bad flag syntax: --="},
    {"root_last", {"-no-browser", "-root"}, ParseStatus::kFailed, "flag needs an argument: -root"},
    {"root_last_two_hyphens", {"--root"}, ParseStatus::kFailed, "flag needs an argument: -root"},
    {"bool_rejected",
     {"-no-browser=yes"},
     ParseStatus::kFailed,
     "invalid boolean value \"yes\" for -no-browser: parse error"},
    {"bool_empty_joined",
     {"--no-browser="},
     ParseStatus::kFailed,
     "invalid boolean value \"\" for -no-browser: parse error"},
    {"bool_value_quoted",
     {"-no-browser=a\"b\\\n\x01\xff"},
     ParseStatus::kFailed,
     "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff\" for -no-browser: parse error"},
    {"h", {"-h"}, ParseStatus::kHelp, ""},
    {"help_two_hyphens", {"--help"}, ParseStatus::kHelp, ""},
    {"help_joined_value", {"-help=1"}, ParseStatus::kHelp, ""},
    {"h_after_option", {"-root=/w", "--h=x"}, ParseStatus::kHelp, ""},
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, OutcomeValuesAndReport) {
  const ParseCase& c = GetParam();
  FlagSet flags = launcherFlags();
  ParseOutcome outcome = flags.parse(c.args);
  // Must be fatal: the switch goes by the expected status and would otherwise check fields that
  // belong to a different outcome.
  ASSERT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.message, c.message);
  switch (c.status) {
    case ParseStatus::kParsed:
      EXPECT_EQ(outcome.report, "");
      EXPECT_EQ(outcome.exitStatus(), 0);
      // text returns an optional, so an option that was not given must still hold its default
      // here; nullopt would not equal "".
      EXPECT_EQ(flags.text("root"), c.root);
      EXPECT_EQ(flags.text("no-browser"), c.noBrowser);
      EXPECT_EQ(flags.boolean("no-browser"), std::string_view(c.noBrowser) == "true");
      EXPECT_EQ(flags.remaining(), c.remaining);
      break;
    case ParseStatus::kHelp:
      EXPECT_EQ(outcome.report, kLauncherUsage);
      EXPECT_EQ(outcome.exitStatus(), 0);
      break;
    case ParseStatus::kFailed:
      // For -x this is the "not defined" line, a newline, then the full usage. Status 2 tells a
      // failure from a help request, which prints the same usage but ends with 0.
      EXPECT_EQ(outcome.report, std::string(c.message) + "\n" + kLauncherUsage);
      EXPECT_EQ(outcome.exitStatus(), 2);
      break;
  }
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, so a new
// row's name must be too.
INSTANTIATE_TEST_SUITE_P(Launcher, Parse, testing::ValuesIn(kParseCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct BoolCase {
  const char* name;
  const char* value;
  const char* reads;  // nullptr when refused
};

// Each word is accepted in three casings only, so True passes and tRUE is refused. Of the digits
// tried, 1 and 0 pass and 2 does not. Spaces are not trimmed.
const BoolCase kBoolCases[] = {
    {"one", "1", "true"},
    {"t", "t", "true"},
    {"T", "T", "true"},
    {"TRUE", "TRUE", "true"},
    {"true", "true", "true"},
    {"True", "True", "true"},
    {"zero", "0", "false"},
    {"f", "f", "false"},
    {"F", "F", "false"},
    {"FALSE", "FALSE", "false"},
    {"false", "false", "false"},
    {"False", "False", "false"},
    {"mixed_case", "tRUE", nullptr},
    {"two", "2", nullptr},
    {"yes", "yes", nullptr},
    {"padded", " true", nullptr},
};

class BoolValues : public testing::TestWithParam<BoolCase> {};

TEST_P(BoolValues, AcceptedTextsOnly) {
  const BoolCase& c = GetParam();
  FlagSet flags = launcherFlags();
  // The value has to be joined with =, since a separate word would end the options instead. parse
  // takes views, and arg keeps the text alive past the call.
  std::string arg = std::string("-no-browser=") + c.value;
  ParseOutcome outcome = flags.parse({arg});
  if (c.reads == nullptr) {
    ASSERT_EQ(outcome.status, ParseStatus::kFailed);
    // quoteText builds the expected text too, so escaping is not proved here; the
    // bool_value_quoted row does that with a literal.
    EXPECT_EQ(outcome.message,
              "invalid boolean value " + quoteText(c.value) + " for -no-browser: parse error");
    // reads is null in this branch, and the checks below would build a string_view from it.
    return;
  }
  ASSERT_EQ(outcome.status, ParseStatus::kParsed) << outcome.message;
  EXPECT_EQ(flags.text("no-browser"), c.reads);
  EXPECT_EQ(flags.boolean("no-browser"), std::string_view(c.reads) == "true");
}

INSTANTIATE_TEST_SUITE_P(Launcher, BoolValues, testing::ValuesIn(kBoolCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Added as zone, all, alpha but listed by name. The default follows the last line of a usage text,
// with strings quoted and escaped and true left bare; alpha's empty default is not shown.
TEST(FlagSet, UsageListsDefaultsAndIndentsEveryUsageLine) {
  FlagSet flags("prog");
  flags.addString("zone", "where", "eu \"west\"");
  flags.addBool("all", "every item\nand more", true);
  flags.addString("alpha", "first");
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -all\n"
            "    \tevery item\n"
            "    \tand more (default true)\n"
            "  -alpha string\n"
            "    \tfirst\n"
            "  -zone string\n"
            "    \twhere (default \"eu \\\"west\\\"\")\n");
}

// -help gives kHelp only while the set has no option of that name. Once defined, it parses like
// other booleans and its bare form reads "true".
TEST(FlagSet, DefinedHelpIsAnOrdinaryOption) {
  FlagSet flags("prog");
  flags.addBool("help", "show help");
  ParseOutcome outcome = flags.parse({"-help"});
  EXPECT_EQ(outcome.status, ParseStatus::kParsed);
  EXPECT_EQ(flags.text("help"), "true");
}

TEST(FlagSet, UnknownNameHasNoText) {
  FlagSet flags = launcherFlags();
  // nullopt keeps an undefined name apart from a defined string option whose value is empty.
  EXPECT_EQ(flags.text("verbose"), std::nullopt);
}

// A string option that reads "true" is still no boolean.
TEST(FlagSet, OnlyBooleanOptionsAreSet) {
  FlagSet flags = launcherFlags();
  ASSERT_EQ(flags.parse({"-root", "true", "-no-browser"}).status, ParseStatus::kParsed);
  EXPECT_TRUE(flags.boolean("no-browser"));
  EXPECT_FALSE(flags.boolean("root"));
  // boolean answers false for an undefined name as well, so it cannot tell one from an option that
  // is off; text can.
  EXPECT_FALSE(flags.boolean("verbose"));
}

}  // namespace
}  // namespace vesnaro
