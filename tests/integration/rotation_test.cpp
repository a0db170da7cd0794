// Token rotation and remote settings against the development server on 127.0.0.1: a new
// token is adopted only when the server confirms it opens this machine, every bad answer
// keeps the old one, and a refused settings change leaves the file byte for byte.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/signaling/remoteconfig.h"
#include "host/signaling/rotation.h"
#include "tests/fakes/temp_dir.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Both tokens have the shape the agent accepts, 64 lower-case characters; the refusal cases below
// show that 64 upper-case ones, or a short string, count as no token at all.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');
const std::string kDevice = "front-desk";

// The machine as loadConfig sees it: no environment overrides.
ConfigHost quietHost() {
  // The first function answers every variable name with an empty string, so whatever is set on the
  // machine running the tests cannot change a result; the other two are fixed values for the same
  // reason.
  return ConfigHost{[](const std::string&) { return std::string(); }, [] { return std::string("pc"); },
                    [] { return std::optional<std::filesystem::path>("/home/u"); }};
}

// Each test gets its own development server, which at first knows only kOld, and a settings file
// that agrees with cfg. Tests then change what the server hands out or answers, run the watch
// against cfg and path, and compare the file with original.
struct Rotation : ::testing::Test {
  void SetUp() override {
    signaldev::ServerOptions o;
    o.hostTokens = {kOld};
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    cfg.Signal = server->wsBase();
    cfg.Token = kOld;
    cfg.DeviceID = kDevice;
    cfg.DeviceName = "Front Desk & Co";
    // "custom" is a key the agent has no use for; it is there to show that a rewrite carries over
    // what it does not know.
    Json file = {{"signal", cfg.Signal}, {"token", kOld}, {"ffmpeg", "/usr/bin/ffmpeg"}, {"deviceId", kDevice},
                 {"maxFps", 60}, {"custom", "kept"}};
    path = dir.write("quor-host.json", file.dump(2));
    // Sets mode 0600, which the file must still have after a rotation has replaced it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    original = dir.read("quor-host.json");
  }

  // Runs the watch until it ends the process or the time is up; the exit status, or -1.
  int watch(RotationOptions opts = {}, Duration limit = 3s) {
    // The watch thread and the exit callback refer to these locals, so the thread must be joined
    // before this method returns.
    Signal quit;
    std::atomic<int> status{-1};
    // These two replace whatever the caller set. With a first check after 10 ms and further ones
    // every 50 ms, even a 200 ms limit leaves room for several rounds.
    opts.firstCheck = 10ms;
    opts.every = 50ms;
    // Stands in for ending the process: it records the status and closes quit, which lets the wait
    // below return before the limit. A status still at -1 afterwards means that no restart was
    // asked for.
    opts.exitProcess = [&](int s) {
      status = s;
      quit.close();
    };
    if (!opts.busy) opts.busy = [] { return false; };
    std::thread t([&] { runRotationWatch(cfg, path, quit, opts); });
    quit.waitFor(limit);
    // When the limit passed without a restart, this is what tells the watch to stop; without it
    // the join would wait for a loop that has no reason to end.
    quit.close();
    t.join();
    return status;
  }

  // A log line reads like "GET /agent/token?device=... 200", so a prefix without the query counts
  // every request to that path. Each comparison adds 0 or 1.
  size_t requestsTo(std::string_view prefix) {
    size_t n = 0;
    for (const auto& line : server->httpLog()) n += line.starts_with(prefix);
    return n;
  }

  testing::TempDir dir;
  std::unique_ptr<signaldev::Server> server;
  Config cfg;
  std::filesystem::path path;
  std::string original;
};

