#pragma once

#include <functional>
#include <string_view>

namespace upstream {

// Receives each decoded piece of an answer's body as it arrives, on the loop's thread and from
// inside the client's network callbacks: it must not block, and must not touch the client.
// Returning false stops the body there, as a read error. A lambda capturing a reference or
// two is stored without allocating.
using BodySink = std::function<bool(std::string_view chunk)>;

}  // namespace upstream
