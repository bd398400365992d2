/*
 * Writes the current UTC time in the form HTTP dates use, going through a per-thread text holder
 * that is given the second and a function to format it.
 */
#include "http/date.hpp"

#include <cstdio>
#include <ctime>

#include "console/second_text.hpp"

namespace http {

std::string_view httpDate() {
  thread_local console::SecondText date;
  return date.of(std::time(nullptr), [](std::time_t now, char* out, std::size_t room) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The names must be these English ones; strftime's %a and %b would follow the process's
    // locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(out, room, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                          utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                          utc.tm_min, utc.tm_sec);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
  });
}

}  // namespace http
