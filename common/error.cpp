/*
 * Builds error texts from errno values and keeps the number, so that notExist can recognise
 * ENOENT.
 */
#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quor {

bool Error::notExist() const { return errno_ == ENOENT; }

std::string Error::errnoText(int err) {
  std::string s = std::strerror(err);
  // The second letter must be lower case, so that a text opening with an acronym keeps its
  // capitals.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error Error::fromErrno(int err, std::string_view op, std::string_view path) {
  std::string t(op);
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  t += errnoText(err);
  return Error(std::move(t), err);
}

}  // namespace quor