TEST_F(Rotation, AConfirmedNewTokenIsWrittenAndTheAgentRestarts) {
  // From here the server hands out kNew but accepts both tokens, so the agent can still ask with
  // the old one and then prove the new one.
  server->setTokens(kNew, {kOld, kNew});
  LogCapture log;
  EXPECT_EQ(watch(), 0);
  EXPECT_TRUE(log.contains("rotation: adopted a new credential for this machine; reconnecting"));
  auto written = Json::parse(dir.read("quor-host.json"));
  EXPECT_EQ(written["token"], kNew);
  EXPECT_EQ(written["custom"], "kept");
  // The replaced file survives byte for byte under .prev, while the .new name used on the way must
  // not be left behind.
  EXPECT_EQ(dir.read("quor-host.json.prev"), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports and leaves the permissions, which
  // must be those SetUp gave the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token request names the device and the PC, escaped, in this order.
  bool asked = false;
  for (const auto& line : server->httpLog()) {
    // The whole line is compared, status included, so a request with another parameter order or a
    // failed answer does not count.
    asked |= line == "GET /agent/token?device=front-desk&name=Front+Desk+%26+Co 200";
  }
  EXPECT_TRUE(asked);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find(kNew), std::string::npos) << "a token in the log: " << m;
}

// Every way the new token can fail to be proven, or the offer to be no token at all:
// the old token stays, the file is untouched, and the log says why.
TEST_F(Rotation, AnythingButAConfirmationKeepsTheOldToken) {
  // setUp changes the server after the loop has put it back to its starting state, and logged is a
  // part of one expected message, not the whole. Where the text ends in a colon, the reason that
  // follows is left open.
  struct Case {
    const char* name;
    std::function<void(signaldev::Server&)> setUp;
    const char* logged;
  } cases[] = {
      {"whoami says not a host",
       [](signaldev::Server& s) {
         s.setTokens(kNew, {kOld, kNew});
         s.overrideAnswer("/agent/whoami", 200, R"({"kind":"user","id":"user","host":false})");
       },
       "rotation: offered a new credential but the server says the new credential (user \"user\") cannot open this "
       "machine (front-desk); keeping the current one"},
      {"bound to another device",
       [](signaldev::Server& s) {
         // No answer is overridden here: the server itself accepts the token but reports the other
         // device it is bound to, so being accepted is not enough.
         s.setTokens(kNew, {kOld, kNew});
         s.bindToken(kNew, "back-office");
       },
       "rotation: offered a new credential but the server says the new credential (host \"back-office\") cannot open "
       "this machine (front-desk); keeping the current one"},
      {"whoami refuses",
       [](signaldev::Server& s) {
         s.setTokens(kNew, {kOld, kNew});
         s.overrideAnswer("/agent/whoami", 401, "unauthorized\n");
       },
       "rotation: offered a new credential but the new credential was refused (status 401); keeping the current one"},
      {"whoami answers garbage",
       [](signaldev::Server& s) {
         s.setTokens(kNew, {kOld, kNew});
         s.overrideAnswer("/agent/whoami", 200, "{\"host\":tru");
       },
       "rotation: offered a new credential but could not read the server's answer: "},
      {"whoami without host",
       [](signaldev::Server& s) {
         s.setTokens(kNew, {kOld, kNew});
         // "host" is present but is a string, not the boolean true, and that must not pass as a
         // confirmation even though the kind and the id are right.
         s.overrideAnswer("/agent/whoami", 200, R"({"kind":"host","id":"front-desk","host":"yes"})");
       },
       "cannot open this machine (front-desk)"},
      {"upper-case token",
       [](signaldev::Server& s) { s.overrideAnswer("/agent/token", 200, R"({"token":")" + std::string(64, 'B') + "\"}"); },
       "rotation: could not ask for the current credential: the server returned something that is not a token"},
      {"short token",
       [](signaldev::Server& s) { s.overrideAnswer("/agent/token", 200, R"({"token":"abc"})"); },
       "the server returned something that is not a token"},
      {"token as a number",
       [](signaldev::Server& s) { s.overrideAnswer("/agent/token", 200, R"({"token":12})"); },
       "the server returned something that is not a token"},
      {"token status",
       [](signaldev::Server& s) { s.overrideAnswer("/agent/token", 503, "{}"); },
       "rotation: could not ask for the current credential: status 503"},
      {"a body over 4096 bytes",
       [](signaldev::Server& s) {
         // The body is well-formed and ends in a proper token, 8 + 5000 + 11 + 64 + 2 = 5085 bytes
         // in all, so only its size can be the reason to refuse it.
         s.overrideAnswer("/agent/token", 200, R"({"pad":")" + std::string(5000, 'x') + R"(","token":")" + kNew + "\"}");
       },
       "rotation: could not ask for the current credential: "},
  };
  for (const auto& c : cases) {
    // All cases share one server and one file, so each round first undoes the last: the file is
    // rewritten, a status of 0 takes an override away, and kNew is bound to this device again
    // after the "back-office" case. setUp has to come after these lines, or they would cancel it.
    dir.write("quor-host.json", original);
    server->setTokens(kOld, {kOld});
    server->overrideAnswer("/agent/token", 0, "");
    server->overrideAnswer("/agent/whoami", 0, "");
    server->bindToken(kNew, kDevice);
    c.setUp(*server);
    LogCapture log;
    // -1 means the watch ran for the full 400 ms, several rounds, and never asked for a restart.
    EXPECT_EQ(watch({}, 400ms), -1) << c.name;
    bool said = false;
    for (const auto& m : log.messages()) said |= m.find(c.logged) != std::string::npos;
    EXPECT_TRUE(said) << c.name << "\nwant: " << c.logged << "\nfirst: "
                      << (log.messages().empty() ? "" : log.messages().front());
    EXPECT_EQ(dir.read("quor-host.json"), original) << c.name;
    // A .prev file appears when the settings are replaced, so its absence shows that the file was
    // not rewritten with the same content either.
    EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.prev")) << c.name;
  }
}

