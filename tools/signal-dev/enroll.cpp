// The company's account server as far as setup needs it: one-time setup codes that the
// server mints (POST /admin/setup-code, the -setup-code flag, or a test hook) and
// POST /enroll/claim, which uses a code up and answers a fresh device credential that
// opens rooms from then on.
#include <openssl/rand.h>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {
namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeChars = 10;
constexpr size_t kCredentialBytes = 32;

Response claimAnswer(const Request& req, const Json& body) {
  return textResponse(req, http::status::ok, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json");
}

std::string randomCredential() {
  unsigned char raw[kCredentialBytes];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string normaliseSetupCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return code;
}

std::string mintCode(Shared& shared) {
  std::string code;
  unsigned char raw[kCodeChars];
  RAND_bytes(raw, sizeof raw);
  for (unsigned char b : raw) code += kCodeAlphabet[b % kCodeAlphabet.size()];
  std::lock_guard lk(shared.m);
  shared.setupCodes[code] = false;
  return code.substr(0, 5) + "-" + code.substr(5);
}

Response enrollClaim(const Request& req, Shared& shared) {
  if (req.method() != http::verb::post) return textResponse(req, http::status::method_not_allowed, "POST only\n");
  {
    std::lock_guard lk(shared.m);
    if (!shared.busyClaims.empty()) {
      int status = shared.busyClaims.front();
      shared.busyClaims.pop_front();
      return textResponse(req, static_cast<http::status>(status), "busy\n");
    }
  }
  Json body = Json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("name") ||
      !body["name"].is_string()) {
    return textResponse(req, http::status::bad_request, "want {\"code\": text, \"name\": text}\n");
  }
  std::string code = normaliseSetupCode(body["code"].get<std::string>());
  std::lock_guard lk(shared.m);
  auto it = shared.setupCodes.find(code);
  if (it == shared.setupCodes.end() || it->second) {
    logPrintf("enroll: refused a setup code for %q", body["name"].get<std::string>());
    // No reason of the server's own: the setup program says the code was refused.
    return claimAnswer(req, Json{{"ok", false}, {"token", ""}, {"error", ""}});
  }
  it->second = true;
  std::string credential = randomCredential();
  shared.acceptedTokens.push_back(credential);
  shared.claims.push_back(Json{{"name", body["name"]}});
  shared.cv.notify_all();
  logPrintf("enroll: claimed a setup code for %q", body["name"].get<std::string>());
  return claimAnswer(req, Json{{"ok", true}, {"token", credential}, {"error", ""}});
}

}  // namespace quor::signaldev::detail
