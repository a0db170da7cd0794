// Keyboard and mouse records (fields and bytes), the sender's batches through the desk
// input thread, the injector's rules (desk verdict, questions on screen, the notice
// filter, touch fallback, held state and its release, throttled counters), and the input
// self-test, all against a recording input device.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "host/input/inject.h"
#include "host/input/input.h"
#include "host/input/inputtest.h"

namespace quor::input {
namespace {

using platform::KeyInput;
using platform::MouseInput;

// Records every batch; absolute moves put the pointer where the system would.
class FakeDevice : public platform::InputDevice {
 public:
  std::vector<std::vector<MouseInput>> mouse;
  std::vector<std::vector<KeyInput>> keys;
  platform::ScreenSize screen{1920, 1080};
  platform::Point cursor{7, 9};
  // Added to both axes, to imitate a system that puts the pointer slightly off.
  int landOff = 0;  // pixels the pointer lands away from where it was sent
  std::vector<platform::Point> setTo;

  platform::SendOutcome sendMouse(std::span<const MouseInput> r) override {
    mouse.emplace_back(r.begin(), r.end());
    for (const auto& m : r) {
      if (m.Flags & platform::kMouseAbsolute) {
        // Only absolute moves change the cursor, so a later cursorPos() reports where the last one
        // landed on the current screen.
        cursor = {scale(m.Dx, screen.width) + landOff, scale(m.Dy, screen.height) + landOff};
      }
    }
    return {static_cast<uint32_t>(r.size()), std::nullopt};
  }
  platform::SendOutcome sendKeys(std::span<const KeyInput> r) override {
    keys.emplace_back(r.begin(), r.end());
    return {static_cast<uint32_t>(r.size()), std::nullopt};
  }
  Result<platform::ScreenSize> screenSize() override { return screen; }
  Result<platform::Point> cursorPos() override { return cursor; }
  Result<void> setCursorPos(platform::Point p) override {
    setTo.push_back(p);
    cursor = p;
    return {};
  }
  // A tiny keyboard layout: Backspace, Enter, Delete and A have scan codes, and other keys read as
  // 0.
  uint16_t scanCode(uint16_t vk) override {
    switch (vk) {
      case 8: return 0x0E;
      case 13: return 0x1C;
      case 46: return 0x53;
      case 65: return 0x1E;
      default: return 0;
    }
  }

