// The agent's repair of the desktop app: when its program is gone from the install folder
// but the opener file there still names a company, it is put back — only after two checks
// in a row have seen it missing. Started by the agent's start-up in its own task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/sync.h"

namespace quor::onboard {

inline constexpr auto kRepairFirst = std::chrono::minutes(1);
inline constexpr auto kRepairEvery = std::chrono::minutes(5);
inline constexpr int kSightings = 2;

class OpenerRepair {
 public:
  using Place = std::function<Result<void>(const std::string& address)>;
  // skip: the desktop app's own installer package owns the folder (none: never).
  OpenerRepair(std::filesystem::path folder, std::function<bool()> skip, Place place)
      : folder_(std::move(folder)), skip_(std::move(skip)), place_(std::move(place)) {}
  // One check; logs a repair, or a failed one once until a repair succeeds.
  void check();

 private:
  std::filesystem::path folder_;
  std::function<bool()> skip_;
  Place place_;
  int seen_ = 0;
  bool failedLogged_ = false;
};

// Waits a minute, then checks every five minutes until stop is closed.
void runOpenerRepair(const Signal& stop);
// The opener mode (quor-host under the desktop app's name): the exit code.
int runOpener();

}  // namespace quor::onboard
