/*
 * Builds the decision server from the configuration, the keys, an auditor and the plan functions,
 * then serves it on a detached thread. One shared Running holds all state; both threads and the
 * returned stop function keep it alive, so it lasts until the last of them lets go. Closing its
 * cancel signal is what ends both threads.
 */
#include "host/admin/helper.h"

#include "common/log.h"
#include "host/admin/catalogue.h"
#include "host/config/config.h"

namespace quor::admin {
namespace {

// How long stopping waits for the pipe server to end.
constexpr std::chrono::seconds kStopWait{5};

struct Running {
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
  Signal serverDone;
  adminNonces nonces{adminNonces::kDefaultMax};
  std::unique_ptr<adminAuditor> auditor;
  adminServer srv;
};

}  // namespace

std::function<void()> startAdminHelper(const HelperOptions& opts, std::shared_ptr<const Signal> stopped) {
  auto cfg = loadConfig(opts.cfgPath);
  if (!cfg) {
    logPrintf("admin helper: not started: the config could not be read: %v", cfg.error());
    // An empty function, so the caller can call the result whether or not the helper started.
    return [] {};
  }
  if (opts.keys.empty()) {
    logPrintf("admin helper: not started: this program carries no admin signing key, so every action would be "
              "refused (adminkeys)");
    return [] {};
  }
  auto run = std::make_shared<Running>();
  run->auditor = newAdminAuditor(opts.cfgPath.parent_path(), opts.serviceName);
  run->srv.Device = cfg->DeviceID;
  run->srv.Keys = opts.keys;
  run->srv.FreeFormOn = cfg->AdminFreeForm;
  run->srv.CfgPath = opts.cfgPath;
  run->srv.Nonces = &run->nonces;
  run->srv.PlanFor = adminPlanFor;
  run->srv.Run = runAdminPlan;
  // A raw pointer, because capturing run here would make Running own itself and never be freed.
  adminAuditor* aud = run->auditor.get();
  run->srv.Audit = [aud](const adminAudit& a) { aud->write(a); };
  PipeServeOptions pipe = opts.pipe;
  detachedThread("admin pipe", [run, pipe] {
    serveAdminPipe(run->cancel, run->srv, pipe);
    run->serverDone.close();
  });
  detachedThread("admin stop", [run, stopped] {
    // Ends with the service's stop, or when the helper is stopped by its function.
    while (!run->cancel->waitFor(std::chrono::milliseconds(100))) {
      if (stopped && stopped->closed()) run->cancel->close();
    }
  });
  logPrintf("admin helper: listening on %s for %s, %d key(s), free-form %v", pipe.name, cfg->DeviceID, opts.keys.size(),
            cfg->AdminFreeForm);
  return [run] {
    // Cancel comes first and the auditor last, so a request that ends within the wait can still be
    // recorded.
    run->cancel->close();
    if (!run->serverDone.waitFor(kStopWait)) logLine("admin helper: did not stop in time");
    run->auditor->close();
  };
}

}  // namespace quor::admin
