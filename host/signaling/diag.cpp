#include "host/signaling/diag.h"

#include "common/json.h"
#include "common/log.h"
#include "host/signaling/http.h"
#include "host/config/version.h"

namespace quor {
namespace {

constexpr size_t kDiagAnswerKept = 0;  // the answer is not read

}  // namespace

void reportDiag(const Config& cfg, std::string_view kind, std::string_view text) {
  nlohmann::ordered_json body = {{"id", cfg.DeviceID},
                                 {"name", cfg.DeviceName},
                                 {"kind", kind},
                                 {"version", agentVersion},
                                 {"text", text}};
  HttpRequest req;
  req.method = "POST";
  req.url = httpBase(cfg.Signal) + "/agent/diag";
  // "Expect:" off: the report goes out at once instead of waiting for a "100 Continue".
  req.headers = {"Authorization: Bearer " + cfg.Token, "Content-Type: application/json", "Expect:"};
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = kDiagTimeout;
  req.maxBody = kDiagAnswerKept;
  if (auto r = httpDo(req); !r) logPrintf("diag: could not report: %v", r.error());
}

}  // namespace quor
