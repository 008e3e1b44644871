/*
 * Keeps each cause of an escape as one function-local static, made on first use and shared by all
 * callers, which escapesRoot attaches to its message.
 */
#include "rooted_escape.hpp"

#include <fmt/format.h>

#include "rooted_open.hpp"

namespace vesnaro::fs {

Error escapesRoot(std::string_view relative, const Error& why) {
  return Error::withText(fmt::format("open {}: path escapes from its root", relative), why);
}

const Error& absoluteLinkTarget() {
  static const Error kAbsolute = Error::make("absolute link target");
  return kAbsolute;
}

const Error& climbAboveRoot() {
  static const Error kClimb = Error::make("climb above root");
  return kClimb;
}

}  // namespace vesnaro::fs
