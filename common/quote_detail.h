// Quoting helpers shared by the formatter (quote() itself is in gofmt.h).
#pragma once

#include <string>
#include <string_view>

namespace quor {

// A double-quoted text; with asciiOnly every character beyond ASCII is escaped too.
std::string quoteWith(std::string_view s, bool asciiOnly);
// A single-quoted character; one that is not valid Unicode becomes U+FFFD.
std::string quoteRuneWith(char32_t r, bool asciiOnly);
// Whether the text can be written between back quotes unchanged.
bool canBackquote(std::string_view s);

}  // namespace quor
