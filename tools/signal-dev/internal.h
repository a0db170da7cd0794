// The server's parts as they see each other: the shared state, the rooms, the HTTP
// handlers and the two kinds of connection. Everything here but `Shared` lives on the
// server's one I/O thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tools/signal-dev/body.h"
#include "tools/signal-dev/server.h"

namespace quor::signaldev::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

using Request = http::request<http::string_body>;
using Response = http::response<ServedBody>;

// The agent's read limit; a larger message would end its connection, so the server
// drops such messages instead of relaying them.
inline constexpr size_t kMaxMessage = 256 * 1024;
// Past this a message is not even drained: the connection is closed (message too big).
inline constexpr size_t kHardMessageMax = 64 * 1024 * 1024;
// Text queued for a peer that does not read; past this the peer is closed.
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// The phone reports a test can read back; a demo that runs for days keeps only these.
inline constexpr size_t kKeptPhoneReports = 4096;
// Request bodies (diagnostic reports are a few KiB).
inline constexpr size_t kMaxRequestBody = 1024 * 1024;
// An HTTP request (or TLS handshake) must arrive within this.
inline constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A WebSocket peer that sends nothing, not even the answer to the server's ping, for
// this long is gone (mobile phones vanish without closing).
inline constexpr auto kWsIdleTimeout = std::chrono::seconds(90);

// Everything the test hooks read or change; guarded by `m`, waiters woken by `cv`.
struct Shared {
  explicit Shared(ServerOptions o) : opts(std::move(o)) {}
  const ServerOptions opts;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::string currentToken;
  std::vector<std::string> acceptedTokens;
  std::vector<std::string> otherTokens;
  std::vector<std::string> hostTargets;
  std::map<std::string, std::vector<std::string>> fromHost;
  std::set<std::string> hostsUp;  // the devices whose room has a host
  std::vector<Json> diag;
  std::deque<Json> phoneReports;
  std::vector<std::string> httpLog;

  std::map<std::string, std::string> tokenDevices;  // starts as opts.tokenDevices
  struct RawAnswer {
    int status;
    std::string body;
  };
  std::map<std::string, RawAnswer> overrides;  // by path
  std::map<std::string, bool> setupCodes;  // normalised code -> used
  std::deque<int> busyClaims;              // statuses the next claims get instead
  std::vector<Json> claims;                // the accepted claims' bodies, without the code

  std::atomic<bool> answerPings{true};
  std::atomic<bool> answerStun{true};
  std::atomic<int> refuseHosts{0};

  enum class TokenKind { None, Host, Other };
  TokenKind tokenKind(std::string_view token) const;
  bool phoneSecretMatches(std::string_view secret) const;
  void logHttp(std::string_view method, std::string_view target, unsigned status);
};

// ---- Small helpers (util.cpp) ----

// The decoded key/value pairs of a query ("a=1&b=x+y" -> a:1, b:"x y"); first wins.
std::map<std::string, std::string> parseQuery(std::string_view query);
// "%41+b" -> "A b"; nothing when an escape is broken.
std::optional<std::string> queryUnescape(std::string_view s);
// As queryUnescape, but "+" stays a plus (URL paths).
std::optional<std::string> pathUnescape(std::string_view s);
// The target with the values of "token" and "secret" replaced by "<token>", "<secret>".
std::string redactTarget(std::string_view target);
// Constant-time: whether `given` equals one of `tokens` (empty never matches).
bool tokenIn(std::string_view given, const std::vector<std::string>& tokens);
// The token of an "Authorization: Bearer <t>" header, or "".
std::string bearerToken(const Request& req);
// Splits a target into path and query (without "?").
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// ---- Rooms (rooms.cpp) ----

// One WebSocket connection as the rooms see it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  virtual void closeWith(uint16_t code, std::string_view reason) = 0;
};

enum class Role { Host, Phone };

// Who asks to join, from the upgrade request.
struct Joiner {
  Role role = Role::Host;
  std::string device;  // the room
  std::string name;    // host: the PC's name
  std::string who;     // phone: display name
  bool view = false;   // phone: view only
  std::string id;      // phone: its own identity, or "" to have one assigned
};

