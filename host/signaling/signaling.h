// The signaling loop: one WebSocket connection to the signaling server, kept up with
// back-off and pings, whose messages create, renew and end the single remote session
// and run the server's commands. It runs on the agent's main thread until `quit`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "host/signaling/session_seam.h"
#include "host/signaling/signaler.h"
#include "host/config/config.h"
#include "host/config/prompts.h"

namespace quor {

// Set at the first successful connection to the signaling server.
extern std::atomic<bool> signalEverConnected;
// A locked session could not tell the server at once; "lock-clients" goes out right
// after the next successful connection.
extern std::atomic<bool> pendingLockClients;

// The loop's timing. Production uses the defaults; tests shorten them.
inline constexpr Duration kPingEvery = std::chrono::seconds(25);  // keep-alive ping; idleness checked as often
inline constexpr Duration kIdleLimit = std::chrono::seconds(75);  // a connection that heard nothing this long is closed
inline constexpr Duration kReconnectDelay = std::chrono::seconds(1);    // pause after a connection ended
inline constexpr Duration kBackoffStart = std::chrono::seconds(1);      // first wait after a failed connect
inline constexpr Duration kBackoffMax = std::chrono::seconds(30);       // the wait doubles up to this
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(10); // name lookup, TCP, TLS and upgrade
inline constexpr size_t kSignalReadLimit = 262144;                      // a larger message ends the connection
inline constexpr Duration kConsentWait = std::chrono::seconds(30);      // how long the PC's user has to answer

struct SignalingOptions {
  Duration pingEvery = kPingEvery;
  Duration idleLimit = kIdleLimit;
  Duration reconnectDelay = kReconnectDelay;
  Duration backoffStart = kBackoffStart;
  Duration backoffMax = kBackoffMax;
  Duration writeDeadline = kSignalWriteDeadline;
  Duration handshakeTimeout = kHandshakeTimeout;
  size_t readLimit = kSignalReadLimit;
  std::string caFile;  // an extra trusted certificate for wss:// (tests)
};

// What the connect address tells the server about this agent (decided at start-up).
struct AgentFacts {
  bool touch = false;          // real touch injection is available
  std::string encoder;         // the chosen encoder family
  bool hevc = false;           // H.265 can be encoded
  std::string ffmpegVersion;
  std::string ffmpegLicence;
  std::string kfMode;          // "command" or "restart"; empty counts as "restart"
  bool elevated = false;       // the agent's own process is elevated
};

// The full WebSocket address: Signal + "/ws?role=host&token=..." and the agent's facts.
std::string signalURL(const Config& cfg, const AgentFacts& facts);

// The log line of a failed connect, with every occurrence of the token hidden.
std::string connectFailedLine(int status, std::string_view err, std::string_view token, Duration retryIn);

struct ConsentOutcome {
  bool allowed = false;
  std::string text;  // "allowed at the PC", "declined at the PC", ...
};

struct TouchReport {
  bool accepted = false;
  std::string text;
};

// A report for a command this build cannot carry out yet.
std::string notBuiltYet(std::string_view what);

// What the loop hands to the rest of the agent. The defaults stand in for the parts
// that plug in later: no consent is needed, the probes report that this build does not
// do them yet, and the process ends through std::_Exit.
struct SignalingDeps {
  std::filesystem::path configPath;  // beside it: the log and the connection mark
  AgentFacts facts;
  bool identityInUse = false;        // answers carry "pin": the persistent certificate is used
  SessionFactory newSession;         // required

  std::function<void(int status)> exitProcess = defaultExit;
  // A freshly updated build has reached the server (the updater keeps it).
  std::function<void()> confirmUpdate = [] {};

  // Consent: the reason when the PC's user must agree now to the phone of that consent
  // name, nothing when not. Without the consent memory, a PC set to "ask" or "code" asks
  // every time (and, with no question box or code gate, refuses): closed, never open.
  std::function<std::optional<std::string>(const Config&, const std::string& consentName)> consentNeeded =
      defaultConsentNeeded;
  // The access-code gate (Consent "code"): true lets the phone in; otherwise the gate has
  // answered the phone itself.
  std::function<bool(signaler& sig, const std::string& peerName, const OfferIdentity& id,
                     const std::string& consentName, const std::string& code)>
      codeGate = defaultCodeGate;
  // Asks at the PC (with the process-wide "asking" flag set while the question is up).
  std::function<ConsentOutcome(const std::string& peerName, bool view, Duration limit)> askConsent =
      [](const std::string&, bool, Duration) { return ConsentOutcome{false, "this PC cannot show the question"}; };
  std::function<void(const std::string& consentName)> consentAllowed = [](const std::string&) {};
  // Applies "policy"; true when the passkey requirement has just switched on.
  std::function<bool(bool mfa, int64_t idleSeconds)> applyPolicy = [](bool, int64_t) { return false; };

  // The codec for the offer's preference and SDP.
  std::function<std::string(const std::string& offerCodec, const std::string& sdp)> chooseCodec =
      [](const std::string&, const std::string&) { return std::string("h264"); };
  // The ICE servers of a new session, asked of the server.
  std::function<IceAnswer(const Config&)> fetchIce = fetchICE;
  // A session over UDP delivered nothing; remembered against UDP.
  std::function<void(const std::string& why)> noteUDPFailed = [](const std::string&) {};

  // "set-config" while no session is live: the summary of what was set, or the refusal.
  std::function<Result<std::string>(const std::filesystem::path& configPath, const Json& change)>
      applyConfigChange = [](const std::filesystem::path&, const Json&) -> Result<std::string> {
    return fail("this build does not do remote settings yet");
  };
  // Asks the updater to check now (a one-place queue: a full one drops the request).
  std::function<void()> checkUpdateNow = [] {};

  std::function<std::string()> probeLab = [] { return notBuiltYet("the encoder lab"); };
  std::function<TouchReport()> probeTouch = [] { return TouchReport{false, notBuiltYet("the touch probe")}; };
  std::function<std::string(const std::string& level)> probeEncode = [](const std::string&) {
    return notBuiltYet("the encode probe");
  };
  std::function<std::string()> probeCapacity = [] { return notBuiltYet("the capacity probe"); };
  // Posts a report to the server (reportDiag unless a test says otherwise).
  std::function<void(const Config&, const std::string& kind, const std::string& text)> report = defaultReport;

  static void defaultExit(int status);
  static std::optional<std::string> defaultConsentNeeded(const Config& cfg, const std::string& consentName);
  static bool defaultCodeGate(signaler& sig, const std::string& peerName, const OfferIdentity& id,
                              const std::string& consentName, const std::string& code);
  static void defaultReport(const Config& cfg, const std::string& kind, const std::string& text);
};

// Runs until quit closes, then closes the current session ("shutdown") and returns.
// A close with code 4000 ends the process (deps.exitProcess(3)).
void runSignaling(const Config& cfg, const Signal& quit, const SignalingDeps& deps,
                  const SignalingOptions& opts = {});

}  // namespace quor
