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
  std::optional<std::string> userinfo;
  std::string host;      // with the port and any [brackets], as written
  std::string path;      // as written (escapes kept)
  std::optional<std::string> rawQuery;
  std::optional<std::string> fragment;
  bool hasAuthority = false;  // "//" followed the scheme

  // The host without port and brackets.
  std::string hostname() const;
  // The port digits, or "".
  std::string port() const;
  // The address written out again.
  std::string str() const;
};

// Errors read: parse "<text>": <what is wrong>.
Result<Url> parseUrl(std::string_view text);

// Query-component escaping: letters, digits and -_.~ stay, a blank becomes "+",
// everything else %XX.
std::string queryEscape(std::string_view s);
// Path-segment escaping: as queryEscape but a blank becomes %20.
std::string pathEscape(std::string_view s);

}  // namespace quor
