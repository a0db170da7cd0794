// The build's release keys; nothing else may live in this file (see release.h).
#include "host/update/release.h"

#ifndef QUOR_RELEASE_KEYS
#define QUOR_RELEASE_KEYS ""
#endif

namespace quor::update {

extern const std::string_view releaseKeySetting = QUOR_RELEASE_KEYS;

}  // namespace quor::update
