// The session without a phone on the other end: answering a real browser offer, the
// offer size limit, the never-connected rule, closing once, the level rules and the
// control messages that need no open channel.
#include "host/session/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "host/session/newapi.h"
#include "host/signaling/udppolicy.h"
#include "tests/unit/rtc_offer_fixture.h"

namespace quor {
namespace {

using namespace std::chrono_literals;

// What the session's hooks report, shared by a test and its session. Closing on the
// never-connected limit and on "bye" finishes while the test thread waits, so hooks and tests read
// and write the fields under mu.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> udpFailures;
  std::vector<std::string> startOver;
  // A balance, not a count of calls: +1 for on, -1 for off. A session closed before it ever
  // connected ends at -1, because the off had no on before it.
  int awake = 0;
  // Holds the latest call alone, which tells how a race ended whatever order the calls came in.
  bool lastAwake = false;
  bool replacedCounts = true;  // what the retry-burst filter answers
};

// The lambdas hold rec by value as a shared_ptr, so the record lives as long as any copy of the
// hooks does, even when a callback comes after the test has dropped its own pointer.
SessionHooks quietHooks(std::shared_ptr<Recorded> rec) {
  SessionHooks h;
  h.keepAwake = [rec](bool on) {
    std::lock_guard lk(rec->mu);
    rec->awake += on ? 1 : -1;
    rec->lastAwake = on;
  };
  h.noteUDPFailed = [rec](const std::string& why) {
    std::lock_guard lk(rec->mu);
    rec->udpFailures.push_back(why);
  };
  h.tellStartOver = [rec](const std::string& why) {
    std::lock_guard lk(rec->mu);
    rec->startOver.push_back(why);
  };
  // Ignores the session's age and gives the answer the test chose, so a test can pick either
  // outcome without waiting for a session to grow old.
  h.replacedCounts = [rec](std::chrono::nanoseconds) {
    std::lock_guard lk(rec->mu);
    return rec->replacedCounts;
  };
  h.iceAddresses = {"127.0.0.1"};
  return h;
}

// Makes a session with no encoder behind it: the ffmpeg path does not exist. The hooks are taken
// by value, so a test must finish changing its copy before this call. Returns null on failure, so
// callers assert the result before using it.
std::shared_ptr<Session> makeSession(SessionHooks hooks, const std::string& quality = "hi",
                                     const std::vector<IceServer>& ice = {}) {
  Config cfg;
  cfg.FFmpeg = "/nonexistent/ffmpeg";
  auto s = Session::NewSession(cfg, ice, quality, nullptr, "h264", std::move(hooks));
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void. The error text is read only when the check fails.
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

TEST(Session, StartsAtTheLevelTheCeilingAllows) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  // A ceiling of 30 frames per second rules out "hi", so the session asked for "hi" must begin one
  // step down, at "med".
  hooks.context.encoder.fpsCeiling = 30;
  auto s = makeSession(hooks, "hi");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->quality(), "med");
  s->Close("test");
}

TEST(Session, AnswersABrowserOfferWithOurVideoStream) {
  auto rec = std::make_shared<Recorded>();
  auto s = makeSession(quietHooks(rec));
  ASSERT_TRUE(s);
  LogCapture log;
  auto answer = s->Answer(testing::chromiumOffer());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
  EXPECT_NE(answer->find("a=msid:quor video"), std::string::npos);
  // An answer uses the payload numbers of the offer: 108 is not among the numbers the codec table
  // test at the end lists for our own engine. The extension number 5 below is likewise the one
  // agreed in this negotiation.
  EXPECT_NE(answer->find("a=rtpmap:108 H264/90000"), std::string::npos) << *answer;
  EXPECT_EQ(s->playoutExtension(), 5);
  EXPECT_TRUE(log.contains("playout delay: negotiated as extension 5; zero buffering on a clean link, up to 200 ms while it loses packets"))
      << "default playout settings";
  s->Close("test");
}

