#include "host/update/update.h"

namespace quor::update {

// The Linux package carries the one program; there is no separate console build.
const PackageNames& platformPackageNames() {
  static const PackageNames names{"quor-host", ""};
  return names;
}

}  // namespace quor::update
