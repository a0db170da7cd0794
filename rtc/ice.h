// ICE over libnice: one agent with one stream and one component (everything is bundled
// and RTCP is multiplexed), controlled (we answer), trickling both ways. All of it runs
// on the shared event loop; every method here must be called on the loop thread. A
// callback may close the transport but must not destroy it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/loop.h"

namespace quor::rtc {

// One ICE server as the signaling server hands it out.
struct IceServer {
  std::vector<std::string> urls;  // "stun:host[:port]", "turn:host[:port][?transport=tcp]", "turns:host[:port]"
  std::string username;           // the last three are left out of JSON when empty
  std::string credential;
  std::string credentialType;

  bool operator==(const IceServer&) const = default;
};

enum class TransportPolicy { All, Relay };

// When a connection counts as disconnected and as failed, and how often it is kept alive.
struct IceTiming {
  std::chrono::milliseconds disconnectedAfter{4000};  // without inbound traffic
  std::chrono::milliseconds failedAfter{12000};       // more, after being disconnected
  std::chrono::milliseconds keepAliveEvery{2000};
};

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };
std::string_view toString(IceState s);

// One ICE server address, parsed.
struct IceServerUrl {
  enum class Scheme { Stun, Turn, Turns };
  Scheme scheme = Scheme::Stun;
  std::string host;
  uint16_t port = 0;
  bool tcp = false;  // turn: with ?transport=tcp, and always for turns:
};
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

// A server ready for the agent: its host name resolved to an IP address.
struct ResolvedServer {
  IceServerUrl url;
  std::string ip;
  std::string username;
  std::string credential;
};
// Parses and resolves every URL (this blocks on DNS; call it off the loop thread). A URL
// that does not parse or resolve is logged and left out.
std::vector<ResolvedServer> resolveIceServers(const std::vector<IceServer>& servers);

struct CandidateInfo {
  std::string type;           // "host", "srflx", "prflx", "relay"
  std::string protocol;       // "udp", "tcp"
  std::string relayProtocol;  // for our relay candidates: "udp", "tcp", "tls" (empty when not known)
  std::string address;
  uint16_t port = 0;
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

// Reads the parts of a "candidate:..." line (with or without "a=") that we look at.
Result<CandidateInfo> parseCandidateLine(std::string_view line);
// Whether the candidate hides its address behind an mDNS name ("<uuid>.local").
bool isMdnsCandidate(std::string_view line);

struct IceConfig {
  std::vector<IceServer> servers;
  TransportPolicy policy = TransportPolicy::All;
  // Local addresses to gather host candidates on; empty means every interface. Tests
  // give "127.0.0.1" so that no traffic leaves the machine's loopback.
  std::vector<std::string> allowedAddresses;
  IceTiming timing;
};

class IceTransport {
 public:
  struct Callbacks {
    std::function<void(const std::string& candidate)> onCandidate;  // "candidate:..."
    std::function<void()> onGatheringDone;
    std::function<void(IceState)> onState;
    std::function<void(std::span<const uint8_t>)> onData;
    // Nothing has arrived for a keep-alive interval: the owner should make the peer answer.
    std::function<void()> onQuiet;
  };

  // On the loop thread; `servers` are config.servers resolved by resolveIceServers.
  static Result<std::unique_ptr<IceTransport>> create(std::shared_ptr<EventLoop> loop, const IceConfig& config,
                                                      const std::vector<ResolvedServer>& servers, Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  std::string localUfrag() const;
  std::string localPwd() const;
  // The peer's credentials; new ones after the first are an ICE restart.
  Result<void> setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // Starts gathering (once).
  Result<void> gather();
  // A trickled or offered candidate. False when it is skipped: an mDNS name, another
  // component, or a generation (ufrag) that is not the current one.
  Result<bool> addRemoteCandidate(std::string_view line, std::string_view ufrag = {});
  void remoteGatheringDone();
  // New local credentials; remote candidates and credentials are forgotten until set again.
  Result<void> restart();
  // The local candidates gathered so far, as "candidate:..." lines.
  std::vector<std::string> localCandidates() const;
  bool gatheringDone() const { return gatheringDone_; }

  bool send(std::span<const uint8_t> datagram);
  IceState state() const { return state_; }
  std::optional<CandidatePair> selectedPair() const { return selected_; }
  void close();

  struct Agent;  // the libnice side, in ice.cpp

 private:
  IceTransport() = default;
  void setState(IceState s);
  void onNiceState(unsigned niceState);
  std::string relayProtocol() const;
  void received(std::span<const uint8_t> data);
  bool tick();

  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<Agent> agent_;
  Callbacks cb_;
  IceTiming timing_;
  std::vector<ResolvedServer> relays_;
  IceState state_ = IceState::New;
  bool gathering_ = false;
  bool gatheringDone_ = false;
  std::string remoteUfrag_;
  std::string remotePwd_;
  std::optional<CandidatePair> selected_;
  std::chrono::steady_clock::time_point lastReceived_{};
  std::chrono::steady_clock::time_point lastQuiet_{};
  EventLoop::Timer timer_;
};

}  // namespace quor::rtc
