// The stream switcher and rewriter: which run's packets go out, the swap at the end of
// the active run's frame, held packets and their limit, forced swaps, ended runs, and one
// continuous sequence-number and timestamp line across runs and across wrap-around.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/sync.h"
#include "host/video/switcher.h"

namespace quor::video {
namespace {

using std::chrono::milliseconds;

const TimePoint kT0 = Clock::time_point{} + std::chrono::hours(1000);
TimePoint at(int64_t ms) { return kT0 + milliseconds(ms); }

// Ticks of the 90 kHz clock between two frames of 30 fps.
constexpr uint32_t kFrameTicks = 3000;
constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kPayloadType = 96;

uint16_t seqOf(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t tsOf(const std::vector<uint8_t>& p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | uint32_t{p[7]};
}

// An RTP packet whose payload names its run and its index within the run.
std::vector<uint8_t> rtp(char run, int index, uint16_t seq, uint32_t ts, bool marker) {
  std::vector<uint8_t> p(12 + 3);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>(kPayloadType | (marker ? kMarker : 0));
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; i++) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  p[8] = 0x11;  // SSRC, left alone
  p[12] = static_cast<uint8_t>(run);
  p[13] = static_cast<uint8_t>(index >> 8);
  p[14] = static_cast<uint8_t>(index);
  return p;
}

struct Sent {
  char run;
  int index;
  uint16_t seq;
  uint32_t ts;
  uint32_t srcTs;  // the timestamp the encoder gave it
  TimePoint wall;  // when the call that sent it was made
};

// One encoder run as the test plays it: its own sequence numbers and timestamps, which
// start near the wrap so that the source side wraps too.
struct Source {
  uint16_t seq;
  uint32_t ts;
  int sent = 0;
};

enum class Op { Start, Frame, Partial, Ended, Force, Live, Ready };

struct Step {
  Op op;
  char run = 0;       // 'A', 'B', 'C'
  int packets = 1;    // Frame: packets of one frame, the last with the marker; Partial: without
  int64_t ms = 0;     // wall time of the call
  bool expect = false;  // Force, Live, Ready
  int repeat = 1;     // Frame: this many frames, 33 ms apart
};

Step start(char r) { return {Op::Start, r}; }
Step frame(char r, int n, int64_t ms, int repeat = 1) { return {Op::Frame, r, n, ms, false, repeat}; }
Step partial(char r, int n, int64_t ms) { return {Op::Partial, r, n, ms}; }
Step ended(char r, int64_t ms) { return {Op::Ended, r, 0, ms}; }
Step force(int64_t ms, bool swapped) { return {Op::Force, 0, 0, ms, swapped}; }
Step live(char r, bool yes) { return {Op::Live, r, 0, 0, yes}; }
Step ready(bool yes) { return {Op::Ready, 0, 0, 0, yes}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::string sent;     // runs and index ranges in output order: "A0-3 B0-1"
  std::string retired;  // runs handed to retired, in order: "AB"
};

struct Starts {
  const char* name;
  uint16_t seq;
  uint32_t ts;
};

class Harness {
 public:
  explicit Harness(Starts s)
      : sw_(rewriter(s.seq, s.ts),
            [this](std::span<uint8_t> p) {
              std::vector<uint8_t> b(p.begin(), p.end());
              sent_.push_back({static_cast<char>(b[12]), b[13] << 8 | b[14], seqOf(b), tsOf(b), srcTs_.at(key(b)), now_});
            },
            [this](int64_t id) { retired_ += static_cast<char>('A' + id - 1); },
            [this](std::function<void()> task) { tasks_.push_back(std::move(task)); }) {}

