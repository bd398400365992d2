/*
 * Cuts a country path into its code and limit by position alone, never checking the words between
 * the slashes or the name before the '='.
 */
#include "main/country_path.hpp"

#include "console/print.hpp"
#include "main/path_pieces.hpp"
#include "quote/log_safe.hpp"

namespace conservation {

CountryQuery urlSplitForCountry(std::string_view path) {
  std::vector<std::string_view> partsOne = splitPieces(path, '/');
  std::string_view fifth = partsOne.size() > 4 ? partsOne[4] : std::string_view();
  std::vector<std::string_view> partsTwo = splitPieces(fifth, '&');
  // Both cuts start from the whole fifth piece: NO&limit=5 gives NO and 5, while NO&limit=5&a=b
  // gives the limit 5&a.
  std::vector<std::string_view> partsThree = splitPieces(fifth, '=');

  console::print(" PartsOne: " + std::to_string(partsOne.size()) +
                 "\n PartsOne[4]: " + std::to_string(fifth.size()) + "\n");
  // The leading slash makes an empty first piece, so a full path counts five.
  if (partsOne.size() != 5) {
    console::print("Remember to use /conservation/v1/country/<value>&limit=<value> ");
    return {};
  }
  CountryQuery query;
  query.CountryCode = std::string(partsTwo[0]);
  console::print("CountryCode is: " + quote::logSafe(query.CountryCode) + "\n");
  if (partsThree.size() > 1) query.Limit = std::string(partsThree[1]);
  console::print("Limit is: " + quote::logSafe(query.Limit) + "\n");
  return query;
}

}  // namespace conservation
