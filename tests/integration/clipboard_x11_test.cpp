// The clipboard on a real X server: a private Xvfb, `xclip` as the other program that
// copies and pastes, and the agent's X11 clipboard backend with the ClipboardWatcher over
// it. Checks what is read (UTF-8, NULs, invalid bytes, images, large texts served piece
// by piece, the size limit), what other programs paste after we set text, that an owner
// that never answers costs a bounded wait, and the watcher's rules: the start-up content
// is not sent, a change is sent once, the phone's own text is never echoed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/extras/clipboard.h"
#include "platform/clipboard.h"
#include "tests/fakes/notes.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"

// After every other header: Xlib's macros clash with names in them.
#include <X11/Xlib.h>

namespace quor::extras {
namespace {

using namespace std::chrono_literals;
using quor::testing::findProgram;
using quor::testing::runProgram;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

// How long a change may take to be seen by the watcher (its tick is 400 ms).
constexpr auto kSeen = 1500ms;

Xvfb* xvfb = nullptr;

class ClipboardX11 : public ::testing::Test, public quor::testing::Notes {
 protected:
  static void SetUpTestSuite() {
    auto program = findProgram("Xvfb");
    ASSERT_TRUE(program) << "Xvfb is needed (scripts/deps)";
    xvfb = new Xvfb(*program, 640, 480);
    ASSERT_FALSE(xvfb->display().empty()) << xvfb->output();
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(findProgram("xclip")) << "xclip is needed (scripts/deps)";
    auto c = platform::newClipboard();
    ASSERT_TRUE(c) << c.error().text();
    clip = std::move(*c);
  }
  void TearDown() override { copies.clear(); }

  // Another program copies the bytes (as the target given); returns once the backend has
  // seen the change.
  void copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    uint32_t before = clip->sequence();
    auto file = dir.write("copy" + std::to_string(copies.size()), bytes);
    copies.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{*findProgram("xclip"), "-selection", "clipboard", "-quiet", "-t", target, "-i",
                                 file.string()}));
    for (auto until = std::chrono::steady_clock::now() + 5s; clip->sequence() == before;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the copy was never seen\n" << copies.back()->output();
      std::this_thread::sleep_for(10ms);
    }
  }
  // What another program pastes.
  static std::string paste() {
    auto r = runProgram({*findProgram("xclip"), "-selection", "clipboard", "-o"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  TempDir dir;
  std::shared_ptr<platform::Clipboard> clip;
  std::vector<std::unique_ptr<Subprocess>> copies;
};

struct ReadCase {
  const char* name;
  std::string copied;
  std::string read;  // what readText gives
};

TEST_F(ClipboardX11, ReadsWhatAnotherProgramCopied) {
  std::string big(131071, 'x');  // the most the limit lets through
  big[0] = 'A';
  big.back() = 'Z';
  const ReadCase cases[] = {
      {"ascii", "hello from the PC", "hello from the PC"},
      {"unicode", "grüße, 你好, 🎵", "grüße, 你好, 🎵"},
      {"newlines and tabs", "a\tb\r\nc\n", "a\tb\r\nc\n"},
      {"a NUL ends the text", std::string("before\0after", 12), "before"},
      {"invalid bytes become U+FFFD", "a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"a large text", big, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy(c.copied);
    auto r = clip->readText();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), c.read.size());
    EXPECT_TRUE(*r == c.read);
  }
}

TEST_F(ClipboardX11, ImagesAndOversizedTextsAreNotRead) {
  copy("\x89PNG\r\n\x1a\n-not-really-a-picture", "image/png");
  auto image = clip->readText();
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, "") << "an image is no text";

  // 131 072 ASCII characters take 262 146 bytes as UTF-16 with the NUL: one unit too many.
  copy(std::string(131072, 'a'));
  auto over = clip->readText();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "clipboard text too large");
  copy(std::string(131071, 'a'));
  auto limit = clip->readText();
  ASSERT_TRUE(limit) << limit.error().text();
  EXPECT_EQ(limit->size(), 131071u);
}

