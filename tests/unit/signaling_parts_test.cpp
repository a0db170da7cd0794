// The pieces of the signaling client that need no server: the connect address, the
// connect-failure line, the ICE answer and the connection mark.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/signaling/iceservers.h"
#include "host/signaling/mark.h"
#include "host/signaling/signaling.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

const std::string kToken(64, 'f');

// The server address loses both trailing slashes before /ws is added. Most text values are escaped
// as form data, so a space becomes + and the real + in the ffmpeg version becomes %2B; left bare,
// it would be read back as a space. Comparing the whole string also fixes the order of the
// parameters.
TEST(SignalURL, EscapesAllButTokenLicenceAndKeyframeMode) {
  Config cfg;
  cfg.Signal = "wss://signal.example.com//";
  cfg.Token = kToken;
  cfg.DeviceID = "front-desk";
  cfg.DeviceName = "Front Desk & Co/2";
  AgentFacts f;
  f.touch = true;
  f.encoder = "x264 sw";
  f.hevc = true;
  f.ffmpegVersion = "5.1.2-3+deb12u1";
  f.ffmpegLicence = "gpl&v3";  // as it stands: it breaks the query, so it must never hold such text
  f.kfMode = "command";
  f.elevated = true;
  EXPECT_EQ(signalURL(cfg, f),
            "wss://signal.example.com/ws?role=host&token=" + kToken +
                "&device=front-desk&name=Front+Desk+%26+Co%2F2&v=1.0.49&touch=true&enc=x264+sw&codecs=h264,h265"
                "&ff=5.1.2-3%2Bdeb12u1&ffl=gpl&v3&kf=command&caps=view,kick,prompts&elev=1");
}

TEST(SignalURL, UnknownKeyframeModeIsRestart) {
  Config cfg;
  cfg.Signal = "ws://127.0.0.1:9";
  cfg.Token = "t";
  // Text facts left at their defaults still get a parameter, with nothing after the equals sign.
  // kf is the exception and reads restart.
  std::string url = signalURL(cfg, AgentFacts{});
  EXPECT_NE(url.find("&touch=false&enc=&codecs=h264&ff=&ffl=&kf=restart&caps=view,kick,prompts&elev=0"),
            std::string::npos)
      << url;
}

TEST(ConnectFailedLine, HidesEveryOccurrenceOfTheToken) {
  std::string err = "parse \"ws://h/ws?token=" + kToken + "&x=" + kToken + "\": bad";
  EXPECT_EQ(connectFailedLine(401, err, kToken, std::chrono::seconds(30)),
            "signal connect failed (status 401): parse \"ws://h/ws?token=<token>&x=<token>\": bad; retry in 30s");
  // An empty token must leave the text alone: an empty search string matches at every position, so
  // replacing it blindly would garble the line or never end. The wait of 1500 ms prints as 1.5s,
  // not rounded to whole seconds.
  EXPECT_EQ(connectFailedLine(0, "refused", "", std::chrono::milliseconds(1500)),
            "signal connect failed (status 0): refused; retry in 1.5s");
}

TEST(IceAnswer, ParsesServersAndTurn) {
  auto a = parseIceAnswer(R"({"iceServers":[{"urls":["stun:a:3478"]},)"
                          R"({"urls":["turns:b:443?transport=tcp"],"username":"u","credential":"c","credentialType":"password"}],)"
                          R"("turn":true,"other":1})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->turn);
  ASSERT_EQ(a->servers.size(), 2u);
  EXPECT_EQ(a->servers[1], (IceServer{{"turns:b:443?transport=tcp"}, "u", "c", "password"}));
  EXPECT_EQ(iceServerToJson(a->servers[0]).dump(), R"({"urls":["stun:a:3478"]})");
}

// The first five bodies are valid JSON with one value of the wrong type, such as urls as a bare
// string or turn as text. The last two are a list at the top level and JSON that is cut off. Each
// must give an error, not a partly filled answer.
TEST(IceAnswer, WrongTypesAreRefused) {
  const char* bodies[] = {
      R"({"iceServers":{"urls":["stun:a"]}})", R"({"iceServers":[{"urls":"stun:a"}]})",
      R"({"iceServers":[{"urls":[1]}]})",      R"({"iceServers":[{"urls":["stun:a"],"username":5}]})",
      R"({"iceServers":[],"turn":"yes"})",     R"([])",
      R"({"iceServers":[)",
  };
  for (const char* b : bodies) EXPECT_FALSE(parseIceAnswer(b)) << b;
}

TEST(IceAnswer, StunFallbackUsesThePublicServerOnPort3478) {
  IceAnswer a = stunOnly();
  EXPECT_FALSE(a.turn);
  ASSERT_EQ(a.servers.size(), 1u);
  EXPECT_EQ(a.servers[0].urls, std::vector<std::string>{"stun:" + std::string(kPublicStunHost) + ":3478"});
}

TEST(ConnectionMark, HoldsTheTimeAndCarriesItAsModificationTime) {
  testing::TempDir dir;
  auto when = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  noteConnectedAt(dir / "quor-host.json", when);
  struct stat st {};  // before reading, which may move the access time
  ASSERT_EQ(::stat((dir / "quor-host.up").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string text = dir.read("quor-host.up");
  // The text is in local time, so the day may be 14 or 15 and the hour and minute are left open.
  // The seconds stay 20 because zone offsets are whole minutes, and the 250 ms do not appear.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(2023-11-1[45]T\d\d:\d\d:20(Z|[+-]\d\d:\d\d)\n)"))) << text;
  EXPECT_EQ(text, rfc3339Local(when) + "\n");
}

TEST(ConnectionMark, ZoneOffsetFollowsTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may change or release the string that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(rfc3339Local(t), "2023-11-14T22:13:20Z");
  ::setenv("TZ", "EST5EDT", 1);  // UTC-5 in November
  ::tzset();
  EXPECT_EQ(rfc3339Local(t), "2023-11-14T17:13:20-05:00");
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  // POSIX TZ strings count hours west of Greenwich, so IST-5:30 lies east: 22:13:20 plus 5:30 is
  // 03:43:20 on the next day.
  EXPECT_EQ(rfc3339Local(t), "2023-11-15T03:43:20+05:30");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(ConnectionMark, UnwritableFolderIsLogged) {
  testing::TempDir dir;
  LogCapture log;
  noteConnected(dir / "missing" / "quor-host.json");
  EXPECT_TRUE(log.contains("could not mark the connection in quor-host.up: open ")) << ::testing::PrintToString(log.messages());
  noteConnected("");  // an empty path does nothing
  // Still the one message from the missing folder, so the empty path added none.
  EXPECT_EQ(log.messages().size(), 1u);
}

}  // namespace
}  // namespace quor
