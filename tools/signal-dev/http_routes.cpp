// The HTTP endpoints: /ice, /agent/token, /agent/whoami, /agent/diag, /phone-report,
// /dl/... and the static files.
#include <fstream>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace {

// Turns one parsed request into one response. handleHttp first looks for an override of a GET,
// then compares the path with the fixed endpoints, and what is left falls through to /dl/ and the
// static folder. The endpoint handlers here answer 401 unless the caller's bearer token or phone
// secret is accepted, and build their answers through textResponse or jsonResponse. They share
// state through Shared, whose mutex they hold while touching the current token and the stored
// reports.
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kDlPrefix = "/dl/";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// A missing key and an empty value both come back as "", so callers need only one test for "not
// given".
std::string queryValue(const Request& req, const std::string& key) {
  auto q = parseQuery(splitTarget(sv(req.target())).second);
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

Response jsonResponse(const Request& req, const Json& body) {
  // Invalid UTF-8 inside a string would make dump throw; the replace handler writes a replacement
  // character instead.
  Response res = textResponse(req, http::status::ok, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                              kJson);
  // These answers can carry tokens or credentials, so no cache may keep them.
  res.set(http::field::cache_control, "no-store");
  return res;
}

Response methodNotAllowed(const Request& req, std::string_view allow) {
  Response res = textResponse(req, http::status::method_not_allowed, "method not allowed\n");
  res.set(http::field::allow, beast::string_view(allow.data(), allow.size()));
  return res;
}

Response unauthorized(const Request& req) {
  return textResponse(req, http::status::unauthorized, "unauthorized\n");
}

bool isHost(const Request& req, const Shared& shared) {
  return shared.tokenKind(bearerToken(req)) == Shared::TokenKind::Host;
}

// The phone secret, as bearer or ?secret= (the web phone's page has it in its query).
bool isPhone(const Request& req, const Shared& shared) {
  return shared.phoneSecretMatches(bearerToken(req)) || shared.phoneSecretMatches(queryValue(req, "secret"));
}

Response ice(const Request& req, const Shared& shared) {
  bool host = isHost(req, shared);
  if (!host && !isPhone(req, shared)) return unauthorized(req);
  // A caller whose bearer is a host token is named "agent", even if it also gives the phone
  // secret.
  return jsonResponse(req, iceAnswer(shared, host ? "agent" : "phone"));
}

Response agentToken(const Request& req, const Shared& shared) {
  if (!isHost(req, shared)) return unauthorized(req);
  if (queryValue(req, "device").empty()) return textResponse(req, http::status::bad_request, "device missing\n");
  std::string current;
  {
    // The token is copied under the lock, so the answer is built after the lock is released.
    std::lock_guard lk(shared.m);
    current = shared.currentToken;
  }
  return jsonResponse(req, Json{{"token", current}});
}

Response whoami(const Request& req, const Shared& shared) {
  std::string device = queryValue(req, "device");
  switch (shared.tokenKind(bearerToken(req))) {
    case Shared::TokenKind::Host:
      // The device is demanded only of a host token; the Other kind below gets its fixed answer
      // without one.
      if (device.empty()) return textResponse(req, http::status::bad_request, "device missing\n");
      return jsonResponse(req, whoamiHost(shared, bearerToken(req), device));
    case Shared::TokenKind::Other:
      return jsonResponse(req, Json{{"kind", "user"}, {"id", "user"}, {"host", false}});
    case Shared::TokenKind::None:
      break;
  }
  return unauthorized(req);
}

Response diag(const Request& req, Shared& shared) {
  if (!isHost(req, shared)) return unauthorized(req);
  // With exceptions turned off, bad JSON yields a discarded value, which the next test turns into
  // a 400 together with arrays and plain values.
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return textResponse(req, http::status::bad_request, "the body is not a JSON object\n");
  }
  // Gives "" for a key that is absent or not a string. contains must come first, because
  // operator[] on a non-const object would insert the missing key and so change the stored report.
  auto field = [&body](const char* k) {
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  // The owner at the server's console sees every report as it arrives.
  logPrintf("diag report %q from %q:\n%s", field("kind"), field("id"), field("text"));
  {
    std::lock_guard lk(shared.m);
    // The body is moved away here, so the log line that reads its fields has to come before.
    shared.diag.push_back(std::move(body));
    shared.cv.notify_all();
  }
  return textResponse(req, http::status::ok, "ok\n");
}

// One measurement of a phone: kept for the tests and appended, as one line, to the
// measurement file.
Response phoneReport(const Request& req, Shared& shared) {
  if (!isPhone(req, shared)) return unauthorized(req);
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return textResponse(req, http::status::bad_request, "the body is not a JSON object\n");
  }
  // Held over the file write too, so that two reports cannot mix their lines and the file keeps
  // the same order as phoneReports.
  std::lock_guard lk(shared.m);
  if (!shared.opts.measureFile.empty()) {
    std::ofstream out(shared.opts.measureFile, std::ios::app);
    out << body.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    // Flushed before the test, since a write error may show only once the buffer goes out. On
    // failure the report is not kept in memory either.
    out.flush();
    if (!out) return textResponse(req, http::status::internal_server_error, "cannot write the measurement file\n");
  }
  shared.phoneReports.push_back(std::move(body));
  // The oldest report goes first: with 4096 kept, the 4097th pushes out the first.
  if (shared.phoneReports.size() > kKeptPhoneReports) shared.phoneReports.pop_front();
  shared.cv.notify_all();
  return textResponse(req, http::status::ok, "ok\n");
}