TEST_F(Rotation, TheSameTokenOrNoneChangesNothing) {
  // The first run gets a good answer without a token in it; the second, with the override removed,
  // gets kOld back.
  server->overrideAnswer("/agent/token", 200, "{}");
  EXPECT_EQ(watch({}, 200ms), -1);
  server->overrideAnswer("/agent/token", 0, "");
  EXPECT_EQ(watch({}, 200ms), -1);  // the server hands out the token in use
  // Neither answer offers anything to prove, so the watch must not get as far as the second
  // request.
  EXPECT_EQ(requestsTo("GET /agent/whoami"), 0u);
  EXPECT_EQ(dir.read("quor-host.json"), original);
}

TEST_F(Rotation, ATokenFromTheEnvironmentIsNotManaged) {
  cfg.TokenFromEnv = true;
  server->setTokens(kNew, {kOld, kNew});
  LogCapture log;
  EXPECT_EQ(watch({}, 200ms), -1);
  EXPECT_TRUE(log.contains("rotation: the credential comes from the environment; not managing it"));
  // Not even the token request is sent, although the server has a new token ready.
  EXPECT_TRUE(server->httpLog().empty());
}

TEST_F(Rotation, WaitsWhileASessionIsConnected) {
  server->setTokens(kNew, {kOld, kNew});
  std::atomic<bool> busy{true};
  RotationOptions opts;
  opts.busy = [&] { return busy.load(); };
  opts.busyRecheck = 20ms;
  // Holds the session for 300 ms, far longer than the first check and several rounds, and looks at
  // the request log before clearing busy, so that requests made after the release cannot spoil the
  // check.
  std::thread end([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server->httpLog().empty()) << "asked while a session was connected";
    busy = false;
  });
  EXPECT_EQ(watch(opts), 0);
  // The thread refers to busy and to the fixture, so it has to end before either goes.
  end.join();
  EXPECT_EQ(Json::parse(dir.read("quor-host.json"))["token"], kNew);
}

