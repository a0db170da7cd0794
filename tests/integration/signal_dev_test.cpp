// The development signaling server over real sockets on 127.0.0.1: admission of hosts
// and phones, the relay with the phone's identity stamped, ping/pong, replacement and
// room close codes, presence, the HTTP endpoints, files with ranges, oversized messages,
// TLS and the program itself.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/json.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/ws_test_client.h"
#include "tools/signal-dev/server.h"

namespace {

using namespace std::chrono_literals;
using quor::Json;
using quor::signaldev::Server;
using quor::signaldev::ServerOptions;
using quor::testing::Headers;
using quor::testing::httpRequest;
using quor::testing::TempDir;
using quor::testing::WsTestClient;

// The fixture's server accepts kToken alone as a host token. The other two are unknown to it until
// setTokens names them, so kNewToken also serves as the wrong token.
const std::string kToken(64, 'a');
const std::string kNewToken(64, 'b');
const std::string kUserToken(64, 'c');
const std::string kSecret = "phone-secret";
constexpr auto kWait = 5s;
// Long enough for a message that is on its way to arrive; used only to show absence
// right before a message that must arrive first.
constexpr auto kShort = 2s;

// Some tests compare the reply with this value's dump(), so the server has to hand the object out
// with nothing added or reordered.
const Json kIce = {{"iceServers", {{{"urls", {"turn:127.0.0.1:3478?transport=tcp"}}, {"username", "u"},
                                    {"credential", "c"}}}},
                   {"turn", true}};

// A fatal gtest assertion needs a function that returns void, so a failed start is recorded here
// and null is returned. Callers assert on the pointer before they use it.
std::unique_ptr<Server> startServer(ServerOptions o) {
  auto s = Server::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A wait that timed out and a text that is not JSON both become a null value, so a missing message
// shows up as a failed comparison with the expected object.
Json parse(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto j = quor::parseJson(*text);
  return j ? *j : Json();
}

// A predicate on a message's "type".
auto ofType(const std::string& type) {
  // The type is captured by copy because the predicate outlives the argument, often a temporary
  // made from a literal.
  return [type](const std::string& text) {
    Json j = parse(text);
    // value() works on objects alone, so the check comes first. A "pong" or a "[1,2]" then simply
    // does not match.
    return j.is_object() && j.value("type", "") == type;
  };
}

// Each test gets its own folder and server. Hosts and phones connect through the helpers below,
// which return null after a failed upgrade, so tests assert on the clients first.
class SignalDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "dl" / "sub");
    std::filesystem::create_directories(dir.path() / "static");
    // In these ten bytes the digit equals its offset, which makes the range tests readable: bytes
    // 2 to 5 are "2345".
    dir.write("dl/agent.json", "0123456789");
    dir.write("dl/sub/pkg.zip", "PKzip");
    // This file lies beside the two served folders, so "/dl/../secret.txt" names something that
    // exists. A server that followed the path would answer with "outside".
    dir.write("secret.txt", "outside");
    // The link's own name is inside the download folder but its target is not, so looking at the
    // request path alone would not catch it.
    std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "dl" / "link.txt");
    dir.write("static/index.html", "<p>phone</p>");
    dir.write("static/app.js", "let x;");
    ServerOptions o;
    o.hostTokens = {kToken};
    o.phoneSecret = kSecret;
    o.ice = kIce;
    o.staticDir = dir.path() / "static";
    o.dlDir = dir.path() / "dl";
    o.measureFile = dir.path() / "measure.jsonl";
    server = startServer(o);
    ASSERT_NE(server, nullptr);
  }

  // The log test spells out this query word for word, so a change to a field or to the order must
  // be made there too.
  std::string hostUrl(const std::string& device, const std::string& token = kToken) const {
    return server->wsBase() + "/ws?role=host&token=" + token + "&device=" + device +
           "&name=Front+desk&v=1.2.3&touch=false&caps=view,kick,prompts";
  }
  // The extra text is appended as it stands, so it has to begin with "&" and be escaped already.
  std::string phoneUrl(const std::string& device, const std::string& extra = "") const {
    return server->wsBase() + "/ws?role=phone&device=" + device + "&secret=" + kSecret + extra;
  }

  std::unique_ptr<WsTestClient> host(const std::string& device) {
    auto d = WsTestClient::dial(hostUrl(device));
    EXPECT_EQ(d.status, 101) << d.error;
    // The client can see the 101 before the room lists the host. Waiting here lets the caller send
    // to the host or close it at once.
    EXPECT_TRUE(server->waitHost(device, kWait));
    return std::move(d.client);
  }
  // This checks the upgrade and no more. A test that needs the phone to be counted in the room
  // reads a presence message first.
  std::unique_ptr<WsTestClient> phone(const std::string& device, const std::string& extra = "") {
    auto d = WsTestClient::dial(phoneUrl(device, extra));
    EXPECT_EQ(d.status, 101) << d.error;
    return std::move(d.client);
  }
  quor::Result<quor::testing::HttpReply> get(const std::string& target, const Headers& h = {}) {
    return httpRequest("GET", server->httpBase() + target, h);
  }

  // Members are destroyed in reverse order, so the server stops before the folder it serves from
  // and writes to is removed.
  TempDir dir;
  std::unique_ptr<Server> server;
};

