// The memory of failed UDP sessions, its file, the probe's verdict, the ICE policy of a
// new session, the start-over limiter and the filter for a phone's burst of retries.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/signaling/udpfail.h"
#include "host/signaling/udppolicy.h"
#include "host/signaling/udpprobe.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// A fixed "now" on whole seconds, as the file keeps them.
const SysClock::time_point kNow = SysClock::time_point(std::chrono::seconds(1765800000));

// The failure memory is shared by the whole process, so it is cleared on both sides of a test;
// otherwise strikes would leak from one test into the next.
struct FreshMemory : ::testing::Test {
  void SetUp() override { resetUDPFail(); }
  void TearDown() override { resetUDPFail(); }
};

TEST(UdpAvoidWindow, GrowsFourfoldFromTenMinutesUpToSevenDays) {
  // The window is 10 minutes times 4 for each strike after the first. Five strikes give 2560
  // minutes; six would give 10240, more than the 10080 minutes in seven days, so the cap takes
  // over. Zero or negative counts give no window, and the largest counts must reach the cap
  // without overflowing.
  struct Case {
    int64_t strikes;
    std::chrono::seconds want;
  } cases[] = {
      {0, 0s},          {1, 10min},       {2, 40min},          {3, 160min},  {4, 640min},
      {5, 2560min},     {6, 7 * 24h},     {7, 7 * 24h},        {-3, 0s},     {kUdpMaxStrikes, 7 * 24h},
      {INT64_MAX, 7 * 24h},
  };
  for (const auto& c : cases) EXPECT_EQ(udpAvoidWindow(c.strikes), c.want) << c.strikes;
}