class Rooms {
 public:
  explicit Rooms(Shared& shared) : shared_(shared) {}
  // Returns the identity the peer has in the room (the device for a host).
  std::string join(const Joiner& j, std::shared_ptr<Peer> peer);
  void leave(Role role, const std::string& device, Peer* peer);
  void fromHost(const std::string& device, Peer* peer, std::string text);
  void fromPhone(const std::string& device, const std::string& phoneId, std::string_view text);

  // Test hooks, run on the I/O thread.
  bool injectFromPhone(const std::string& device, Json msg, const std::string& phoneId);
  bool sendToHost(const std::string& device, std::string text, bool binary = false);
  bool closeHost(const std::string& device, uint16_t code);
  bool closeRoom(const std::string& device);
  void clear() { rooms_.clear(); }

 private:
  struct PhoneRef {
    std::string id;
    std::shared_ptr<Peer> peer;
  };
  struct Room {
    std::shared_ptr<Peer> host;
    std::vector<PhoneRef> phones;
  };
  void relayToHost(Room& room, const std::string& device, Json msg);
  void presence(Room& room);
  void dropIfEmpty(const std::string& device);
  void setHostUp(const std::string& device, bool up);

  Shared& shared_;
  std::map<std::string, Room> rooms_;
  uint64_t phoneCounter_ = 0;
};

// ---- Connections (http_session.cpp, ws_session.cpp) ----

struct Context {
  asio::io_context& ioc;
  Shared& shared;
  Rooms& rooms;
  ssl::context* tls;  // null: plain connections
};

// Serves one accepted connection (TLS handshake first when configured).
void serveSocket(tcp::socket socket, Context& ctx);

// What to do with a /ws upgrade request: join as this, or answer with this refusal.
std::variant<Joiner, Response> admitWs(const Request& req, Shared& shared);

// Takes over the stream of an admitted upgrade request.
void startWs(beast::tcp_stream stream, Request req, Joiner who, Context& ctx);
void startWs(beast::ssl_stream<beast::tcp_stream> stream, Request req, Joiner who, Context& ctx);

// ---- Policy (policy.cpp, stun.cpp) ----

// POST /admin/...: the answer, or nothing for any other path.
std::optional<Response> handleAdmin(const Request& req, Context& ctx);
// ---- Setup codes (enroll.cpp) ----

// The code as the server keys it: upper case, without blanks, tabs and hyphens.
std::string normaliseSetupCode(std::string_view typed);
// A new one-time code, written "ABCDE-FGHJK".
std::string mintCode(Shared& shared);
// POST /enroll/claim.
Response enrollClaim(const Request& req, Shared& shared);

// The replacement answer of a GET path, if a test set one.
std::optional<Response> overridden(const Request& req, Shared& shared);
// The /ice answer: the configured servers plus the TURN server with fresh credentials.
Json iceAnswer(const Shared& shared, const std::string& user);
// /agent/whoami for a token the server accepts as a host's.
Json whoamiHost(const Shared& shared, const std::string& token, const std::string& device);

// The STUN responder: answers on the I/O thread until the socket closes.
class StunResponder {
 public:
  StunResponder(asio::io_context& ioc, Shared& shared) : sock_(ioc), shared_(shared) {}
  Result<uint16_t> open(const std::string& bindAddress, uint16_t port);
  void close();

 private:
  void receive();
  asio::ip::udp::socket sock_;
  Shared& shared_;
  std::array<uint8_t, 1500> buf_{};
  asio::ip::udp::endpoint from_;
};

// ---- HTTP endpoints (http_routes.cpp, files.cpp) ----

// The answer to one plain HTTP request.
Response handleHttp(const Request& req, Shared& shared);
// A response with a text body and its content type.
Response textResponse(const Request& req, http::status status, std::string body,
                      std::string_view contentType = "text/plain; charset=utf-8");
// GET/HEAD of the file at `rel` (a URL path, still escaped) under `root`, with ranges.
// With `index`, a folder (the root included) stands for its "index.html".
Response serveFile(const Request& req, const std::filesystem::path& root, std::string_view rel, bool index);

}  // namespace quor::signaldev::detail