  // Maps 0..65535 onto the first to the last pixel, hence size - 1. On a 1920 wide screen 32768
  // gives 959.51, which rounds to pixel 960.
  static int scale(int32_t v, int size) { return static_cast<int>(std::lround(double(v) * (size - 1) / 65535)); }
  std::vector<MouseInput> allMouse() const {
    std::vector<MouseInput> out;
    for (const auto& b : mouse) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::vector<KeyInput> allKeys() const {
    std::vector<KeyInput> out;
    for (const auto& b : keys) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

template <class Record>
std::array<uint8_t, 40> bytesOf(const Record& r) {
  // Copies 40 bytes whatever the type, so the record must be at least that large. Gaps between
  // fields are compared too, and the expected arrays want them zero.
  std::array<uint8_t, 40> b{};
  std::memcpy(b.data(), &r, b.size());
  return b;
}

// ---- records ----

TEST(InputRecordsTest, MovesAreAbsoluteAndRoundedHalfAwayFromZero) {
  // Coordinates are fractions of the screen times 65535: 0.5 gives 32767.5 and rounds to 32768,
  // and -0.5 goes away from zero to -32768. Values outside 0..1 pass through, but results beyond
  // 32 bits stop at the integer limits instead of overflowing.
  struct Case {
    double x, y;
    int32_t dx, dy;
  } cases[] = {
      {0, 0, 0, 0}, {1, 1, 65535, 65535}, {0.5, 0.5, 32768, 32768}, {0.25, 0.9, 16384, 58982},
      {-0.5, 1.5, -32768, 98303},  // not clamped
      {1e12, -1e12, INT32_MAX, INT32_MIN},
  };
  for (const auto& c : cases) {
    MouseInput r = moveRecord(c.x, c.y);
    EXPECT_EQ(r.Dx, c.dx) << c.x;
    EXPECT_EQ(r.Dy, c.dy) << c.y;
    EXPECT_EQ(r.Flags, 0x8001u);
    EXPECT_EQ(r.Type, 0u);
  }
}

TEST(InputRecordsTest, RecordsAreLaidOutAsTheSystemsInputStructure) {
  // A move to (0.5, 1): type 0, padding, dx, dy, mouse data, flags, time, padding, extra info.
  std::array<uint8_t, 40> move{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                               0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(moveRecord(0.5, 1)), move);
  // A wheel notch and a half down: mouse data is the 32-bit form of -180.
  std::array<uint8_t, 40> wheel{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4C, 0xFF, 0xFF, 0xFF,
                                0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(wheelRecords(0, -180).at(0)), wheel);
  // Delete released: type 1, padding, vk 0x2E, scan 0x53, flags up|extended, rest zero.
  std::array<uint8_t, 40> del{1, 0, 0, 0, 0, 0, 0, 0, 0x2E, 0, 0x53, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(keyRecord(46, 0x53, false)), del);
}

TEST(InputRecordsTest, ButtonFlagsByButtonAndDirection) {
  const uint32_t want[3][2] = {{0x0002, 0x0004}, {0x0008, 0x0010}, {0x0020, 0x0040}};
  for (int b = 0; b < 3; b++) {
    EXPECT_EQ(buttonRecord(b, true).Flags, want[b][0]) << b;
    EXPECT_EQ(buttonRecord(b, false).Flags, want[b][1]) << b;
    EXPECT_EQ(buttonRecord(b, true).Dx, 0);
  }
  // A button number outside 0..2 gives a record without flags, so it presses nothing.
  EXPECT_EQ(buttonRecord(3, true).Flags, 0u);
}

TEST(InputRecordsTest, WheelSendsVerticalFirstAndSkipsZero) {
  // The first argument is the horizontal amount and the second the vertical. -240 is stored in the
  // unsigned field as 0xFFFFFF10.
  auto v = wheelRecords(0, -240);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Flags, 0x0800u);
  EXPECT_EQ(v[0].MouseData, 0xFFFFFF10u);
  auto both = wheelRecords(120, 120);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Flags, 0x0800u);
  EXPECT_EQ(both[1].Flags, 0x1000u);
  EXPECT_EQ(both[1].MouseData, 120u);
  EXPECT_TRUE(wheelRecords(0, 0).empty());
}

TEST(InputRecordsTest, ExactlyTheEighteenExtendedKeys) {
  const std::vector<int64_t> extended{33, 34, 35, 36, 37, 38, 39, 40, 44, 45, 46, 91, 92, 93, 111, 144, 163, 165};
  // Going through all 256 codes also catches a key wrongly marked as extended. Bit 0x1 marks an
  // extended key and 0x2 a release, so an extended release is 0x3.
  for (int64_t vk = 0; vk < 256; vk++) {
    bool want = std::find(extended.begin(), extended.end(), vk) != extended.end();
    EXPECT_EQ(isExtendedKey(vk), want) << vk;
    KeyInput down = keyRecord(vk, 0, true), up = keyRecord(vk, 0, false);
    EXPECT_EQ(down.Flags, want ? 0x1u : 0x0u) << vk;
    EXPECT_EQ(up.Flags, want ? 0x3u : 0x2u) << vk;
  }
}

struct TextCase {
  const char* name;
  std::string text;
  std::vector<std::pair<uint16_t, uint32_t>> want;  // (vk or unit, flags): vk 13 for Enter, else the unit
};

// Each UTF-16 unit becomes a press (4) and a release (6) carrying the unit in Scan with Vk 0. CR
// and LF are each an Enter key, sent as vk 13 with the scan code passed in, so "\r\n" makes two
// Enters. A character above U+FFFF sends both surrogates, each with its own press and release.
TEST(InputRecordsTest, TextAsUnicodeUnitsAndEnters) {
  const TextCase cases[] = {
      {"cr_lf_two_enters", "a\r\nb", {{'a', 4}, {'a', 6}, {13, 0}, {13, 2}, {13, 0}, {13, 2}, {'b', 4}, {'b', 6}}},
      {"latin_and_cyrillic", "\xC3\xA9\xD0\xB6", {{0xE9, 4}, {0xE9, 6}, {0x436, 4}, {0x436, 6}}},
      {"above_bmp_is_a_surrogate_pair", "\xF0\x9F\x98\x80", {{0xD83D, 4}, {0xD83D, 6}, {0xDE00, 4}, {0xDE00, 6}}},
  };
  for (const auto& c : cases) {
    auto got = textRecords(c.text, 0x1C);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      // Unit records have Vk 0, so Vk 13 is enough to tell an Enter and to pick the field that
      // holds the expected value.
      bool enter = got[i].Vk == 13;
      EXPECT_EQ(enter ? got[i].Vk : got[i].Scan, c.want[i].first) << c.name << " #" << i;
      EXPECT_EQ(got[i].Flags, c.want[i].second) << c.name << " #" << i;
      EXPECT_EQ(got[i].Scan, enter ? 0x1C : c.want[i].first) << c.name;
      EXPECT_EQ(got[i].Vk, enter ? 13 : 0) << c.name;
    }
  }
}

// ---- the sender ----

TEST(InputSenderTest, TextIsOneBatchAndKeysCarryTheLayoutsScanCode) {
  FakeDevice dev;
  InputSender sender(dev);
  sender.injectText("a\r\nb");
  ASSERT_EQ(dev.keys.size(), 1u);
  // Two records for each letter and two for each of the two Enters. Index 2 is the first Enter
  // press, whose scan code comes from the device's layout.
  EXPECT_EQ(dev.keys[0].size(), 8u);
  EXPECT_EQ(dev.keys[0][2].Scan, 0x1C);
  sender.injectKey(46, true);
  sender.injectKey(8, false);
  ASSERT_EQ(dev.keys.size(), 3u);
  EXPECT_EQ(dev.keys[1][0].Scan, 0x53);
  EXPECT_EQ(dev.keys[1][0].Flags, 0x1u);
  EXPECT_EQ(dev.keys[2][0].Scan, 0x0E);
  EXPECT_EQ(dev.keys[2][0].Flags, 0x2u);
  // With nothing to scroll, no batch is sent at all, not even an empty one.
  sender.injectWheel(0, 0);
  EXPECT_TRUE(dev.mouse.empty());
}

TEST(InputSenderTest, ABatchTheDeskThreadDoesNotRunIsDroppedOrRefused) {
  FakeDevice dev;
  InputSender::Seams seams;
  // Returns false without running the job, as when the desk thread will not take it.
  seams.onDeskInputThread = [](const std::function<void()>&) { return false; };
  InputSender sender(dev, seams);
  KeyInput k = sender.keyEvent(65, true);
  // sendKeysN reports the refusal to its caller with 0 accepted and an error, while the inject
  // calls below just drop their input.
  auto out = sender.sendKeysN(std::span(&k, 1));
  EXPECT_EQ(out.accepted, 0u);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "system mode did not deliver this key: the screen is not ours to touch");
  sender.injectMove(0.5, 0.5);
  sender.injectButton(0, true);
  EXPECT_TRUE(dev.mouse.empty());
  EXPECT_TRUE(dev.keys.empty());
  // The fake's cursor is at 7, so 0 shows that the query was a job that did not run and a default
  // point came back.
  EXPECT_EQ(sender.cursorPos().x, 0);
  EXPECT_EQ(sender.screenSize().width, 1920);  // read directly, not a job
}

// The counts are per batch: the wheel on two axes is two records, and "hi" is two units with a
// press and a release each, four in all. Reading the cursor is the third job, but it sends no
// input and so is not noted.
TEST(InputSenderTest, EveryBatchRunsOnTheDeskThreadAndIsNoted) {
  FakeDevice dev;
  int jobs = 0;
  std::vector<std::pair<uint32_t, uint32_t>> noted;
  InputSender::Seams seams;
  seams.onDeskInputThread = [&](const std::function<void()>& job) {
    jobs++;
    job();
    return true;
  };
  seams.notePromptInput = [&](uint32_t accepted, uint32_t requested, const std::optional<Error>&) {
    noted.emplace_back(accepted, requested);
  };
  InputSender sender(dev, seams);
  sender.injectWheel(120, -120);
  sender.injectText("hi");
  EXPECT_EQ(sender.cursorPos().x, 7);
  EXPECT_EQ(jobs, 3);
  EXPECT_EQ(noted, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {4, 4}}));
}

