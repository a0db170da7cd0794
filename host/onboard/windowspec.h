// What the setup window shows for this computer: its texts, fields, boxes and buttons in
// 96-DPI units. Portable and free of the rest of setup, so the Windows window's own test
// builds the same window.
#pragma once

#include <filesystem>
#include <string>

#include "platform/setupwindow.h"

namespace quor::onboard {

struct WindowFacts {
  std::filesystem::path stage;
  bool local = false;     // a local package lies beside setup
  bool existing = false;  // an agent of a company is installed already
  std::string existingAddress, existingName;
  std::string hostName;
  std::string signer;     // who signed the installer, or empty
};

platform::SetupWindowSpec setupWindowSpec(const WindowFacts& facts);

}  // namespace quor::onboard
