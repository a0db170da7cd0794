// Small text helpers on ASCII: case, surrounding whitespace, and fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quor {

std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
// Without the spaces, tabs, line ends, vertical tabs and form feeds at either end.
std::string_view trimSpace(std::string_view s);
// The pieces between runs of the separator; empty pieces are left out.
std::vector<std::string_view> splitFields(std::string_view s, char sep = ' ');

}  // namespace quor