TEST(Session, RefusesOffersThatAreMissingOrTooLarge) {
  auto rec = std::make_shared<Recorded>();
  auto s = makeSession(quietHooks(rec));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Answer("").error().text(), "offer sdp missing or too large");
  // One byte over the limit of 65536. The empty offer above gets the same error text, so a caller
  // cannot tell the two cases apart.
  std::string big(65537, 'a');
  EXPECT_EQ(s->Answer(big).error().text(), "offer sdp missing or too large");
  // Exactly 65536 bytes is read (and here refused by the parser, not by size).
  std::string offer = testing::chromiumOffer();
  // The 10 taken off is the 8 bytes of "a=x-pad:" plus the 2 of the line end, which brings the
  // total to exactly 65536. SDP readers skip attributes they do not know, so the padded offer
  // still gets an answer.
  std::string padded = offer + "a=x-pad:" + std::string(65536 - offer.size() - 10, 'p') + "\r\n";
  ASSERT_EQ(padded.size(), 65536u);
  auto r = s->Answer(padded);
  ASSERT_TRUE(r) << r.error().text();
  s->Close("test");
  // The offer is a good one that was not refused for its content before, so the error can come
  // only from the closed state.
  EXPECT_EQ(s->Renegotiate(offer).error().text(), "the session has already closed");
}

TEST(Session, NeverConnectedClosesAndCountsOneUdpStrike) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  // Short enough for a test, and repeated as "300ms" in the strike's text below. No phone ever
  // takes up the answer, so the limit has to run out.
  hooks.neverConnectedAfter = 300ms;
  LogCapture log;
  auto s = makeSession(hooks);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Answer(testing::chromiumOffer()));
  // The close line is the last thing closing logs.
  for (int i = 0; i < 200 && !log.contains("session closed:"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s->isClosed());
  {
    std::lock_guard lk(rec->mu);
    // Comparing the whole vector also proves that the strike was counted once and not again while
    // closing.
    EXPECT_EQ(rec->udpFailures, std::vector<std::string>{"never connected in 300ms"});
  }
  EXPECT_TRUE(log.contains("session closed: never connected (up 0s, keyframe requests 0, input ok 0 rejected 0)"));
}

TEST(Session, RelayOverTcpIsNeverClosedForNotConnecting) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  hooks.neverConnectedAfter = 100ms;
  IceServer relay;
  // The "turns" scheme runs over TCP, and as the sole server it makes viaTCP() true. The session
  // then says nothing about whether UDP works.
  relay.urls = {"turns:127.0.0.1:5349"};
  relay.username = "u";
  relay.credential = "p";
  auto s = makeSession(hooks, "hi", {relay});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->viaTCP());
  // Four times the limit of 100 ms, so a limit that wrongly applied to this session would have
  // fired by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(s->isClosed());
  // The strikes are checked after this close, so the test covers a strike from closing as well as
  // one from the limit.
  s->Close("test");
  std::lock_guard lk(rec->mu);
  EXPECT_TRUE(rec->udpFailures.empty());
}

TEST(Session, ClosingTwiceLogsOnceAndANewOfferBeforeConnectingIsAStrike) {
  auto rec = std::make_shared<Recorded>();
  LogCapture log;
  auto s = makeSession(quietHooks(rec));
  ASSERT_TRUE(s);
  s->Close("new offer");
  s->Close("again");
  size_t closedLines = 0;
  // Adds 1 for each line that matches, since a bool converts to 0 or 1.
  for (const auto& m : log.messages()) closedLines += m.starts_with("session closed:");
  EXPECT_EQ(closedLines, 1u);
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(rec->udpFailures, std::vector<std::string>{"did not connect before the phone tried again"});
  // Exactly -1 also shows that the second Close did not turn keep-awake off again, which would
  // give -2.
  EXPECT_EQ(rec->awake, -1) << "close turns keep-awake off";
}

// A session the phone replaced while it was still young (or within a burst of retries)
// is not held against UDP.
TEST(Session, AReplacedSessionTheFilterPassesOverIsNoStrike) {
  auto rec = std::make_shared<Recorded>();
  // The one difference from the test above: the same "new offer" close before connecting is a
  // strike there and none here.
  rec->replacedCounts = false;
  auto s = makeSession(quietHooks(rec));
  ASSERT_TRUE(s);
  s->Close("new offer");
  std::lock_guard lk(rec->mu);
  EXPECT_TRUE(rec->udpFailures.empty());
}

