// The ICE policy of new sessions and the "start over" message. These are the first,
// plain versions: every session gets the servers as the signaling server gave them, and
// every start-over is told at once. The memory of failed UDP paths replaces them (same
// names, same header).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/signaling/ice.h"

namespace quor {

class signaler;

struct SessionIce {
  std::vector<IceServer> servers;
  std::string reason;  // why the session goes through the relay over TCP/TLS; "" when not
};

// The ICE servers (and transport reason) for a new session.
SessionIce sessionICE(const std::vector<IceServer>& servers, bool turn);

// Tells the phone to make a new connection instead of an ICE restart.
void tellStartOver(signaler* sig, std::string_view reason);

}  // namespace quor
