// X11 displays here have no touch digitizer the agent could feed: every engine refuses,
// so the phone's touches become mouse actions.
#include "platform/touch.h"

namespace quor::platform {
namespace {

class NoDigitizer final : public TouchDevice {
 public:
  Result<void> initTouchHere(uint32_t) override { return fail(kNoDigitizer); }
  TouchStack touchStack() override { return {}; }
  bool hasSynthetic() override { return false; }
  Result<void> injectClassic(std::span<const PointerTouchInfo>) override { return fail(kNoDigitizer); }
  Result<void> createSynthDevice() override { return fail(kNoSynthetic); }
  Result<void> injectSynth(std::span<const PointerTypeInfo>) override { return fail(kNoSynthDevice); }
  void destroySynthDevice() override {}
};

}  // namespace

TouchDevice& systemTouch() {
  static NoDigitizer d;
  return d;
}

}  // namespace quor::platform