// Only the failure that closes a session tells the phone to start over: a late "failed"
// of a connection the signaling loop has already replaced must not reach the phone's
// next session.
TEST(Session, OnlyTheFailureThatClosesTellsThePhoneToStartOver) {
  struct Case {
    const char* name;
    bool closedFirst;
    std::vector<std::string> told;
  } cases[] = {
      {"live", false, {"the session failed"}},
      {"already_replaced", true, {}},
  };
  // In the live case the first Failed closes the session and tells the phone, and the second finds
  // it closed, so one entry remains. In the replaced case Close comes first, so neither report may
  // add an entry.
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    auto s = makeSession(quietHooks(rec));
    ASSERT_TRUE(s);
    if (c.closedFirst) s->Close("new offer");
    s->stateForTests(rtc::PeerConnectionState::Failed);
    s->stateForTests(rtc::PeerConnectionState::Failed);  // a second report changes nothing
    EXPECT_TRUE(s->isClosed()) << c.name;
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->startOver, c.told) << c.name;
  }
}

// The connection coming up (which starts the capture) and a close on another thread, at
// the same moment, many times: no crash, keep-awake ends off, no session stays counted.
TEST(Session, ConnectingWhileClosingLeavesNothingRunning) {
  for (int i = 0; i < 100; ++i) {
    auto rec = std::make_shared<Recorded>();
    auto s = makeSession(quietHooks(rec));
    ASSERT_TRUE(s);
    // Holds the two threads back until both exist, so that they start together. Without it the
    // first thread would often finish before the second began, and the race would hardly be tried.
    std::atomic<bool> go{false};
    std::thread up([&] {
      while (!go) std::this_thread::yield();
      s->stateForTests(rtc::PeerConnectionState::Connected);
    });
    std::thread down([&] {
      while (!go) std::this_thread::yield();
      s->Close("bye via signal");
    });
    go = true;
    up.join();
    down.join();
    EXPECT_TRUE(s->isClosed());
    // Must hold for either order: a capture started before the close has to be ended by it, and a
    // connection reported after the close must not start one. The check waits for both joins, when
    // no thread can still change the result.
    EXPECT_EQ(s->captureForTests(), nullptr) << "round " << i;
    std::lock_guard lk(rec->mu);
    // Fatal, so the first bad round ends the test.
    ASSERT_FALSE(rec->lastAwake) << "keep-awake left on in round " << i;
  }
  // A count shared by the whole process, read after the last round: one session left counted in
  // any of the 100 rounds would show here.
  EXPECT_EQ(activeSessions.load(), 0);
}

TEST(Session, ViewOnlyHoldsBackAllButQualityAndBye) {
  auto rec = std::make_shared<Recorded>();
  auto s = makeSession(quietHooks(rec));
  ASSERT_TRUE(s);
  OfferIdentity id;
  id.peerName = "Ann";
  id.view = true;
  s->setIdentity(id);
  LogCapture log;
  // The log is thinned: messages 1, 100 and 200 get a line and message 2 gets none, so a finger
  // moving on the screen cannot flood it.
  for (int i = 0; i < 200; ++i) s->onInput(R"({"t":"m","x":0.5,"y":0.5})");
  EXPECT_TRUE(log.contains("view only: held back 1 message(s) from \"Ann\""));
  EXPECT_TRUE(log.contains("view only: held back 100 message(s) from \"Ann\""));
  EXPECT_TRUE(log.contains("view only: held back 200 message(s) from \"Ann\""));
  EXPECT_FALSE(log.contains("view only: held back 2 message(s)"));
  s->onInput(R"({"t":"q","l":"lo"})");
  EXPECT_EQ(s->quality(), "lo");
  EXPECT_TRUE(log.contains("quality -> lo"));
  s->onInput(R"({"t":"bye"})");
  // The bye need not have finished closing when onInput returns, so this waits up to 2 s for the
  // line.
  for (int i = 0; i < 200 && !log.contains("session closed:"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->isClosed());
  // Still 200 held back, so the quality change and the bye were let through uncounted. Held-back
  // messages count neither as accepted nor as rejected input.
  EXPECT_TRUE(log.contains("session closed: bye (up 0s, keyframe requests 0, input ok 0 rejected 0, view only: held back 200)"));
}

TEST(Session, MalformedControlMessagesAreRejected) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  auto s = makeSession(hooks);
  ASSERT_TRUE(s);
  const char* bad[] = {"", "[1]", R"({"x":1})", R"({"t":5})", "not json", R"({"t":"zz"})", R"({"t":"ls","id":"7"})",
                       R"({"t":"m","x":"a"})"};
  for (const char* m : bad) s->onInput(m);
  s->onInput(std::string(65537, ' '));
  // Eight from the table plus the oversized one makes 9. An exact count shows that no message was
  // passed over and none was counted twice.
  EXPECT_EQ(s->injector().rejected(), static_cast<int64_t>(std::size(bad)) + 1);
  s->Close("test");
}

