// The helper's side of the admin pipe (serving one connection after another, each
// request handed to the decision server) and the agent's side (is the helper there, ask it).
//
// Threads: serveAdminPipe runs on the helper's own task until stop closes; it starts one
// watcher thread per connection. askTheService blocks its caller (the agent's
// per-request task) until the helper answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/sync.h"
#include "host/admin/adminserve.h"
#include "platform/adminpipe.h"

namespace quor::admin {

struct PipeServeOptions {
  std::string name = platform::adminPipeName();
  // The user at the console (platform::consoleUserId when unset); called from the serving
  // task and its watcher thread.
  std::function<Result<std::string>()> consoleUser;
  std::function<void(const std::string&)> log;  // logLine when unset
};

// Serves until stop closes; then closes the last instance and returns.
void serveAdminPipe(std::shared_ptr<const Signal> stop, const adminServer& srv, const PipeServeOptions& opts);

// Serves at most one client on the instance; no error when none came in time, or when
// userChanged (asked about once a second while no client is connected) says the console's
// user is no longer the one the instance admits.
Result<void> adminServeOne(std::shared_ptr<const Signal> stop, platform::PipeServer& pipe, const adminServer& srv,
                           const std::function<bool()>& userChanged = {});

bool adminHelperPresent(const std::string& name = platform::adminPipeName());
Result<adminResult> askTheService(std::string_view request, const std::string& name = platform::adminPipeName());

}  // namespace quor::admin
