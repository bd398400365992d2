#pragma once

#include <optional>
#include <string_view>

#include "client/response.hpp"

namespace client {

// Reading the header lines curl hands over one at a time, line ending included.

std::string_view withoutLineEnd(std::string_view line);
std::string_view trimmed(std::string_view text);
// Whether two field names (or coding tokens) are the same: ASCII letters compared without case.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// "HTTP/1.1 200 OK" -> {"HTTP/1.1", 200, "OK"}; curl writes HTTP/2 status lines in the same
// form, without a reason. Nothing for a line that is not a status line.
std::optional<Response> parseStatusLine(std::string_view line);

struct Field {
  std::string_view name;
  std::string_view value;
};
// "Name: value" -> {"Name", "value"}, the value without surrounding white space.
std::optional<Field> parseField(std::string_view line);

}  // namespace client
