// Touch frames: what one phase of one contact puts into a frame, and the touch thread
// that feeds them to the platform's engines.
#include <gtest/gtest.h>

#include <thread>

#include "host/input/touch.h"
#include "host/input/touchframe.h"

namespace quor::input {
namespace {

using platform::PointerTouchInfo;

// Cuts a touch record down to its id and flags so that whole frames can be compared with ==.
// Position, pressure and contact area are left out, so a match of entries says nothing about them.
struct Entry {
  uint32_t id;
  uint32_t flags;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// Keeps the order of the frame, so the comparisons below also check order: the contact a phase is
// about comes first, the others still down follow.
std::vector<Entry> entries(const std::vector<PointerTouchInfo>& f) {
  std::vector<Entry> out;
  for (const auto& e : f) out.push_back({e.Info.PointerID, e.Info.PointerFlags});
  return out;
}
// gtest finds this by argument-dependent lookup; without it a failed comparison would show an
// Entry as raw bytes.
void PrintTo(const Entry& e, std::ostream* os) { *os << "{" << e.id << ", 0x" << std::hex << e.flags << "}"; }

// Only the down flags come from a variant; the update and up flags are constants of their own.
constexpr uint32_t kDown = kDefaultVariant.Down;
constexpr uint32_t kUpd = kTouchUpdateFlags;
constexpr uint32_t kUp = kTouchUpFlags;

TEST(TouchFrames, TwoFingers) {
  struct Step {
    int64_t contact, phase;
    std::vector<Entry> frame;
  };
  // The rows run in order on one TouchFrames, so each depends on those before it. Phase 0 is a
  // down, 1 a move, 2 an up. In the fourth row contact 1 lifts while contact 0 is repeated as an
  // update; the fifth frame then holds contact 0 alone, because a lifted contact is dropped once
  // its up has been made.
  const Step steps[] = {
      {0, 0, {{0, kDown}}},
      {1, 0, {{1, kDown}, {0, kUpd}}},
      {0, 1, {{0, kUpd}, {1, kUpd}}},
      {1, 2, {{1, kUp}, {0, kUpd}}},
      {0, 2, {{0, kUp}}},
      {0, 1, {}},  // a move of a contact that is not down: nothing
      {5, 2, {}},  // an up of one that never went down: nothing either
  };
  TouchFrames tf;
  int i = 0;
  for (const Step& s : steps) {
    auto f = tf.phase(s.contact, s.phase, {100 + 10 * i, 200}, kDefaultVariant);
    // A phase that makes nothing still succeeds, with an empty frame, so the last two rows pass
    // here as well.
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(entries(*f), s.frame) << "step " << i;
    ++i;
  }
  // The ignored move and up must not have left a contact behind.
  EXPECT_EQ(tf.down(), 0u);
  // An unknown phase is an error, not the empty frame that an ignored phase gives.
  auto bad = tf.phase(0, 3, {}, kDefaultVariant);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad touch phase");
}

TEST(TouchFrames, EntryShapeAndOtherContactsKeepTheirLastPoint) {
  TouchFrames tf;
  ASSERT_TRUE(tf.phase(0, 0, {10, 20}, kDefaultVariant));
  ASSERT_TRUE(tf.phase(0, 1, {15, 25}, kDefaultVariant));
  const TouchVariant& v = kTouchVariants[0];
  // Contact 3 goes down while contact 0 is down, so the frame has two records, and the variant
  // passed in this call shapes the new one.
  auto f = tf.phase(3, 0, {300, 400}, v);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 2u);
  const PointerTouchInfo& e = (*f)[0];
  EXPECT_EQ(e.Info.PointerType, platform::kPointerTypeTouch);
  EXPECT_EQ(e.Info.PointerID, 3u);
  EXPECT_EQ(e.Info.PointerFlags, 0x10006u);
  EXPECT_EQ(e.Info.PtPixelLocation.X, 300);
  EXPECT_EQ(e.TouchFlags, 0u);
  EXPECT_EQ(e.TouchMask, 0x7u);
  EXPECT_EQ(e.Orientation, 90u);
  EXPECT_EQ(e.Pressure, 32000u);
  // The contact area reaches 4 pixels from the point on each side: 300 gives 296 to 304, and 400
  // gives 396 to 404.
  EXPECT_EQ(e.RcContact.Left, 296);
  EXPECT_EQ(e.RcContact.Top, 396);
  EXPECT_EQ(e.RcContact.Right, 304);
  EXPECT_EQ(e.RcContact.Bottom, 404);
  EXPECT_EQ(e.RcContactRaw.Right, 304);
  // Contact 0 went down at (10, 20) and moved to (15, 25); the repeated record must carry the
  // moved point, not the first one.
  EXPECT_EQ((*f)[1].Info.PtPixelLocation.X, 15) << "the other contact stays where it last was";
  EXPECT_EQ((*f)[1].Info.PtPixelLocation.Y, 25);
  // One frame lifts all that are down, contact 0 before contact 3 although 3 was the last one
  // touched, and nothing stays down after it.
  auto up = tf.releaseAll(kDefaultVariant);
  EXPECT_EQ(entries(up), (std::vector<Entry>{{0, kUp}, {3, kUp}}));
  EXPECT_EQ(tf.down(), 0u);
}

TEST(TouchFrames, RecordLayoutIsTheSystems) {
  // The system reads these records as raw memory, so a field added, resized or moved would shift
  // all that follow it. The contact area at 104 shows this: it comes after the 96 bytes of
  // PointerInfo and two 4-byte fields.
  EXPECT_EQ(offsetof(platform::PointerInfo, SourceDevice), 16u);
  EXPECT_EQ(offsetof(platform::PointerInfo, PtPixelLocation), 32u);
  EXPECT_EQ(offsetof(platform::PointerInfo, DwTime), 64u);
  EXPECT_EQ(offsetof(platform::PointerInfo, PerformanceCount), 80u);
  EXPECT_EQ(offsetof(platform::PointerTouchInfo, TouchFlags), 96u);
  EXPECT_EQ(offsetof(platform::PointerTouchInfo, RcContact), 104u);
  EXPECT_EQ(offsetof(platform::PointerTouchInfo, Pressure), 140u);
  // The 4-byte type is followed by 4 bytes of padding, because the touch record holds 8-byte
  // fields and must be aligned for them.
  EXPECT_EQ(offsetof(platform::PointerTypeInfo, Touch), 8u);
}

TEST(TouchFrames, EngineAndOffer) {
  EXPECT_EQ(chooseEngine(true), TouchEngine::Synthetic);
  EXPECT_EQ(chooseEngine(false), TouchEngine::Classic);
  // Real touch is offered when it is not switched off, the engine is the synthetic one and no
  // failure has been noted. Each of the next three lines breaks one of these conditions.
  EXPECT_TRUE(offerRealTouch(false, TouchEngine::Synthetic, 0));
  EXPECT_FALSE(offerRealTouch(true, TouchEngine::Synthetic, 0));
  EXPECT_FALSE(offerRealTouch(false, TouchEngine::Synthetic, 1));
  EXPECT_FALSE(offerRealTouch(false, TouchEngine::Classic, 0));
  // A fraction runs over 0 to size - 1, so 1.0 is the last pixel, 1919, and not one past the edge;
  // 0.5 of 1001 pixels is 0.5 * 1000 = 500.
  EXPECT_EQ(fractionToPixel(1.0, 1920), 1919);
  EXPECT_EQ(fractionToPixel(0.5, 1001), 500);
}

// Engines that record what they are given, and on which thread.
class RecordingTouch final : public platform::TouchDevice {
 public:
  bool synthetic = true;
  // Unset means that initialisation succeeds.
  std::optional<std::string> initError;
  int refuseNext = 0;  // this many injections fail, as the system does with a bad frame
  // As the system: a frame that puts down a pointer it has down, or moves or lifts one it
  // does not, is refused whole.
  std::set<uint32_t> down;
  // A frame that injectSynth refuses is not kept here, so sizes and indexes count accepted frames
  // only.
  std::vector<std::vector<Entry>> frames;
  int created = 0, destroyed = 0;
  // The tests read these fields without a lock, so they rely on each service call returning only
  // after the touch thread has finished with the device.
  std::set<std::thread::id> threads;