TEST_F(ClipboardX11, OtherProgramsPasteWhatWeSet) {
  std::string big(300000, 'y');  // served in pieces of 64 KiB
  big.front() = '<';
  big.back() = '>';
  for (const std::string& text : {std::string("set from the phone ✓"), big, std::string()}) {
    uint32_t before = clip->sequence();
    ASSERT_TRUE(clip->writeText(text));
    EXPECT_NE(clip->sequence(), before) << "the change shows at once";
    std::string pasted = paste();
    EXPECT_EQ(pasted.size(), text.size());
    EXPECT_TRUE(pasted == text);
    auto back = clip->readText();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), text.size());
  }
  auto nul = clip->writeText(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains a NUL character");

  // A second connection (another program of ours) reads it as any program would, large
  // texts piece by piece.
  auto other = platform::newClipboard();
  ASSERT_TRUE(other);
  std::string emoji = "\xF0\x9F\x8E\xB5";
  std::string music;
  for (int i = 0; i < 30000; i++) music += emoji;  // 120 000 bytes, 120 002 as UTF-16
  for (const std::string& text : {std::string("between two connections"), std::string(100000, 'z'), music}) {
    ASSERT_TRUE(clip->writeText(text));
    auto r = (*other)->readText();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), text.size());
    EXPECT_TRUE(*r == text);
  }
  // 65 536 of them take 262 146 bytes as UTF-16: over the limit by one unit.
  for (int i = 30000; i < 65536; i++) music += emoji;
  ASSERT_TRUE(clip->writeText(music));
  auto over = (*other)->readText();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "clipboard text too large");
}

// A program that takes the clipboard and never answers requests costs one bounded wait.
TEST_F(ClipboardX11, AnOwnerThatNeverAnswersCostsABoundedWait) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  uint32_t before = clip->sequence();
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  for (auto until = std::chrono::steady_clock::now() + 5s; clip->sequence() == before;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the new owner was never seen";
    std::this_thread::sleep_for(10ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = clip->readText();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "XConvertSelection: the clipboard's owner did not answer");
  EXPECT_LT(took, 2s);
  // Setting still works: it takes the clipboard from the silent owner.
  ASSERT_TRUE(clip->writeText("taken back"));
  EXPECT_EQ(paste(), "taken back");
  XCloseDisplay(d);
}

// The X server going away mid-session: reads and writes fail, nothing crashes or hangs.
TEST_F(ClipboardX11, AnXServerThatGoesAwayGivesErrors) {
  auto other = std::make_unique<Xvfb>(*findProgram("Xvfb"), 320, 240);
  ASSERT_FALSE(other->display().empty()) << other->output();
  ::setenv("DISPLAY", other->display().c_str(), 1);
  auto c = platform::newClipboard();
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->writeText("before the end"));
  other.reset();
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->readText());
  EXPECT_FALSE((*c)->writeText("after the end"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  c->reset();  // closes without a hang
}

// The watcher over the real clipboard, as a session runs it.
class WatcherX11 : public ClipboardX11 {
 protected:
  void SetUp() override {
    ClipboardX11::SetUp();
    if (HasFatalFailure()) return;
    watcher = std::make_unique<ClipboardWatcher>(clip, [this](const std::string& t) { note([&] { sent.push_back(t); }); });
    runner = std::thread([this] { watcher->Run(); });
  }
  void TearDown() override {
    if (watcher) watcher->Stop();
    if (runner.joinable()) runner.join();
    ClipboardX11::TearDown();
  }
  size_t sentCount() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  // Waits for the nth text sent; empty when none came in time.
  std::string nthSent(size_t n) {
    std::string out;
    waitFor([&] { return sent.size() > n; }, kSeen);
    std::lock_guard lk(mu);
    if (sent.size() > n) out = sent[n];
    return out;
  }

  std::unique_ptr<ClipboardWatcher> watcher;
  std::thread runner;
  std::vector<std::string> sent;
};

TEST_F(WatcherX11, SendsEachChangeOnceAndNeverEchoesThePhone) {
  copy("copied on the PC");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nthSent(0), "copied on the PC");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // The same text copied again is not sent again.
  copy("copied on the PC");
  std::this_thread::sleep_for(kSeen);
  EXPECT_EQ(sentCount(), 1u);

  // The phone's text lands on the PC and is not sent back, not even after later ticks.
  ASSERT_TRUE(watcher->Set("typed on the phone"));
  EXPECT_EQ(paste(), "typed on the phone");
  std::this_thread::sleep_for(kSeen);
  EXPECT_EQ(sentCount(), 1u);

  // An image sends nothing; the next text does go.
  copy("picture", "image/png");
  std::this_thread::sleep_for(kSeen);
  EXPECT_EQ(sentCount(), 1u);
  copy("copied again");
  EXPECT_EQ(nthSent(1), "copied again");

  // The phone sending an empty text empties the PC's clipboard text.
  ASSERT_TRUE(watcher->Set(""));
  EXPECT_EQ(paste(), "");
  std::this_thread::sleep_for(kSeen);
  EXPECT_EQ(sentCount(), 2u);
}

TEST_F(ClipboardX11, WhatTheClipboardHoldsAtTheStartIsNotSent) {
  ASSERT_TRUE(clip->writeText("from before the session"));
  quor::testing::Notes notes;
  std::vector<std::string> sent;
  ClipboardWatcher w(clip, [&](const std::string& t) { notes.note([&] { sent.push_back(t); }); });
  std::thread run([&] { w.Run(); });
  std::this_thread::sleep_for(kSeen);
  w.Stop();
  run.join();
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quor::extras