TEST(Session, ClipboardTextOverTheLimitIsRefused) {
  struct Case {
    bool clipboardOn;
    size_t bytes;
    char fill;
    bool refused;
  } cases[] = {{true, 49152, 'c', false},
               {true, 49153, 'c', true},
               {false, 49153, 'c', false},
               // Within the text limit, but six bytes each once escaped: too large a message.
               {true, 20000, '\x01', true},
               {false, 20000, '\x01', false}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    auto hooks = quietHooks(rec);
    auto sent = std::make_shared<std::vector<Json>>();
    // Catches replies without an open channel. They are there by the time onInput returns, so the
    // checks need no wait.
    hooks.sentOnInput = [sent](const Json& v) { sent->push_back(v); };
    Config cfg;
    cfg.FFmpeg = "/nonexistent/ffmpeg";
    cfg.Clipboard = c.clipboardOn;
    auto s = Session::NewSession(cfg, {}, "hi", nullptr, "h264", hooks);
    ASSERT_TRUE(s) << s.error().text();
    (*s)->onInput(Json{{"t", "clip"}, {"s", std::string(c.bytes, c.fill)}}.dump());
    if (c.refused) {
      ASSERT_EQ(sent->size(), 1u) << c.bytes;
      // A clip message carries no id, so the error goes out with id 0.
      EXPECT_EQ((*sent)[0], (Json{{"type", "err"}, {"id", 0}, {"msg", "clipboard text too large"}}));
    } else {
      EXPECT_TRUE(sent->empty()) << c.bytes << " clipboard " << c.clipboardOn;
    }
    (*s)->Close("test");
  }
}

TEST(Session, TransferIdsAndTheWindowsScreenRefusal) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  // Shared and atomic, so the test can change the desktop's state under a live session, which asks
  // for it through the hook.
  auto verdict = std::make_shared<std::atomic<input::DeskVerdict>>(input::DeskVerdict::Normal);
  hooks.verdictNow = [verdict] { return verdict->load(); };
  auto sent = std::make_shared<std::vector<Json>>();
  hooks.sentOnInput = [sent](const Json& v) { sent->push_back(v); };
  auto s = makeSession(hooks);
  ASSERT_TRUE(s);
  struct Case {
    const char* msg;
    bool badId;
  } ids[] = {{R"({"t":"get","id":-1})", true}, {R"({"t":"get","id":1048577})", true},
             {R"({"t":"get","id":1048576})", false}, {R"({"t":"ls","id":0})", false}};
  // Ids run from 0 to 1048576, both ends included. A refusal repeats the bad id, so the sender can
  // match it to its request.
  for (const auto& c : ids) {
    sent->clear();
    s->onInput(c.msg);
    if (c.badId) {
      ASSERT_EQ(sent->size(), 1u) << c.msg;
      EXPECT_EQ((*sent)[0]["msg"], "bad transfer id");
      EXPECT_EQ((*sent)[0]["id"], Json::parse(c.msg)["id"]);
    } else {
      EXPECT_TRUE(sent->empty()) << c.msg;
    }
  }

  // A prompt on the PC: "cancel" goes unanswered, "ls" gets the Windows-screen error.
  verdict->store(input::DeskVerdict::Prompt);
  sent->clear();
  LogCapture log;
  s->onInput(R"({"t":"cancel","id":3})");
  EXPECT_TRUE(sent->empty());
  // Each of the 20 requests is answered, but the log is thinned: lines for 1 and 20, none for 2.
  for (int i = 0; i < 20; ++i) s->onInput(R"({"t":"ls","id":4,"path":"C:/"})");
  ASSERT_EQ(sent->size(), 20u);
  EXPECT_EQ((*sent)[0]["msg"], "the PC is showing a Windows screen; the clipboard and files are off until it is back");
  EXPECT_EQ((*sent)[0]["id"], 4);
  EXPECT_TRUE(log.contains("system mode: held back 1 clipboard/file message(s) -- the desktop is not the user's own"));
  EXPECT_TRUE(log.contains("system mode: held back 20 clipboard/file message(s) -- the desktop is not the user's own"));
  EXPECT_FALSE(log.contains("held back 2 clipboard"));
  s->Close("test");
}

