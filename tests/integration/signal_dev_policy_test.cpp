// What the development server offers the agent's policy, over real sockets on 127.0.0.1:
// the device table behind /agent/whoami, the admin endpoints that send a command to an
// agent or rotate its token, the STUN responder (probed by the agent's own probe) and the
// TURN server of /ice with credentials from a shared secret.
#include <ctime>

#include <gtest/gtest.h>

#include "common/json.h"
#include "host/signaling/udpprobe.h"
#include "tests/fakes/ws_test_client.h"
#include "tools/signal-dev/server.h"

namespace {

using namespace std::chrono_literals;
using quor::Json;
using quor::signaldev::Server;
using quor::signaldev::ServerOptions;
using quor::testing::Headers;
using quor::testing::httpRequest;
using quor::testing::WsTestClient;

// The two tokens have the same length and differ in every character, so a reply that carries one
// cannot be taken for the other.
const std::string kToken(64, 'a');
const std::string kNewToken(64, 'b');
const std::string kAdmin = "admin-secret";

// An empty argument still yields the header, as "Bearer " with nothing after it; the last test
// depends on that.
Headers bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }

// gtest builds a new fixture for each test, so a rotated token, stored reports or a silenced STUN
// responder do not carry over to the next one.
struct DevPolicy : ::testing::Test {
  void SetUp() override {
    ServerOptions o;
    o.hostTokens = {kToken};
    o.adminSecret = kAdmin;
    // Zero asks for a port picked at start, which the STUN test reads back with stunPort().
    // Leaving the option unset is different: the last test then expects stunPort() to be 0.
    o.stunPort = 0;
    o.tokenDevices = {{kToken, "front-desk"}};
    o.turn = ServerOptions::Turn{"turn-secret", {"turn:127.0.0.1:3478?transport=tcp"}, 3600s};
    auto s = Server::start(o);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the server
    // without checking the pointer.
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  // The target is glued to the base URL as it stands, so it must begin with a slash and bring its
  // own query, already escaped.
  quor::Result<quor::testing::HttpReply> call(const std::string& method, const std::string& target,
                                              const Headers& h, const std::string& body = {}) {
    return httpRequest(method, server->httpBase() + target, h, body);
  }
  std::unique_ptr<Server> server;
};

TEST(TurnCredential, IsTheBase64OfTheHmacSha1) {
  // A fixed known answer pins the algorithm and the encoding. The digest has 20 bytes, which
  // base64 turns into 28 characters with one "=" of padding.
  EXPECT_EQ(quor::signaldev::turnCredential("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST_F(DevPolicy, IceHandsOutTurnWithTimeLimitedCredentials) {
  auto r = call("GET", "/ice", bearer(kToken));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json a = Json::parse(r->body);
  EXPECT_EQ(a["turn"], true);
  ASSERT_EQ(a["iceServers"].size(), 1u);
  const Json& t = a["iceServers"][0];
  EXPECT_EQ(t["urls"], Json({"turn:127.0.0.1:3478?transport=tcp"}));
  std::string user = t["username"];
  ASSERT_TRUE(user.ends_with(":agent")) << user;
  // The user name is the expiry in Unix seconds, a colon and "agent". From "1700003600:agent" this
  // takes 1700003600.
  long long expiry = std::stoll(user.substr(0, user.find(':')));
  // The clock is read after the reply, so the expiry is normally at most 3600 seconds ahead. The
  // ten seconds on either side absorb a slow run and the rounding to whole seconds.
  long long now = std::time(nullptr);
  EXPECT_GE(expiry, now + 3590);
  EXPECT_LE(expiry, now + 3610);
  // The expected credential is computed from the user name the server returned, so this check does
  // not depend on the clock.
  EXPECT_EQ(t["credential"], quor::signaldev::turnCredential("turn-secret", user));
}

TEST_F(DevPolicy, WhoamiAnswersFromTheDeviceTable) {
  struct Case {
    const char* device;
    Json want;
  } cases[] = {
      {"front-desk", {{"kind", "host"}, {"id", "front-desk"}, {"host", true}}},
      {"back-office", {{"kind", "host"}, {"id", "front-desk"}, {"host", false}}},
  };
  // The id in the reply comes from the token, not from the query: asking about back-office with
  // front-desk's token still answers front-desk, and "host" turns false because the two differ.
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/agent/whoami?device=") + c.device, bearer(kToken));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body), c.want) << c.device;
  }
}

TEST_F(DevPolicy, AdminSendsACommandToTheHostAndRotatesTheToken) {
  auto d = WsTestClient::dial(server->wsBase() + "/ws?role=host&token=" + kToken + "&device=front-desk&name=PC");
  ASSERT_EQ(d.status, 101) << d.error;
  // A command for a device without a room is answered 404, so the host must be registered before
  // the table below runs.
  ASSERT_TRUE(server->waitHost("front-desk", 5s));
  std::string setConfig = R"({"config":{"maxFps":30},"type":"set-config"})";
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"no secret", "/admin/send?device=front-desk", {}, setConfig, 401},
      {"a host token is no admin", "/admin/send?device=front-desk", bearer(kToken), setConfig, 401},
      {"not an object", "/admin/send?device=front-desk", bearer(kAdmin), "[1]", 400},
      {"no type", "/admin/send?device=front-desk", bearer(kAdmin), "{}", 400},
      {"no such room", "/admin/send?device=nobody", bearer(kAdmin), setConfig, 404},
      {"sent", "/admin/send?device=front-desk", bearer(kAdmin), setConfig, 200},
      {"rotate without a token", "/admin/rotate", bearer(kAdmin), "{}", 400},
  };
  // One row alone is accepted with 200 for a send, so the message received further down comes from
  // that row.
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  EXPECT_EQ(call("GET", "/admin/send?device=front-desk", bearer(kAdmin))->status, 405);
  // Matching on the text skips whatever else the room sends to a host, such as presence.
  auto got = d.client->recvMatching([](const std::string& t) { return t.find("set-config") != std::string::npos; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(Json::parse(*got), Json::parse(setConfig));

  auto rotated = call("POST", "/admin/rotate", bearer(kAdmin), Json{{"token", kNewToken}}.dump());
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->status, 200);
  // An agent learns of a rotation this way: it asks with the token it has and is given the new
  // one.
  auto offered = call("GET", "/agent/token?device=front-desk&name=PC", bearer(kToken));
  ASSERT_TRUE(offered);
  EXPECT_EQ(Json::parse(offered->body), Json({{"token", kNewToken}}));
  EXPECT_EQ(Json::parse(call("GET", "/agent/whoami?device=front-desk", bearer(kNewToken))->body)["host"], true);
  // The old token still opens the room, so an agent that has not restarted keeps working.
  EXPECT_EQ(call("GET", "/agent/token?device=front-desk&name=PC", bearer(kToken))->status, 200);
}

// An owner asks a host for a probe and reads the reports that come back, filtered by
// device and kind, from a report number on.
TEST_F(DevPolicy, AdminAsksForProbesAndShowsTheReports) {
  auto d = WsTestClient::dial(server->wsBase() + "/ws?role=host&token=" + kToken + "&device=front-desk&name=PC");
  ASSERT_EQ(d.status, 101) << d.error;
  ASSERT_TRUE(server->waitHost("front-desk", 5s));
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  } refused[] = {
      {"no secret", "/admin/probe?device=front-desk&what=lab", {}, 401},
      {"unknown probe", "/admin/probe?device=front-desk&what=everything", bearer(kAdmin), 400},
      {"no device", "/admin/probe?what=lab", bearer(kAdmin), 400},
      {"no such room", "/admin/probe?device=nobody&what=lab", bearer(kAdmin), 404},
  };
  for (const auto& c : refused) {
    auto r = call("POST", c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  // Posts as the agent does, with the host token. An ASSERT inside the lambda leaves the lambda
  // and not the test.
  auto report = [&](const std::string& kind, const std::string& text) {
    Json body{{"id", "front-desk"}, {"name", "PC"}, {"kind", kind}, {"version", "1.0.49"}, {"text", text}};
    ASSERT_EQ(call("POST", "/agent/diag", bearer(kToken), body.dump())->status, 200);
  };
  // This becomes report 0, so the probe below has to answer with "from" 1, and the lab filter
  // later has an old report to find.
  report("lab", "an older lab\n");

  // The escaped blank at the end of the level must reach the host as "LO ", neither trimmed nor
  // left as %20.
  auto sent = call("POST", "/admin/probe?device=front-desk&what=encode&level=LO%20", bearer(kAdmin));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  // "from" is the number the next report will get, so the link leaves out reports made before the
  // request.
  EXPECT_EQ(Json::parse(sent->body),
            Json({{"sent", true}, {"kind", "encode"}, {"from", 1}, {"reports", "/admin/diag?device=front-desk&kind=encode&from=1"}}));
  auto got = d.client->recvMatching([](const std::string& t) { return t.find("probe-encode") != std::string::npos; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(Json::parse(*got), Json({{"type", "probe-encode"}, {"level", "LO "}}));

  // Before the host has reported, the list is empty; report 0 is excluded by its kind and by its
  // number.
  EXPECT_EQ(call("GET", "/admin/diag?device=front-desk&kind=encode&from=1", bearer(kAdmin))->body, "");
  report("encode", "encoder x264 on 1280x800\n");
  // This text has no newline at its end, unlike the others. The listing below must add one.
  report("lab", "a newer lab");
  auto shown = call("GET", "/admin/diag?device=front-desk&kind=encode&from=1", bearer(kAdmin));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, "--- report 1: encode from front-desk (PC, agent 1.0.49)\nencoder x264 on 1280x800\n");
  // Numbers run across all kinds, so the lab reports are 0 and 2 with the encode report between
  // them. Without "from" the listing starts at 0.
  EXPECT_EQ(call("GET", "/admin/diag?device=front-desk&kind=lab", bearer(kAdmin))->body,
            "--- report 0: lab from front-desk (PC, agent 1.0.49)\nan older lab\n"
            "--- report 2: lab from front-desk (PC, agent 1.0.49)\na newer lab\n");
  EXPECT_EQ(call("GET", "/admin/diag?device=back-office", bearer(kAdmin))->body, "");
  EXPECT_EQ(call("GET", "/admin/diag?from=x", bearer(kAdmin))->status, 400);
  EXPECT_EQ(call("GET", "/admin/diag", bearer(kToken))->status, 401) << "a host token reads no reports";
  EXPECT_EQ(call("POST", "/admin/diag", bearer(kAdmin))->status, 405);
}

TEST_F(DevPolicy, TheStunResponderAnswersTheAgentsProbeUntilToldNotTo) {
  ASSERT_NE(server->stunPort(), 0);
  quor::StunTarget target{"127.0.0.1", server->stunPort()};
  auto loss = quor::udpProbe(target);
  ASSERT_TRUE(loss) << loss.error().text();
  EXPECT_EQ(*loss, 0);
  server->setStunAnswers(false);
  // Silence is a measured result and not an error: the probe still succeeds, and its loss goes
  // from 0 to 100 percent.
  loss = quor::udpProbe(target);
  ASSERT_TRUE(loss) << loss.error().text();
  EXPECT_EQ(*loss, 100);
}

TEST(DevPolicyOptions, NoAdminSecretMeansNoAdminEndpoints) {
  ServerOptions o;
  o.hostTokens = {kToken};
  auto s = Server::start(o);
  ASSERT_TRUE(s);
  // The secret sent is empty, like the one left unset in the options. The two must not count as a
  // match, and the body is valid, so the 401 can be put down to the credential.
  auto r = httpRequest("POST", (*s)->httpBase() + "/admin/rotate", bearer(""), Json{{"token", kNewToken}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ((*s)->stunPort(), 0);
}

}  // namespace
