/*
 * Sorts a claim answer by status, JSON shape and the "ok" flag into a checked credential or a
 * failure text, using nothing but its arguments.
 */
#include "host/onboard/claim.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/json.h"

namespace quor::onboard {
namespace {

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string textField(const Json& j, const char* key) {
  // A const Json must not be indexed with a missing key, so contains comes first; a null or
  // missing field reads as empty text.
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

}  // namespace

Result<std::string> claimAnswer(long status, std::string_view body, const std::string& origin) {
  // The parse does not throw: bad JSON gives a discarded value, which is no object and so fails
  // the shape check, as any status but 200 does.
  Json j = status == 200 ? Json::parse(body, nullptr, false) : Json();
  bool shaped = j.is_object() && j.contains("ok") && j["ok"].is_boolean() &&
                (!j.contains("token") || j["token"].is_string() || j["token"].is_null()) &&
                (!j.contains("error") || j["error"].is_string() || j["error"].is_null());
  if (!shaped) return failf("%s did not answer as a Halvoran account does. Check the address.", origin);
  if (j["ok"].get<bool>()) {
    std::string token = textField(j, "token");
    if (!lowerHex64(token)) return fail("the server's answer did not carry a valid credential");
    return token;
  }
  std::string error = textField(j, "error");
  return fail(error.empty() ? "The setup code was refused." : error);
}

}  // namespace quor::onboard
