/*
 * A phase first updates the map of contacts that are down, then the frame is built from that map,
 * so the map already shows the new state before the platform has seen it. The caller has to call
 * forget when the system refuses a down.
 */
#include "host/input/touchframe.h"

namespace quor::input {

platform::PointerTouchInfo touchEntry(int64_t contact, platform::PointPx at, uint32_t flags, const TouchVariant& v) {
  platform::PointerTouchInfo e;
  e.Info.PointerType = platform::kPointerTypeTouch;
  e.Info.PointerID = static_cast<uint32_t>(contact);
  e.Info.PointerFlags = flags;
  e.Info.PtPixelLocation = at;
  e.TouchFlags = 0;
  e.TouchMask = v.Mask;
  e.Orientation = v.Orient;
  e.Pressure = v.Pressure;
  // A square around the point: 100,50 gives 96,46 to 104,54.
  e.RcContact = {at.X - kContactHalf, at.Y - kContactHalf, at.X + kContactHalf, at.Y + kContactHalf};
  e.RcContactRaw = e.RcContact;
  return e;
}

// With contacts 1 and 2 down, phase 2 for contact 1 gives an up for 1 followed by an update for 2
// at its stored point.
Result<std::vector<platform::PointerTouchInfo>> TouchFrames::phase(int64_t contact, int64_t phase,
                                                                    platform::PointPx at, const TouchVariant& v) {
  if (phase < 0 || phase > 2) return fail(kBadTouchPhase);
  uint32_t flags = 0;
  switch (phase) {
    case 0:
      contacts_[contact] = at;
      flags = v.Down;
      break;
    case 1: {
      auto it = contacts_.find(contact);
      // An unknown contact is not an error: the caller gets an empty frame.
      if (it == contacts_.end()) return std::vector<platform::PointerTouchInfo>{};
      it->second = at;
      flags = kTouchUpdateFlags;
      break;
    }
    default:
      if (contacts_.erase(contact) == 0) return std::vector<platform::PointerTouchInfo>{};
      flags = kTouchUpFlags;
      break;
  }
  std::vector<platform::PointerTouchInfo> frame{touchEntry(contact, at, flags, v)};
  for (const auto& [other, p] : contacts_) {
    if (other != contact) frame.push_back(touchEntry(other, p, kTouchUpdateFlags, v));
  }
  return frame;
}

std::vector<platform::PointerTouchInfo> TouchFrames::releaseAll(const TouchVariant& v) {
  std::vector<platform::PointerTouchInfo> frame;
  for (const auto& [c, p] : contacts_) frame.push_back(touchEntry(c, p, kTouchUpFlags, v));
  contacts_.clear();
  return frame;
}

TouchEngine chooseEngine(bool hasSynthetic) { return hasSynthetic ? TouchEngine::Synthetic : TouchEngine::Classic; }

bool offerRealTouch(bool forcedOff, TouchEngine engine, int64_t failures) {
  return !forcedOff && engine == TouchEngine::Synthetic && failures == 0;
}

// The cast truncates, so on 1920 pixels 1.0 gives 1919.5 and lands on 1919, the last pixel.
// Fractions outside 0 to 1 are not clamped.
int32_t fractionToPixel(double f, int size) { return static_cast<int32_t>(f * (size - 1) + 0.5); }

}  // namespace quor::input
