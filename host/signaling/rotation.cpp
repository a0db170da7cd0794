#include "host/signaling/rotation.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/url.h"
#include "host/config/sessions.h"
#include "host/signaling/http.h"

namespace quor {
namespace {

HttpRequest agentGet(const Config& cfg, const std::string& pathAndQuery, const std::string& token) {
  HttpRequest req;
  req.url = httpBase(cfg.Signal) + pathAndQuery;
  req.headers = {"Authorization: Bearer " + token};
  req.timeout = kRotationHttpTimeout;
  req.maxBody = kRotationBodyMax;
  return req;
}

bool isToken(const std::string& s) {
  static const std::regex kToken("^[0-9a-f]{64}$");
  return std::regex_match(s, kToken);
}

// A JSON member as text, or "" when absent or of another kind.
std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One check; true when the process should end to start again with the new token.
bool checkOnce(const Config& cfg, const std::filesystem::path& configPath) {
  auto offered = fetchCurrentToken(cfg);
  if (!offered) {
    logPrintf("rotation: could not ask for the current credential: %v", offered.error());
    return false;
  }
  if (offered->empty() || *offered == cfg.Token) return false;
  if (auto proved = proveToken(cfg, *offered); !proved) {
    logPrintf("rotation: offered a new credential but %v; keeping the current one", proved.error());
    return false;
  }
  if (auto written = writeToken(configPath, *offered); !written) {
    logPrintf("rotation: could not save the new credential: %v", written.error());
    return false;
  }
  logPrintf("rotation: adopted a new credential for this machine; reconnecting");
  return true;
}

}  // namespace

Result<std::string> fetchCurrentToken(const Config& cfg) {
  auto reply = httpDo(agentGet(
      cfg, "/agent/token?device=" + queryEscape(cfg.DeviceID) + "&name=" + queryEscape(cfg.DeviceName), cfg.Token));
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return failf("status %d", reply->status);
  auto doc = parseJson(reply->body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("json: cannot unmarshal %s into the token answer", jsonTypeName(*doc));
  auto it = doc->find("token");
  if (it == doc->end() || it->is_null()) return std::string();  // nothing offered
  if (!it->is_string() || !isToken(it->get<std::string>())) {
    return fail("the server returned something that is not a token");
  }
  return it->get<std::string>();
}

Result<void> proveToken(const Config& cfg, const std::string& token) {
  auto reply = httpDo(agentGet(cfg, "/agent/whoami?device=" + queryEscape(cfg.DeviceID), token));
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return failf("the new credential was refused (status %d)", reply->status);
  auto doc = parseJson(reply->body);
  if (doc && !doc->is_object()) doc = fail(gofmt("json: cannot unmarshal %s into the whoami answer", jsonTypeName(*doc)));
  if (!doc) return failf("could not read the server's answer: %v", doc.error());
  auto host = doc->find("host");
  if (host != doc->end() && host->is_boolean() && host->get<bool>()) return {};
  return failf("the server says the new credential (%s %q) cannot open this machine (%s)", textOf(*doc, "kind"),
               textOf(*doc, "id"), cfg.DeviceID);
}

Result<void> writeToken(const std::filesystem::path& configPath, const std::string& token) {
  return rewriteConfig(configPath, [&token](Json& doc) { doc["token"] = token; }, /*skipCheck=*/true);
}

Duration rotationFirstCheck(const std::string& knob) {
  if (knob.empty()) return kRotationFirstCheck;
  auto d = parseDuration(knob);
  return d && *d > Duration::zero() ? *d : kRotationFirstCheck;
}

void runRotationWatch(const Config& cfg, const std::filesystem::path& configPath, const Signal& quit,
                      RotationOptions opts) {
  if (cfg.TokenFromEnv) {
    logPrintf("rotation: the credential comes from the environment; not managing it");
    return;
  }
  if (!opts.busy) opts.busy = sessionBusy;
  if (!opts.exitProcess) {
    opts.exitProcess = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  Duration wait = opts.firstCheck;
  for (;;) {
    if (quit.waitFor(wait)) return;
    wait = opts.every;
    while (opts.busy()) {
      if (quit.waitFor(opts.busyRecheck)) return;
    }
    if (checkOnce(cfg, configPath)) {
      opts.exitProcess(0);
      return;
    }
  }
}

}  // namespace quor