  Result<void> initTouchHere(uint32_t) override {
    threads.insert(std::this_thread::get_id());
    if (initError) return fail(*initError);
    return {};
  }
  platform::TouchStack touchStack() override { return {}; }
  bool hasSynthetic() override { return synthetic; }
  Result<void> injectClassic(std::span<const PointerTouchInfo> f) override {
    threads.insert(std::this_thread::get_id());
    frames.push_back(entries({f.begin(), f.end()}));
    return {};
  }
  Result<void> createSynthDevice() override {
    ++created;
    return {};
  }
  Result<void> injectSynth(std::span<const platform::PointerTypeInfo> f) override {
    threads.insert(std::this_thread::get_id());
    // Checked before the frame is looked at, so even a correct frame is refused and the pointers
    // that are down stay as they were.
    if (refuseNext > 0) {
      --refuseNext;
      return fail("the parameter is incorrect");
    }
    std::vector<PointerTouchInfo> t;
    // Changes go into a copy that replaces the set only when each entry has passed; a refusal
    // halfway through leaves the state untouched.
    std::set<uint32_t> after = down;
    for (const auto& e : f) {
      EXPECT_EQ(e.Type, platform::kPointerTypeTouch);
      t.push_back(e.Touch);
      uint32_t id = e.Touch.Info.PointerID, flags = e.Touch.Info.PointerFlags;
      // Looked up in the state before this frame, not in the copy. An up and a new down of the
      // same id in one frame are therefore refused, and a repeated down needs two frames.
      bool known = down.contains(id);
      // An entry with the down bit must be for an unknown pointer, any other entry for a known
      // one.
      if ((flags & 0x10000) ? known : !known) return fail("the parameter is incorrect");
      if (flags & 0x10000) after.insert(id);
      if (flags & kUp) after.erase(id);
    }
    down = after;
    frames.push_back(entries(t));
    return {};
  }
  void destroySynthDevice() override { ++destroyed; }
};

// With 1001 by 501 pixels the fractions fall on whole pixels: 0.5 is (500, 250) and 0.1 is (100,
// 50).
Result<platform::ScreenSize> screen1000() { return platform::ScreenSize{1001, 501}; }

TEST(TouchService, SyntheticEngineOnOneThread) {
  RecordingTouch dev;
  TouchService ts(dev, screen1000, false);
  EXPECT_TRUE(ts.realTouch());
  ASSERT_TRUE(ts.injectTouchPhase(0, 0, 0.5, 0.5));
  ASSERT_TRUE(ts.injectTouchPhase(1, 0, 0.1, 0.1));
  // The first touch makes the device and the second one uses it again.
  EXPECT_EQ(dev.created, 1);
  auto bad = ts.injectTouchPhase(0, 3, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad touch phase");
  EXPECT_EQ(ts.releaseAllTouch(), 2);
  EXPECT_EQ(dev.destroyed, 1) << "every release lets go of the device";
  // Two downs and one release: the bad phase between them never reached the device.
  ASSERT_EQ(dev.frames.size(), 3u);
  EXPECT_EQ(dev.frames[2], (std::vector<Entry>{{0, kUp}, {1, kUp}}));
  // The set holds one id and it is not the test's own, so initialising and injecting both ran on
  // the service's thread.
  EXPECT_EQ(dev.threads.size(), 1u);
  EXPECT_EQ(dev.threads.count(std::this_thread::get_id()), 0u);
  ASSERT_TRUE(ts.injectTouchPhase(0, 0, 0.5, 0.5));
  EXPECT_EQ(dev.created, 2) << "the next touch makes a new device";
  ts.noteTouchFailure();
  EXPECT_FALSE(ts.realTouch()) << "one failure withdraws the offer for good";
}

// A down the system refused leaves that contact up: the next frames carry only the
// contacts that are really down, and its move or up makes no frame.
TEST(TouchService, ARefusedDownIsNotKeptDown) {
  RecordingTouch dev;
  TouchService ts(dev, screen1000, false);
  ASSERT_TRUE(ts.injectTouchPhase(0, 0, 0.5, 0.5));
  dev.refuseNext = 1;
  ASSERT_FALSE(ts.injectTouchPhase(1, 0, 0.1, 0.1));
  // Were contact 1 still held as down, this frame would carry an update for it, and the fake
  // device would refuse the frame for an unknown pointer.
  ASSERT_TRUE(ts.injectTouchPhase(0, 1, 0.6, 0.6));
  // Moving and lifting the refused contact succeeds without a frame, which is why only three
  // frames are recorded in the end.
  ASSERT_TRUE(ts.injectTouchPhase(1, 1, 0.2, 0.2));
  ASSERT_TRUE(ts.injectTouchPhase(1, 2, 0.2, 0.2));
  EXPECT_EQ(ts.releaseAllTouch(), 1);
  ASSERT_EQ(dev.frames.size(), 3u);
  EXPECT_EQ(dev.frames[1], (std::vector<Entry>{{0, kUpd}}));
  EXPECT_EQ(dev.frames[2], (std::vector<Entry>{{0, kUp}}));
}

// A second down for a contact that is down (the phone's up was lost): lifted where it
// was, put down where it is now, and it goes on moving and lifting as one contact.
TEST(TouchService, ASecondDownIsAnUpThenADown) {
  RecordingTouch dev;
  TouchService ts(dev, screen1000, false);
  ASSERT_TRUE(ts.injectTouchPhase(0, 0, 0.5, 0.5));
  ASSERT_TRUE(ts.injectTouchPhase(1, 0, 0.1, 0.1));
  // This one call makes two frames, the up and then the down, so five phases and the release give
  // seven frames. Contact 1 is repeated as an update in both.
  ASSERT_TRUE(ts.injectTouchPhase(0, 0, 0.7, 0.7));
  ASSERT_TRUE(ts.injectTouchPhase(0, 1, 0.8, 0.8));
  ASSERT_TRUE(ts.injectTouchPhase(0, 2, 0.8, 0.8));
  EXPECT_EQ(ts.releaseAllTouch(), 1);
  ASSERT_EQ(dev.frames.size(), 7u);
  EXPECT_EQ(dev.frames[2], (std::vector<Entry>{{0, kUp}, {1, kUpd}}));
  EXPECT_EQ(dev.frames[3], (std::vector<Entry>{{0, kDown}, {1, kUpd}}));
  EXPECT_EQ(dev.frames[4], (std::vector<Entry>{{0, kUpd}, {1, kUpd}}));
  EXPECT_EQ(dev.frames[5], (std::vector<Entry>{{0, kUp}, {1, kUpd}}));
  EXPECT_EQ(dev.frames[6], (std::vector<Entry>{{1, kUp}}));
  EXPECT_TRUE(dev.down.empty());
}

TEST(TouchService, ClassicEngineFailsWithItsInitialisation) {
  RecordingTouch dev;
  dev.synthetic = false;
  dev.initError = platform::kNoDigitizer;
  TouchService ts(dev, screen1000, false);
  auto r = ts.injectTouchPhase(0, 0, 0.5, 0.5);
  ASSERT_FALSE(r);
  // The text of the failed initialisation reaches the caller unchanged, and no injection is tried.
  EXPECT_EQ(r.error().text(), platform::kNoDigitizer);
  EXPECT_FALSE(ts.realTouch());
  EXPECT_TRUE(dev.frames.empty());

  RecordingTouch off;
  TouchService forced(off, screen1000, true);
  EXPECT_FALSE(forced.realTouch());
  EXPECT_TRUE(forced.injectTouchPhase(0, 0, 0.5, 0.5)) << "switched off only stops the offer";
}

TEST(TouchService, LinuxHasNoDigitizer) {
  // Uses the platform's own touch device in place of the fake.
  TouchService ts(platform::systemTouch(), screen1000, false);
  EXPECT_FALSE(ts.realTouch());
  auto r = ts.injectTouchPhase(0, 0, 0.5, 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), platform::kNoDigitizer);
}

}  // namespace
}  // namespace quor::input