TEST_F(FreshMemory, StrikesAreSavedAndSurviveARestartUntilASessionHolds) {
  testing::TempDir dir;
  // Besides reading the file, this sets the folder in which later strikes are saved.
  loadUDPFail(dir.path(), kNow);
  LogCapture log;
  noteUDPSessionFailed(kNow - 20min, "failed");
  noteUDPSessionFailed(kNow - 10min, "never connected in 20s");
  noteUDPSessionFailed(kNow, "went silent 4s after connecting");
  EXPECT_TRUE(log.contains("transport: a session over UDP went silent 4s after connecting (3 in a row) -- for the next "
                           "2h40m0s sessions go through the relay over TCP/TLS"));
  // The file keeps the count and the time of the last failure only; the two earlier times are
  // gone.
  EXPECT_EQ(dir.read("udpfail.json"), R"({"at":1765800000,"strikes":3})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "udpfail.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No leftover of the save may stay beside the record.
  EXPECT_FALSE(std::filesystem::exists(dir / "udpfail.json.new"));

  // A restart an hour later: the memory comes back from the file.
  resetUDPFail();
  loadUDPFail(dir.path(), kNow + 1h);
  // Three strikes give 160 minutes from the last failure; one hour has passed, so 100 minutes
  // remain.
  EXPECT_TRUE(log.contains("transport: 3 sessions over UDP in a row failed, the last 1h0m0s ago -- sessions go through "
                           "the relay over TCP/TLS for 1h40m0s more"));
  // The end of the window is not part of it: UDP is avoided up to one second before 160 minutes
  // and allowed at exactly 160.
  EXPECT_TRUE(udpRecentlyFailed(kNow + 160min - 1s));
  EXPECT_FALSE(udpRecentlyFailed(kNow + 160min));
  EXPECT_EQ(udpFailReason(), "3 sessions over UDP in a row failed, the last less than 2h40m0s ago");

  noteUDPSessionHeld();
  EXPECT_TRUE(log.contains("transport: a session over UDP held 2m0s -- UDP is trusted again"));
  // Forgetting writes a record of zeros and leaves the file in place, so a restart finds no
  // strikes either.
  EXPECT_EQ(dir.read("udpfail.json"), R"({"at":0,"strikes":0})");
  EXPECT_FALSE(udpRecentlyFailed(kNow));
  size_t trusted = 0;
  noteUDPSessionHeld();  // nothing to forget: no second line
  // Counts over the whole log, so the line from the first call is the one expected.
  for (const auto& m : log.messages()) trusted += m.find("trusted again") != std::string::npos;
  EXPECT_EQ(trusted, 1u);
}

TEST_F(FreshMemory, OneStrikeGivesTheShortReason) {
  // No folder was loaded here: strikes count in memory without a file.
  noteUDPSessionFailed(kNow, "failed");
  EXPECT_EQ(udpFailReason(), "a session over UDP failed less than 10m0s ago");
  EXPECT_TRUE(udpRecentlyFailed(kNow + 9min));
  EXPECT_FALSE(udpRecentlyFailed(kNow + 10min));
}

// Whatever the file holds, loading never crashes, never keeps UDP avoided for longer
// than the longest window from now, and adding a strike never overflows.
TEST_F(FreshMemory, AHostileFileIsNoMemoryOrABoundedOne) {
  struct Case {
    const char* name;
    std::string text;
    int64_t strikes;  // after loading
  } cases[] = {
      {"not JSON", "{\"at\":", 0},
      {"a list", "[1,2]", 0},
      {"empty object", "{}", 0},
      {"negative strikes", R"({"at":1765800000,"strikes":-4})", 0},
      {"negative time", R"({"at":-1765800000,"strikes":4})", 0},
      {"strikes as text", R"({"at":1765800000,"strikes":"4"})", 0},
      {"time as fraction", R"({"at":1765800000.5,"strikes":2})", 0},
      {"huge float", R"({"at":1e300,"strikes":2})", 0},
      {"beyond 64 bits", R"({"at":18446744073709551615,"strikes":2})", 0},
      {"null strikes", R"({"at":1765800000,"strikes":null})", 0},
      {"huge strikes", R"({"at":1765800000,"strikes":9223372036854775807})", kUdpMaxStrikes},
      {"far future", R"({"at":9223372036854775807,"strikes":1})", 1},
      {"good", R"({"at":1765799000,"strikes":2})", 2},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("udpfail.json", c.text);
    // Each text must be judged alone, without the strikes that the case before it added.
    resetUDPFail();
    loadUDPFail(dir.path(), kNow);
    EXPECT_EQ(udpFailMemory().strikes, c.strikes) << c.name;
    // Seven days is the longest window and its end is exclusive, so at this moment UDP must be
    // allowed again even when the file names a time far in the future.
    EXPECT_FALSE(udpRecentlyFailed(kNow + 7 * 24h)) << c.name;
    // One more strike on top of what was loaded: a count of zero becomes 1, and one already at the
    // maximum must stay there.
    noteUDPSessionFailed(kNow, "failed");
    EXPECT_GE(udpFailMemory().strikes, 1) << c.name;
    EXPECT_LE(udpFailMemory().strikes, kUdpMaxStrikes) << c.name;
    EXPECT_FALSE(udpRecentlyFailed(kNow + 7 * 24h)) << c.name;
  }
}

// A file that is not a record is set aside, not overwritten by the next strike.
TEST_F(FreshMemory, ACorruptFileIsSetAsideAsBad) {
  testing::TempDir dir;
  dir.write("udpfail.json", "{\"at\":17658");
  LogCapture log;
  loadUDPFail(dir.path(), kNow);
  EXPECT_EQ(udpFailMemory().strikes, 0);
  // The bad text is kept whole under the new name.
  EXPECT_EQ(dir.read("udpfail.json.bad"), "{\"at\":17658");
  EXPECT_TRUE(log.contains("transport: " + (dir / "udpfail.json").string() + " is not a failure record; set aside as " +
                           (dir / "udpfail.json.bad").string() + ", starting with none"));
  noteUDPSessionFailed(kNow, "failed");
  EXPECT_EQ(dir.read("udpfail.json.bad"), "{\"at\":17658");
  // Clearing and loading again shows that the strike went into a proper new udpfail.json while the
  // .bad file stayed as it was.
  resetUDPFail();
  loadUDPFail(dir.path(), kNow);
  EXPECT_EQ(udpFailMemory().strikes, 1) << "the new record is read back";
}

TEST_F(FreshMemory, AnUnreadableFileIsNoMemory) {
  testing::TempDir dir;
  // A folder can neither be read as a record nor be replaced by a file, so both loading and saving
  // fail.
  std::filesystem::create_directory(dir / "udpfail.json");  // a folder in its place
  loadUDPFail(dir.path(), kNow);
  EXPECT_EQ(udpFailMemory().strikes, 0);
  LogCapture log;
  noteUDPSessionFailed(kNow, "failed");  // the save fails and says so; the strike counts
  EXPECT_EQ(udpFailMemory().strikes, 1);
  bool said = false;
  // Only the start of the line is compared; the rest depends on the folder and on the system's
  // error text.
  for (const auto& m : log.messages()) said |= m.starts_with("transport: could not save ");
  EXPECT_TRUE(said);
}

TEST(UdpVerdict, ThirtyPercentLossImpairsAndTwoGoodProbesClear) {
  UdpVerdict v;
  // A loss of 30 % impairs at once, but clearing takes two good probes in a row. The 10 is the
  // first good one, the 20 starts the count again, and the next 10 and 0 clear it. While UDP is
  // not impaired, 29 changes nothing.
  struct Step {
    int loss;
    bool changed, impaired;
  } steps[] = {
      {0, false, false}, {30, true, true},   {10, false, true}, {20, false, true},  // 20 % ends the good streak
      {10, false, true}, {0, true, false},   {29, false, false}, {100, true, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // note() returns whether this probe changed the verdict, not the verdict itself.
    EXPECT_EQ(v.note(steps[i].loss), steps[i].changed) << "step " << i;
    EXPECT_EQ(v.impaired("").impaired, steps[i].impaired) << "step " << i;
  }
  EXPECT_EQ(v.impaired("").loss, 100);
  EXPECT_EQ(v.probes(), 8);
  // The knob overrides the measurements: "bad" impairs with a loss of -1, meaning that none was
  // measured, and "good" clears although the last probe lost 100 %.
  EXPECT_EQ(v.impaired("bad").impaired, true);
  EXPECT_EQ(v.impaired("bad").loss, -1);
  EXPECT_EQ(v.impaired("good").impaired, false);
}

TEST_F(FreshMemory, SessionICEGoesThroughTCPRelaysOnlyWhenUDPIsBadAndTheServerOffersThem) {
  IceServer stun{{"stun:127.0.0.1:3478"}, "", "", ""};
  // One relay address over UDP and two over TCP or TLS. The last is in capitals, so the scheme has
  // to be matched without regard to case.
  IceServer turn{{"turn:10.0.0.1:3478?transport=udp", "turn:10.0.0.1:3478?transport=tcp", "TURNS:10.0.0.1:5349"},
                 "u", "p", ""};
  std::vector<IceServer> servers{stun, turn};
  UdpVerdict good, lossy;
  // One probe at 40 % is over the limit of 30 %, so this verdict is impaired from here on.
  lossy.note(40);
  struct Case {
    const char* name;
    const UdpVerdict* verdict;
    const char* knob;
    int strikes;
    bool turn;
    const char* reason;  // "" : the servers unchanged
  } cases[] = {
      {"all well", &good, "", 0, true, ""},
      {"lossy", &lossy, "", 0, true, "this machine's UDP is losing 40% of its packets"},
      {"lossy without turn", &lossy, "", 0, false, ""},
      {"test knob bad", &good, "bad", 0, true, "UDP marked impaired (test)"},
      {"three failures", &good, "", 3, true, "3 sessions over UDP in a row failed, the last less than 2h40m0s ago"},
      {"three failures without turn", &good, "", 3, false, ""},
      {"three failures, knob good", &good, "good", 3, true, ""},
      {"one failure", &good, "", 1, true, "a session over UDP failed less than 10m0s ago"},
  };
  for (const auto& c : cases) {
    resetUDPFail();
    // One minute ago lies inside even the shortest window of ten minutes, so any strike counts at
    // kNow.
    for (int i = 0; i < c.strikes; ++i) noteUDPSessionFailed(kNow - 1min, "failed");
    SessionIce got = sessionICE(servers, c.turn, *c.verdict, c.knob, kNow);
    EXPECT_EQ(got.reason, c.reason) << c.name;
    // An empty reason means that nothing was cut: both servers and all three relay addresses are
    // still there.
    if (std::string(c.reason).empty()) {
      ASSERT_EQ(got.servers.size(), 2u) << c.name;
      EXPECT_EQ(got.servers[1].urls.size(), 3u) << c.name;
    } else {
      // The STUN server and the relay address over UDP are gone, while the relay keeps its user
      // name for the addresses that remain.
      ASSERT_EQ(got.servers.size(), 1u) << c.name;
      EXPECT_EQ(got.servers[0].urls,
                (std::vector<std::string>{"turn:10.0.0.1:3478?transport=tcp", "TURNS:10.0.0.1:5349"}))
          << c.name;
      EXPECT_EQ(got.servers[0].username, "u") << c.name;
      EXPECT_TRUE(onlyTCPRelays(got.servers)) << c.name;
    }
  }
  // Relays over UDP only: nothing is left to cut down to, so the session keeps them all.
  SessionIce udpOnly = sessionICE({IceServer{{"turn:10.0.0.1:3478"}, "u", "p", ""}}, true, lossy, "", kNow);
  EXPECT_EQ(udpOnly.reason, "");
  EXPECT_EQ(udpOnly.servers.size(), 1u);
}

TEST(StartOver, TwoFailuresWithinTwoSecondsTellThePhoneOnce) {
  // The limiter is shared by the process, so a telling in an earlier test could silence this one.
  resetStartOverLimiter();
  LogCapture log;
  tellStartOver(nullptr, "the session failed");
  // The sleep lasts at least 300 ms, so the age in the second line starts with a 3 as long as the
  // call comes before 400 ms.
  std::this_thread::sleep_for(300ms);
  tellStartOver(nullptr, "the session never connected");
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start over: the session failed -- the phone is told to make a new connection");
  EXPECT_TRUE(lines[1].starts_with("start over (the session never connected): the phone was told 3")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("ms ago already")) << lines[1];
  resetStartOverLimiter();  // a new test (or a new phone after 5 s) is told again
  tellStartOver(nullptr, "again");
  EXPECT_EQ(log.messages().back(), "start over: again -- the phone is told to make a new connection");
  resetStartOverLimiter();
}

// Many threads at once: exactly one of them tells the phone.
TEST(StartOver, OnlyOneOfManyAtOnceTells) {
  resetStartOverLimiter();
  LogCapture log;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { tellStartOver(nullptr, "x"); });
  for (auto& t : ts) t.join();
  size_t told = 0;
  // The colon tells the two lines apart: a call that is held back logs "start over (" instead.
  for (const auto& m : log.messages()) told += m.starts_with("start over: ");
  EXPECT_EQ(told, 1u);
  resetStartOverLimiter();
}

TEST(RetryBurstFilter, AReplacedSessionCountsOnlyWhenItTriedLongAndOncePerBurst) {
  using steady = std::chrono::steady_clock;
  // One offer that replaces a session: when it came, and how long the replaced session had been
  // trying by then.
  struct Replaced {
    Duration at;  // since the first offer
    Duration tryingFor;
  };
  // A replaced session counts when it tried for at least five seconds and its burst has not been
  // counted yet. In the second case the one at 6 s counts, those at 6.1 and 6.2 s are too young,
  // and those at 12 and 18 s belong to the same burst. In the last case 40 s is far enough from
  // the others to count again.
  struct Case {
    const char* name;
    std::vector<Replaced> seq;
    int want;
  } cases[] = {
      {"ten offers in a second", {{0ms, 0ms}, {100ms, 100ms}, {200ms, 100ms}, {300ms, 100ms}, {400ms, 100ms},
                                  {500ms, 100ms}, {600ms, 100ms}, {700ms, 100ms}, {800ms, 100ms}, {900ms, 100ms}},
       0},
      {"a long try, then a burst", {{6s, 6s}, {6100ms, 100ms}, {6200ms, 100ms}, {12s, 5800ms}, {18s, 6s}}, 1},
      {"just under five seconds", {{4900ms, 4900ms}}, 0},
      {"five seconds", {{5s, 5s}}, 1},
      {"a burst after a young one still counts once", {{0ms, 1s}, {6s, 6s}, {12s, 6s}}, 1},
      {"two bursts apart", {{6s, 6s}, {7s, 1s}, {40s, 6s}}, 2},
  };
  for (const auto& c : cases) {
    RetryBurstFilter f;
    // The times are offsets from one start point, so nothing here has to wait.
    steady::time_point t0 = steady::now();
    int counted = 0;
    // The filter remembers earlier calls, so the offers must be given to it in order of time.
    for (const auto& r : c.seq) counted += f.counts(t0 + r.at, r.tryingFor);
    EXPECT_EQ(counted, c.want) << c.name;
  }
}

TEST(StunTarget, TheSettingReplacesTheDefaultOnlyWhenItIsHostAndPort) {
  // A setting needs a host and a port from 1 to 65535 with nothing after it. A missing part, port
  // 0, 65536, trailing letters and a number too large to hold all fall back to the default.
  struct Case {
    const char* setting;
    std::string want;
  } cases[] = {
      {"", defaultStunTarget().str()},
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"stun.local:19302", "stun.local:19302"},
      {"127.0.0.1", defaultStunTarget().str()},
      {":3478", defaultStunTarget().str()},
      {"h:0", defaultStunTarget().str()},
      {"h:65536", defaultStunTarget().str()},
      {"h:12x", defaultStunTarget().str()},
      {"h:99999999999999999999", defaultStunTarget().str()},
  };
  for (const auto& c : cases) EXPECT_EQ(stunTargetFrom(c.setting).str(), c.want) << c.setting;
  EXPECT_EQ(defaultStunTarget().port, 3478);
}

