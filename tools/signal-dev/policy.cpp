// What the agent's policy needs of the server: the device table behind /agent/whoami,
// the TURN server of /ice with time-limited credentials, the admin endpoints that send
// a command to an agent or rotate its token, and answers that tests replace.
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev {

std::string turnCredential(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace detail {
namespace {

constexpr std::string_view kAdminPrefix = "/admin/";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

Response jsonAnswer(const Request& req, http::status status, const Json& body) {
  return textResponse(req, status, body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                      "application/json");
}

Response adminSend(const Request& req, Context& ctx, const std::string& device) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("type")) {
    return textResponse(req, http::status::bad_request, "want one JSON object with a \"type\"\n");
  }
  if (device.empty()) return textResponse(req, http::status::bad_request, "device missing\n");
  if (!ctx.rooms.sendToHost(device, body.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    return textResponse(req, http::status::not_found, "no host in that room\n");
  }
  logPrintf("admin: sent %q to %q", body["type"].is_string() ? body["type"].get<std::string>() : "?", device);
  return jsonAnswer(req, http::status::ok, Json{{"sent", true}});
}

Response adminRotate(const Request& req, Shared& shared) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("token") || !body["token"].is_string() ||
      body["token"].get<std::string>().empty()) {
    return textResponse(req, http::status::bad_request, "want {\"token\": text}\n");
  }
  std::string token = body["token"];
  std::lock_guard lk(shared.m);
  if (!tokenIn(shared.currentToken, shared.acceptedTokens)) shared.acceptedTokens.push_back(shared.currentToken);
  shared.currentToken = token;
  if (body.contains("device") && body["device"].is_string()) shared.tokenDevices[token] = body["device"];
  logPrintf("admin: /agent/token now hands out a new token");
  return jsonAnswer(req, http::status::ok, Json{{"rotated", true}});
}

}  // namespace

std::optional<Response> handleAdmin(const Request& req, Context& ctx) {
  auto [path, query] = splitTarget(sv(req.target()));
  if (!path.starts_with(kAdminPrefix)) return std::nullopt;
  const Shared& shared = ctx.shared;
  if (shared.opts.adminSecret.empty() || !tokenIn(bearerToken(req), {shared.opts.adminSecret})) {
    return textResponse(req, http::status::unauthorized, "unauthorized\n");
  }
  if (req.method() != http::verb::post) return textResponse(req, http::status::method_not_allowed, "POST only\n");
  auto q = parseQuery(query);
  if (path == "/admin/send") return adminSend(req, ctx, q["device"]);
  if (path == "/admin/rotate") return adminRotate(req, ctx.shared);
  if (path == "/admin/setup-code") return jsonAnswer(req, http::status::ok, Json{{"code", mintCode(ctx.shared)}});
  return textResponse(req, http::status::not_found, "not found\n");
}

std::optional<Response> overridden(const Request& req, Shared& shared) {
  std::string path(splitTarget(sv(req.target())).first);
  std::lock_guard lk(shared.m);
  auto it = shared.overrides.find(path);
  if (it == shared.overrides.end()) return std::nullopt;
  return textResponse(req, static_cast<http::status>(it->second.status), it->second.body, "application/json");
}

Json iceAnswer(const Shared& shared, const std::string& user) {
  Json answer = shared.opts.ice.is_null() ? Json{{"iceServers", Json::array()}, {"turn", false}} : shared.opts.ice;
  if (!shared.opts.turn) return answer;
  const auto& t = *shared.opts.turn;
  long long expiry = static_cast<long long>(std::time(nullptr)) + t.ttl.count();
  std::string username = std::to_string(expiry) + ":" + user;
  answer["iceServers"].push_back(Json{{"urls", t.urls}, {"username", username},
                                      {"credential", turnCredential(t.secret, username)}});
  answer["turn"] = true;
  return answer;
}

Json whoamiHost(const Shared& shared, const std::string& token, const std::string& device) {
  std::lock_guard lk(shared.m);
  for (const auto& [t, bound] : shared.tokenDevices) {
    if (tokenIn(token, {t}) && bound != device) return Json{{"kind", "host"}, {"id", bound}, {"host", false}};
  }
  return Json{{"kind", "host"}, {"id", device}, {"host", true}};
}

}  // namespace detail
}  // namespace quor::signaldev
