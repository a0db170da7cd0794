// The build's version; nothing else may live in this file (see version.h).
#include "host/config/version.h"

namespace quor {

QUOR_DEFINE_AGENT_VERSION("1.0.49");

}  // namespace quor
