// A URL split into its parts the way the agent reads its server addresses:
// scheme://[userinfo@]host[:port]/path?query#fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor {

struct Url {
  std::string scheme;    // lower-cased
  std::optional<std::string> userinfo;  // as written: user[:password], escapes kept
  std::string host;      // with the port and any [brackets]; %XX escapes undone
  std::string path;      // as written (escapes kept); after a scheme without "//", the opaque rest
  std::optional<std::string> rawQuery;  // present when a '?' was written, even with nothing after it
  std::optional<std::string> fragment;  // as written; none when empty
  bool hasAuthority = false;  // "//" followed the scheme

  // The host without port and brackets.
  std::string hostname() const;
  // The port digits, or "".
  std::string port() const;
  // The address written out again, with the escapes each part needs.
  std::string str() const;
};

// Errors read: parse "<text>": <what is wrong>, with <text> the address up to any '#'
// (the whole address for an error in the fragment).
Result<Url> parseUrl(std::string_view text);

// Query-component escaping: letters, digits and -_.~ stay, a blank becomes "+",
// everything else %XX.
std::string queryEscape(std::string_view s);
// Path-segment escaping: as queryEscape, but a blank becomes %20 and : @ & = + $ stay.
std::string pathEscape(std::string_view s);

}  // namespace quor