  void play(const Step& s) {
    now_ = at(s.ms);
    const int64_t id = s.run ? s.run - 'A' + 1 : 0;
    switch (s.op) {
      case Op::Start: sw_.start(id); break;
      case Op::Frame:
        for (int f = 0; f < s.repeat; f++) {
          now_ = at(s.ms + 33 * f);
          send(s.run, s.packets, true);
        }
        break;
      case Op::Partial: send(s.run, s.packets, false); break;
      case Op::Ended: sw_.ended(id, now_); break;
      case Op::Force: EXPECT_EQ(sw_.forceSwap(now_), s.expect) << "force at " << s.ms; break;
      case Op::Live: EXPECT_EQ(sw_.live(id), s.expect) << "live " << s.run; break;
      case Op::Ready: EXPECT_EQ(sw_.ready(), s.expect) << "ready"; break;
    }
  }

  // Retirements run on tasks of their own; here, after the scenario.
  std::string runRetirements() {
    for (auto& t : tasks_) t();
    tasks_.clear();
    return retired_;
  }

  // "A0-3 B0-1": consecutive indexes of one run folded into a range.
  std::string summary() const {
    std::string out;
    for (size_t i = 0; i < sent_.size();) {
      size_t j = i;
      while (j + 1 < sent_.size() && sent_[j + 1].run == sent_[i].run && sent_[j + 1].index == sent_[j].index + 1) j++;
      if (!out.empty()) out += ' ';
      out += sent_[i].run + std::to_string(sent_[i].index);
      if (j > i) out += "-" + std::to_string(sent_[j].index);
      i = j + 1;
    }
    return out;
  }

  const std::vector<Sent>& sent() const { return sent_; }

 private:
  static int key(const std::vector<uint8_t>& b) { return b[12] << 16 | b[13] << 8 | b[14]; }

  void send(char run, int n, bool endsFrame) {
    Source& src = sources_.try_emplace(run, sourceStart(run)).first->second;
    for (int i = 0; i < n; i++) {
      bool m = endsFrame && i == n - 1;
      auto p = rtp(run, src.sent, src.seq++, src.ts, m);
      srcTs_[key(p)] = src.ts;
      src.sent++;
      sw_.packet(run - 'A' + 1, p, now_);
    }
    if (endsFrame) src.ts += kFrameTicks;
  }

  static Source sourceStart(char run) {
    switch (run) {
      case 'A': return {65500, 0xFFFFE000};  // wraps within three frames
      case 'B': return {65535, 0xFFFFFFFF};
      default: return {7, 0};
    }
  }