// Text that is not JSON counts as not presence, so a stray plain message is returned to the test
// and not skipped.
bool notPresence(const std::string& text) { return !ofType("presence")(text); }

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// ---- Admission ----

struct UpgradeCase {
  const char* name;
  std::string query;
  Headers headers;
  int status;
};

TEST_F(SignalDevTest, UpgradeAdmission) {
  // Each row uses a device of its own, so an accepted host never replaces the host of an earlier
  // row. The rows separate a bad request (400: no role, no device, an id with a slash) from a bad
  // credential (401).
  const UpgradeCase cases[] = {
      {"host with its token", "role=host&device=d1&token=" + kToken, {}, 101},
      {"host token as bearer", "role=host&device=d2", bearer(kToken), 101},
      {"host with a wrong token", "role=host&device=d3&token=" + kNewToken, {}, 401},
      {"host without a token", "role=host&device=d4", {}, 401},
      {"host token of another kind", "role=host&device=d5&token=" + kSecret, {}, 401},
      {"host without device", "role=host&token=" + kToken, {}, 400},
      {"phone with the secret", "role=phone&device=d6&secret=" + kSecret, {}, 101},
      {"phone secret as bearer", "role=phone&device=d7", bearer(kSecret), 101},
      {"phone with a wrong secret", "role=phone&device=d8&secret=nope", {}, 401},
      {"phone without a secret", "role=phone&device=d9", {}, 401},
      {"phone with a host token", "role=phone&device=d10&secret=" + kToken, {}, 401},
      {"phone with a bad id", "role=phone&device=d11&id=a/b&secret=" + kSecret, {}, 400},
      {"no role", "device=d12&token=" + kToken, {}, 400},
  };
  for (const auto& c : cases) {
    auto d = WsTestClient::dial(server->wsBase() + "/ws?" + c.query, c.headers);
    EXPECT_EQ(d.status, c.status) << c.name << ": " << d.error;
    // A client object exists exactly when the upgrade succeeded.
    EXPECT_EQ(d.client != nullptr, c.status == 101) << c.name;
  }
}

