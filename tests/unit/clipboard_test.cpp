// Clipboard sync without a display: the text conversions every backend shares, the
// watcher's no-echo and once-only rules over a scripted clipboard, and the session's
// two directions with their limits and failure answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/extras/clipboard.h"
#include "platform/clipboard.h"
#include "tests/fakes/notes.h"

namespace quor::extras {
namespace {

using namespace std::chrono_literals;

TEST(ClipText, Utf16FromTheClipboard) {
  // Half a surrogate pair becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours are kept.
  // The split literals keep the letter b from being read as part of the hexadecimal escape before
  // it.
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {"plain", u"hello", "hello"},
      {"a pair makes one character", u"a\U0001F3B5b", "a\xF0\x9F\x8E\xB5" "b"},
      {"a lone high surrogate", std::u16string{u'a', char16_t(0xD83C), u'b'}, "a\xEF\xBF\xBD" "b"},
      {"a lone low surrogate", std::u16string{char16_t(0xDFB5), u'z'}, "\xEF\xBF\xBDz"},
      {"a high surrogate at the end", std::u16string{u'x', char16_t(0xD800)}, "x\xEF\xBF\xBD"},
      {"the first NUL ends it", std::u16string{u'a', u'\0', u'b'}, "a"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::clipTextFromUtf16(c.units.data(), c.units.size()), c.utf8) << c.name;
  }
}

TEST(ClipText, Utf8ToTheClipboard) {
  auto r = platform::clipTextToUtf16("a\xF0\x9F\x8E\xB5\xC3\xA9");
  ASSERT_TRUE(r);
  // The note takes two units, the accented letter one, and a closing NUL is part of the result.
  // That makes five units, so clipUtf16Bytes has to answer 10, terminator included.
  EXPECT_EQ(*r, (std::u16string{u'a', char16_t(0xD83C), char16_t(0xDFB5), u'\u00E9', u'\0'}));
  EXPECT_EQ(platform::clipUtf16Bytes("a\xF0\x9F\x8E\xB5\xC3\xA9"), r->size() * 2);
  auto bad = platform::clipTextToUtf16("x\xFFy");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (std::u16string{u'x', u'\uFFFD', u'y', u'\0'}));
  // The explicit length keeps the NUL inside the string. In this direction it is an error, while
  // text read from the clipboard is cut at the first NUL.
  auto nul = platform::clipTextToUtf16(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "text contains a NUL character");
  EXPECT_EQ(platform::clipTextFromUtf8(std::string("ok\0rest", 7)), "ok");
  // Only the incomplete lead byte is replaced. The parenthesis after it is a valid character and
  // must survive.
  EXPECT_EQ(platform::clipTextFromUtf8("\xC3("), "\xEF\xBF\xBD(");
}

// A clipboard the test scripts: what it holds, its sequence number, failures to give.
class ScriptedClipboard : public platform::Clipboard {
 public:
  // Needs no lock because the number is atomic. The texts are guarded by mu, as the watcher reads
  // them from its own thread.
  uint32_t sequence() override { return seq; }
  Result<std::string> readText() override {
    std::lock_guard lk(mu);
    if (!readError.empty()) return fail(readError);
    return text;
  }
  // A successful write raises the number just as another program's copy would, so the watcher sees
  // its own write as a change and has to recognise the text. A refused write leaves both text and
  // number alone.
  Result<void> writeText(std::string_view t) override {
    std::lock_guard lk(mu);
    if (!writeError.empty()) return fail(writeError);
    text = std::string(t);
    seq++;
    return {};
  }
  // Another program copies.
  void copied(const std::string& t) {
    {
      std::lock_guard lk(mu);
      text = t;
    }
    // Raised only after the text is in place, so a tick that sees the new number cannot read the
    // old text.
    seq++;
  }

  std::mutex mu;
  std::string text, readError, writeError;
  std::atomic<uint32_t> seq{7};
};

// Runs a real watcher on its own thread with a short tick. The callback adds to sent through note,
// which works together with waitFor and the lock mu, so a test can wait for a message instead of
// guessing the time.
class WatcherTest : public ::testing::Test, public quor::testing::Notes {
 protected:
  static constexpr auto kTick = 5ms;
  void SetUp() override {
    watcher = std::make_unique<ClipboardWatcher>(
        clip, [this](const std::string& t) { note([&] { sent.push_back(t); }); }, kTick);
    runner = std::thread([this] { watcher->Run(); });
  }
  void TearDown() override {
    // Stop has to come before join: Run keeps the thread busy until it is told to end.
    watcher->Stop();
    runner.join();
  }
  // Long enough for several ticks.
  static void settle() { std::this_thread::sleep_for(kTick * 20); }
  std::vector<std::string> sentNow() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::shared_ptr<ScriptedClipboard> clip = std::make_shared<ScriptedClipboard>();
  std::unique_ptr<ClipboardWatcher> watcher;
  std::thread runner;
  std::vector<std::string> sent;
};

