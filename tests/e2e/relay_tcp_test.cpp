// A PC whose UDP is bad still gets a working session: the real agent, told its UDP is
// impaired, answers with relays reached over TCP/TLS only, and headless Chromium as the
// phone connects through a real TURN server (coturn, started here in the test's private
// network with a shared secret; the development server mints time-limited credentials)
// and decodes the video at the level's frame rate. The same run first connects directly,
// so the time to the first frame through the relay is printed next to the direct one.
// A failure memory left by three failed UDP sessions sends the next session through the
// relay as well, after a restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::kAgentDevice;
using quor::testing::kAgentToken;
using quor::testing::kPhoneSecret;
using quor::testing::kPrivateAddress;
using quor::testing::PrivateNetwork;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr char kTurnSecret[] = "relay-test-secret";
constexpr char kTurnProgram[] = "/usr/bin/turnserver";
constexpr int kLevelFps = 30;  // "med"
// Relay ports of the TURN server: a small range inside the private network.
constexpr int kRelayMin = 49200, kRelayMax = 49300;

// A TCP port on the private address nobody listens on (released at once for the server).
int freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, kPrivateAddress, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kPrivateAddress, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RelayOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    ffmpeg_ = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    auto openssl = findProgram("openssl");
    ASSERT_TRUE(ffmpeg_ && xvfb && openssl) << "ffmpeg, Xvfb and openssl are needed (scripts/deps)";
    ASSERT_EQ(::access(kTurnProgram, X_OK), 0) << "coturn is needed (scripts/deps)";
    x_ = std::make_unique<Xvfb>(*xvfb, 1280, 720);
    ASSERT_FALSE(x_->display().empty()) << x_->output();
    startTurn(*openssl);
    if (HasFatalFailure()) return;

    signaldev::ServerOptions o;
    o.hostTokens = {kAgentToken};
    o.phoneSecret = kPhoneSecret;
    o.staticDir = std::filesystem::path(QUOR_SOURCE_DIR) / "tools/phone";
    o.stunPort = 0;
    std::string addr = kPrivateAddress;
    o.turn = signaldev::ServerOptions::Turn{kTurnSecret,
                                            {"turn:" + addr + ":" + std::to_string(turnPort_) + "?transport=udp",
                                             "turn:" + addr + ":" + std::to_string(turnPort_) + "?transport=tcp",
                                             "turns:" + addr + ":" + std::to_string(turnsPort_) + "?transport=tcp"}};
    auto server = signaldev::Server::start(o);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  void startTurn(const std::string& openssl) {
    auto cert = turnDir_ / "turn.pem", key = turnDir_ / "turn.key";
    auto made = quor::testing::runProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                           "/CN=turn.test", "-keyout", key.string(), "-out", cert.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    turnPort_ = freePort(SOCK_STREAM);
    turnsPort_ = freePort(SOCK_STREAM);
    turn_ = std::make_unique<Subprocess>(std::vector<std::string>{
        kTurnProgram, "-n", "--listening-ip=" + std::string(kPrivateAddress),
        "--relay-ip=" + std::string(kPrivateAddress), "--listening-port=" + std::to_string(turnPort_),
        "--tls-listening-port=" + std::to_string(turnsPort_), "--min-port=" + std::to_string(kRelayMin),
        "--max-port=" + std::to_string(kRelayMax), "--use-auth-secret", "--static-auth-secret=" + std::string(kTurnSecret),
        "--realm=quor.test", "--cert=" + cert.string(), "--pkey=" + key.string(), "--no-cli", "--no-dtls",
        "--log-file=stdout", "--simple-log", "--pidfile=" + (turnDir_ / "turn.pid").string(),
        "--db=" + (turnDir_ / "turndb").string(), "--verbose"});
    for (int i = 0; i < 100 && !(listening(turnPort_) && listening(turnsPort_)); ++i) {
      ASSERT_FALSE(turn_->wait(100ms)) << "the TURN server ended\n" << turn_->output();
    }
    ASSERT_TRUE(listening(turnPort_)) << turn_->output();
  }

  void TearDown() override {
    stopAgent();
    if (turn_) {
      ::kill(turn_->pid(), SIGTERM);
      turn_->wait(10s);
    }
  }

  void startAgent(std::map<std::string, std::string> extraEnv) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", x_->display()},
        {"HOME", agentDir_.path().string()},
        {"QUOR_STUN_SERVER", "127.0.0.1:" + std::to_string(server_->stunPort())}};
    env.insert(extraEnv.begin(), extraEnv.end());
    auto agent = quor::testing::startAgent(*server_, agentDir_.path(), *ffmpeg_,
                                           json{{"maxFps", kLevelFps}, {"quality", "med"}}, env);
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }
  void stopAgent() {
    if (!agent_) return;
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_TRUE(agent_->wait(20s)) << agent_->output();
    agent_.reset();
  }

  struct Watched {
    double firstFrameSeconds = 0;  // from the agent's answer to the phone's first decoded frame
    double fps = 0;                // decoded over a few seconds
    bool ok = false;
  };
  // Opens the phone, waits for its first decoded frame, then measures the decoded rate.
  Watched watch(const std::string& what) {
    Watched w;
    size_t before = server_->phoneReports().size();
    auto t0 = std::chrono::steady_clock::now();
    auto browser = Chromium::launch(server_->httpBase() + "/?device=" + kAgentDevice + "&secret=" + kPhoneSecret +
                                    "&report=1");
    if (!browser) {
      ADD_FAILURE() << "chromium could not start: " << browser.error().text();
      return w;
    }
    size_t answers = answerCount();
    auto answered = answerAfter(answers, 90s);
    auto first = firstDecoded(before, 90s);
    if (!first) {
      ADD_FAILURE() << what << ": the phone decoded nothing\n" << agent_->output() << (*browser)->logTail();
      return w;
    }
    // The report came up to a second after the first frame; the frames it counts, at the
    // decoding rate, tell how long before it that frame was.
    auto seen = std::chrono::steady_clock::now();
    double rate = (*first)["stats"].value("framesPerSecond", 0.0);
    double before1st = static_cast<double>(framesOf(*first) - 1) / (rate > 0 ? rate : kLevelFps);
    w.firstFrameSeconds =
        std::chrono::duration<double>(seen - answered.value_or(t0)).count() - std::min(before1st, 1.0);
    // Past the start (keyframe, pacing ramp): the rate over five seconds of reports.
    std::this_thread::sleep_for(3s);
    auto r1 = latest(before);
    auto t1 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    auto r2 = latest(before);
    auto t2 = std::chrono::steady_clock::now();
    int64_t frames = framesOf(r2) - framesOf(r1);
    // The phone stamps each report when it takes the counters; the server's arrival time
    // only stands in when a stamp is missing.
    double seconds = std::chrono::duration<double>(t2 - t1).count();
    if (r1.contains("time") && r2.contains("time") && r2["time"].get<double>() > r1["time"].get<double>()) {
      seconds = (r2["time"].get<double>() - r1["time"].get<double>()) / 1000.0;
    }
    w.fps = static_cast<double>(frames) / seconds;
    w.ok = true;
    browser->reset();
    agent_->waitForOutput("session closed: ", 30s);
    return w;
  }

  static int64_t framesOf(const json& r) {
    return r.contains("stats") && r["stats"].is_object() ? r["stats"].value("framesDecoded", int64_t{0}) : 0;
  }
  // The first report of this phone (those after `from`) with a decoded frame.
  std::optional<json> firstDecoded(size_t from, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto reports = server_->phoneReports();
      for (size_t i = from; i < reports.size(); ++i) {
        if (framesOf(reports[i]) > 0) return reports[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  size_t answerCount() {
    size_t n = 0;
    for (const auto& text : server_->fromHost(kAgentDevice)) n += text.find("\"type\":\"answer\"") != std::string::npos;
    return n;
  }
  // When the agent's next answer went out (seen by the server within a few ms).
  std::optional<std::chrono::steady_clock::time_point> answerAfter(size_t answers, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (answerCount() > answers) return std::chrono::steady_clock::now();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  json latest(size_t from) {
    auto reports = server_->phoneReports();
    return reports.size() > from ? reports.back() : json::object();
  }

  // Every candidate the agent sent to the phone is a relay candidate.
  void expectOnlyRelayCandidates() {
    size_t n = 0;
    for (const auto& text : server_->fromHost(kAgentDevice)) {
      auto m = json::parse(text, nullptr, false);
      if (!m.is_object() || m.value("type", "") != "ice" || !m.contains("candidate")) continue;
      std::string c = m["candidate"].value("candidate", "");
      if (c.empty()) continue;
      ++n;
      EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    }
    EXPECT_GT(n, 0u) << "the agent sent no candidates";
  }

  std::optional<std::string> ffmpeg_;
  std::unique_ptr<Xvfb> x_;
  TempDir turnDirHolder_;
  std::filesystem::path turnDir_ = turnDirHolder_.path();
  TempDir agentDir_;
  int turnPort_ = 0, turnsPort_ = 0;
  std::unique_ptr<Subprocess> turn_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(RelayOverTcp, ImpairedUDPGoesThroughTheTurnServerOverTcpAtTheLevelsFrameRate) {
  // Direct first: UDP is fine, so the session keeps every server and connects directly.
  startAgent({});
  if (HasFatalFailure()) return;
  Watched direct = watch("direct");
  ASSERT_TRUE(direct.ok);
  EXPECT_TRUE(agent_->waitForOutput("relay over tcp=false)", 1s)) << agent_->output();
  stopAgent();

  // UDP marked impaired: relays over TCP/TLS only.
  startAgent({{"QUOR_TEST_UDP", "bad"}});
  if (HasFatalFailure()) return;
  Watched relay = watch("relay");
  ASSERT_TRUE(relay.ok);
  std::string log = agent_->output();
  EXPECT_NE(log.find("transport: UDP marked impaired (test) -- this session goes through the relay over TCP/TLS"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("answered offer (turn=true, quality=med, codec=h264, relay over tcp=true)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("path: local relay/"), std::string::npos) << log;
  EXPECT_NE(log.find("ice: gathering done (relay over TCP/TLS)"), std::string::npos) << log;
  expectOnlyRelayCandidates();
  // At the level's rate, or at what this machine delivered directly in the same run when
  // it is too busy for that (the relay must not cost frames).
  EXPECT_GE(relay.fps, 0.9 * std::min<double>(kLevelFps, direct.fps)) << log;

  std::printf("time to first frame: direct %.2f s, through the TURN relay over TCP %.2f s (from the agent's "
              "answer)\n",
              direct.firstFrameSeconds, relay.firstFrameSeconds);
  std::printf("decoded frame rate: direct %.1f fps, relay %.1f fps (level %d fps)\n", direct.fps, relay.fps,
              kLevelFps);
  std::string turnLog = turn_->output();
  EXPECT_NE(turnLog.find("TCP"), std::string::npos) << "the TURN server saw no TCP client";
}

// Every datagram of the agent's sessions lost (the fault knob) while the server offers no
// relays: the UDP sessions fail one after another, three strikes. Started again without
// the loss, with relays offered, the agent remembers, and the phone's next session runs
// through the relay over TCP and shows the screen. (While relays are offered, one failure
// already sends every session through them, so the strikes pile up only without.)
TEST_F(RelayOverTcp, ThreeFailedUDPSessionsSendTheNextSessionThroughTheRelay) {
  server_->overrideAnswer(
      "/ice", 200,
      json{{"iceServers", json::array({json{{"urls", json::array({"stun:127.0.0.1:" + std::to_string(server_->stunPort())})}}})},
           {"turn", false}}
          .dump());
  startAgent({{"QUOR_TEST_LOSS", "1"}});
  if (HasFatalFailure()) return;
  {
    auto browser = Chromium::launch(server_->httpBase() + "/?device=" + kAgentDevice + "&secret=" + kPhoneSecret);
    ASSERT_TRUE(browser) << browser.error().text();
    ASSERT_TRUE(agent_->waitForOutput("(3 in a row) -- for the next 2h40m0s sessions go through the relay over TCP/TLS",
                                      180s))
        << agent_->output();
  }
  std::string log = agent_->output();
  size_t from = log.find("transport: a session over UDP");
  std::printf("%s\n", log.substr(from == std::string::npos ? 0 : from).substr(0, 1500).c_str());
  stopAgent();
  server_->overrideAnswer("/ice", 0, "");
  json memory = json::parse(agentDir_.read("udpfail.json"));
  EXPECT_GE(memory.value("strikes", 0), 3);

  startAgent({});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(agent_->waitForOutput(" sessions over UDP in a row failed, the last ", 1s)) << agent_->output();
  Watched relay = watch("relay after failures");
  ASSERT_TRUE(relay.ok);
  log = agent_->output();
  // Three strikes or more (the phone may have tried once more before the agent stopped).
  EXPECT_TRUE(std::regex_search(log, std::regex("transport: [3-9] sessions over UDP in a row failed, the last less than "
                                                "[0-9hm]+0s ago -- this session goes through the relay over TCP/TLS")))
      << log;
  EXPECT_NE(log.find("relay over tcp=true)"), std::string::npos) << log;
  EXPECT_GT(relay.fps, 0) << log;
  std::printf("after the failures: first frame %.2f s after the answer, %.1f fps through the relay\n",
              relay.firstFrameSeconds, relay.fps);
}

}  // namespace
}  // namespace quor
