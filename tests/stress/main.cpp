// vesnaro-stress: load and fault runs against the launcher.
//   vesnaro-stress --launcher PATH [--short] [scenario...]
// Scenarios: keepalive slow exhaustion aborts linkrace soak (default: all). Exit 0 only when
// every scenario run met its targets.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "scenarios.hpp"

namespace {

using vesnaro::stress::Outcome;
using vesnaro::stress::Settings;

// Ties a command-line name to the function it runs. The shared signature lets main treat the
// entries alike, each handing back its own Outcome.
struct Scenario {
  const char* name;
  Outcome (*run)(const Settings&);
};
// Table order is run order, whatever order the names were given in, and a name given twice still
// runs once.
const Scenario kScenarios[] = {
    {"keepalive", vesnaro::stress::keepAliveConnections},
    {"slow", vesnaro::stress::slowClients},
    {"exhaustion", vesnaro::stress::descriptorExhaustion},
    {"aborts", vesnaro::stress::abortedDownloads},
    {"linkrace", vesnaro::stress::linkSwapRace},
    {"soak", vesnaro::stress::mixedSoak},
};

bool runOne(const Scenario& scenario, const Settings& settings) {
  std::printf("== %s%s\n", scenario.name, settings.isShort ? " (short)" : "");
  std::fflush(stdout);
  Outcome outcome;
  try {
    outcome = scenario.run(settings);
  } catch (const std::exception& e) {
    // A throw leaves outcome as it was constructed, so this line is its only figure. Catching here
    // turns the exception into one failed scenario and lets the following ones still run.
    outcome.require(false, std::string("harness: ") + e.what());
  }
  for (const std::string& line : outcome.figures) std::printf("  %s\n", line.c_str());
  std::printf("  result: %s\n", outcome.passed ? "pass" : "FAIL");
  std::fflush(stdout);
  return outcome.passed;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      // Anything not recognised as an option is kept as a scenario name, including a trailing
      // --launcher with no value after it.
      settings.isShort = true;
    } else if (std::strcmp(argv[i], "--launcher") == 0 && i + 1 < argc) {
      settings.launcher = argv[++i];
    } else {
      wanted.emplace_back(argv[i]);
    }
  }
  if (settings.launcher.empty()) {
    std::fprintf(stderr, "usage: %s --launcher PATH [--short] [scenario...]\n", argv[0]);
    return 2;
  }
  int failed = 0, ran = 0;
  for (const Scenario& scenario : kScenarios) {
    // With no names given, each entry starts out chosen.
    bool chosen = wanted.empty();
    for (const std::string& w : wanted) chosen = chosen || w == scenario.name;
    if (!chosen) continue;
    ++ran;
    if (!runOne(scenario, settings)) ++failed;
  }
  if (ran == 0) {
    std::fprintf(stderr, "no such scenario\n");
    return 2;
  }
  // Status 1 means a scenario missed its targets, while 2 is kept for a command line that ran
  // nothing.
  return failed == 0 ? 0 : 1;
}
