#pragma once

#include <string>
#include <string_view>

namespace mock {

// The gzip encoding (RFC 1952) of `data`.
std::string gzip(std::string_view data);

}  // namespace mock