// ---- the injector ----

InputMsg parsed(const std::string& json) {
  auto m = parseInput(json);
  // A function that returns a value cannot use ASSERT, so bad JSON is reported here and the test
  // goes on with an empty message.
  EXPECT_TRUE(m.has_value()) << json;
  return m.value_or(InputMsg{});
}

// Accepts every phase, or refuses them all.
class FakeTouch : public TouchInjector {
 public:
  bool works = true;
  std::vector<std::string> phases;
  int down = 0;
  int64_t failures = 0;
  Result<void> injectTouchPhase(int64_t contact, int64_t phase, double, double) override {
    if (!works) return fail("InjectTouchInput: no");
    phases.push_back(std::to_string(contact) + ":" + std::to_string(phase));
    // Phase 0 lands a contact and 2 lifts it; phase 1 is a move and leaves the count alone.
    down += phase == 0 ? 1 : phase == 2 ? -1 : 0;
    return {};
  }
  // Hands back the number of contacts and clears it, so a second release finds none.
  int releaseAllTouch() override { return std::exchange(down, 0); }
  int64_t noteTouchFailure() override { return ++failures; }
};

// Builds an injector on a fake device and a fake touch driver, with the desk verdict and notice
// rectangle held as members. The seams read those members at each call, so a test can change them
// while an injector is in use. Choose the seams before make(), which receives them.
class InjectorTest : public ::testing::Test {
 protected:
  InjectorTest() {
    seams.verdictNow = [this] { return verdict; };
    seams.noticeRect = [this] { return notice; };
    seams.touch = &touch;
  }
  // asking is not part of the fixture. Left set, it would hold back the input of the tests that
  // follow.
  ~InjectorTest() override { asking = false; }