TEST_F(SignalDevTest, HostRefusalHookAndConnectRecord) {
  // Any value but zero is the status given to hosts even when their token is good; zero turns the
  // refusal off.
  server->setRefuseHosts(503);
  EXPECT_EQ(WsTestClient::dial(hostUrl("pc")).status, 503);
  server->setRefuseHosts(0);
  // The dial result is a temporary, so the connection is dropped at the end of this statement. The
  // record and the log line stay.
  EXPECT_EQ(WsTestClient::dial(hostUrl("pc")).status, 101);
  auto targets = server->hostConnectTargets();
  ASSERT_EQ(targets.size(), 2u);  // refused attempts count too
  // The record for tests keeps the target as it was sent, token included. The log checked below
  // must not contain it.
  EXPECT_EQ(targets[0], "/ws?role=host&token=" + kToken + "&device=pc&name=Front+desk&v=1.2.3&touch=false&caps=view,kick,prompts");
  EXPECT_TRUE(server->waitHostConnects(2, kWait));
  for (const auto& line : server->httpLog()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  // A log line is the method, the target and the status. The token is replaced by a fixed word and
  // the rest of the query is kept.
  EXPECT_EQ(server->httpLog().back(),
            "GET /ws?role=host&token=<token>&device=pc&name=Front+desk&v=1.2.3&touch=false&caps=view,kick,prompts 101");
}

TEST(SignalDevNoPhones, PhonesRefusedWithoutASecret) {
  ServerOptions o;
  o.hostTokens = {kToken};
  auto server = startServer(o);
  ASSERT_NE(server, nullptr);
  // An empty secret must not match the one left unset. The answer is 403 and not 401, since no
  // credential would help.
  auto d = WsTestClient::dial(server->wsBase() + "/ws?role=phone&device=pc&secret=");
  EXPECT_EQ(d.status, 403);
}

// ---- Relay ----

TEST_F(SignalDevTest, RelayStampsThePhoneAndAddressesPhones) {
  auto pc = host("pc");
  // This phone gives no id, so the server names it "phone-1". The next one brings its own id,
  // which is used as it is.
  auto p1 = phone("pc", "&who=Ann");
  auto p2 = phone("pc", "&who=Bob&id=bobs-phone");
  ASSERT_TRUE(pc && p1 && p2);

  // Whatever "device" a phone writes, the host sees the phone's own identity.
  ASSERT_TRUE(p1->send(R"({"type":"offer","sdp":"v=0","device":"forged"})"));
  Json offer = parse(pc->recvMatching(ofType("offer"), kWait));
  // The whole object is compared, so the forged device must be overwritten and not sent along in
  // another field.
  EXPECT_EQ(offer, (Json{{"type", "offer"}, {"sdp", "v=0"}, {"device", "phone-1"}}));
  ASSERT_TRUE(p2->send(R"({"type":"bye"})"));
  // The bye had no device at all; the server has to add it.
  EXPECT_EQ(parse(pc->recvMatching(ofType("bye"), kWait)).value("device", ""), "bobs-phone");

  // Unaddressed host messages reach every phone, unchanged; addressed ones only theirs.
  const std::string answer = R"({"type":"answer","sdp":"v=0 x"})";
  ASSERT_TRUE(pc->send(answer));
  // The texts are compared without parsing, so even a change of spacing or key order by the relay
  // would fail.
  EXPECT_EQ(p1->recvMatching(ofType("answer"), kWait), answer);
  EXPECT_EQ(p2->recvMatching(ofType("answer"), kWait), answer);
  ASSERT_TRUE(pc->send(R"({"type":"ice","device":"bobs-phone","candidate":{"candidate":"c"}})"));
  ASSERT_TRUE(pc->send(R"({"type":"consent","state":"asking"})"));
  EXPECT_TRUE(p2->recvMatching(ofType("ice"), kWait));
  // The ice was addressed to the other phone: this one's next message is the consent.
  EXPECT_EQ(parse(p1->recvMatching(notPresence, kWait)).value("type", ""), "consent");

  // Test hooks relay the same way.
  EXPECT_TRUE(server->injectFromPhone("pc", Json{{"type", "ice"}, {"device", "x"}}, "phone-9"));
  // The hook's third argument takes the place of the "x" in the message, just as a real phone's
  // identity replaces what it wrote.
  EXPECT_EQ(parse(pc->recvMatching(ofType("ice"), kWait)).value("device", ""), "phone-9");
  // With no host in the room there is nobody to deliver to, and the hook says so with false.
  EXPECT_FALSE(server->injectFromPhone("nobody", Json{{"type", "ice"}}));
  EXPECT_TRUE(server->sendRawToHost("pc", "not json at all"));
  // The first character tells the raw text from the JSON messages, such as peer, that may still be
  // waiting for the host.
  EXPECT_EQ(pc->recvMatching([](const std::string& t) { return t[0] != '{'; }, kWait), "not json at all");
}

TEST_F(SignalDevTest, MalformedAndOversizedMessagesAreDropped) {
  auto pc = host("pc");
  auto p = phone("pc");
  ASSERT_TRUE(pc && p);
  // The presence caused by the phone's arrival is taken off first, because the check below reads
  // the very next message.
  ASSERT_TRUE(pc->recvMatching(ofType("presence"), kWait));

  // This is valid JSON with a type, and its 300 * 1024 = 307200 bytes of padding are what is wrong
  // with it, so a drop here is due to size and not to form.
  const std::string big = R"({"type":"big","pad":")" + std::string(300 * 1024, 'x') + "\"}";
  const std::string phoneSends[] = {"hello", "{broken", "[1,2]", big, R"({"type":"after"})"};
  for (const auto& m : phoneSends) ASSERT_TRUE(p->send(m));
  // Messages arrive in the order sent, so had one of the first four been relayed, it would be read
  // here in place of "after". It also shows that bad input does not end the connection.
  EXPECT_EQ(parse(pc->recv(kWait)).value("type", ""), "after");

  const std::string hostSends[] = {"{broken", big, R"({"type":"after"})"};
  for (const auto& m : hostSends) ASSERT_TRUE(pc->send(m));
  // Unlike the host, the phone may still have presence messages unread, so these are skipped.
  EXPECT_EQ(parse(p->recvMatching(notPresence, kWait)).value("type", ""), "after");

  // Malformed host messages are kept for the tests; oversized ones are not.
  EXPECT_EQ(server->fromHost("pc"), (std::vector<std::string>{"{broken", R"({"type":"after"})"}));
}

