/*
 * Greets with the decoded path, HTML-escaping it before quoting, so the quotes put around it are
 * not themselves escaped.
 */
#include "main/greeting.hpp"

#include "quote/html_escape.hpp"
#include "quote/quoted.hpp"

namespace conservation {

void appendGreeting(std::string& out, std::string_view decodedPath) {
  out += "Hello, ";
  quote::appendQuoted(out, quote::htmlEscape(decodedPath));
}

void defaultHandler(http::ResponseWriter& w, const http::Request& r) {
  appendGreeting(w.body(), r.path);
}

}  // namespace conservation
