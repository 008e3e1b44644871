// Media types after RFC 9110 section 8.3.1: a strict parser and the canonical text form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.hpp"

namespace vesnaro::mime {

struct MediaType {
  std::string essence;  // "type/subtype", lower case
  // Names lower case and unique, sorted by name; values unquoted.
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Fails with the reason when text is not a media type; surrounding blanks are allowed.
Result<MediaType> parseMediaType(std::string_view text);
// "type/subtype" then "; name=value" per parameter, a value quoted only when it is not a token.
std::string formatMediaType(const MediaType& type);

}  // namespace vesnaro::mime