TEST_F(SignalDevTest, PingIsAnsweredUnlessTheHookSaysNo) {
  auto pc = host("pc");
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->send("ping"));
  // Ping and pong are bare words and not JSON, so they are handled apart from the relay, where
  // such text is dropped.
  EXPECT_EQ(pc->recv(kWait), "pong");

  // With the hook off the server still takes the ping and records it, but stays silent. The count
  // of two in the wait below allows for the first ping, which was recorded as well.
  server->setAnswerPings(false);
  ASSERT_TRUE(pc->send("ping"));
  // Once the server has taken the ping, a marker sent after it must be the next message.
  ASSERT_TRUE(server->waitFromHost("pc", [n = 0](const std::string& t) mutable { return t == "ping" && ++n == 2; },
                                   kWait));
  ASSERT_TRUE(server->sendRawToHost("pc", "marker"));
  // A pong would have been queued ahead of the marker, so silence is shown without waiting for a
  // timeout.
  EXPECT_EQ(pc->recv(kWait), "marker");
}

// ---- Room membership ----

TEST_F(SignalDevTest, SecondHostTakesTheRoom) {
  auto first = host("pc");
  auto second = host("pc");
  ASSERT_TRUE(first && second);
  // The newcomer wins: the earlier connection is closed with 4000, and the offer below must reach
  // the second host.
  EXPECT_EQ(first->waitClosed(kWait), 4000);
  auto p = phone("pc");
  ASSERT_TRUE(p && p->send(R"({"type":"offer"})"));
  EXPECT_TRUE(second->recvMatching(ofType("offer"), kWait));
}

TEST_F(SignalDevTest, ClosingCodes) {
  auto pc = host("pc");
  auto p = phone("pc");
  ASSERT_TRUE(pc && p);
  // The code given to the hook is the one the host sees, and the phones in the room are left
  // connected.
  ASSERT_TRUE(server->closeHost("pc", 1000));
  EXPECT_EQ(pc->waitClosed(kWait), 1000);
  // The phone stays and learns that the host is gone.
  Json gone = parse(p->recvMatching([](const std::string& t) { return parse(t).value("host", true) == false; }, kWait));
  // The predicate above reads a missing "host" as true, so it matches just a message that says
  // false outright.
  EXPECT_EQ(gone, (Json{{"type", "presence"}, {"clients", 1}, {"host", false}}));

  // The room outlives its host because the phone is still in it, so a new host can join the same
  // one.
  auto again = host("pc");
  ASSERT_TRUE(again);
  // Closing the room ends both sides with 4005, unlike closeHost above.
  ASSERT_TRUE(server->closeRoom("pc"));
  EXPECT_EQ(again->waitClosed(kWait), 4005);
  EXPECT_EQ(p->waitClosed(kWait), 4005);
  // The room is empty now, so both hooks report that there was nothing to close.
  EXPECT_FALSE(server->closeRoom("pc"));
  EXPECT_FALSE(server->closeHost("pc", 4005));
}

