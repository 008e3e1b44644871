/*
 * Exercises the ordered header list and the search for a token in a comma-separated value. Small
 * cases flatten the list into one string after a few calls, so order, spelling and leftovers are
 * compared at once. A long random run applies each call to the real list and to a plain vector,
 * and compares the two after every step. Token cases come from a table, one test per row.
 */
#include "lib/http/headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vesnaro::http {
namespace {

std::string lines(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers.fields()) out += name + "=" + value + ";";
  return out;
}

TEST(Headers, SetReplacesEveryLineOfTheFieldWhereTheFirstWas) {
  Headers h;
  h.add("Accept", "a");
  h.add("Vary", "v");
  h.add("accept", "b");
  h.add("Age", "1");
  h.add("ACCEPT", "c");
  // The lines at positions 2 and 4 differ from this name only in case, so they go; the one at 0
  // takes x.
  h.set("Accept", "x");
  EXPECT_EQ(lines(h), "Accept=x;Vary=v;Age=1;");
  h.set("Etag", "e");
  EXPECT_EQ(lines(h), "Accept=x;Vary=v;Age=1;Etag=e;");
  // The new spelling replaces the stored name along with the value, without moving the line.
  h.set("vary", "w");
  EXPECT_EQ(lines(h), "Accept=x;vary=w;Age=1;Etag=e;");
}

TEST(Headers, LookupsIgnoreCaseAndKeepArrivalOrder) {
  Headers h;
  h.add("Cache-Control", "no-cache");
  h.add("cache-control", "no-store");
  h.add("Host", "");
  EXPECT_EQ(h.get("CACHE-CONTROL"), "no-cache");
  EXPECT_EQ(lines(h), "Cache-Control=no-cache;cache-control=no-store;Host=;");
  EXPECT_TRUE(h.has("host"));
  // One letter short and one letter long: a comparison that stopped at the shorter length would
  // find Host for both.
  EXPECT_EQ(h.find("Hos"), nullptr);
  EXPECT_EQ(h.find("Hosts"), nullptr);
  h.remove("CACHE-control");
  EXPECT_EQ(lines(h), "Host=;");
  EXPECT_FALSE(h.has("Cache-Control"));
}

// Storage of cleared and removed lines is reused, so a stale value or a line that should be gone
// would show up here. A plain list with the obvious meaning of each call is the reference.
TEST(Headers, ReusedStorageBehavesAsAFreshList) {
  using Model = std::vector<Headers::Field>;
  const std::vector<std::string> names = {"Host", "host", "Range", "X-Long", "Date"};
  // A fixed seed and a plain remainder give the same steps with every standard library, which the
  // distribution classes do not promise, so a reported step can be replayed.
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto valueOf = [&](int step) {
    // Now and then longer than the kept capacity, so that path is taken as well.
    return std::string(pick(8) == 0 ? 300 : pick(20), static_cast<char>('a' + step % 26));
  };
  Headers h;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = names[pick(names.size())];
    std::string value = valueOf(step);
    auto same = [&](const Headers::Field& f) { return equalsIgnoreCase(f.first, name); };
    switch (pick(10)) {
      case 0:
        h.clear();
        model.clear();
        break;
      case 1:
      case 2:
        h.remove(name);
        std::erase_if(model, same);
        break;
      case 3:
      case 4:
      case 5: {
        h.set(name, value);
        auto first = std::find_if(model.begin(), model.end(), same);
        if (first == model.end()) {
          model.emplace_back(name, value);
        } else {
          *first = {name, value};
          // Elements are contiguous, so a higher address means a later line: the line just
          // overwritten stays although it matches too.
          std::erase_if(model, [&](const Headers::Field& f) { return &f > &*first && same(f); });
        }
        break;
      }
      default:
        h.add(name, value);
        model.emplace_back(name, value);
    }
    ASSERT_EQ(std::vector<Headers::Field>(h.fields().begin(), h.fields().end()), model)
        << "after step " << step;
    ASSERT_EQ(h.empty(), model.empty());
  }
}

struct ListCase {
  const char* name;
  const char* list;
  const char* token;
  bool holds;
};

// Elements are compared whole once the blanks around them are dropped. The quoted star keeps its
// quotes, so it differs from the bare one.
const ListCase kListCases[] = {
    {"other_case_among_others", "keep-alive, Close", "close", true},
    {"blanks_around", " \tclose\t ", "close", true},
    {"empty_elements_skipped", ",, close,", "close", true},
    {"longer_element", "closed", "close", false},
    {"inner_blank", "clo se", "close", false},
    {"empty_list", "", "close", false},
    {"star_alone", " * ", "*", true},
    {"star_inside_a_tag", "\"*\", W/\"a*\"", "*", false},
};

class ListToken : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListToken, WholeElementsOnly) {
  EXPECT_EQ(hasToken(GetParam().list, GetParam().token), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(All, ListToken, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::http
