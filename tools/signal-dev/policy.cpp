// What the agent's policy needs of the server: the device table behind /agent/whoami,
// the TURN server of /ice with time-limited credentials, the admin endpoints that send
// a command to an agent or rotate its token, ask it for a probe and read the reports
// that come back, and answers that tests replace.
#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev {

// SHA-1 yields 20 bytes, so the buffer is 4 * ((20 + 2) / 3) + 1 = 29 characters: 28 of base64 and
// the NUL that EVP_EncodeBlock writes after them. The function returns 28, without the NUL, and
// the resize cuts the string to that, so no stray zero byte ends up in the credential.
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

// The result points into the same memory as s, so it must not outlive the request it was taken
// from.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Bytes that are not valid UTF-8 are replaced while dumping; the default error handler would throw
// on them. The indent of -1 keeps the answer on one line.
Response jsonAnswer(const Request& req, http::status status, const Json& body) {
  return textResponse(req, status, body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                      "application/json");
}

// Parsing with exceptions off turns bad input into a discarded value, which gets a 400 like any
// body without a "type". The host receives the parsed object dumped again, not the bytes of the
// request, so spacing may differ.
Response adminSend(const Request& req, Context& ctx, const std::string& device) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("type")) {
    return textResponse(req, http::status::bad_request, "want one JSON object with a \"type\"\n");
  }
  if (device.empty()) return textResponse(req, http::status::bad_request, "device missing\n");
  if (!ctx.rooms.sendToHost(device, body.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    return textResponse(req, http::status::not_found, "no host in that room\n");
  }
  // Only the presence of "type" was checked above, so a value that is not a string is still sent
  // and merely shows as "?" in the log.
  logPrintf("admin: sent %q to %q", body["type"].is_string() ? body["type"].get<std::string>() : "?", device);
  return jsonAnswer(req, http::status::ok, Json{{"sent", true}});
}

// The body is checked in full before the lock is taken, so a refused request changes nothing. All
// the token changes then happen under one lock, and readers that take it see either the old state
// or the new one.
Response adminRotate(const Request& req, Shared& shared) {
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("token") || !body["token"].is_string() ||
      body["token"].get<std::string>().empty()) {
    return textResponse(req, http::status::bad_request, "want {\"token\": text}\n");
  }
  std::string token = body["token"];
  std::lock_guard lk(shared.m);
  // The outgoing token must be saved before the next line overwrites it, or agents still holding
  // it would lose access. The check avoids a duplicate, for instance when the current token is the
  // first of the configured host tokens, which is on the accepted list already.
  if (!tokenIn(shared.currentToken, shared.acceptedTokens)) shared.acceptedTokens.push_back(shared.currentToken);
  shared.currentToken = token;
  if (body.contains("device") && body["device"].is_string()) shared.tokenDevices[token] = body["device"];
  logPrintf("admin: /agent/token now hands out a new token");
  return jsonAnswer(req, http::status::ok, Json{{"rotated", true}});
}

// The probes an owner may ask an agent for, by the short name of /admin/probe, with the
// kind their report comes back under.
struct probeKind {
  std::string_view what, type, kind;
};
// A new probe needs its row here and its name in the error text of adminProbe, which spells the
// list out by hand.
constexpr probeKind kProbes[] = {
    {"encode", "probe-encode", "encode"}, {"lab", "probe-lab", "lab"},       {"touch", "probe-touch", "touch"},
    {"capacity", "probe-capacity", "capacity"}, {"log", "probe-log", "log"},
};