TEST_F(WatcherTest, SendsChangesOnceSkipsFailuresAndEmptyTextAndNeverEchoes) {
  // Gives the watcher time to start looking before the first copy is made.
  settle();
  clip->copied("one");
  ASSERT_TRUE(waitFor([&] { return sent.size() == 1; }, 2s));
  clip->copied("one");  // the same text again
  clip->copied("");     // nothing to send
  settle();
  {
    std::lock_guard lk(clip->mu);
    clip->readError = "clipboard busy: access denied";
  }
  clip->copied("unreadable");  // skipped, not retried until the next change
  settle();
  {
    std::lock_guard lk(clip->mu);
    clip->readError.clear();
  }
  // The sequence number has not moved since the failed read. If the watcher retried by itself,
  // "unreadable" would now turn up among the sent texts.
  settle();
  EXPECT_EQ(sentNow(), std::vector<std::string>{"one"});

  ASSERT_TRUE(watcher->Set("from the phone"));
  settle();
  clip->copied("from the phone");  // another program copies the very same text: still no echo
  settle();
  // A different text must get through again, which shows that Set suppresses only its own text and
  // does not silence the watcher.
  clip->copied("two");
  ASSERT_TRUE(waitFor([&] { return sent.size() == 2; }, 2s));
  EXPECT_EQ(sentNow(), (std::vector<std::string>{"one", "two"}));
}