// A STUN responder on 127.0.0.1 that answers the requests whose index (in arrival order)
// the rule accepts; it can also send a wrong answer and repeat a good one.
class Responder {
 public:
  explicit Responder(std::function<bool(int)> answer, bool noise = false)
      : sock_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)), noise_(noise) {
    // Started in the constructor's body, when the socket and the rule are ready for the thread to
    // use.
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    boost::system::error_code ec;
    // Wakes the thread blocked in receive_from, which closing alone need not do. An unconnected
    // UDP socket may report an error here, so the result is ignored.
    sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
    // The thread uses the socket and the rule, so it must have ended before they are destroyed.
    thread_.join();
  }
  // The socket was bound to port 0, so the system picked a free port and the test has to ask for
  // it.
  int port() const { return sock_.local_endpoint().port(); }

 private:
  void run() {
    // The index rises with each datagram, including those skipped or left unanswered.
    for (int n = 0;; ++n) {
      std::array<uint8_t, 64> b{};
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t len = sock_.receive_from(boost::asio::buffer(b), from, 0, ec);
      if (ec) return;
      // A STUN Binding Request without attributes is just the 20-byte header, with type 0x0001;
      // anything else is ignored.
      if (len != 20 || b[0] != 0 || b[1] != 1) continue;
      if (!answer_(n)) continue;
      std::array<uint8_t, 20> resp = {};
      // Copying the request's header keeps its transaction id, by which the prober matches an
      // answer to its request. Only the type is changed, to 0x0101, a Binding success.
      std::copy(b.begin(), b.begin() + 20, resp.begin());
      resp[0] = 0x01;
      resp[1] = 0x01;
      if (noise_) {
        auto wrong = resp;
        wrong[19] ^= 0xff;  // an id nobody asked for
        sock_.send_to(boost::asio::buffer(wrong), from, 0, ec);
        auto error = resp;
        error[1] = 0x11;  // a Binding Error Response
        sock_.send_to(boost::asio::buffer(error), from, 0, ec);
        sock_.send_to(boost::asio::buffer(resp), from, 0, ec);  // the same answer twice
      }
      sock_.send_to(boost::asio::buffer(resp), from, 0, ec);
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
  std::function<bool(int)> answer_;
  bool noise_;
  std::thread thread_;
};

TEST(UdpProbe, LossIsTheShareOfRequestsLeftUnanswered) {
  struct Case {
    const char* name;
    // Gets the arrival index, counted from zero for each Responder. With n % 10 < 7, three in each
    // ten requests go unanswered, a loss of 30 %.
    std::function<bool(int)> answer;
    bool noise;
    int want;
  } cases[] = {
      {"all answered", [](int) { return true; }, false, 0},
      {"seven of ten", [](int n) { return n % 10 < 7; }, false, 30},
      {"wrong ids, errors and repeats count nothing extra", [](int n) { return n % 2 == 0; }, true, 50},
      {"none", [](int) { return false; }, false, 100},
  };
  for (const auto& c : cases) {
    Responder r(c.answer, c.noise);
    auto loss = udpProbe(StunTarget{"127.0.0.1", r.port()});
    ASSERT_TRUE(loss) << c.name << ": " << loss.error().text();
    // In the noisy case half of the requests get an answer, sent twice, after a wrong id and an
    // error. Counting any of these extras as an answer would bring the loss below 50.
    EXPECT_EQ(*loss, c.want) << c.name;
  }
}

TEST(WatchUDP, LogsTheFirstVerdictAndEachChange) {
  // Seven results make four lines. The first 0 is logged as the first verdict and the second
  // changes nothing; 50 impairs and its repeat is silent; the failed check has its own line; then
  // two zeros are needed before UDP is used again.
  std::vector<Result<int>> losses{0, 0, 50, 50, fail("network is unreachable"), 0, 0};
  std::atomic<size_t> i{0};
  Signal quit;
  UdpVerdict v;
  LogCapture log;
  // Runs on the test's own thread and comes back only once quit is closed, so the probe function
  // has to close it.
  watchUDP(quit, StunTarget{"127.0.0.1", 3478}, v,
           [&](const StunTarget&) -> Result<int> {
             size_t k = i++;
             // Closed during the last probe, before its result is returned. That result must still
             // be judged and logged, as it is the second good one that clears the verdict, and no
             // further probe may read past the end of the list.
             if (k + 1 >= losses.size()) quit.close();
             return losses[k];
           },
           1ms);
  std::vector<std::string> want = {
      "udp: 0% of STUN answers lost to 127.0.0.1:3478 -- sessions use UDP",
      "udp: 50% of STUN answers lost to 127.0.0.1:3478 -- new sessions go through the relay over TCP/TLS",
      "udp: could not check (network is unreachable)",
      "udp: 0% of STUN answers lost to 127.0.0.1:3478 -- sessions use UDP",
  };
  // Compares the whole log, so an extra line for a verdict that did not change would fail the test
  // too.
  EXPECT_EQ(log.messages(), want);
}

}  // namespace
}  // namespace quor
