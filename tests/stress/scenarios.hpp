// The six stress scenarios against a running launcher; each is bounded and stops by itself.
#pragma once

#include <string>
#include <vector>

namespace vesnaro::stress {

struct Settings {
  std::string launcher;  // path of the launcher program
  bool isShort = false;  // the few-second versions that ctest runs
};

struct Outcome {
  bool passed = true;
  std::vector<std::string> figures;  // "what: value" lines for the record
  void note(std::string line) { figures.push_back(std::move(line)); }
  void require(bool condition, const std::string& what) {
    if (!condition) {
      passed = false;
      figures.push_back("FAILED: " + what);
    }
  }
  // Resident size says nothing under the address sanitizer, whose quarantine keeps freed
  // memory; there the figure is only recorded.
  void requireResident(bool condition, const std::string& what) {
#if defined(__SANITIZE_ADDRESS__)
    if (!condition) figures.push_back("not judged under the address sanitizer: " + what);
#else
    require(condition, what);
#endif
  }
};

Outcome keepAliveConnections(const Settings& settings);
Outcome slowClients(const Settings& settings);
Outcome descriptorExhaustion(const Settings& settings);
Outcome abortedDownloads(const Settings& settings);
Outcome linkSwapRace(const Settings& settings);
Outcome mixedSoak(const Settings& settings);

}  // namespace vesnaro::stress
