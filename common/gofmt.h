// gofmt: printf-style formatting with the verbs the system's own message texts use,
// so those texts can stay verbatim in the code:
//   %v %s %d %q %x %X %#x %w %t %f %.1f %-6s %2d %4.1f %c %U %o %O %b %e %E %g %G %T %%
// with the flags + - # 0 and blank, widths and precisions (also given as * arguments).
// %v prints a value's default form (durations compactly, lists as [a b c]), %q a quoted
// string, %w the text of a wrapped error. A verb that does not fit its value prints
// "%!d(string=x)"; a missing value "%!d(MISSING)"; a value too many "%!(EXTRA int=1)".
// Widths count characters, not bytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace quor {

struct FmtNil {};
inline constexpr FmtNil fmtNil{};

// One formatting argument, converted from the caller's value.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Str, Dur, Err, Nil, StrList, IntList };

  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)), f32_(sizeof(T) == sizeof(float)) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(const char* v) : kind_(Kind::Str), s_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::Str), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::Str), s_(v) {}
  FmtArg(const std::filesystem::path& v) : kind_(Kind::Str), s_(v.string()) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e.text()) {}
  FmtArg(const std::optional<Error>& e)
      : kind_(e ? Kind::Err : Kind::Nil), s_(e ? e->text() : std::string()) {}
  FmtArg(FmtNil) : kind_(Kind::Nil) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::StrList), list_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(const std::vector<T>& v) : kind_(Kind::IntList) {
    for (auto x : v) ints_.push_back(static_cast<int64_t>(x));
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  // A single-precision value: its shortest form has fewer digits.
  bool f32() const { return f32_; }
  bool b() const { return b_; }
  const std::string& s() const { return s_; }
  const std::vector<std::string>& list() const { return list_; }
  const std::vector<int64_t>& ints() const { return ints_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  bool b_ = false;
  std::string s_;
  std::vector<std::string> list_;
  std::vector<int64_t> ints_;
};

std::string gofmtArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string gofmt(std::string_view format, const A&... args) {
  return gofmtArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// An error whose text is gofmt(format, args...); it keeps the errno of the first
// Error among the arguments (the one %w wraps).
template <class... A>
Error errorf(std::string_view format, const A&... args) {
  int code = 0;
  auto pick = [&code](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (code == 0) code = a.sysErrno();
    }
  };
  (pick(args), ...);
  return Error(gofmtArgs(format, std::vector<FmtArg>{FmtArg(args)...}), code);
}

template <class... A>
std::unexpected<Error> failf(std::string_view format, const A&... args) {
  return std::unexpected<Error>(errorf(format, args...));
}

// The quoted form of a text: double quotes, with escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8; printable characters kept.
std::string quote(std::string_view s);

// %g-style shortest form of a floating value (1.5, 1e+06, 0.0001).
std::string formatFloatShortest(double v);

}  // namespace quor
