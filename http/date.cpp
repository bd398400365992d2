/*
 * Formats the current UTC time into a per-thread buffer and returns a view of it, redoing the work
 * only when the clock's second has changed.
 */
#include "http/date.hpp"

#include <cstdio>
#include <ctime>

namespace http {
namespace {

struct DateCache {
  // The clock does not return -1 in normal running, so a thread's first call formats the text.
  std::time_t second = -1;
  char text[40] = {};
  std::size_t size = 0;
};

thread_local DateCache cache;

}  // namespace

std::string_view httpDate() {
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Day and month names come from the tables above, so the locale has no say in them.
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace http
