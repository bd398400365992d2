#pragma once

#include <string_view>
#include <vector>

namespace conservation {

// Splits `text` at every `separator`, keeping empty pieces: n separators give n + 1 pieces.
// The pieces view `text`.
std::vector<std::string_view> splitPieces(std::string_view text, char separator);

}  // namespace conservation
