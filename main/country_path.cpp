#include "main/country_path.hpp"

#include <vector>

#include "console/print.hpp"

namespace conservation {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

CountryQuery urlSplitForCountry(std::string_view path) {
  std::vector<std::string_view> partsOne = split(path, '/');
  std::string_view fifth = partsOne.size() > 4 ? partsOne[4] : std::string_view();
  std::vector<std::string_view> partsTwo = split(fifth, '&');
  std::vector<std::string_view> partsThree = split(fifth, '=');

  console::print(" PartsOne: " + std::to_string(partsOne.size()) +
                 "\n PartsOne[4]: " + std::to_string(fifth.size()) + "\n");
  if (partsOne.size() != 5) {
    console::print("Remember to use /conservation/v1/country/<value>&limit=<value> ");
    return {};
  }
  CountryQuery query;
  query.CountryCode = std::string(partsTwo[0]);
  console::print("CountryCode is: " + query.CountryCode + "\n");
  if (partsThree.size() > 1) query.Limit = std::string(partsThree[1]);
  console::print("Limit is: " + query.Limit + "\n");
  return query;
}

}  // namespace conservation
