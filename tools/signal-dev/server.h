// The development signaling server: WebSocket rooms that relay between one host agent
// and its phones, and the HTTP endpoints the agent relies on (/ice, /agent/token,
// /agent/whoami, /agent/diag, /dl/...), plus the web phone's static files. The same
// server runs in-process as the fake server of the integration tests, so it carries a
// few thread-safe test hooks.
//
// Rooms and relaying:
//  - /ws?role=host&token=T&device=D&name=N[&...] makes the connection the host of room
//    D. Every other query key the agent sends is accepted and kept in
//    hostConnectTargets(). A second host for D takes the room; the old one is closed
//    with code 4000. Closing a room closes everyone in it with code 4005.
//  - /ws?role=phone&device=D&secret=S[&who=W][&view=1][&id=P] joins room D as a phone
//    (a phone may arrive before the host). The phone's identity is its "id" when given
//    (1-64 of A-Z a-z 0-9 . _ -), else one the server assigns ("phone-1", "phone-2"...).
//  - Phone to host: a JSON object, with "device" set to the phone's identity (whatever
//    the phone put there is overwritten). Anything else a phone sends is dropped.
//  - Host to phones: a JSON object with a string "device" goes only to the phones of
//    that identity; any other JSON object goes to every phone of the room. The bare
//    word "ping" is answered with "pong"; "lock-clients" and text that is not a JSON
//    object are kept for the tests and not relayed.
//  - A joining phone makes the server send the host {"type":"peer","who":W,"view":B}.
//    Each change of the phone count sends the host {"type":"presence","clients":N} and
//    the phones {"type":"presence","clients":N,"host":B}; so do a host's arrival (the
//    host hears it only when phones are already there) and departure (phones only).
//    A phone leaving sends nothing else: no "bye" on its behalf.
//  - Messages over 256 KiB, binary messages and malformed messages are dropped; the
//    connection stays.
//
// Policy (policy.cpp, stun.cpp):
//  - /agent/token answers the current token (setTokens or POST /admin/rotate changes it);
//    /agent/whoami answers from the device table: a token bound to a device opens only
//    that device ("host": false, with the bound device as "id", for any other).
//  - POST /admin/send?device=D (bearer: the admin secret) sends the body, one JSON
//    object such as {"type":"set-config","config":{...}} or {"type":"policy",...}, to
//    the device's host; POST /admin/rotate with {"token":T} makes T the token
//    /agent/token hands out (the old ones still open rooms).
//  - POST /admin/probe?device=D&what=encode|lab|touch|capacity|log[&level=L][&match=M]
//    asks the device's host for that probe and answers {"sent","kind","from","reports"};
//    GET /admin/diag?device=D[&kind=K][&from=N] shows the diagnostic reports agents
//    posted to /agent/diag, as text, from report N on. Each report is also logged.
//  - A STUN responder on UDP (Binding Requests get a Binding Success Response with the
//    sender's XOR-MAPPED-ADDRESS).
//  - With TURN set, /ice adds a TURN server whose credentials follow the REST
//    convention of a shared secret: username "<expiry>:<device>", credential
//    base64(HMAC-SHA1(secret, username)), and answers "turn": true.
//
// Setup (enroll.cpp): POST /enroll/claim with {"code": C, "name": N} uses up a code the
// server minted (POST /admin/setup-code, the program's -setup-code flag, mintSetupCode)
// and answers {"ok": true, "token": T, "error": ""} with a fresh credential T that opens
// rooms and endpoints from then on; a code it does not know, or one already used, gets
// {"ok": false, "token": "", "error": ""}.
//
// HTTP: every endpoint but the static files, /dl and /enroll/claim wants "Authorization: Bearer <t>"
// (tokens are compared in constant time); /ice also takes the phone secret, as bearer
// or ?secret=, so that the web phone can ask for it. POST /phone-report takes only the
// phone secret: the web phone's measurements, one JSON object a request, kept for the
// tests and appended to the measurement file as one line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quor::signaldev {

struct ServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Tokens that open a room as host (bearer header or ?token=). The first is the token
  // /agent/token hands out until setTokens says otherwise.
  std::vector<std::string> hostTokens;
  // Phones give it as ?secret= (or as bearer); empty refuses every phone.
  std::string phoneSecret;
  // The answer of GET /ice: {"iceServers":[...],"turn":bool}. Null answers an empty list.
  nlohmann::json ice;
  std::filesystem::path staticDir;  // served at / (empty: nothing)
  std::filesystem::path dlDir;      // served at /dl/<path> (empty: nothing)
  std::filesystem::path measureFile;  // phone reports appended here (empty: kept in memory only)
  // Certificate and key (PEM files): https and wss instead of http and ws.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;
  // Host tokens bound to a device (the device table /agent/whoami answers from); a
  // token not in it opens any device.
  std::map<std::string, std::string> tokenDevices;
  // The bearer of POST /admin/...; empty: no admin endpoints.
  std::string adminSecret;
  // The STUN responder's UDP port on bindAddress: -1 none, 0 any free port.
  int stunPort = -1;
  // TURN relays with time-limited credentials from a shared secret.
  struct Turn {
    std::string secret;
    std::vector<std::string> urls;  // "turn:10.1.0.1:3478?transport=tcp", "turns:10.1.0.1:5349"
    std::chrono::seconds ttl{24 * 3600};
  };
  std::optional<Turn> turn;
  // One-time setup codes POST /enroll/claim accepts (more can be minted).
  std::vector<std::string> setupCodes;
};

