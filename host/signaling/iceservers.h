// The ICE server list of a new session: asked of the signaling server, with plain STUN on a
// public server when that fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/json.h"
#include "host/config/config.h"
#include "host/signaling/udpprobe.h"
#include "rtc/ice.h"

namespace quor {

// The public STUN server used when the signaling server gives no ICE servers (and probed
// for UDP health).
inline constexpr std::string_view kPublicStunHost = "stun.cloudflare.com";
inline constexpr int kPublicStunPort = 3478;

inline constexpr Duration kIceFetchTimeout = std::chrono::seconds(8);
inline constexpr size_t kIceBodyMax = 64 * 1024;  // a longer answer is cut and then does not parse

using IceServer = rtc::IceServer;

// The server's answer: {"iceServers": [...], "turn": bool}.
struct IceAnswer {
  std::vector<IceServer> servers;
  bool turn = false;  // the server offers TURN relays
};

Json iceServerToJson(const IceServer& s);
// Parses the answer body; a wrong JSON type anywhere is an error.
Result<IceAnswer> parseIceAnswer(std::string_view body);

// The single server "stun:<host>:<port>" of the public STUN server (or its setting).
IceAnswer stunOnly(const StunTarget& stun = defaultStunTarget());

// GET httpBase + "/ice" with the device token; plain STUN (logged) on any failure.
IceAnswer fetchICE(const Config& cfg);
// The same with the STUN server of the setting as the fallback.
IceAnswer fetchICEWithFallback(const Config& cfg, const StunTarget& stun);

}  // namespace quor
