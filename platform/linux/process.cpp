#include "platform/process.h"

#include <atomic>

namespace quor::platform {
namespace {
std::atomic<bool> dieWithUs{false};
}

void killChildrenWithUs() { dieWithUs = true; }
bool childrenDieWithUs() { return dieWithUs; }

}  // namespace quor::platform