// POST /admin/probe?device=D&what=encode|lab|touch|capacity|log[&level=L][&match=M]:
// sends the probe to the device's host and answers where its report will be found
// (GET /admin/diag?device=D&kind=K&from=N).
Response adminProbe(const Request& req, Context& ctx, std::map<std::string, std::string>& q) {
  const probeKind* p = nullptr;
  for (const auto& k : kProbes) {
    // Looking a key up with [] adds an empty value when it is missing, so absent and empty
    // parameters are treated alike. That is also why q cannot be const.
    if (k.what == q["what"]) p = &k;
  }
  if (!p) return textResponse(req, http::status::bad_request, "what: one of encode, lab, touch, capacity, log\n");
  // The reference stays good although the lookups below may insert keys, because a std::map does
  // not move its elements.
  const std::string& device = q["device"];
  if (device.empty()) return textResponse(req, http::status::bad_request, "device missing\n");
  Json msg{{"type", p->type}};
  if (!q["level"].empty()) msg["level"] = q["level"];
  if (!q["match"].empty()) msg["match"] = q["match"];
  size_t from = 0;
  {
    // The count is taken before the probe goes out, so a quick answer cannot land ahead of the
    // starting point. With 3 reports stored, from is 3 and the answer's link ends in "&from=3";
    // the next report gets index 3. Reports of all devices share this numbering.
    std::lock_guard lk(ctx.shared.m);
    from = ctx.shared.diag.size();
  }
  if (!ctx.rooms.sendToHost(device, msg.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    return textResponse(req, http::status::not_found, "no host in that room\n");
  }
  logPrintf("admin: asked %q for %s", device, p->type);
  return jsonAnswer(req, http::status::ok,
                    Json{{"sent", true}, {"kind", p->kind}, {"from", from},
                         {"reports", "/admin/diag?device=" + device + "&kind=" + std::string(p->kind) +
                                         "&from=" + std::to_string(from)}});
}

// GET /admin/diag?device=D[&kind=K][&from=N]: the diagnostic reports the agents posted,
// oldest first, as text an owner can read; N skips the reports before it.
Response adminDiag(const Request& req, Context& ctx, std::map<std::string, std::string>& q) {
  size_t from = 0;
  if (!q["from"].empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(q["from"].c_str(), &end, 10);
    // strtoull stops at the first character it cannot use, so "12x" leaves end at the "x" and is
    // refused. A missing or empty value never gets here and leaves from at 0.
    if (!end || *end != '\0') return textResponse(req, http::status::bad_request, "from: a report number\n");
    from = static_cast<size_t>(n);
  }
  std::string out;
  // The lock is held for the whole loop because all refers to the shared list itself, not to a
  // copy.
  std::lock_guard lk(ctx.shared.m);
  const auto& all = ctx.shared.diag;
  // A start at or past the end of the list skips the loop and gives an empty 200 answer, so a
  // caller can poll for a report that has not come yet.
  for (size_t i = from; i < all.size(); i++) {
    const Json& r = all[i];
    // A field that is missing or not a string reads as empty, so an odd report is still listed and
    // cannot make the dump throw.
    auto field = [&r](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
    if (!q["device"].empty() && field("id") != q["device"]) continue;
    if (!q["kind"].empty() && field("kind") != q["kind"]) continue;
    // The number shown is the position in the whole list, not among the filtered reports. After
    // seeing "report 7", from=8 continues behind it whatever filters are set.
    out += "--- report " + std::to_string(i) + ": " + field("kind") + " from " + field("id") + " (" + field("name") +
           ", agent " + field("version") + ")\n" + field("text");
    // Ends a report whose text lacks a final newline, so that the next header starts on its own
    // line.
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return textResponse(req, http::status::ok, out);
}

}  // namespace

// An empty optional means the path is not an admin path and the caller should go on. The bearer is
// checked before the path and the method, so without the secret even an unknown admin path answers
// 401, not 404.
std::optional<Response> handleAdmin(const Request& req, Context& ctx) {
  auto [path, query] = splitTarget(sv(req.target()));
  if (!path.starts_with(kAdminPrefix)) return std::nullopt;
  const Shared& shared = ctx.shared;
  // With no admin secret configured every admin request is refused, whatever bearer it carries.
  if (shared.opts.adminSecret.empty() || !tokenIn(bearerToken(req), {shared.opts.adminSecret})) {
    return textResponse(req, http::status::unauthorized, "unauthorized\n");
  }
  auto q = parseQuery(query);
  if (path == "/admin/diag") {
    if (req.method() != http::verb::get) return textResponse(req, http::status::method_not_allowed, "GET only\n");
    return adminDiag(req, ctx, q);
  }
  if (req.method() != http::verb::post) return textResponse(req, http::status::method_not_allowed, "POST only\n");
  if (path == "/admin/probe") return adminProbe(req, ctx, q);
  if (path == "/admin/send") return adminSend(req, ctx, q["device"]);
  if (path == "/admin/rotate") return adminRotate(req, ctx.shared);
  if (path == "/admin/setup-code") return jsonAnswer(req, http::status::ok, Json{{"code", mintCode(ctx.shared)}});
  return textResponse(req, http::status::not_found, "not found\n");
}

// Replacements are keyed by the path alone, so one entry answers every query string on it. An
// empty optional lets the normal handling go ahead.
std::optional<Response> overridden(const Request& req, Shared& shared) {
  std::string path(splitTarget(sv(req.target())).first);
  std::lock_guard lk(shared.m);
  auto it = shared.overrides.find(path);
  if (it == shared.overrides.end()) return std::nullopt;
  return textResponse(req, static_cast<http::status>(it->second.status), it->second.body, "application/json");
}

Json iceAnswer(const Shared& shared, const std::string& user) {
  // This is a copy, so the TURN entry added below does not pile up in the configured answer from
  // one request to the next. The push_back relies on checkOptions having made sure that
  // "iceServers" is a list.
  Json answer = shared.opts.ice.is_null() ? Json{{"iceServers", Json::array()}, {"turn", false}} : shared.opts.ice;
  if (!shared.opts.turn) return answer;
  const auto& t = *shared.opts.turn;
  // The expiry is in Unix seconds. At time 1700000000 with the default ttl of 86400 seconds, user
  // "D" gets the username "1700086400:D". The credential is computed over that whole text, so a
  // changed expiry or user no longer matches it.
  long long expiry = static_cast<long long>(std::time(nullptr)) + t.ttl.count();
  std::string username = std::to_string(expiry) + ":" + user;
  answer["iceServers"].push_back(Json{{"urls", t.urls}, {"username", username},
                                      {"credential", turnCredential(t.secret, username)}});
  answer["turn"] = true;
  return answer;
}

// A token without an entry in the table may open any device. If T is bound to "A", asking about
// "A" gives host true, while asking about "B" gives id "A" and host false. Whether the token is
// accepted at all is not checked here.
Json whoamiHost(const Shared& shared, const std::string& token, const std::string& device) {
  std::lock_guard lk(shared.m);
  for (const auto& [t, bound] : shared.tokenDevices) {
    if (tokenIn(token, {t}) && bound != device) return Json{{"kind", "host"}, {"id", bound}, {"host", false}};
  }
  return Json{{"kind", "host"}, {"id", device}, {"host", true}};
}

}  // namespace detail
}  // namespace quor::signaldev
