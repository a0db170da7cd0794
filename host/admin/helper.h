// The privileged admin helper as the service starts it: keys, configuration, auditor,
// nonce store and decision server, and the pipe server on a task of its own.
//
// Threads: startAdminHelper is called once by the service before it reports running; the
// stop function it returns is called once, from the service's control loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sync.h"
#include "host/admin/pipeserve.h"
#include "host/admin/request.h"

namespace quor::admin {

struct HelperOptions {
  std::filesystem::path cfgPath;
  std::string serviceName = "QuorRemote";
  std::vector<PublicKey> keys = adminKeys();
  PipeServeOptions pipe;
};

// Starts the helper; the returned function stops it (it also stops when `stopped` closes).
std::function<void()> startAdminHelper(const HelperOptions& opts, std::shared_ptr<const Signal> stopped);

}  // namespace quor::admin