// Most checks here take the next message whatever it is, so they fix the order of messages as well
// as their content.
TEST_F(SignalDevTest, PeerAndPresence) {
  auto p1 = phone("pc", "&who=Ann");
  ASSERT_TRUE(p1);
  // The count includes the receiver itself: a phone alone in the room reads one client.
  EXPECT_EQ(parse(p1->recv(kWait)), (Json{{"type", "presence"}, {"clients", 1}, {"host", false}}));

  auto pc = host("pc");
  ASSERT_TRUE(pc);
  // The host's presence carries no "host" field, while the phone's does. Ann was there first, and
  // the host gets no peer message for her before this count.
  EXPECT_EQ(parse(pc->recv(kWait)), (Json{{"type", "presence"}, {"clients", 1}}));
  EXPECT_EQ(parse(p1->recv(kWait)), (Json{{"type", "presence"}, {"clients", 1}, {"host", true}}));

  // The plus in the name is decoded to a blank, giving "Bob B", and view=1 becomes true.
  auto p2 = phone("pc", "&who=Bob+B&view=1");
  ASSERT_TRUE(p2);
  // The peer message comes before the new count, so the host knows who joined when the number
  // rises.
  EXPECT_EQ(parse(pc->recv(kWait)), (Json{{"type", "peer"}, {"who", "Bob B"}, {"view", true}}));
  EXPECT_EQ(parse(pc->recv(kWait)), (Json{{"type", "presence"}, {"clients", 2}}));

  // A phone that leaves causes a new count for the host and no other message before it.
  p2->close();
  EXPECT_EQ(parse(pc->recv(kWait)), (Json{{"type", "presence"}, {"clients", 1}}));
}

// ---- HTTP ----

struct HttpCase {
  const char* name;
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  int status;
  std::string wantBody;  // exact, when not empty
};

TEST_F(SignalDevTest, Endpoints) {
  // Credentials are accepted in different places: /ice takes the phone secret from the query, but
  // /agent/token refuses a host token there. Paths that climb out, also when written as %2e%2e or
  // %5c, get 400. The link leading outside gets 404, like a missing file. The oversized report is
  // 2 << 20 = 2097152 bytes.
  const HttpCase cases[] = {
      {"ice for a host", "GET", "/ice", bearer(kToken), "", 200, kIce.dump()},
      {"ice for a phone", "GET", "/ice?secret=" + kSecret, {}, "", 200, kIce.dump()},
      {"ice without credential", "GET", "/ice", {}, "", 401, ""},
      {"ice with a wrong token", "GET", "/ice", bearer(kNewToken), "", 401, ""},
      {"token", "GET", "/agent/token?device=pc&name=Front+desk", bearer(kToken), "", 200,
       Json{{"token", kToken}}.dump()},
      {"token without credential", "GET", "/agent/token?device=pc", {}, "", 401, ""},
      {"token with the token in the query", "GET", "/agent/token?device=pc&token=" + kToken, {}, "", 401, ""},
      {"whoami", "GET", "/agent/whoami?device=pc", bearer(kToken), "", 200,
       Json{{"kind", "host"}, {"id", "pc"}, {"host", true}}.dump()},
      {"whoami unknown token", "GET", "/agent/whoami?device=pc", bearer(kNewToken), "", 401, ""},
      {"whoami by POST", "POST", "/agent/whoami?device=pc", bearer(kToken), "", 405, ""},
      {"diag without credential", "POST", "/agent/diag", {}, R"({"kind":"log"})", 401, ""},
      {"diag not JSON", "POST", "/agent/diag", bearer(kToken), "text", 400, ""},
      {"diag by GET", "GET", "/agent/diag", bearer(kToken), "", 405, ""},
      {"diag too large", "POST", "/agent/diag", bearer(kToken), std::string(2 << 20, ' '), 413, ""},
      {"phone report without the secret", "POST", "/phone-report", {}, "{}", 401, ""},
      {"phone report with a host token", "POST", "/phone-report", bearer(kToken), "{}", 401, ""},
      {"phone report not an object", "POST", "/phone-report", bearer(kSecret), "[1]", 400, ""},
      {"phone report by GET", "GET", "/phone-report?secret=" + kSecret, {}, "", 405, ""},
      {"index", "GET", "/", {}, "", 200, "<p>phone</p>"},
      {"static file", "GET", "/app.js", {}, "", 200, "let x;"},
      {"static missing", "GET", "/nothing.css", {}, "", 404, ""},
      {"download", "GET", "/dl/agent.json", {}, "", 200, "0123456789"},
      {"download in a sub-folder", "GET", "/dl/sub/pkg.zip", {}, "", 200, "PKzip"},
      {"download missing", "GET", "/dl/quor-agent.zip", {}, "", 404, ""},
      {"download escape", "GET", "/dl/../secret.txt", {}, "", 400, ""},
      {"download escaped escape", "GET", "/dl/%2e%2e/secret.txt", {}, "", 400, ""},
      {"download backslash", "GET", "/dl/..%5csecret.txt", {}, "", 400, ""},
      {"download through a link out", "GET", "/dl/link.txt", {}, "", 404, ""},
      {"download of the folder", "GET", "/dl/", {}, "", 404, ""},
      {"static escape", "GET", "/../secret.txt", {}, "", 400, ""},
  };
  for (const auto& c : cases) {
    // The rows that climb out of a folder mean something just as long as the client sends the
    // target as written, without resolving the dots itself.
    auto r = httpRequest(c.method, server->httpBase() + c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    // An empty expectation means the body is not checked, not that it must be empty.
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r->body, c.wantBody) << c.name;
    }
  }
  // The report rows above were all refused, so none may have left a trace in memory or in the
  // file.
  EXPECT_TRUE(server->diagReports().empty());
  EXPECT_TRUE(server->phoneReports().empty());
  EXPECT_EQ(dir.read("measure.jsonl"), "");
}

