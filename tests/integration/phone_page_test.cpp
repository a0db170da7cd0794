// The web phone as the development server serves it: the page and every file it loads
// arrive with their content types; and, in headless Chromium shut in a network of its
// own with nothing but loopback, the page joins the PC's room, offers what the agent
// expects, reports its state, and starts over or stops as the PC's messages say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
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
constexpr char kBrowser[] = "/usr/bin/chromium";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source tree this build was configured from, as its CMake cache records it.
fs::path sourceDir() {
  std::istringstream cache(slurp(quor::testing::binDir().parent_path() / "CMakeCache.txt"));
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

fs::path phoneDir() { return sourceDir() / "tools" / "phone"; }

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

// Shuts this process in a network namespace with loopback only, before any thread
// exists: the browser and the in-process server then share 127.0.0.1 and nothing else,
// so no candidate or packet of the browser reaches a real interface.
struct LoopbackOnly : ::testing::Environment {
  static inline std::string error;
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("a network namespace of our own: ") + std::strerror(errno);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
              ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) error = std::string("loopback up: ") + std::strerror(errno);
  }
};
[[maybe_unused]] auto* const kLoopbackOnly = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

// Headless Chromium on one address, in a process group of its own that is ended (by
// its id) when the object goes.
class Browser {
 public:
  explicit Browser(const std::string& url) {
    std::vector<std::string> argv = {kBrowser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + (dir_ / "profile").string(), url};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = (dir_ / "browser.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, kBrowser, &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 40 && ::waitpid(pid_, nullptr, WNOHANG) == 0; i++) std::this_thread::sleep_for(50ms);
    ::kill(-pid_, SIGKILL);  // the browser's helpers too
    ::waitpid(pid_, nullptr, WNOHANG);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool started() const { return pid_ > 0; }
  std::string log() const { return slurp(dir_ / "browser.log"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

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
    if (!LoopbackOnly::error.empty()) GTEST_SKIP() << LoopbackOnly::error;
    if (::access(kBrowser, X_OK) != 0) GTEST_SKIP() << kBrowser << " is not installed";
    server = startServer(dir / "measure.jsonl");
    ASSERT_NE(server, nullptr);
    auto d = WsTestClient::dial(server->wsBase() + "/ws?role=host&device=pc&token=" + kToken);
    ASSERT_EQ(d.status, 101) << d.error;
    host = std::move(d.client);
    browser = std::make_unique<Browser>(server->httpBase() + "/?device=pc&secret=" + kSecret +
                                        "&name=Ann&id=ann-phone&q=lo&report=1");
    ASSERT_TRUE(browser->started());
  }

  Json nextOffer() {
    Json offer = parse(host->recvMatching(ofType("offer"), kWait));
    EXPECT_TRUE(offer.is_object()) << "no offer from the page\n" << browser->log();
    return offer;
  }

  // The first report of the page that the predicate accepts.
  Json reportWhere(const std::function<bool(const Json&)>& pred) {
    return server->waitPhoneReport(pred, kWait).value_or(Json());
  }

  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<WsTestClient> host;
  std::unique_ptr<Browser> browser;
};

TEST_F(PhoneInBrowser, JoinsOffersAndFollowsThePC) {
  Json peer = parse(host->recvMatching(ofType("peer"), kWait));
  EXPECT_EQ(peer, (Json{{"type", "peer"}, {"who", "Ann"}, {"view", false}})) << browser->log();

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
