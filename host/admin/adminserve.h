// The decision server (inside the privileged helper) and the agent's side of an admin
// request: the relay from the phone to the helper and back.
//
// Threads: adminServer::handle runs on the pipe server's task, one request at a time;
// onAdmin is called on the session's queue and answers from a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "host/admin/audit.h"
#include "host/admin/plan.h"
#include "host/admin/request.h"

namespace quor::admin {

struct adminServer {
  std::string Device;
  std::vector<PublicKey> Keys;
  bool FreeFormOn = false;
  std::filesystem::path CfgPath;
  adminNonces* Nonces = nullptr;
  std::function<Result<adminPlan>(const std::string&, const std::map<std::string, std::string>&,
                                  const std::filesystem::path&)>
      PlanFor;
  std::function<adminResult(const RunContext&, const adminPlan&)> Run;  // runAdminPlan when unset
  std::function<Clock::time_point()> Now;                               // the system clock when unset
  std::function<void(const adminAudit&)> Audit;

  // One request read from the pipe, to the answer's bytes. Every path audits once.
  std::string handle(const RunContext& ctx, std::string_view request, uint32_t clientPid) const;

 private:
  adminResult decide(const RunContext& ctx, std::string_view request, adminAudit& audit) const;
};

// The transport to the helper: the answer, or why there was none.
using AskFn = std::function<Result<adminResult>(std::string_view request)>;

// The "adminres" reply for one request; ask is empty when no helper is installed.
Json relayAdmin(int64_t id, std::string_view request, const AskFn& ask);

// What the agent needs to serve an "admin" message.
struct AdminRelay {
  std::function<bool()> helperPresent;
  AskFn ask;
  std::function<void(const Json&)> send;
  // Runs the request's work on a thread of its own.
  std::function<void(std::function<void()>)> spawn;
};
// Decodes the phone's "admin" message and relays its request on its own thread.
void onAdmin(std::string_view message, const AdminRelay& relay);

}  // namespace quor::admin