// A session that begins while the new token is fetched and proven: the token is saved,
// and the restart waits until that session has ended.
TEST_F(Rotation, ASessionThatBeginsDuringTheExchangesIsNotCutOff) {
  server->setTokens(kNew, {kOld, kNew});
  std::atomic<int> liveChecks{0};
  std::atomic<bool> ended{false};
  RotationOptions opts;
  opts.busyRecheck = 5ms;
  opts.busy = [&] {
    // The request log marks the moment: until a token request shows up the agent looks idle and
    // the exchange may start. After that the first two calls report a session (liveChecks 1 and 2)
    // and the third reports its end.
    if (requestsTo("GET /agent/token") == 0) return false;  // idle before the exchanges
    if (++liveChecks < 3) return true;  // the session that began meanwhile
    ended = true;
    return false;
  };
  std::atomic<bool> endedAtExit{false};
  // The loop is set up by hand because watch() puts in its own exitProcess, and this test has to
  // record inside that callback whether the session had ended by then.
  Signal quit;
  std::atomic<int> status{-1};
  opts.firstCheck = 10ms;
  opts.every = 50ms;
  opts.exitProcess = [&](int s) {
    endedAtExit = ended.load();
    status = s;
    quit.close();
  };
  std::thread t([&] { runRotationWatch(cfg, path, quit, opts); });
  quit.waitFor(3s);
  quit.close();
  t.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(endedAtExit) << "the agent restarted while a session was live";
  EXPECT_EQ(Json::parse(dir.read("quor-host.json"))["token"], kNew);
}

// A server that takes the connection and never answers: the request gives up at its time
// limit instead of holding the rotation loop forever.
TEST(RotationSlowServer, ARequestThatIsNeverAnsweredFails) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below for the address. The
  // accepted socket stays open in held and nothing is written to it, so the client sees neither an
  // answer nor a close.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(io);
  // accept blocks, so it runs beside the request. The overload with an error code keeps a failure
  // from throwing out of the thread, which would end the whole test program.
  std::thread accept([&] {
    boost::system::error_code ec;
    acceptor.accept(held, ec);
  });
  Config cfg;
  cfg.Signal = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  cfg.Token = kOld;
  cfg.DeviceID = kDevice;
  auto token = fetchCurrentToken(cfg);
  accept.join();
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().text().find("timed out"), std::string::npos) << token.error().text();
}

// "1m30s" adds up to 90 s. An empty, zero, negative or unreadable value falls back to 45 s and
// does not mean "at once" or "never".
TEST(RotationKnob, TheFirstCheckComesAfterThePositiveKnobOr45Seconds) {
  EXPECT_EQ(rotationFirstCheck(""), 45s);
  EXPECT_EQ(rotationFirstCheck("10s"), 10s);
  EXPECT_EQ(rotationFirstCheck("1m30s"), 90s);
  EXPECT_EQ(rotationFirstCheck("0s"), 45s);
  EXPECT_EQ(rotationFirstCheck("-5s"), 45s);
  EXPECT_EQ(rotationFirstCheck("soon"), 45s);
}

// ---- remote settings ----

struct RemoteSettings : ::testing::Test {
  void SetUp() override {
    // The file holds "consent":"code", a value that is refused when it arrives as a remote change,
    // so a value may stand in the file without being open to remote setting.
    Json file = {{"signal", "ws://127.0.0.1:9"}, {"token", kOld}, {"ffmpeg", "/usr/bin/ffmpeg"},
                 {"deviceId", kDevice},          {"consent", "code"}, {"custom", {1, 2}}};
    path = dir.write("quor-host.json", file.dump(1));
    original = dir.read("quor-host.json");
  }
  testing::TempDir dir;
  std::filesystem::path path;
  std::string original;
};