TEST(ClipSession, ToThePhoneOnlyWithinTheLimit) {
  // Two limits are at work, one on the text and one on the finished message. 20000 control
  // characters grow to six bytes each in JSON, 120000 in all, and are refused. 30000 quotes grow
  // to 60000 bytes and fit.
  struct Case {
    const char* name;
    std::string text;
    bool sent;  // else logged and answered "clipboard text too large"
  } cases[] = {
      {"at the limit", std::string(kClipTextLimit, 'a'), true},
      {"over the limit", std::string(60000, 'b'), false},
      {"within the limit, too large once escaped", std::string(20000, '\x01'), false},
      {"quotes escape to two bytes and fit", std::string(30000, '"'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<Json> out;
    // clipToPhone returns the function that does the sending, and that is called at once with the
    // text.
    clipToPhone([&](const Json& j) { out.push_back(j); })(c.text);
    ASSERT_EQ(out.size(), 1u);
    if (c.sent) {
      EXPECT_EQ(out[0], (Json{{"type", "clip"}, {"s", c.text}}));
      EXPECT_FALSE(log.contains("too large"));
    } else {
      EXPECT_EQ(out[0], clipTooLarge());
      // The log names the size of the text itself, not of the escaped message, so the third row
      // reports 20000.
      EXPECT_TRUE(log.contains("clipboard: " + std::to_string(c.text.size()) + " bytes is too large to mirror"));
    }
  }
}

TEST(ClipSession, RecognisesTheClipboardInATooLargeMessage) {
  // About 120000 bytes once escaped: too large as a message, yet still small enough to be decoded
  // and recognised.
  std::string big = Json{{"t", "clip"}, {"s", std::string(20000, '\x01')}}.dump();
  EXPECT_TRUE(isClipMessage(big));
  EXPECT_FALSE(isClipMessage(Json{{"t", "ls"}, {"path", std::string(70000, 'p')}}.dump()));
  EXPECT_FALSE(isClipMessage(std::string(70000, ' ')));
  // A "t" that is not a string must give false and not an exception.
  EXPECT_FALSE(isClipMessage(R"({"t":5})"));
  EXPECT_FALSE(isClipMessage(Json{{"t", "clip"}, {"s", std::string(300000, 'x')}}.dump()))
      << "nothing beyond a data channel message is decoded";
}

// The phone's text is known to the watcher before it reaches the clipboard: a tick that
// sees the change while the write is still under way does not send it back. The
// clipboard below holds its write open until the watcher has read the new text.
TEST(ClipSession, TextFromThePhoneIsNotEchoedByATickDuringTheWrite) {
  // Forces the overlap that would otherwise depend on timing: writeText returns only after a
  // reader has seen the new text.
  class SlowWrite final : public ScriptedClipboard {
   public:
    Result<std::string> readText() override {
      // The base class takes and releases mu inside this call, before readMu is locked, so the two
      // locks are never held together here.
      auto t = ScriptedClipboard::readText();
      std::lock_guard lk(readMu);
      reads++;
      readCv.notify_all();
      return t;
    }
    Result<void> writeText(std::string_view t) override {
      {
        std::lock_guard lk(mu);
        text = std::string(t);
      }
      int before;
      {
        std::lock_guard lk(readMu);
        // The count is taken before the sequence number is raised, so the read that the change
        // sets off cannot be missed by the wait below.
        before = reads;
      }
      seq++;
      std::unique_lock lk(readMu);
      // Blocks until the watcher's thread has read. Without a running watcher this would never
      // return, which is why the test first makes sure that one is at work.
      readCv.wait(lk, [&] { return reads > before; });
      return {};
    }
    std::mutex readMu;
    std::condition_variable readCv;
    int reads = 0;
  };
  auto clip = std::make_shared<SlowWrite>();
  std::mutex mu;
  std::vector<std::string> sent;
  ClipboardWatcher w(
      clip,
      [&](const std::string& t) {
        std::lock_guard lk(mu);
        sent.push_back(t);
      },
      1ms);
  auto sentNow = [&] {
    std::lock_guard lk(mu);
    return sent;
  };
  auto waitSent = [&](size_t n) {
    while (sentNow().size() < n) std::this_thread::sleep_for(1ms);
  };
  std::thread runner([&] { w.Run(); });
  // Once a copy is sent, the watcher is looking.
  std::string last;
  // Each attempt uses a new text, since a repeated one would be sent only once. Copies made before
  // the watcher is looking may be lost, so the loop goes on until one comes through.
  for (int i = 0; sentNow().empty(); ++i) {
    last = "warm " + std::to_string(i);
    clip->copied(last);
    std::this_thread::sleep_for(1ms);
  }
  while (sentNow().back() != last) std::this_thread::sleep_for(1ms);
  // How many warm-up copies were sent depends on timing, so the checks below count from here.
  size_t warm = sentNow().size();
  ASSERT_TRUE(w.Set("from the phone"));
  // Serves as an end mark: an echo of the phone's text would have been sent before it and would
  // make the total one too many.
  clip->copied("from the PC");
  waitSent(warm + 1);
  w.Stop();
  runner.join();
  // The thread has ended, so sent can be read without the lock.
  ASSERT_EQ(sent.size(), warm + 1) << "sent: " << sent.back();
  EXPECT_EQ(sent.back(), "from the PC");
}

TEST(ClipSession, FromThePhone) {
  auto clip = std::make_shared<ScriptedClipboard>();
  // Run is never called, so no second thread exists and the clipboard's fields can be set below
  // without locking.
  ClipboardWatcher w(clip, [](const std::string&) {});
  // Text over the limit is answered with an error and never reaches the clipboard, which keeps
  // "before". Empty text is not an error: it is written and clears the clipboard. When the write
  // fails, the phone gets a general message and the detailed reason goes to the log.
  struct Case {
    const char* name;
    std::string text;
    std::string writeError;
    std::string answer;  // the "msg" of the err answer; empty: none
    std::string onClipboard;
    std::string logged;
  } cases[] = {
      {"at the limit", std::string(kClipTextLimit, 'x'), "", "", std::string(kClipTextLimit, 'x'), ""},
      {"one byte over", std::string(kClipTextLimit + 1, 'y'), "", "clipboard text too large", "before", ""},
      {"empty", "", "", "", "", ""},
      {"the clipboard refuses", "text", "clipboard busy: access denied", "could not set the clipboard", "before",
       "clipboard: set: clipboard busy: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clip->text = "before";
    clip->writeError = c.writeError;
    LogCapture log;
    std::vector<Json> answers;
    clipFromPhone(&w, c.text, [&](const Json& j) { answers.push_back(j); });
    if (c.answer.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      // The id is 0 in every error answer to clipboard text.
      EXPECT_EQ(answers[0], (Json{{"type", "err"}, {"id", 0}, {"msg", c.answer}}));
    }
    // Compared as a plain condition, so a failure does not print tens of thousands of characters.
    EXPECT_TRUE(clip->text == c.onClipboard);
    if (!c.logged.empty()) EXPECT_TRUE(log.contains(c.logged));
  }
  // No watcher (the clipboard could not be opened): within the limit nothing happens.
  std::vector<Json> none;
  // A null watcher is a permitted argument: the text is dropped without an answer.
  clipFromPhone(nullptr, "x", [&](const Json& j) { none.push_back(j); });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quor::extras
