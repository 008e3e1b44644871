// The author's check of a work folder, before shipping: what the launcher will refuse and why,
// decided by the launcher's own path rules, rooted open and content types.
#pragma once

#include <cstddef>
#include <string_view>

#include "check/findings.hpp"

namespace vesnaro::check {

// A reference scan reads no more of a file than this.
inline constexpr std::size_t kScanLimit = std::size_t{4} << 20;

struct CheckOptions {
  // Findings in served files the page never reaches, one by one as warnings; otherwise one line
  // sums up each kind of them.
  bool listsUnreached = false;
};

// Reads only; never follows a link out of the folder. Errors and counts speak only of what the
// page reaches.
CheckReport checkWork(std::string_view workDirectory, const CheckOptions& options = {});

// The command line: [-all] [-json] DIR. Returns the exit status: 0 without an error, 1 with one
// or when the report cannot be written, 2 for a bad command line.
int checkMain(int argc, char** argv);

}  // namespace vesnaro::check
