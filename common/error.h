// Errors as values: a plain English text, optionally carrying the operating-system
// error number it came from so that callers can ask "did the file not exist?".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quor {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int sysErrno = 0) : text_(std::move(text)), errno_(sysErrno) {}

  const std::string& text() const { return text_; }
  // The errno this error (or the error it wraps) came from; 0 when none.
  int sysErrno() const { return errno_; }
  bool notExist() const;

  // A new error whose text is `text` and which keeps this one's errno.
  Error rewrap(std::string text) const { return Error(std::move(text), errno_); }

  // An error in the style "open /x: no such file or directory".
  static Error fromErrno(int err, std::string_view op, std::string_view path = {});
  // The system's text for an errno, lower-cased at the start as the system's messages are.
  static std::string errnoText(int err);

 private:
  std::string text_;
  int errno_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace quor
