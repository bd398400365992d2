#pragma once

#include "http/request.hpp"

namespace conservation {

// Answers every path no report claims: `Hello, ` and the decoded path, HTML-escaped, quoted.
void defaultHandler(http::ResponseWriter& w, const http::Request& r);

// The greeting's body for a decoded path.
void appendGreeting(std::string& out, std::string_view decodedPath);

}  // namespace conservation
