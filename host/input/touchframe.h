// The frames of injected touch: which entries one phase of one contact produces (the
// platform wants every contact that is down in every frame), how each entry is shaped
// (the active variant), and which engine is used and whether real touch is offered.
// Portable; the touch thread (touch.h) owns one TouchFrames and hands its frames to the
// platform.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/touch.h"

namespace quor::input {

// How contacts are shaped.
struct TouchVariant {
  std::string_view Name;
  uint32_t InitMode;  // the per-thread engine's feedback mode
  uint32_t Down;      // pointer flags of a new contact
  uint32_t Mask;
  uint32_t Orient;
  uint32_t Pressure;
};

// The shape used until the touch probe adopts another: down, in range, in contact, new;
// contact area and pressure.
inline constexpr TouchVariant kDefaultVariant{"default", 2, 0x10007, 0x5, 0, 512};
// The shapes the touch probe tries, in order.
inline constexpr std::array<TouchVariant, 8> kTouchVariants{{
    {"MSDN sample (indirect feedback)", 2, 0x10006, 0x7, 90, 32000},
    {"MSDN sample, default feedback", 1, 0x10006, 0x7, 90, 32000},
    {"MSDN sample, no feedback", 3, 0x10006, 0x7, 90, 32000},
    {"with NEW flag", 1, 0x10007, 0x7, 90, 32000},
    {"no mask at all", 1, 0x10006, 0x0, 0, 0},
    {"contact area only", 1, 0x10006, 0x1, 0, 0},
    {"pressure 512", 1, 0x10006, 0x5, 0, 512},
    {"no feedback, no mask", 3, 0x10006, 0x0, 0, 0},
}};

// A contact that moves, or stays down while another changes: update, in range, in contact.
inline constexpr uint32_t kTouchUpdateFlags = 0x20006;
inline constexpr uint32_t kTouchUpFlags = 0x40000;
// The contact rectangle reaches this far each way from the point.
inline constexpr int32_t kContactHalf = 4;

inline constexpr char kBadTouchPhase[] = "bad touch phase";

// One entry: contact number, point in pixels, flags, shaped by the variant.
platform::PointerTouchInfo touchEntry(int64_t contact, platform::PointPx at, uint32_t flags, const TouchVariant& v);

// The contacts that are down and the frames their phases make.
class TouchFrames {
 public:
  // The frame of one phase (0 down, 1 move, 2 up): the contact's own entry first, then an
  // update for every other contact that is down. A move or an up of a contact that is
  // not down makes no frame. A phase above 2 is "bad touch phase".
  Result<std::vector<platform::PointerTouchInfo>> phase(int64_t contact, int64_t phase, platform::PointPx at,
                                                        const TouchVariant& v);
  // An up for every contact that is down; forgets them all.
  std::vector<platform::PointerTouchInfo> releaseAll(const TouchVariant& v);
  // Forgets a contact without a frame: one whose down the system refused is not down.
  void forget(int64_t contact) { contacts_.erase(contact); }
  size_t down() const { return contacts_.size(); }
  // Where a contact that is down was last put; nothing when it is up.
  std::optional<platform::PointPx> where(int64_t contact) const {
    auto it = contacts_.find(contact);
    if (it == contacts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<int64_t, platform::PointPx> contacts_;
};

enum class TouchEngine { Classic, Synthetic };

// The synthetic device where the platform has it, else the per-thread engine.
TouchEngine chooseEngine(bool hasSynthetic);
// Real touch is offered only with the synthetic engine, when the configuration does not
// switch it off and no injection has failed in this process.
bool offerRealTouch(bool forcedOff, TouchEngine engine, int64_t failures);

// Fractions of the primary screen to its pixels: trunc(f·(size−1) + 0.5).
int32_t fractionToPixel(double f, int size);

}  // namespace quor::input
