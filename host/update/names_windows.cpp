#include "host/update/update.h"

namespace quor::update {

// The Windows package carries the agent and its console build.
const PackageNames& platformPackageNames() {
  static const PackageNames names{"quor-host.exe", "quor-host-console.exe"};
  return names;
}

}  // namespace quor::update
