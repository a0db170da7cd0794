// The privileged admin helper on its own, as a test starts it in place of the service:
//   quor-admin-helper-test <config path> <pipe path> <Base64 public key>
// It trusts only the key given, admits its own account as the console user, logs to
// standard output and serves until it is ended.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/log.h"
#include "host/admin/helper.h"

int main(int argc, char** argv) {
  using namespace quor;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <config> <pipe> <public key>\n", argv[0]);
    return 2;
  }
  setLogSinks({streamSink(stdout)});
  admin::HelperOptions opts;
  opts.cfgPath = argv[1];
  opts.pipe.name = argv[2];
  opts.keys = admin::parseAdminKeys({argv[3]});
  opts.pipe.consoleUser = []() -> Result<std::string> { return std::to_string(::geteuid()); };
  auto stop = admin::startAdminHelper(opts, nullptr);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