  Injector& make(bool dry = false) {
    // A new injector starts with zero counters and nothing marked as held, which is why the table
    // tests call make() in every round.
    injector = std::make_unique<Injector>(dry, sender, seams);
    return *injector;
  }
  void apply(const std::string& json) { injector->Apply(parsed(json)); }
  // Counts the messages that begin with the prefix, so a test can show that a line was throttled
  // and not merely present.
  int64_t logged(std::string_view prefix) const {
    int64_t n = 0;
    for (const auto& m : log.messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

  LogCapture log;
  FakeDevice dev;
  InputSender sender{dev};
  FakeTouch touch;
  DeskVerdict verdict = DeskVerdict::Normal;
  std::optional<NoticeRect> notice;
  Injector::Seams seams;
  // Declared last, so it is destroyed before the sender, touch fake and verdict it was set up
  // with.
  std::unique_ptr<Injector> injector;
};

TEST_F(InjectorTest, OnlyVerdictsThatAllowInputLetItThrough) {
  struct Case {
    DeskVerdict v;
    bool delivered;
  } cases[] = {
      {DeskVerdict::Normal, true},         {DeskVerdict::Prompt, true},  {DeskVerdict::Signin, true},
      {DeskVerdict::Locked, false},        {DeskVerdict::PromptRefused, false},
      {DeskVerdict::SigninRefused, false}, {static_cast<DeskVerdict>(9), false},
  };
  // The last row is a number outside the listed verdicts: an unknown verdict must hold input back
  // like a locked desk. A message held back this way counts as lockedOut and not as ok.
  for (const auto& c : cases) {
    dev.keys.clear();
    verdict = c.v;
    Injector& inj = make();
    apply(R"({"t":"k","vk":65,"d":1})");
    EXPECT_EQ(dev.keys.size(), c.delivered ? 1u : 0u) << int(c.v);
    EXPECT_EQ(inj.ok(), c.delivered ? 1 : 0) << int(c.v);
    EXPECT_EQ(inj.lockedOut(), c.delivered ? 0 : 1) << int(c.v);
  }
}

TEST_F(InjectorTest, WhileAQuestionIsAskedEveryKindIsKeptOff) {
  Injector& inj = make();
  asking = true;
  const char* all[] = {R"({"t":"m","x":0.5,"y":0.5})", R"({"t":"b","b":0,"d":1})", R"({"t":"k","vk":65,"d":1})",
                       R"({"t":"w","dy":120})",        R"({"t":"tp","x":0.1,"y":0.1,"ph":0})",
                       R"({"t":"txt","s":"x"})"};
  // One message of each kind: move, button, key, wheel, touch and text. A question on screen stops
  // even moves, and each message counts as kept from the notice.
  for (const char* m : all) apply(m);
  EXPECT_EQ(inj.ok(), 0);
  EXPECT_EQ(inj.noticeKept(), 6);
  EXPECT_TRUE(dev.mouse.empty());
  EXPECT_TRUE(dev.keys.empty());
  EXPECT_TRUE(touch.phases.empty());
}

// The left release is kept back although the pointer has left the notice, because its press never
// reached the desktop. Moves still pass, and the right button, pressed away from the notice, works
// as usual. The press counts as kept but its release does not, and kept messages still count
// towards ok, which makes six.
TEST_F(InjectorTest, APressOnTheNoticeAndItsReleaseAreKeptBack) {
  notice = NoticeRect{860, 0, 1060, 28};
  Injector& inj = make();
  apply(R"({"t":"m","x":0.5,"y":0.0})");  // pixel (960, 0): on the notice
  apply(R"({"t":"b","b":0,"d":1})");
  apply(R"({"t":"m","x":0.5,"y":0.5})");  // away from it
  apply(R"({"t":"b","b":0,"d":0})");
  apply(R"({"t":"b","b":1,"d":1})");
  apply(R"({"t":"b","b":1,"d":0})");
  std::vector<uint32_t> flags;
  for (const auto& r : dev.allMouse()) flags.push_back(r.Flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{0x8001, 0x8001, 0x0008, 0x0010}));
  EXPECT_EQ(inj.noticeKept(), 1);
  EXPECT_EQ(inj.ok(), 6);
  EXPECT_TRUE(log.contains("input: a remote press on the session notice was not delivered (1 so far)"));
}

TEST_F(InjectorTest, NoticeEdgesCountLeftAndTopIn) {
  notice = NoticeRect{100, 10, 300, 28};
  // Dividing by size - 1 reverses the scaling to pixels, so that rounding gives back exactly the
  // pixel under test.
  auto fx = [](int px) { return px / 1919.0; };
  auto fy = [](int py) { return py / 1079.0; };
  struct Case {
    int px, py;
    bool on;
  } cases[] = {{100, 10, true}, {299, 27, true}, {99, 10, false}, {300, 10, false}, {100, 9, false}, {100, 28, false}};
  // The rectangle is half open: 100 and 299 are on it, 99 and 300 are not, and row 28 is just
  // below it. Touch landings are used because each carries its own position and needs no earlier
  // move.
  for (const auto& c : cases) {
    make();
    touch.phases.clear();
    injector->Apply([&] {
      InputMsg m;
      m.T = "tp", m.X = fx(c.px), m.Y = fy(c.py), m.Ph = 0;
      return m;
    }());
    EXPECT_EQ(injector->noticeKept(), c.on ? 1 : 0) << c.px << "," << c.py;
    EXPECT_EQ(touch.phases.size(), c.on ? 0u : 1u) << c.px << "," << c.py;
  }
  // At 1920 pixels this same touch would be at (192, 11), on the notice. Only the unusable width
  // lets it through.
  dev.screen = {0, 1080};  // a screen that reads as 0 wide has no notice on it
  make();
  apply(R"({"t":"tp","x":0.1,"y":0.01,"ph":0})");
  EXPECT_EQ(injector->noticeKept(), 0);
}

// Contact 1 lands on the notice, so its move and lift are kept back too, even though they happen
// far from it. Lifting ends that, and the next landing of the same contact number is judged afresh
// and delivered. Only the landing is counted as kept.
TEST_F(InjectorTest, TouchMovesOfAContactThatLandedOnTheNoticeAreKeptBack) {
  notice = NoticeRect{0, 0, 1920, 28};
  Injector& inj = make();
  apply(R"({"t":"tp","i":1,"x":0.5,"y":0,"ph":0})");
  apply(R"({"t":"tp","i":1,"x":0.5,"y":0.5,"ph":1})");
  apply(R"({"t":"tp","i":1,"x":0.5,"y":0.5,"ph":2})");
  apply(R"({"t":"tp","i":1,"x":0.5,"y":0.5,"ph":0})");
  EXPECT_EQ(touch.phases, (std::vector<std::string>{"1:0"}));
  EXPECT_EQ(inj.noticeKept(), 1);
}

TEST_F(InjectorTest, ReleaseAllReleasesWhatIsHeldOnce) {
  Injector& inj = make();
  apply(R"({"t":"k","vk":46,"d":1})");
  apply(R"({"t":"b","b":0,"d":1})");
  apply(R"({"t":"tp","i":2,"x":0.1,"y":0.1,"ph":0})");
  // Drops the recorded presses, so what the device shows next comes from the release alone.
  dev.mouse.clear(), dev.keys.clear();
  inj.ReleaseAll();
  ASSERT_EQ(dev.allMouse().size(), 1u);
  EXPECT_EQ(dev.allMouse()[0].Flags, 0x0004u);
  ASSERT_EQ(dev.allKeys().size(), 1u);
  EXPECT_EQ(dev.allKeys()[0].Vk, 46);
  EXPECT_EQ(dev.allKeys()[0].Flags, 0x3u);
  EXPECT_EQ(touch.down, 0);
  EXPECT_TRUE(log.contains("input: released 3 held key(s)/button(s)/contact(s)"));
  // The first call cleared the held state, so a second one sends no records and writes no line.
  inj.ReleaseAll();
  EXPECT_EQ(logged("input: released"), 1);
  EXPECT_EQ(dev.allKeys().size(), 1u);
}

// Held state must survive a refused release; otherwise the key would stay down on the PC with
// nothing left to lift it. The dropped key-up and the refused ReleaseAll count as one lockout
// each. After unlocking, the second ReleaseAll sends the missing key-up.
TEST_F(InjectorTest, ReleaseWhileLockedInjectsNothingAndIsReleasedLater) {
  Injector& inj = make();
  apply(R"({"t":"k","vk":65,"d":1})");
  verdict = DeskVerdict::Locked;
  apply(R"({"t":"k","vk":65,"d":0})");  // dropped: the key stays marked held
  inj.ReleaseAll();
  EXPECT_EQ(inj.lockedOut(), 2);
  EXPECT_EQ(dev.keys.size(), 1u);
  verdict = DeskVerdict::Normal;
  inj.ReleaseAll();
  ASSERT_EQ(dev.keys.size(), 2u);
  EXPECT_EQ(dev.keys[1][0].Flags, 0x2u);
  EXPECT_TRUE(log.contains("input: released 1 held key(s)/button(s)/contact(s)"));
}

// Quotes inside logged text are escaped, so a typed quote cannot be taken for the end of the text.
TEST_F(InjectorTest, DryRunLogsAndTracksButInjectsNothing) {
  Injector& inj = make(true);
  apply(R"({"t":"k","vk":65,"d":1})");
  apply(R"({"t":"txt","s":"a\"b"})");
  apply(R"({"t":"tp","i":4,"x":0.5,"y":0.5,"ph":0})");
  EXPECT_TRUE(log.contains("input(dry): k 65 1"));
  EXPECT_TRUE(log.contains(R"(input(dry): txt "a\"b")"));
  inj.ReleaseAll();  // the key counts; dry contacts are forgotten without lifting
  EXPECT_TRUE(log.contains("input: released 1 held key(s)/button(s)/contact(s)"));
  EXPECT_TRUE(dev.mouse.empty());
  EXPECT_TRUE(dev.keys.empty());
  EXPECT_TRUE(touch.phases.empty());
}

// On a prompt the touch driver is not used even though it works, and the contact goes straight to
// the mouse. In the last row the driver is tried for both phases and fails each time, so both fall
// back and two failures are counted.
TEST_F(InjectorTest, TouchGoesAsTheMouseOnPromptsAndWhenInjectionFails) {
  struct Case {
    const char* name;
    DeskVerdict v;
    bool touchWorks;
    size_t touchPhases;
  } cases[] = {
      {"real_touch", DeskVerdict::Normal, true, 2},
      {"prompt_as_mouse", DeskVerdict::Prompt, true, 0},
      {"failed_touch_as_mouse", DeskVerdict::Normal, false, 0},
  };
  for (const auto& c : cases) {
    dev.mouse.clear();
    touch.phases.clear();
    touch.works = c.touchWorks;
    verdict = c.v;
    make();
    apply(R"({"t":"tp","x":0.5,"y":0.5,"ph":0})");
    apply(R"({"t":"tp","x":0.5,"y":0.5,"ph":2})");
    EXPECT_EQ(touch.phases.size(), c.touchPhases) << c.name;
    std::vector<uint32_t> flags;
    for (const auto& r : dev.allMouse()) flags.push_back(r.Flags);
    // A landing is a move and a left press, a lift is a move and a left release. The move comes
    // first so that the button acts at the point touched.
    auto asMouse = std::vector<uint32_t>{0x8001, 0x0002, 0x8001, 0x0004};
    EXPECT_EQ(flags, c.touchPhases ? std::vector<uint32_t>{} : asMouse) << c.name;
  }
  EXPECT_TRUE(log.contains("touch: InjectTouchInput: no -- falling back to mouse (1 so far)"));
  EXPECT_EQ(logged("touch: "), 1);  // the second failure is not logged
  EXPECT_EQ(touch.failures, 2);
}

TEST_F(InjectorTest, CountersLogTheFirstAndEveryPeriodTh) {
  Injector& inj = make();
  // Rejections are logged at 1, 100 and 200, messages held by the lock at 1 and 50. The counters
  // keep the full totals between those lines.
  for (int i = 0; i < 200; i++) inj.Reject();
  EXPECT_EQ(inj.rejected(), 200);
  EXPECT_EQ(logged("input: rejected"), 3);
  EXPECT_TRUE(log.contains("input: rejected 100 malformed message(s)"));
  verdict = DeskVerdict::Locked;
  for (int i = 0; i < 50; i++) apply(R"({"t":"w","dy":120})");
  EXPECT_EQ(logged("input: held back"), 2);
  EXPECT_TRUE(log.contains("input: held back 50 message(s) -- the PC is locked and system mode may not touch it"));
  verdict = DeskVerdict::Normal;
  // This injector has no notice rectangle, so the question alone makes these messages count as
  // kept.
  asking = true;
  for (int i = 0; i < 40; i++) apply(R"({"t":"w","dy":120})");
  EXPECT_EQ(logged("input: a remote press"), 3);  // 1, 20, 40
}

// The press at the top centre is delivered because without a noticeRect seam no part of the screen
// is reserved. Without a touch seam, a contact takes the same mouse fallback as a failed one.
TEST_F(InjectorTest, DefaultSeamsAllowInputAndHaveNoNoticeOrTouch) {
  Injector inj(false, sender);
  inj.Apply(parsed(R"({"t":"m","x":0.5,"y":0})"));
  inj.Apply(parsed(R"({"t":"b","b":0,"d":1})"));
  inj.Apply(parsed(R"({"t":"tp","x":0.5,"y":0.5,"ph":0})"));
  EXPECT_EQ(inj.ok(), 3);
  EXPECT_EQ(inj.noticeKept(), 0);
  EXPECT_EQ(dev.allMouse().size(), 4u);  // move, press, then touch as move and press
  EXPECT_TRUE(log.contains("touch: touch injection is not available on this PC -- falling back to mouse (1 so far)"));
}

// ---- the input self-test ----

TEST(InputTestTest, ReportsEachPointAndPutsThePointerBack) {
  // The test allows an error of one pixel: 1 off passes with status 0, while 2 off is a MISS and
  // makes the status 1.
  struct Case {
    const char* name;
    int landOff;
    int status;
    const char* verdict;
  } cases[] = {{"within_a_pixel", 1, 0, "OK"}, {"two_pixels_off", 2, 1, "MISS"}};
  for (const auto& c : cases) {
    FakeDevice dev;
    dev.landOff = c.landOff;
    InputSender sender(dev);
    std::vector<std::string> lines;
    // The pause after a move is passed in, so the test counts the three waits, one for each point,
    // without sleeping.
    int waits = 0;
    int status = runInputTest(
        sender, [&](std::string_view l) { lines.emplace_back(l); }, [&](std::chrono::milliseconds) { waits++; });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(waits, 3);
    // One line for the screen, three for the points and one for the result.
    ASSERT_EQ(lines.size(), 5u) << c.name;
    EXPECT_EQ(lines[0], "screen 1920x1080 (DPI-aware), cursor at 7,9");
    int off = c.landOff;
    // A quarter of 1919 is 479.75 and of 1079 is 269.75, which round to 480 and 270. The landing
    // offset then shows in the position read back.
    EXPECT_EQ(lines[1], gofmt("  asked 0.25,0.25 -> want 480,270 got %d,%d %s", 480 + off, 270 + off, c.verdict));
    EXPECT_EQ(lines[3], gofmt("  asked 0.75,0.90 -> want 1439,971 got %d,%d %s", 1439 + off, 971 + off, c.verdict));
    EXPECT_EQ(lines[4], c.status == 0 ? "INPUTTEST PASS" : "INPUTTEST FAIL");
    // The pointer is put back once, at the end, to the place it had before the first move.
    ASSERT_EQ(dev.setTo.size(), 1u);
    EXPECT_EQ(dev.setTo[0].x, 7);
    EXPECT_EQ(dev.setTo[0].y, 9);
  }
}

// With a size of 0 the wanted and actual points agree at 0,0, so a plain comparison would pass.
// The point must still be a MISS, since nothing was really checked. The extra line about the size
// brings the report to six lines.
TEST(InputTestTest, AScreenThatCannotBeReadFails) {
  FakeDevice dev;
  dev.screen = {0, 0};
  dev.cursor = {0, 0};
  InputSender sender(dev);
  std::vector<std::string> lines;
  int status = runInputTest(
      sender, [&](std::string_view l) { lines.emplace_back(l); }, [](std::chrono::milliseconds) {});
  EXPECT_EQ(status, 1);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "  the screen's size cannot be read");
  EXPECT_EQ(lines[2], "  asked 0.25,0.25 -> want 0,0 got 0,0 MISS");
  EXPECT_EQ(lines[5], "INPUTTEST FAIL");
}

}  // namespace
}  // namespace quor::input
