#pragma once

#include <string>
#include <string_view>

namespace mock {

// A GBIF-shaped occurrence search answer for a country: min(limit, 300) results, each with
// species and speciesKey among some forty other members (about 3.3 KB a record, so 300
// records make about 1 MB). The same arguments always give the same text.
std::string occurrenceSearch(std::string_view country, long limit);

}  // namespace mock