TEST_F(SignalDevTest, ContentTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/dl/agent.json", "application/json"},
      {"/ice?secret=" + kSecret, "application/json"},
  };
  // "/" stands for index.html, so its type comes from the file served and not from the path asked
  // for.
  for (const auto& [target, type] : cases) {
    auto r = get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->header("Content-Type"), type) << target;
  }
}

// An empty contentRange means the header must read as empty, which is expected when the whole file
// is sent.
struct RangeCase {
  const char* range;
  int status;
  std::string body;
  std::string contentRange;
};

TEST_F(SignalDevTest, DownloadRanges) {
  // The file has 10 bytes, so the last offset is 9. "8-100" is cut to 8-9, and "-3" means the last
  // three bytes, starting at 10 - 3 = 7. "10-20" starts past the end, so it gets 416 and the bare
  // size.
  const RangeCase cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},      // not understood: the whole file
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = get("/dl/agent.json", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    // The body of a 416 is left open; the empty text in that row is not an expectation.
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
    EXPECT_EQ(r->header("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(SignalDevTest, DiagReportsAreKeptInOrder) {
  const Json reports[] = {{{"id", "pc"}, {"kind", "log"}, {"text", "a\n"}},
                          {{"id", "pc"}, {"kind", "lab"}, {"text", "b\n"}}};
  for (const auto& r : reports) {
    auto res = httpRequest("POST", server->httpBase() + "/agent/diag", bearer(kToken), r.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // The comparison is on parsed values in order of arrival, so fields must survive unchanged,
  // including the newline inside the text.
  EXPECT_EQ(server->diagReports(), std::vector<Json>(std::begin(reports), std::end(reports)));
}

TEST_F(SignalDevTest, PhoneReportsAreAppendedOneLineEach) {
  // The secret as bearer (the page) or in the query; the body's layout is not kept.
  const std::pair<Headers, std::string> posts[] = {
      {bearer(kSecret), "{\n  \"fps\": 30,\n  \"lost\": 0\n}"},
      {{}, R"({"fps":29.5,"note":"line\nbreak"})"},
  };
  // The first post goes without a query because its secret is in the header. The loop then
  // switches to the query form for the second, which has no header.
  std::string target = "/phone-report";
  for (const auto& [headers, body] : posts) {
    auto res = httpRequest("POST", server->httpBase() + target, headers, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    target = "/phone-report?secret=" + kSecret;
  }
  // The indented body shrinks to one line, and the newline inside a string stays escaped, so one
  // line in the file is one report whatever was posted.
  EXPECT_EQ(dir.read("measure.jsonl"), "{\"fps\":30,\"lost\":0}\n{\"fps\":29.5,\"note\":\"line\\nbreak\"}\n");
  ASSERT_EQ(server->phoneReports().size(), 2u);
  EXPECT_EQ(server->phoneReports()[1].value("note", ""), "line\nbreak");
}

TEST_F(SignalDevTest, TokenRotation) {
  // The first argument is the token to hand out, the second lists older ones still accepted, and
  // the third holds users' tokens, which identify but do not make a host.
  server->setTokens(kNewToken, {kToken}, {kUserToken});
  auto offered = get("/agent/token?device=pc&name=x", bearer(kToken));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->body, (Json{{"token", kNewToken}}).dump());

  auto proved = get("/agent/whoami?device=pc", bearer(kNewToken));
  ASSERT_TRUE(proved);
  // The default is the opposite of the expected value, here and for the user below, so a reply
  // without "host" fails both checks.
  EXPECT_EQ(parse(proved->body).value("host", false), true);
  auto user = get("/agent/whoami?device=pc", bearer(kUserToken));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_EQ(parse(user->body).value("host", true), false);
  // A user's token opens no room.
  EXPECT_EQ(WsTestClient::dial(hostUrl("pc", kUserToken)).status, 401);
  EXPECT_EQ(WsTestClient::dial(hostUrl("pc", kNewToken)).status, 101);

  // Once the old token is off the list it is refused outright and no longer offered the new one,
  // so an agent that has not switched by then is locked out.
  server->setTokens(kNewToken, {});
  EXPECT_EQ(get("/agent/token?device=pc", bearer(kToken))->status, 401);
}

// ---- TLS ----

// A self-signed P-256 certificate and its key, written as PEM files.
void writeSelfSigned(const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  ASSERT_TRUE(pkey && x);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // The start lies a minute in the past, so a certificate made this very second is already valid.
  // It lasts an hour, counted from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), pkey.get());
  // The name belongs to the certificate and must not be freed. Editing it changes the subject in
  // place.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed. It has to come before
  // the signature, which covers this field.
  X509_set_issuer_name(x.get(), name);
  // X509_sign returns the signature's length and zero on failure, hence the comparison with 0 and
  // not with 1.
  ASSERT_GT(X509_sign(x.get(), pkey.get(), EVP_sha256()), 0);
  // The files are closed, and so flushed, when this function returns, before the server reads
  // them. A failed fopen leaves a null pointer, for which fclose is not called.
  std::unique_ptr<FILE, decltype(&fclose)> c(fopen(cert.c_str(), "w"), fclose), k(fopen(key.c_str(), "w"), fclose);
  ASSERT_TRUE(c && k);
  ASSERT_EQ(PEM_write_X509(c.get(), x.get()), 1);
  // With no cipher given the key is written unencrypted, so loading it needs no passphrase.
  ASSERT_EQ(PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST(SignalDevTls, ServesHttpsAndWss) {
  TempDir dir;
  writeSelfSigned(dir / "cert.pem", dir / "key.pem");
  ServerOptions o;
  o.hostTokens = {kToken};
  o.tls = std::pair{dir / "cert.pem", dir / "key.pem"};
  auto server = startServer(o);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->wsBase().starts_with("wss://127.0.0.1:"));

  auto ice = httpRequest("GET", server->httpBase() + "/ice", bearer(kToken));
  ASSERT_TRUE(ice) << ice.error().text();
  // This server was given no ice option, so the reply is the default: an empty list and no TURN.
  EXPECT_EQ(ice->body, R"({"iceServers":[],"turn":false})");
  auto d = WsTestClient::dial(server->wsBase() + "/ws?role=host&device=pc&token=" + kToken);
  ASSERT_EQ(d.status, 101) << d.error;
  ASSERT_TRUE(d.client->send("ping"));
  // Ping goes through the encrypted socket in both directions, which shows more than a finished
  // handshake.
  EXPECT_EQ(d.client->recv(kWait), "pong");
  // Plain HTTP on the TLS port gets nothing.
  EXPECT_FALSE(httpRequest("GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/ice", {}, "", kShort));
}

TEST(SignalDevOptions, RefusesBadOptions) {
  struct Case {
    const char* name;
    // Each case spoils one setting of options that are otherwise good, so the refusal can be
    // traced to that setting.
    std::function<void(ServerOptions&)> change;
  };
  const Case cases[] = {
      {"ice without a list", [](ServerOptions& o) { o.ice = Json{{"turn", false}}; }},
      {"token with a blank", [](ServerOptions& o) { o.hostTokens = {"a b"}; }},
      {"missing static folder", [](ServerOptions& o) { o.staticDir = "/nonexistent/quor"; }},
      {"missing certificate", [](ServerOptions& o) { o.tls = std::pair{"/nonexistent/c.pem", "/nonexistent/k.pem"}; }},
      {"bad bind address", [](ServerOptions& o) { o.bindAddress = "not-an-address"; }},
      {"measurement file in a missing folder", [](ServerOptions& o) { o.measureFile = "/nonexistent/quor/m.jsonl"; }},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.hostTokens = {kToken};
    c.change(o);
    auto s = Server::start(o);
    // Bad values have to be caught by start() itself, including a missing folder or file, and not
    // at the first request.
    ASSERT_FALSE(s) << c.name;
    EXPECT_FALSE(s.error().text().empty()) << c.name;
  }
}

// ---- The program ----

TEST(SignalDevProgram, ServesUntilTerminated) {
  auto program = quor::testing::binDir() / "quor-signal-dev";
  // The program is a separate build target, so its absence skips the test and does not fail it.
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "quor-signal-dev is not built";
  TempDir dir;
  // The comment line and the blank one must be passed over; the single token between them is the
  // one used below.
  dir.write("tokens", "# hosts\n" + kToken + "\n\n");
  dir.write("ice.json", kIce.dump());
  // Port 0 lets the system choose a free one, so parallel runs do not collide. The flags appear in
  // both forms, "-name value" and "-name=value".
  quor::testing::Subprocess proc({program.string(), "-addr", "127.0.0.1:0", "-token-file", (dir / "tokens").string(),
                                  "-phone-secret=" + kSecret, "-ice-file", (dir / "ice.json").string(),
                                  "-measure-file", (dir / "m.jsonl").string()});
  // The wait is for text that follows the address, so the port has been printed in full when the
  // output is read.
  ASSERT_TRUE(proc.waitForOutput("/ws;", kWait)) << proc.output();
  std::string out = proc.output();
  size_t at = out.find("listening on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  // stoi stops at the first character that is not a digit, so whatever follows the port on that
  // line does no harm.
  int port = std::stoi(out.substr(at + std::string("listening on http://127.0.0.1:").size()));

  auto ice = httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/ice", bearer(kToken));
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->body, kIce.dump());
  auto report = httpRequest("POST", "http://127.0.0.1:" + std::to_string(port) + "/phone-report", bearer(kSecret),
                            R"({"fps": 30})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(dir.read("m.jsonl"), "{\"fps\":30}\n");
  auto d = WsTestClient::dial("ws://127.0.0.1:" + std::to_string(port) + "/ws?role=phone&device=pc&secret=" + kSecret);
  EXPECT_EQ(d.status, 101);
  // The phone's connection is dropped first, so the shutdown below is measured with no client held
  // by the test.
  d.client.reset();

  ASSERT_EQ(::kill(proc.pid(), SIGTERM), 0);
  // SIGTERM has to lead to an orderly exit with status 0. A process killed by the signal would not
  // report that.
  EXPECT_EQ(proc.wait(kWait), 0);
  // The output is read again after the exit, so it holds the log of all requests above. The
  // secrets were sent in a header, a query and a file, and none may show up in it.
  out = proc.output();
  EXPECT_NE(out.find("http GET /ice 200"), std::string::npos) << out;
  EXPECT_EQ(out.find(kToken), std::string::npos) << "a token reached the log";
  EXPECT_EQ(out.find(kSecret), std::string::npos) << "the phone secret reached the log";
}

TEST(SignalDevProgram, RefusesBadFlags) {
  auto program = quor::testing::binDir() / "quor-signal-dev";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "quor-signal-dev is not built";
  const std::vector<std::string> cases[] = {
      {},                                       // no token
      {"-token", kToken, "-bogus"},             // unknown flag
      {"-token", kToken, "-addr", "nowhere"},   // no port
      {"-token", kToken, "-tls-cert", "c.pem"}  // certificate without key
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The time limit matters: a program that wrongly accepted its flags would start serving and
    // not return by itself.
    auto r = quor::testing::runProgram(argv, {}, kWait);
    // Status 2 sets a usage error apart from the 0 of a normal shutdown.
    EXPECT_EQ(r.status, 2) << r.output;
  }
}

}  // namespace
