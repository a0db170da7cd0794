// The person at the PC, wired into the signaling loop and every session: the consent
// memory and the question, the access-code gate, the owner's policy, the notice with its
// End button and hit test, and real touch. Called once by main while it builds the
// loop's parts (on the main thread); what it installs runs on the threads each part says.
#pragma once

#include "host/session/session.h"
#include "host/signaling/signaling.h"

namespace quor::person {

void wireSignaling(SignalingDeps& deps, const Config& cfg);
void wireSession(SessionHooks& hooks, const Config& cfg);

}  // namespace quor::person
