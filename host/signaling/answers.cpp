/*
 * Turns the status and body of two server replies into a Result, so that a caller gets either a
 * usable outcome or a message saying what was wrong.
 */
#include "host/signaling/answers.h"

#include <regex>

#include "common/gofmt.h"
#include "common/json.h"

namespace quor {
namespace {

bool isToken(const std::string& s) {
  // Exactly 64 lowercase hex digits match; 63 digits or an uppercase A fail.
  static const std::regex kToken("^[0-9a-f]{64}$");
  return std::regex_match(s, kToken);
}

// A JSON member as text, or "" when absent or of another kind.
std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> tokenAnswer(int status, std::string_view body) {
  if (status != 200) return failf("status %d", status);
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("json: cannot unmarshal %s into the token answer", jsonTypeName(*doc));
  auto it = doc->find("token");
  // Absent or null counts as success with an empty string, so a caller must check for empty before
  // using the token.
  if (it == doc->end() || it->is_null()) return std::string();  // nothing offered
  if (!it->is_string() || !isToken(it->get<std::string>())) {
    return fail("the server returned something that is not a token");
  }
  return it->get<std::string>();
}

Result<void> whoamiAnswer(int status, std::string_view body, const std::string& deviceId) {
  if (status != 200) return failf("the new credential was refused (status %d)", status);
  auto doc = parseJson(body);
  // Valid JSON of another kind becomes an error here, so the next check reports it and find runs
  // only on an object.
  if (doc && !doc->is_object()) doc = fail(gofmt("json: cannot unmarshal %s into the whoami answer", jsonTypeName(*doc)));
  if (!doc) return failf("could not read the server's answer: %v", doc.error());
  auto host = doc->find("host");
  // Only a boolean true passes; a missing host, false, 1 or "true" ends in the refusal below.
  if (host != doc->end() && host->is_boolean() && host->get<bool>()) return {};
  return failf("the server says the new credential (%s %q) cannot open this machine (%s)", textOf(*doc, "kind"),
               textOf(*doc, "id"), deviceId);
}

}  // namespace quor
