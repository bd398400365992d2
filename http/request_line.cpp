#include "http/request_line.hpp"

#include <cstring>
#include <string_view>

namespace http {
namespace {

using Verdict = RequestLineCheck::Verdict;

// HTTP-version = "HTTP/" DIGIT "." DIGIT, checked as far as `version` goes.
bool versionPrefix(std::string_view version) {
  static constexpr std::string_view kShape = "HTTP/9.9";
  for (std::size_t i = 0; i < version.size() && i < kShape.size(); ++i) {
    const char c = version[i];
    const bool fits = kShape[i] == '9' ? c >= '0' && c <= '9' : c == kShape[i];
    if (!fits) return false;
  }
  return true;
}

}  // namespace

Verdict RequestLineCheck::check(char* bytes, std::size_t size) {
  const auto* lf = static_cast<const char*>(std::memchr(bytes + scanned_, '\n', size - scanned_));
  const std::size_t lineEnd = lf != nullptr ? static_cast<std::size_t>(lf - bytes) : size;
  // The method and the target hold no space: the version follows the second one.
  while (spaces_ < 2) {
    const auto* space =
        static_cast<const char*>(std::memchr(bytes + scanned_, ' ', lineEnd - scanned_));
    if (space == nullptr) {
      scanned_ = lineEnd;
      break;
    }
    scanned_ = static_cast<std::size_t>(space - bytes) + 1;
    if (++spaces_ == 2) versionAt_ = scanned_;
  }
  if (spaces_ < 2) return lf != nullptr ? Verdict::malformed : Verdict::pending;
  std::string_view version(bytes + versionAt_, lineEnd - versionAt_);
  // What may follow the version on its line is the CR of the line's end, and nothing else.
  if (version.size() > 8 && !(version.size() == 9 && version[8] == '\r')) return Verdict::malformed;
  if (lf != nullptr && (version.size() != 9 || version[8] != '\r')) return Verdict::malformed;
  if (!versionPrefix(version)) return Verdict::malformed;
  if (version.size() < 8) return Verdict::pending;
  if (version[5] != '1') return Verdict::otherVersion;
  if (version[7] > '1') bytes[versionAt_ + 7] = '1';
  return lf != nullptr ? Verdict::ok : Verdict::pending;
}

}  // namespace http
