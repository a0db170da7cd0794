/*
 * Gets the ICE servers for a session from the signaling server and turns them to and from JSON.
 * The fetch does not report errors to its caller: a failed request, a status other than 200, an
 * unreadable body or an empty list each end in a single STUN server, so the result holds at least
 * one server. Parsing is strict about types but takes a missing or null member as unset.
 */
#include "host/signaling/iceservers.h"

#include "common/gofmt.h"
#include "common/log.h"
#include "host/signaling/http.h"

namespace quor {
namespace {

// Missing and null both give an empty string; a value of another type is an error, not converted.
Result<std::string> textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("ice: %q is %s, not a string", key, jsonTypeName(*it));
  return it->get<std::string>();
}

Result<IceServer> iceServerFromJson(const Json& j) {
  if (!j.is_object()) return failf("ice: a server is %s, not an object", jsonTypeName(j));
  IceServer s;
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    // Only a list is taken; a lone string is refused.
    if (!it->is_array()) return failf("ice: \"urls\" is %s, not a list", jsonTypeName(*it));
    for (const auto& u : *it) {
      if (!u.is_string()) return failf("ice: a url is %s, not a string", jsonTypeName(u));
      s.urls.push_back(u.get<std::string>());
    }
  }
  auto user = textMember(j, "username");
  auto cred = textMember(j, "credential");
  auto kind = textMember(j, "credentialType");
  if (!user) return fail(user.error());
  if (!cred) return fail(cred.error());
  if (!kind) return fail(kind.error());
  s.username = *user;
  s.credential = *cred;
  s.credentialType = *kind;
  return s;
}

}  // namespace

// Empty credentials are left out, and textMember reads a missing member back as empty, so a server
// survives the round trip. The "urls" list is written even when empty.
Json iceServerToJson(const IceServer& s) {
  Json j = Json::object();
  j["urls"] = s.urls;
  if (!s.username.empty()) j["username"] = s.username;
  if (!s.credential.empty()) j["credential"] = s.credential;
  if (!s.credentialType.empty()) j["credentialType"] = s.credentialType;
  return j;
}

// One bad server refuses the whole answer. An object without "iceServers" parses to an empty list,
// which is no error here; fetchICEWithFallback is what rejects it.
Result<IceAnswer> parseIceAnswer(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("ice: the answer is %s, not an object", jsonTypeName(*doc));
  IceAnswer a;
  if (auto it = doc->find("iceServers"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return failf("ice: \"iceServers\" is %s, not a list", jsonTypeName(*it));
    for (const auto& s : *it) {
      auto server = iceServerFromJson(s);
      if (!server) return fail(server.error());
      a.servers.push_back(std::move(*server));
    }
  }
  if (auto it = doc->find("turn"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return failf("ice: \"turn\" is %s, not a bool", jsonTypeName(*it));
    a.turn = it->get<bool>();
  }
  return a;
}

IceAnswer stunOnly(const StunTarget& stun) {
  IceAnswer a;
  a.servers.push_back(IceServer{{"stun:" + stun.str()}, "", "", ""});
  return a;
}

IceAnswer fetchICE(const Config& cfg) { return fetchICEWithFallback(cfg, defaultStunTarget()); }

IceAnswer fetchICEWithFallback(const Config& cfg, const StunTarget& stun) {
  HttpRequest req;
  req.url = httpBase(cfg.Signal) + "/ice";
  req.headers = {"Authorization: Bearer " + cfg.Token};
  req.timeout = kIceFetchTimeout;
  // A longer body is cut off without an error from httpDo; the broken JSON then fails to parse and
  // leads to the STUN fallback.
  req.maxBody = kIceBodyMax;
  auto reply = httpDo(req);
  if (!reply) {
    logPrintf("ice fetch: %v (using STUN only)", reply.error());
    return stunOnly(stun);
  }
  // Redirects are not followed, so a 302 ends here as well.
  if (reply->status != 200) {
    logPrintf("ice fetch: status %d (using STUN only)", reply->status);
    return stunOnly(stun);
  }
  auto answer = parseIceAnswer(reply->body);
  if (!answer || answer->servers.empty()) {
    logPrintf("ice fetch: bad body (using STUN only)");
    return stunOnly(stun);
  }
  return *answer;
}

}  // namespace quor
