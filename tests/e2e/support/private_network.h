// The test program's private network: entered once, from a GoogleTest environment, so
// that it happens before any thread of the program exists. Register it with
//   ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);
// and skip a test when PrivateNetwork::error is not empty.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/chromium.h"

namespace quor::testing {

// The private network is entered once, before any thread of the program exists.
struct PrivateNetwork : ::testing::Environment {
  static inline std::string error;
  void SetUp() override {
    if (auto r = enterPrivateNetwork(); !r) error = r.error().text();
  }
};

}  // namespace quor::testing