TEST(Session, QualityIsCappedAndRepeatsSendNothing) {
  auto rec = std::make_shared<Recorded>();
  auto hooks = quietHooks(rec);
  hooks.context.encoder.fpsCeiling = 30;
  auto s = makeSession(hooks, "lo");
  ASSERT_TRUE(s);
  LogCapture log;
  s->setQuality("hi");
  EXPECT_EQ(s->quality(), "med");
  EXPECT_TRUE(log.contains("quality -> med"));
  // "hi" was already cut to "med", so asking for "med" is a repeat. The level is compared after
  // the cap, and one log line is all that may appear.
  s->setQuality("med");
  size_t changes = 0;
  for (const auto& m : log.messages()) changes += m.starts_with("quality ->");
  EXPECT_EQ(changes, 1u);
  s->Close("test");
}

TEST(UdpSilentYoung, Rules) {
  // Times are in nanoseconds, and 0 in connectedAt or heardAt means that it never happened.
  constexpr int64_t s = 1'000'000'000;
  struct Case {
    bool tcp;
    int64_t connectedAt, heardAt, now;
    bool silent;
  } cases[] = {
      {true, 1 * s, 0, 5 * s, false},       // relayed over TCP
      {false, 0, 0, 5 * s, false},          // never connected
      {false, 1 * s, 0, 5 * s, true},       // never heard from
      {false, 1 * s, 3 * s, 5 * s, false},  // heard 2 s ago
      {false, 1 * s, 2 * s, 5 * s, true},   // heard 3 s ago
      {false, 1 * s, 0, 31 * s, false},     // 30 s old: no longer young
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udpSilentYoung(c.tcp, c.connectedAt, c.heardAt, c.now).silent, c.silent)
        << c.tcp << " " << c.connectedAt << " " << c.heardAt << " " << c.now;
  }
}

TEST(UdpPolicy, TcpRelaysAndAvoidWindows) {
  EXPECT_TRUE(isTCPRelay("TURNS:relay.example:443"));
  EXPECT_TRUE(isTCPRelay("turn:relay.example:3478?transport=tcp"));
  EXPECT_FALSE(isTCPRelay("turn:relay.example:3478"));
  EXPECT_FALSE(isTCPRelay("stun:relay.example:3478"));
  IceServer tls{{"turns:a:443"}, "u", "p", ""};
  IceServer stun{{"stun:a:3478"}, "", "", ""};
  EXPECT_TRUE(onlyTCPRelays({tls}));
  EXPECT_FALSE(onlyTCPRelays({tls, stun}));
  EXPECT_FALSE(onlyTCPRelays({}));
  // A list with no servers, or a server with no URLs, must not pass as "only TCP" merely because
  // nothing in it contradicts that.
  EXPECT_FALSE(onlyTCPRelays({IceServer{}}));
  EXPECT_EQ(udpAvoidWindow(1), 10min);
  EXPECT_EQ(udpAvoidWindow(3), 160min);
  // The window grows fourfold with each strike: 10, 40, 160, 640, 2560 minutes. The sixth would be
  // 10240, more than the 10080 minutes of a week, so it stops at 7 days. At 40 strikes the plain
  // product would not fit in 64 bits, so the cap must hold there too.
  EXPECT_EQ(udpAvoidWindow(5), std::chrono::minutes(2560));
  EXPECT_EQ(udpAvoidWindow(6), std::chrono::hours(7 * 24));
  EXPECT_EQ(udpAvoidWindow(40), std::chrono::hours(7 * 24));
}

TEST(NewAPI, RegistersTheCodecTableInOrder) {
  NewAPIOptions all;
  all.h265 = true;
  all.fecMode = "on";
  auto api = newAPI(all);
  ASSERT_TRUE(api);
  std::vector<int> pts;
  for (const auto& c : api->engine->codecs()) pts.push_back(c.payloadType);
  // The order is compared as well as the contents. With both options set, 116 comes first and 113
  // last; the default options below leave the three in the middle, in the same order.
  EXPECT_EQ(pts, (std::vector<int>{116, 112, 106, 111, 113}));
  EXPECT_TRUE(api->engine->hasHeaderExtension(kPlayoutDelayURI, rtc::MediaKind::Video));
  auto plain = newAPI({});
  ASSERT_TRUE(plain);
  pts.clear();
  for (const auto& c : plain->engine->codecs()) pts.push_back(c.payloadType);
  EXPECT_EQ(pts, (std::vector<int>{112, 106, 111}));
}

}  // namespace
}  // namespace quor
