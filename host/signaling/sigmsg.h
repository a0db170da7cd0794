// The signaling message: one JSON object per WebSocket text frame (plus three bare
// words that are not JSON), its written form, its parsing, and the identity an offer
// gives the session it opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace quor {

// The bare-word messages: the whole text frame is the word.
inline constexpr std::string_view kWordPing = "ping";               // agent to server
inline constexpr std::string_view kWordPong = "pong";               // server to agent
inline constexpr std::string_view kWordLockClients = "lock-clients";  // agent to server

// An ICE candidate as the browser hands it over (the candidate-init dictionary).
struct IceCandidateInit {
  std::string candidate;                    // always written
  std::optional<std::string> sdpMid;        // null when absent
  std::optional<uint16_t> sdpMLineIndex;    // null when absent
  std::optional<std::string> usernameFragment;  // null when absent

  bool operator==(const IceCandidateInit&) const = default;
};

// One signaling message. Every field but Type is left out of the written form when it
// is empty, zero or false; the optional ones when they are absent.
struct sigMsg {
  std::string Type;
  std::string SDP;
  std::string Q;
  std::optional<IceCandidateInit> Candidate;
  std::optional<bool> Host;
  std::optional<int64_t> Clients;
  std::optional<Json> Config;  // an object; left out when absent or empty
  bool Restart = false;
  bool Nothing = false;
  std::optional<bool> MFA;
  int64_t Idle = 0;
  bool Pin = false;
  std::string Codec;
  std::string Match;
  std::string Level;
  std::string Who;
  bool View = false;
  std::string Mode;
  std::string Device;
  bool OnlyControl = false;
  bool Prompts = false;
  std::string State;
  std::string Why;
  std::string By;
  std::string Code;
  int64_t Left = 0;
  int64_t Tries = 0;
};

Json candidateToJson(const IceCandidateInit& c);
Result<IceCandidateInit> candidateFromJson(const Json& j);

// The JSON object of a message, keys in the record's order.
nlohmann::ordered_json sigMsgToJson(const sigMsg& m);
// The text of one frame; text that is not UTF-8 is written with U+FFFD in its place.
std::string encodeSigMsg(const sigMsg& m);
// Parses one frame into a fresh record. Unknown keys are ignored; a value of the wrong
// JSON type (or text that is not a JSON object) makes the whole frame unusable.
Result<sigMsg> parseSigMsg(std::string_view text);

// Who a session belongs to, as the offer that opened it says.
struct OfferIdentity {
  std::string peerName;
  bool view = false;
  std::string device;
  bool stamped = false;  // bound to the phone's device identity
  bool prompts = false;  // the phone can answer the PC's prompts

  bool operator==(const OfferIdentity&) const = default;
};

// The last "peer" message seen on this connection.
struct PeerNote {
  std::string name;  // already clipped
  bool view = false;
};

// The identity of an offer: from its own fields when it names a "mode", else (older
// phones) from the last "peer" message, unstamped and without prompts.
OfferIdentity fromOffer(const sigMsg& offer, const PeerNote& lastPeer);

// A display name trimmed of white space and cut to at most 40 bytes, never inside a
// multi-byte character.
std::string clipName(std::string_view name);

}  // namespace quor