  switcher sw_;
  TimePoint now_ = kT0;
  std::map<char, Source> sources_;
  std::map<int, uint32_t> srcTs_;
  std::vector<Sent> sent_;
  std::vector<std::function<void()>> tasks_;
  std::string retired_;
};

const Scenario kScenarios[] = {
    {"first_run_maps_to_start_values", {start('A'), live('A', true), frame('A', 3, 0), frame('A', 2, 33, 4)},
     "A0-10", ""},
    {"swap_waits_for_the_marker",
     {start('A'), frame('A', 2, 0), start('B'), live('B', false), ready(false), partial('B', 2, 10), ready(true),
      partial('A', 1, 20), live('A', true), frame('A', 1, 33), live('B', true), live('A', false), ready(false),
      frame('B', 2, 40), frame('A', 1, 66), frame('B', 3, 73, 3)},
     "A0-3 B0-12", "A"},
    {"force_swap_when_the_active_run_is_silent",
     {start('A'), frame('A', 2, 0), force(5, false), start('B'), force(10, false), frame('B', 2, 50),
      force(200, true), force(201, false), frame('B', 1, 233), frame('A', 1, 240)},
     "A0-1 B0-2", "A"},
    {"third_start_retires_the_earlier_pending_run",
     {start('A'), frame('A', 1, 0), start('B'), frame('B', 2, 10), start('C'), ready(false), frame('B', 1, 20),
      partial('C', 1, 25), frame('A', 1, 33), frame('C', 1, 40), frame('B', 1, 45)},
     "A0-1 C0-1", "BA"},
    {"hold_limit_keeps_the_first_2000",
     {start('A'), frame('A', 1, 0), start('B'), frame('B', 2500, 10), frame('A', 1, 33), frame('B', 1, 50)},
     "A0-1 B0-1999 B2500", "A"},
    {"ended_run_with_nothing_pending_leaves_idle",
     {start('A'), frame('A', 2, 0), ended('A', 10), live('A', false), frame('A', 1, 20), force(30, false),
      start('B'), live('B', true), frame('B', 1, 100), frame('B', 2, 133)},
     "A0-1 B0-2", ""},
    {"ended_active_run_hands_over_at_once",
     {start('A'), frame('A', 1, 0), start('B'), partial('B', 2, 10), ended('A', 50), live('B', true),
      frame('B', 1, 60), frame('A', 1, 66)},
     "A0 B0-2", ""},
    {"ended_active_run_with_an_empty_pending_run",
     {start('A'), frame('A', 1, 0), start('B'), ended('A', 20), live('B', true), frame('B', 1, 500)}, "A0 B0", ""},
    {"ended_pending_run_drops_what_it_held",
     {start('A'), frame('A', 1, 0), start('B'), frame('B', 2, 10), ended('B', 20), ready(false), frame('A', 1, 33),
      frame('B', 1, 40), force(50, false), start('C'), partial('C', 1, 60), frame('A', 1, 66)},
     "A0-2 C0", "A"},
    {"unknown_runs_change_nothing",
     {start('A'), frame('C', 1, 0), ended('C', 1), frame('A', 1, 2), ended('B', 3), frame('A', 1, 35)}, "A0-1", ""},
    {"long_stream_across_wraps",
     {start('A'), frame('A', 3, 0, 30), start('B'), frame('B', 3, 1000), frame('A', 3, 1010), frame('B', 3, 1033, 30),
      start('C'), frame('C', 1, 2100), frame('B', 2, 2120), frame('C', 2, 2133, 30)},
     "A0-92 B0-94 C0-60", "AB"},
};

const Starts kStarts[] = {
    {"mid", 1000, 90000},
    {"seq_and_ts_about_to_wrap", 65534, 0xFFFFFFF0},
    {"seq_and_ts_at_the_top", 65535, 0xFFFFFFFF},
    {"zero", 0, 0},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Starts& s, std::ostream* os) { *os << s.name; }

class SwitcherScenario : public ::testing::TestWithParam<std::tuple<Scenario, Starts>> {};

TEST_P(SwitcherScenario, OneContinuousStream) {
  const auto& [sc, starts] = GetParam();
  Harness h(starts);
  for (const auto& s : sc.steps) h.play(s);
  EXPECT_EQ(h.summary(), sc.sent);
  EXPECT_EQ(h.runRetirements(), sc.retired);

  const auto& out = h.sent();
  ASSERT_FALSE(out.empty());
  // The first packet of the capture keeps the start values.
  EXPECT_EQ(out[0].seq, static_cast<uint16_t>(starts.seq + 1));
  EXPECT_EQ(out[0].ts, starts.ts);
  for (size_t i = 1; i < out.size(); i++) {
    const Sent &a = out[i - 1], &b = out[i];
    ASSERT_EQ(b.seq, static_cast<uint16_t>(a.seq + 1)) << "packet " << i << ": sequence numbers skip";
    uint32_t step = b.ts - a.ts;
    ASSERT_GE(static_cast<int32_t>(step), 0) << "packet " << i << ": timestamp goes back";
    if (a.run == b.run) {
      ASSERT_EQ(step, b.srcTs - a.srcTs) << "packet " << i << ": spacing within a run changed";
    } else {
      // Across a change of run: the wall time between the two, in 90 kHz ticks, plus one.
      auto gap = std::chrono::duration_cast<milliseconds>(b.wall - a.wall).count();
      ASSERT_EQ(step, static_cast<uint32_t>(1 + gap * 90)) << "packet " << i << ": step across runs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SwitcherScenario, ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kStarts)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

TEST(Rewriter, TimelineFollowsWallClock) {
  rewriter rw(100, 1000);
  auto p = rtp('A', 0, 5, 777, false);
  ASSERT_TRUE(rw.rewrite(p, at(0)));
  EXPECT_EQ(seqOf(p), 101);
  EXPECT_EQ(tsOf(p), 1000u);
  p = rtp('A', 1, 6, 777 + 3000, false);
  ASSERT_TRUE(rw.rewrite(p, at(33)));
  EXPECT_EQ(tsOf(p), 4000u);

  struct {
    const char* what;
    int64_t gapMs;
    uint32_t step;
  } table[] = {
      {"one second later", 1000, 90001},
      {"the same instant", 0, 1},
      {"a clock that stepped back", -500, 1},
      {"a day later", 86400000, static_cast<uint32_t>(1 + 86400ull * 90000)},
  };
  int64_t wall = 33;
  uint32_t last = 4000;
  for (const auto& t : table) {
    rw.newRun();
    wall += t.gapMs;
    auto q = rtp('B', 0, 1, 123456, true);
    ASSERT_TRUE(rw.rewrite(q, at(wall)));
    EXPECT_EQ(tsOf(q) - last, t.step) << t.what;
    last = tsOf(q);
  }
}

TEST(Rewriter, SubMillisecondGapsCountWholeTicks) {
  rewriter rw(0, 0);
  auto p = rtp('A', 0, 0, 0, true);
  rw.rewrite(p, kT0);
  rw.newRun();
  rw.rewrite(p, kT0 + std::chrono::microseconds(22));  // 1.98 ticks
  EXPECT_EQ(tsOf(p), 2u);
}

TEST(Switcher, PacketsTooShortForRtpAreDropped) {
  int out = 0;
  switcher sw(rewriter(0, 0), [&](std::span<uint8_t>) { out++; }, [](int64_t) {});
  sw.start(1);
  std::vector<uint8_t> shortPacket(11, 0x80);
  sw.packet(1, shortPacket, kT0);
  sw.packet(1, {}, kT0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(shortPacket, std::vector<uint8_t>(11, 0x80));
  sw.start(2);
  sw.packet(2, shortPacket, kT0);
  EXPECT_FALSE(sw.ready());
}

// By default a replaced run is disposed of on a task of its own, which may call back into
// the switcher (it is not holding its lock then).
TEST(Switcher, RetiresOnItsOwnTask) {
  // The task may still be finishing when the test ends: it shares what it touches last.
  auto done = std::make_shared<Signal>();
  std::atomic<int64_t> retiredId{0};
  std::unique_ptr<switcher> sw;
  sw = std::make_unique<switcher>(
      rewriter(0, 0), [](std::span<uint8_t>) {},
      [&sw, &retiredId, done](int64_t id) {
        (void)sw->live(id);
        retiredId = id;
        done->close();
      });
  sw->start(1);
  sw->start(2);
  auto p = rtp('B', 0, 0, 0, true);
  sw->packet(2, p, kT0);
  EXPECT_TRUE(sw->forceSwap(kT0));
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(retiredId.load(), 1);
}

// Two readers and a supervising loop at once: the output stays one numbered line.
TEST(Switcher, ConcurrentRunsKeepOneLine) {
  std::vector<uint16_t> seqs;
  switcher sw(rewriter(65500, 0), [&](std::span<uint8_t> p) { seqs.push_back(static_cast<uint16_t>(p[2] << 8 | p[3])); },
              [](int64_t) {});
  sw.start(1);
  std::atomic<bool> stop{false};
  auto reader = [&](int64_t id) {
    for (int i = 0; !stop; i++) {
      auto p = rtp('A', 0, static_cast<uint16_t>(i), static_cast<uint32_t>(i / 3 * 3000), i % 3 == 2);
      sw.packet(id, p, Clock::now());
    }
  };
  std::jthread a(reader, 1);
  std::jthread b(reader, 2);
  std::jthread c(reader, 3);
  sw.start(2);
  while (!sw.live(2)) sw.forceSwap(Clock::now());
  sw.start(3);
  sw.ended(2, Clock::now());
  ASSERT_TRUE(sw.live(3));
  stop = true;
  a.join();
  b.join();
  c.join();
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 1; i < seqs.size(); i++) ASSERT_EQ(seqs[i], static_cast<uint16_t>(seqs[i - 1] + 1)) << i;
}

}  // namespace
}  // namespace quor::video
