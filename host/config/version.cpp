// The build's version; nothing else may live in this file (see version.h).
#include "host/config/version.h"

namespace quor {

extern const std::string_view agentVersion = "1.0.49";

}  // namespace quor
