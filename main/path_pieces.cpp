/*
 * Counts the separators first, so that the vector is allocated once, then cuts views off the front
 * of the text.
 */
#include "main/path_pieces.hpp"

#include <algorithm>

namespace conservation {

std::vector<std::string_view> splitPieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  pieces.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  for (;;) {
    std::size_t at = text.find(separator);
    // With `at` at npos this takes the whole rest.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace conservation
