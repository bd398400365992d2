#pragma once

#include <optional>
#include <string_view>

namespace http {

// The parts of a request target that routing uses, still percent-encoded.
struct TargetParts {
  std::string_view path;   // empty for an authority-form target (CONNECT host:port)
  std::string_view query;  // the raw text after the first '?', without it
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target, and the
// authority form that only CONNECT uses. Anything else ("*", "abc") gives nullopt.
std::optional<TargetParts> splitTarget(std::string_view target, bool isConnect);

}  // namespace http
