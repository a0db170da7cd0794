// The checks of the Windows test programs (GoogleTest has no mingw-w64 build here): each
// counts a pass or prints the failing line; a program ends with "N passed, N failed".
#pragma once

#include <windows.h>

#include <cstdio>
#include <string_view>

#include "common/gofmt.h"

namespace quor::wintest {

// Whether this program runs under Wine (its ntdll exports wine_get_version); checks of what
// Wine does not implement turn into notes there.
inline bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, std::string_view what, int line) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAIL line %d: %.*s\n", line, static_cast<int>(what.size()), what.data());
}

template <class A, class B>
void checkEq(const A& got, const B& want, std::string_view what, int line) {
  if (got == want) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAIL line %d: %.*s\n  got:  %s\n  want: %s\n", line, static_cast<int>(what.size()), what.data(),
              gofmt("%v", got).c_str(), gofmt("%v", want).c_str());
}

}  // namespace quor::wintest

#define CHECK(cond) ::quor::wintest::check((cond), #cond, __LINE__)
#define CHECK_EQ(got, want) ::quor::wintest::checkEq((got), (want), #got " == " #want, __LINE__)
