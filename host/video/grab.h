// The capture source of this machine. Desktop Duplication is refused in some real
// sessions (remote desktop sessions, virtual machines with a basic display adapter, some
// hybrid-graphics laptops) and under Wine; start-up then captures the same desktop through
// GDI, at the same frame rate with the pointer drawn. The choice is made once, by grabbing
// one frame with each source in the platform's order, and is handed to every command line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/ffargs.h"

namespace quor::video {

// The longest one frame's grab may take.
inline constexpr std::chrono::seconds kGrabCheckLimit{15};

struct GrabHost {
  std::vector<std::string_view> grabs;  // the sources to try, the preferred first
  // Runs ffmpeg with the arguments; an error (with what ffmpeg said) when it failed.
  std::function<Result<void>(const std::vector<std::string>& args)> run;
  std::function<void(const std::string& line)> log;

  // The platform's sources, the configured ffmpeg run with kGrabCheckLimit, the agent's log.
  static GrabHost standard(const std::string& ffmpeg);
};

// The command line that grabs one frame with a source, at the frame rate of level "lo".
std::vector<std::string> grabCheckArgs(const Config& cfg, std::string_view grab, const CmdlineEnv& env);

// The first source that gives a frame. When that is not the preferred one, logs once
// "capture: Desktop Duplication is not available here (%v); capturing through GDI" with the
// preferred source's error. When none gives a frame the preferred one stays, and the
// encoder probes report why.
std::string chooseGrab(const Config& cfg, const CmdlineEnv& env, const GrabHost& host);

}  // namespace quor::video