bool isGetOrHead(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

}  // namespace

Response textResponse(const Request& req, http::status status, std::string body, std::string_view contentType) {
  Response res{status, req.version()};
  res.set(http::field::server, "quor-signal-dev");
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // HEAD announces the size of the text it leaves out; `body` is never moved into the response
    // on this path.
    res.content_length(body.size());
    res.body().headOnly = true;
    return res;
  }
  res.body().text = std::move(body);
  // Must follow the move above, because it works out the length from the body as it then stands.
  res.prepare_payload();
  return res;
}

Response handleHttp(const Request& req, Shared& shared) {
  std::string_view path = splitTarget(sv(req.target())).first;
  bool get = req.method() == http::verb::get;
  if (get) {
    // An override wins over every route below, so it is answered without that route's credential
    // check.
    if (auto raw = overridden(req, shared)) return std::move(*raw);
  }
  if (path == "/ice") return get ? ice(req, shared) : methodNotAllowed(req, "GET");
  if (path == "/agent/token") return get ? agentToken(req, shared) : methodNotAllowed(req, "GET");
  if (path == "/agent/whoami") return get ? whoami(req, shared) : methodNotAllowed(req, "GET");
  if (path == "/agent/diag") {
    return req.method() == http::verb::post ? diag(req, shared) : methodNotAllowed(req, "POST");
  }
  if (path == "/phone-report") {
    return req.method() == http::verb::post ? phoneReport(req, shared) : methodNotAllowed(req, "POST");
  }
  if (path == "/enroll/claim") return enrollClaim(req, shared);
  // Reached by a request for /ws that is not an upgrade; the session takes real upgrades before it
  // calls handleHttp.
  if (path == "/ws") return textResponse(req, http::status::bad_request, "expected a WebSocket upgrade\n");
  if (!isGetOrHead(req)) return methodNotAllowed(req, "GET, HEAD");
  // This prefix is tested before the static folder, so a "dl" folder inside that one is not
  // reachable, even when no dlDir is set. Without index, a folder under /dl/ answers 404.
  if (path.starts_with(kDlPrefix)) {
    if (shared.opts.dlDir.empty()) return textResponse(req, http::status::not_found, "not found\n");
    return serveFile(req, shared.opts.dlDir, path.substr(kDlPrefix.size()), false);
  }
  // Also refuses a target such as "*", and ensures that substr(1) below removes a slash and
  // nothing else.
  if (shared.opts.staticDir.empty() || !path.starts_with("/")) {
    return textResponse(req, http::status::not_found, "not found\n");
  }
  return serveFile(req, shared.opts.staticDir, path.substr(1), true);
}

}  // namespace quor::signaldev::detail
