#include "host/admin/adminserve.h"

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/admin/catalogue.h"

namespace quor::admin {
namespace {

// What handle returns when the result itself cannot be written (74 bytes).
constexpr std::string_view kUnwritable = R"({"what":"the request","exit":-1,"error":"the result could not be written"})";

adminResult refused(std::string what, const Error& e, adminAudit& audit) {
  adminResult r;
  r.What = std::move(what);
  r.ExitCode = -1;
  r.Error = e.text();
  if (audit.Why.empty()) audit.Why = e.text();
  return r;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the JSON string starting at the quote at i (one past its closing quote).
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value starting at i.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
           s[i] != '\r') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The bytes of a top-level member of a JSON object exactly as they were sent (the last
// one when the key repeats, as the decoder takes it); nothing when the key is not written
// plainly (the caller then writes the decoded value).
std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t kEnd = stringEnd(s, i);
    if (kEnd == std::string_view::npos) return std::nullopt;
    std::string_view k = s.substr(i + 1, kEnd - i - 2);
    i = skipSpace(s, kEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipSpace(s, i + 1);
    size_t vEnd = valueEnd(s, i);
    if (vEnd == std::string_view::npos) return std::nullopt;
    if (k == key) found = s.substr(i, vEnd - i);
    i = skipSpace(s, vEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return found;
}

}  // namespace

adminResult adminServer::decide(const RunContext& ctx, std::string_view request, adminAudit& audit) const {
  auto req = decodeAdminReq(request);
  if (!req) {
    audit.Why = "the request could not be read";
    adminResult r;
    r.What = "the request";
    r.ExitCode = -1;
    r.Error = gofmt("the request could not be read: %w", req.error());
    return r;
  }
  audit.Action = req->Action;
  audit.Args = req->Args;
  adminNonces fallback(0);  // with no store every nonce is refused
  Clock::time_point now = Now ? Now() : Clock::now();
  if (auto e = adminVerify(&*req, Device, Keys, Nonces ? *Nonces : fallback, now)) return refused(req->Action, *e, audit);
  auto entry = adminAllow(req->Action, req->Args, FreeFormOn);
  if (!entry) return refused(req->Action, entry.error(), audit);
  if (!PlanFor) return refused(entry->Title, Error("this machine cannot carry out admin actions"), audit);
  auto plan = PlanFor(entry->Name, req->Args, CfgPath);
  if (!plan) return refused(entry->Title, plan.error(), audit);
  audit.Allowed = true;
  return Run ? Run(ctx, *plan) : runAdminPlan(ctx, *plan);
}

std::string adminServer::handle(const RunContext& ctx, std::string_view request, uint32_t clientPid) const {
  adminAudit audit;
  audit.At = Now ? Now() : Clock::now();
  audit.Device = Device;
  audit.ClientPID = clientPid;
  adminResult res;
  // A fault in deciding or running must not take the helper down with it.
  try {
    res = decide(ctx, request, audit);
  } catch (const std::exception& e) {
    res = adminResult{"the request", "", -1, 0, false, 0, gofmt("the helper hit a bug handling this: %v", e.what())};
  } catch (...) {
    res = adminResult{"the request", "", -1, 0, false, 0, "the helper hit a bug handling this: unknown failure"};
  }
  audit.ExitCode = res.ExitCode;
  audit.TookMs = res.TookMs;
  audit.TimedOut = res.TimedOut;
  if (!res.Error.empty() && audit.Why.empty()) audit.Why = res.Error;
  if (Audit) Audit(audit);
  try {
    return jsonCompact(resultJson(res));
  } catch (const std::exception&) {
    return std::string(kUnwritable);
  }
}

Json relayAdmin(int64_t id, std::string_view request, const AskFn& ask) {
  Json out = {{"type", "adminres"}, {"id", id}};
  if (request.empty()) {
    out["error"] = "no request was sent";
    return out;
  }
  if (!ask) {
    out["error"] = "this machine has no privileged helper installed";
    return out;
  }
  auto res = ask(request);
  if (!res) {
    out["error"] = res.error().text();
    return out;
  }
  out["what"] = res->What;
  out["output"] = res->Output;
  out["exit"] = res->ExitCode;
  out["tookMs"] = res->TookMs;
  if (res->TimedOut) out["timedOut"] = true;
  if (res->Truncated > 0) out["truncated"] = res->Truncated;
  if (!res->Error.empty()) out["error"] = res->Error;
  return out;
}

void onAdmin(std::string_view message, const AdminRelay& relay) {
  auto j = parseJson(message);
  const Json* id = nullptr;
  const Json* req = nullptr;
  if (j && j->is_object()) {
    auto i = j->find("id"), r = j->find("req");
    if (i != j->end()) id = &*i;
    if (r != j->end()) req = &*r;
  }
  bool ok = j && j->is_object() && (!id || id->is_null() || id->is_number_integer());
  if (!ok) {
    relay.send(Json{{"type", "err"}, {"id", 0}, {"msg", "that admin request could not be read"}});
    return;
  }
  int64_t askId = id && id->is_number_integer() ? id->get<int64_t>() : 0;
  // The request's bytes exactly as the phone sent them; should the key be written with
  // escapes, the decoded value's compact form, which carries the same keys and values.
  std::string bytes;
  if (req && !req->is_null()) {
    auto raw = rawMember(message, "req");
    bytes = raw ? std::string(*raw) : jsonCompact(*req);
  }
  relay.spawn([relay, askId, bytes = std::move(bytes)] {
    AskFn ask = relay.helperPresent && relay.helperPresent() ? relay.ask : AskFn();
    Json reply = relayAdmin(askId, bytes, ask);
    if (reply.contains("error")) {
      logPrintf("admin: request %d refused: %v", askId, reply["error"].get<std::string>());
    } else {
      logPrintf("admin: request %d done: %v (exit %v)", askId, reply.value("what", ""), reply.value("exit", int64_t{0}));
    }
    relay.send(reply);
  });
}

}  // namespace quor::admin
