/*
 * Turns a few facts about the computer into the complete description of the setup window. Two of
 * them steer nearly every choice: whether an agent is installed already, and whether a local
 * package lies beside setup. The first fills in the fields and replaces the status line; together
 * they select the buttons. Nothing is kept between calls and no window is touched, so the same
 * facts give the same description.
 */
#include "host/onboard/windowspec.h"

#include "app/core/brand.h"

namespace quor::onboard {
namespace {

using namespace platform;

std::string withoutScheme(const std::string& address) {
  for (std::string_view s : {"https://", "http://"}) {
    if (address.starts_with(s)) return address.substr(s.size());
  }
  return address;
}

}  // namespace

SetupWindowSpec setupWindowSpec(const WindowFacts& w) {
  SetupWindowSpec s;
  s.className = "HalvoranSetup";
  s.caption = "Halvoran Setup";
  s.heading = "Add this computer to Halvoran";
  s.intro =
      "Your Halvoran admin gives you your company's address and a setup code (in Halvoran: Manage, then Machines, "
      "then Make a setup code).";
  // An installed agent supplies both values, even if its name is empty; the computer's own name is
  // used only when there is no agent.
  std::string address = w.existing ? withoutScheme(w.existingAddress) : "";
  std::string name = w.existing ? w.existingName : w.hostName;
  // The setup code always starts empty, also for a computer that is already set up.
  s.fields = {
      {kSetupAddress, "Company address", 100, 120, 472, 26, "yourcompany." + std::string(app::kAccountDomain), address,
       200, false},
      {kSetupCode, "Setup code", 156, 176, 220, 24, "ABCDE-FGHJK", "", 40, true},
      {kSetupName, "Name for this computer", 212, 232, 472, 24, "", name, 40, false},
  };
  bool local = w.local;
  // With a local package the last two boxes have both their flags false; SetupForm::start ignores
  // their ticks in that case too.
  s.boxes = {
      {kSetupBoxFiles, "Share files and sound with this computer (untick for a till or anything that takes payments)",
       268, 36, true, true},
      {kSetupBoxPower, "Keep this computer awake on mains power, so it can always be reached", 308, 20, true, true},
      {kSetupBoxIcon, "Put Halvoran on the desktop and in the Start menu", 336, 20, !local, !local},
      {kSetupBoxOpen, "Open Halvoran when setup is done", 362, 20, !local, !local},
  };
  s.status = w.signer.empty() ? "" : "This installer is signed by " + w.signer + ".";
  // This replaces the signer line, which therefore appears only on a computer without an agent.
  if (w.existing) {
    s.status = local ? "Halvoran is already set up on this computer, as " + w.existingName +
                           ". Install again only to move this computer to another account."
                     : "Halvoran is already installed on this computer, as " + w.existingName +
                           ". Add icon puts it on the desktop and in the Start menu, with no setup code. Install "
                           "again only to move this computer to another account.";
  }
  // Add icon is offered only for an installed agent without a local package. It then carries the
  // true flag, and Install becomes "Install again" with false.
  if (!w.existing || local) {
    s.buttons = {{kSetupInstall, "Install", 296, true}};
  } else {
    s.buttons = {{kSetupAddIcon, "Add icon", 192, true}, {kSetupInstall, "Install again", 296, false}};
  }
  // The offsets 192, 296 and 400 lie 104 apart, so Cancel keeps its place whether one or two
  // buttons come before it.
  s.buttons.push_back({kSetupCancel, "Cancel", 400, false});
  s.stage = w.stage;
  return s;
}

}  // namespace quor::onboard
