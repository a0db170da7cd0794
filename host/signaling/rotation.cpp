/*
 * Looks for a new device token after a first delay and then at a fixed interval, holding each
 * check back while a session is connected. A token that differs from the current one is tried
 * against the server, saved, and only then does the process end. The configuration in memory is
 * not changed, so the new token takes effect through the restart. Closing quit ends the loop from
 * any of its waits.
 */
#include "host/signaling/rotation.h"

#include <cstdio>
#include <cstdlib>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/url.h"
#include "host/config/sessions.h"
#include "host/signaling/answers.h"
#include "host/signaling/http.h"

namespace quor {
namespace {

// The token is a parameter because proveToken must sign in with the offered one while cfg still
// holds the old one.
HttpRequest agentGet(const Config& cfg, const std::string& pathAndQuery, const std::string& token) {
  HttpRequest req;
  req.url = httpBase(cfg.Signal) + pathAndQuery;
  req.headers = {"Authorization: Bearer " + token};
  req.timeout = kRotationHttpTimeout;
  req.maxBody = kRotationBodyMax;
  return req;
}

// One check; true when the process should end to start again with the new token.
bool checkOnce(const Config& cfg, const std::filesystem::path& configPath) {
  auto offered = fetchCurrentToken(cfg);
  if (!offered) {
    logPrintf("rotation: could not ask for the current credential: %v", offered.error());
    return false;
  }
  if (offered->empty() || *offered == cfg.Token) return false;
  // The proof comes before the write: once saved, the token is what the next start uses, and one
  // that does not open this machine would keep the agent out.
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
  return tokenAnswer(reply->status, reply->body);
}

Result<void> proveToken(const Config& cfg, const std::string& token) {
  auto reply = httpDo(agentGet(cfg, "/agent/whoami?device=" + queryEscape(cfg.DeviceID), token));
  if (!reply) return fail(reply.error());
  return whoamiAnswer(reply->status, reply->body, cfg.DeviceID);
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
      // std::_Exit runs no destructors or exit handlers, so buffered output has to be flushed here
      // or it may be lost.
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  // False when quit closed meanwhile.
  auto waitIdle = [&] {
    while (opts.busy()) {
      if (quit.waitFor(opts.busyRecheck)) return false;
    }
    return true;
  };
  Duration wait = opts.firstCheck;
  for (;;) {
    if (quit.waitFor(wait)) return;
    // Set before the check, so a failed round also waits the full interval: with the defaults, 45
    // seconds once and then 15 minutes each time.
    wait = opts.every;
    if (!waitIdle()) return;
    if (checkOnce(cfg, configPath)) {
      // A session may have begun during the exchanges: the restart waits for its end
      // (the new credential is saved; a later start uses it either way).
      if (!waitIdle()) return;
      opts.exitProcess(0);
      // Reached only when a replaced exitProcess returns; the loop must not go on comparing offers
      // with the old token in cfg.
      return;
    }
  }
}

}  // namespace quor
