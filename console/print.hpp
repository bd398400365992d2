#pragma once

#include <initializer_list>
#include <string_view>

namespace console {

// Writes one print to standard output with a single write(2), bypassing stdio buffering,
// so prints from concurrent requests never split and each is visible at once.
void print(std::string_view text);

// The joined print style: operands separated by one space, a line feed at the end.
void printJoined(std::initializer_list<std::string_view> operands);

}  // namespace console