TEST_F(RemoteSettings, AcceptedValuesAreWrittenAndSummarised) {
  // The summary follows the sorted keys of the JSON object and not the order they were written in:
  // {"maxFps":30,"encoder":"qsv"} gives "encoder=qsv, maxFps=30". key and stored check one entry
  // of the written file.
  struct Case {
    const char* change;
    const char* summary;
    const char* key;
    Json stored;
  } cases[] = {
      {R"({"maxFps":30,"encoder":"qsv"})", "encoder=qsv, maxFps=30", "maxFps", 30},
      {R"({"maxFps":60.0})", "maxFps=60", "maxFps", 60},
      {R"({"encoder":"x264"})", "encoder=x264", "encoder", "x264"},
      {R"({"encoder":"mfhw","hevc":"off"})", "encoder=mfhw, hevc=off", "hevc", "off"},
      {R"({"consent":"auto","gpuConvert":false,"mfQuality":100})", "consent=auto, gpuConvert=false, mfQuality=100",
       "mfQuality", 100},
      {R"({"mfQuality":0})", "mfQuality=0", "mfQuality", 0},
  };
  for (const auto& c : cases) {
    dir.write("quor-host.json", original);
    // Without this a .prev left by the previous case could pass for the one this change has to
    // make.
    std::filesystem::remove(dir / "quor-host.json.prev");
    auto r = applyConfigChange(path, Json::parse(c.change), quietHost());
    ASSERT_TRUE(r) << c.change << ": " << r.error().text();
    EXPECT_EQ(*r, c.summary) << c.change;
    auto written = Json::parse(dir.read("quor-host.json"));
    // nlohmann::json treats 60 and 60.0 as equal, so for the 60.0 case it is the summary above,
    // "maxFps=60", that shows the value became a whole number.
    EXPECT_EQ(written[c.key], c.stored) << c.change;
    EXPECT_EQ(written["custom"], Json({1, 2})) << "unknown keys are kept";
    EXPECT_EQ(dir.read("quor-host.json.prev"), original) << c.change;
  }
}

TEST_F(RemoteSettings, ARefusedChangeLeavesTheFileByteForByte) {
  // The cases cover nothing to change, wrong types, values just outside the range (-1 and 101
  // around 0-100), fractions, and keys closed to remote setting. One closed key refuses the whole
  // change, as "signal" does beside a valid maxFps.
  struct Case {
    const char* change;
    const char* error;
  } cases[] = {
      {"{}", "nothing to change"},
      {"null", "nothing to change"},
      {R"({"maxFps":45})", "maxFps must be 0, 30 or 60"},
      {R"({"maxFps":"30"})", "maxFps must be 0, 30 or 60"},
      {R"({"maxFps":30.5})", "maxFps must be 0, 30 or 60"},
      {R"({"consent":"code"})", "consent must be ask or auto"},
      {R"({"hevc":true})", "hevc must be auto or off"},
      {R"({"encoder":"vaapi"})", "encoder vaapi is not one this agent knows"},
      {R"({"encoder":7})", "encoder 7 is not one this agent knows"},
      {R"({"mfQuality":101})", "mfQuality must be a whole number 0-100"},
      {R"({"mfQuality":-1})", "mfQuality must be a whole number 0-100"},
      {R"({"mfQuality":50.5})", "mfQuality must be a whole number 0-100"},
      {R"({"mfQuality":1e300})", "mfQuality must be a whole number 0-100"},
      {R"({"gpuConvert":"true"})", "gpuConvert must be true or false"},
      {R"({"token":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "\"token\" cannot be set remotely"},
      {R"({"maxFps":30,"signal":"wss://evil.example"})", "\"signal\" cannot be set remotely"},
      {R"({"ffmpeg":"/tmp/x"})", "\"ffmpeg\" cannot be set remotely"},
  };
  for (const auto& c : cases) {
    // The file is not restored between cases: each must leave it as it was, so every case starts
    // from original.
    auto r = applyConfigChange(path, Json::parse(c.change), quietHost());
    ASSERT_FALSE(r) << c.change;
    EXPECT_EQ(r.error().text(), c.error) << c.change;
    EXPECT_EQ(dir.read("quor-host.json"), original) << c.change;
    EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.prev")) << c.change;
    EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new")) << c.change;
  }
}

// A change that is fine by itself but with which the agent could not start (the file
// holds a bad quality) is refused and leaves the file as it was.
TEST_F(RemoteSettings, AChangeTheAgentCouldNotStartWithIsRefused) {
  auto bad = Json::parse(original);
  // The fault lies in the file and not in the change, so the refusal has to come from checking the
  // merged result as a whole.
  bad["quality"] = "ultra";
  dir.write("quor-host.json", bad.dump(1));
  std::string before = dir.read("quor-host.json");
  auto r = applyConfigChange(path, Json{{"maxFps", 30}}, quietHost());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the agent could not start with that: ")) << r.error().text();
  EXPECT_EQ(dir.read("quor-host.json"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.prev"));
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new"));
}

}  // namespace
}  // namespace quor