// The TURN REST credential for a username: base64(HMAC-SHA1(secret, username)).
std::string turnCredential(const std::string& secret, const std::string& username);

class Server {
 public:
  // Listening when it returns.
  static Result<std::unique_ptr<Server>> start(ServerOptions options);
  // Stops serving and joins the server's thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  std::string wsBase() const;    // "ws://127.0.0.1:port" (wss:// with TLS)
  std::string httpBase() const;  // "http://127.0.0.1:port" (https:// with TLS)

  // ---- Test hooks (thread-safe; never call them from the server's own handlers). ----

  // The request target (path and query, as sent) of every host /ws upgrade request,
  // refused ones included, in order.
  std::vector<std::string> hostConnectTargets() const;
  // Waits until at least `count` host upgrade requests have arrived.
  bool waitHostConnects(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a host of the device is connected.
  bool waitHost(const std::string& device, std::chrono::milliseconds timeout) const;
  // Every text message the hosts of the device sent, raw, in order (oversized ones,
  // which are dropped unread, excepted).
  std::vector<std::string> fromHost(const std::string& device) const;
  // The first message from the device's hosts (already sent or still to come) that the
  // predicate accepts; nothing when none did before the time was up.
  std::optional<std::string> waitFromHost(const std::string& device,
                                          const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds timeout) const;

  // Relays msg to the device's host as a phone of the room would, with "device" set to
  // `phone`. False when the room has no host.
  bool injectFromPhone(const std::string& device, nlohmann::json msg,
                       const std::string& phone = "phone-0");
  // Sends any text message to the device's host. False when there is none.
  bool sendRawToHost(const std::string& device, const std::string& text);
  // A binary message (tests: the agent must ignore it).
  bool sendBinaryToHost(const std::string& device, const std::string& bytes);
  // Closes the device's host connection with the code (4000, 4005, 1000...).
  bool closeHost(const std::string& device, uint16_t code);
  // Closes the room: the host and every phone get code 4005.
  bool closeRoom(const std::string& device);
  // false: a host's "ping" gets no "pong".
  void setAnswerPings(bool answer);
  // Non-zero: host upgrade requests are refused with that HTTP status.
  void setRefuseHosts(int httpStatus);
  // Replaces the tokens: /agent/token answers `current`; `accepted` (and `current`)
  // open rooms and endpoints; /agent/whoami answers "host": false for `others` (tokens
  // the server knows that open no PC).
  void setTokens(std::string current, std::vector<std::string> accepted,
                 std::vector<std::string> others = {});
  // Binds a token to a device in the device table.
  void bindToken(const std::string& token, const std::string& device);
  // Replaces the answer of GET `path` (status and body as given, before any check);
  // status 0 removes the replacement. For answers no real server gives.
  void overrideAnswer(const std::string& path, int status, std::string body);
  // The STUN responder's port (0: none); false stops its answers (a lossy network).
  uint16_t stunPort() const;
  void setStunAnswers(bool answer);
  // The JSON bodies POSTed to /agent/diag, in order.
  std::vector<nlohmann::json> diagReports() const;
  // The phones' reports POSTed to /phone-report, in order (the latest ones).
  std::vector<nlohmann::json> phoneReports() const;
  // The first kept phone report (already in or still to come) the predicate accepts;
  // nothing when none did before the time was up.
  std::optional<nlohmann::json> waitPhoneReport(const std::function<bool(const nlohmann::json&)>& pred,
                                                std::chrono::milliseconds timeout) const;
  // A new one-time setup code for POST /enroll/claim, written "ABCDE-FGHJK".
  std::string mintSetupCode();
  // The next claims are answered with these statuses (429, 503...) before any check.
  void busyClaims(std::vector<int> statuses);
  // The names of the accepted claims, in order.
  std::vector<std::string> claimedNames() const;
  // "METHOD target status" for every HTTP request (upgrades too), tokens and secrets in
  // the target replaced by "<token>" and "<secret>".
  std::vector<std::string> httpLog() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::signaldev
