// The web phone as the development server serves it: the page and every file it loads
// arrive with their content types; and, in headless Chromium shut in the test's private
// network, the page joins the PC's room, offers what the agent
// expects, reports its state, and starts over or stops as the PC's messages say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/ws_test_client.h"
#include "tools/signal-dev/server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quor::Json;
using quor::signaldev::Server;
using quor::signaldev::ServerOptions;
using quor::testing::TempDir;
using quor::testing::WsTestClient;
namespace fs = std::filesystem;

const std::string kToken(64, 'a');
const std::string kSecret = "phone-secret";
constexpr auto kWait = 20s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path phoneDir() { return fs::path(QUOR_SOURCE_DIR) / "tools" / "phone"; }

std::unique_ptr<Server> startServer(const fs::path& measureFile = {}) {
  ServerOptions o;
  o.hostTokens = {kToken};
  o.phoneSecret = kSecret;
  o.staticDir = phoneDir();
  o.measureFile = measureFile;
  auto s = Server::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Every local file a page or script names: src= and href= in the page, the modules
// the scripts import.
std::set<std::string> referencedFiles(const fs::path& dir) {
  std::set<std::string> out;
  const std::regex attr(R"re((?:src|href)="([^":]+)")re");
  const std::regex import(R"re(from\s+'\./([^']+)')re");
  std::string page = slurp(dir / "index.html");
  for (std::sregex_iterator it(page.begin(), page.end(), attr), end; it != end; ++it) out.insert((*it)[1]);
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".js") continue;
    std::string js = slurp(entry.path());
    for (std::sregex_iterator it(js.begin(), js.end(), import), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

TEST(PhonePage, ThePageAndEveryFileItLoadsAreServed) {
  ASSERT_TRUE(fs::exists(phoneDir() / "index.html")) << phoneDir();
  auto server = startServer();
  ASSERT_NE(server, nullptr);

  auto page = quor::testing::httpRequest("GET", server->httpBase() + "/?device=pc&secret=" + kSecret + "&name=Ann");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, slurp(phoneDir() / "index.html"));

  const std::pair<std::string, std::string> types[] = {{".js", "text/javascript; charset=utf-8"},
                                                       {".css", "text/css; charset=utf-8"}};
  auto files = referencedFiles(phoneDir());
  ASSERT_TRUE(files.contains("phone.js")) << "the page loads its main script";
  for (const auto& name : files) {
    auto r = quor::testing::httpRequest("GET", server->httpBase() + "/" + name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name << " is named but not served";
    for (const auto& [ext, type] : types) {
      if (name.ends_with(ext)) {
        EXPECT_EQ(r->header("Content-Type"), type) << name;
      }
    }
  }
}

// ---- In the browser ----

using quor::testing::Chromium;
using quor::testing::PrivateNetwork;
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

Json parse(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto j = quor::parseJson(*text);
  return j ? *j : Json();
}

auto ofType(const std::string& type) {
  return [type](const std::string& text) { return parse(text).value("type", "") == type; };
}

// The SDP's media sections: "video recvonly", "audio recvonly", "application".
std::vector<std::string> mediaSections(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) out.push_back(line.substr(2, line.find(' ') - 2));
    bool direction = line == "a=recvonly" || line == "a=sendrecv" || line == "a=sendonly" || line == "a=inactive";
    if (direction && !out.empty()) out.back() += " " + line.substr(2);
  }
  return out;
}

class PhoneInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    server = startServer(dir / "measure.jsonl");
    ASSERT_NE(server, nullptr);
    auto d = WsTestClient::dial(server->wsBase() + "/ws?role=host&device=pc&token=" + kToken);
    ASSERT_EQ(d.status, 101) << d.error;
    host = std::move(d.client);
    auto b = Chromium::launch(server->httpBase() + "/?device=pc&secret=" + kSecret + "&name=Ann&id=ann-phone&q=lo&report=1");
    if (!b) GTEST_SKIP() << "chromium could not start: " << b.error().text();
    browser = std::move(*b);
  }

  Json nextOffer() {
    Json offer = parse(host->recvMatching(ofType("offer"), kWait));
    EXPECT_TRUE(offer.is_object()) << "no offer from the page\n" << browser->logTail();
    return offer;
  }

  // The first report of the page that the predicate accepts.
  Json reportWhere(const std::function<bool(const Json&)>& pred) {
    return server->waitPhoneReport(pred, kWait).value_or(Json());
  }

  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<WsTestClient> host;
  std::unique_ptr<Chromium> browser;
};

TEST_F(PhoneInBrowser, JoinsOffersAndFollowsThePC) {
  Json peer = parse(host->recvMatching(ofType("peer"), kWait));
  EXPECT_EQ(peer, (Json{{"type", "peer"}, {"who", "Ann"}, {"view", false}})) << browser->logTail();

  Json offer = nextOffer();
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer.value("device", ""), "ann-phone");
  EXPECT_EQ(offer.value("mode", ""), "control");
  EXPECT_EQ(offer.value("who", ""), "Ann");
  EXPECT_EQ(offer.value("q", ""), "lo");
  EXPECT_FALSE(offer.contains("restart"));
  EXPECT_EQ(mediaSections(offer.value("sdp", "")),
            (std::vector<std::string>{"video recvonly", "audio recvonly", "application"}));

  // A code to type: the page shows why and waits for the user.
  ASSERT_TRUE(host->send(R"({"type":"consent","state":"code","why":"a code is on the machine's screen","left":120,"tries":3})"));
  Json asked = reportWhere([](const Json& r) { return r.value("notice", "").starts_with("a code is on"); });
  EXPECT_EQ(asked.value("notice", ""), "a code is on the machine's screen (120 s left, 3 tries)");
  EXPECT_EQ(asked.value("signaling", ""), "open");

  // The PC asks for a new connection: a fresh offer of the same phone.
  ASSERT_TRUE(host->send(R"({"type":"norestart"})"));
  Json again = nextOffer();
  EXPECT_EQ(again.value("device", ""), "ann-phone");
  EXPECT_NE(again.value("sdp", ""), offer.value("sdp", ""));

  // A refusal stops the page: it waits for the user and offers nothing more.
  ASSERT_TRUE(host->send(R"({"type":"refused","why":"declined at the PC"})"));
  Json refused = reportWhere([](const Json& r) { return r.value("stopped", false); });
  EXPECT_EQ(refused.value("notice", ""), "The PC refused the connection: declined at the PC");
  EXPECT_EQ(refused.value("connection", ""), "closed");
  ASSERT_TRUE(host->send(R"({"type":"norestart"})"));
  EXPECT_FALSE(host->recvMatching(ofType("offer"), 2s)) << "a stopped page made an offer";

  // Every report went to the measurement file too, one line each.
  std::istringstream lines(dir.read("measure.jsonl"));
  int n = 0;
  for (std::string line; std::getline(lines, line); n++) {
    EXPECT_EQ(parse(line).value("phone", ""), "ann-phone") << line;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
