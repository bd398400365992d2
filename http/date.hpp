#pragma once

#include <string_view>

namespace http {

// The current time as an HTTP date ("Sun, 20 Dec 2026 01:48:53 GMT"). Formatted at most once
// per second per thread; the view stays valid until the thread's next call.
std::string_view httpDate();

}  // namespace http
