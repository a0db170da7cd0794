// The admin pipe end to end on this machine: the helper in its own process serving a
// real Unix socket, the agent's side asking it, the audit trail it leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/admin/pipeserve.h"
#include "tests/fakes/admin_sign.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/zip_read.h"

namespace quor::admin {
namespace {

using namespace std::chrono_literals;

class AdminPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("quor-host.json", R"({"signal":"ws://127.0.0.1:9","token":")" + std::string(64, 'c') +
                                    R"(","deviceId":"front-desk","ffmpeg":"/usr/bin/ffmpeg"})");
    dir.write("quor-host.log", "2026/12/15 10:00:00 signal connected\n");
    pipe = (dir / "run" / "admin.sock").string();
    helper = std::make_unique<testing::Subprocess>(std::vector<std::string>{
        (testing::binDir() / "quor-admin-helper-test").string(), (dir / "quor-host.json").string(), pipe,
        testing::kAdminTestPublic});
    ASSERT_TRUE(helper->waitForOutput("admin helper: listening on", 10s)) << helper->output();
    for (int i = 0; i < 200 && !adminHelperPresent(pipe); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(adminHelperPresent(pipe));
  }

  std::string request(const std::string& action, std::map<std::string, std::string> args = {},
                      const std::string& key = testing::kAdminTestPrivate) {
    testing::AdminAsk a;
    a.action = action;
    a.args = std::move(args);
    a.nonce = "pipe-test-nonce-" + std::to_string(++count);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    a.iat = now - 5;
    a.exp = now + 55;
    return testing::signAdminRequest(a, key).dump();
  }

  std::vector<std::string> auditLines() {
    std::ifstream f(dir / "quor-admin-audit.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  testing::TempDir dir;
  std::string pipe;
  std::unique_ptr<testing::Subprocess> helper;
  int count = 0;
};

TEST_F(AdminPipe, RequestsTravelToTheHelperAndEachLeavesOneAuditLine) {
  // A port of ours for port-who to name.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  auto who = askTheService(request("port-who", {{"port", port}}), pipe);
  ::close(s);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->Error, "");
  EXPECT_EQ(who->What, "say what is listening on port " + port);
  EXPECT_NE(who->Output.find("127.0.0.1:" + port), std::string::npos) << who->Output;

  std::string bundleReq = request("support-bundle");
  auto bundle = askTheService(bundleReq, pipe);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->ExitCode, 0) << bundle->Error;
  std::string zip = bundle->Output.substr(0, bundle->Output.find('\n'));
  EXPECT_TRUE(zip.ends_with(".zip")) << bundle->Output;
  auto entries = testing::readZip(zip);
  ASSERT_TRUE(entries.contains("quor-host.log")) << bundle->Output;
  ASSERT_TRUE(entries.contains("quor-host.json"));
  for (const auto& [name, body] : entries) EXPECT_EQ(body.find(std::string(64, 'c')), std::string::npos) << name;

  auto replay = askTheService(bundleReq, pipe);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Error, "this request has been seen before");
  auto forged = askTheService(request("dns-flush", {}, testing::kAdminOtherPrivate), pipe);
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->Error, "the signature does not verify");
  auto empty = askTheService("", pipe);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Error.rfind("the request could not be read: ", 0), 0u) << empty->Error;

  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 5u);
  auto first = Json::parse(lines[0]);
  EXPECT_EQ(first["action"], "port-who");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["pid"], ::getpid());
  EXPECT_EQ(Json::parse(lines[2])["why"], "this request has been seen before");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "quor-admin-audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AdminPipe, OversizedFramesAreRefusedOnBothSides) {
  auto big = askTheService(std::string(16385, ' '), pipe);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "message of 16385 bytes is larger than the 16384 allowed");
  // A frame of exactly the limit is read and answered.
  auto exact = askTheService(std::string(16384, ' '), pipe);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->Error.rfind("the request could not be read", 0), 0u);
  // A client that announces more is dropped before the helper reads the body.
  auto conn = platform::openAdminPipe(pipe);
  ASSERT_TRUE(conn);
  const char header[4] = {0, 0, 0x40, 0x01};
  ASSERT_TRUE((*conn)->write(std::string_view(header, 4), 0s));
  auto answer = platform::readFrame(**conn, platform::kAdminAnswerLimit, 10s, platform::PipeSide::Client);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "the helper hung up");
  EXPECT_TRUE(helper->waitForOutput("a message claiming 16385 bytes, larger than the 16384 allowed", 5s)) << helper->output();
  EXPECT_EQ(helper->output().find("the other end hung up"), std::string::npos) << "the client opened the pipe for a request it refused";
  // The oversized frame never reached the decision server, but it is on the record.
  auto lines = auditLines();
  ASSERT_EQ(lines.size(), 2u);
  auto last = Json::parse(lines[1]);
  EXPECT_EQ(last["ok"], false);
  EXPECT_NE(last.value("why", "").find("a message claiming 16385 bytes, larger than the 16384 allowed"), std::string::npos);
}

TEST(AdminPipeClient, NoHelperFailsFastWithItsText) {
  testing::TempDir dir;
  std::string pipe = (dir / "none.sock").string();
  EXPECT_FALSE(adminHelperPresent(pipe));
  auto r = askTheService("{}", pipe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("the privileged helper is not running on this machine: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace quor::admin

namespace quor::admin {
namespace {

// The Linux backend alone: who may connect, the peer's pid, a silent client, a cancelled wait.
TEST(AdminPipeSocket, PeersAreCheckedAndWaitsEnd) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  std::string name = (dir / "sock" / "admin.sock").string();
  auto server = platform::newAdminPipe(name, std::to_string(::geteuid()), true);
  ASSERT_TRUE(server) << server.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Another helper may not take the name while this one serves it.
  auto second = platform::newAdminPipe(name, std::to_string(::geteuid()), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another process is serving " + name);

  // A silent client of our own: its pid is known and the read gives up at its time-out.
  auto client = platform::openAdminPipe(name);
  ASSERT_TRUE(client);
  auto conn = (*server)->accept(5s);
  ASSERT_TRUE(conn && *conn);
  EXPECT_EQ((**conn).peerPid(), static_cast<uint32_t>(::getpid()));
  auto quiet = platform::readFrame(**conn, platform::kAdminRequestLimit, 300ms, platform::PipeSide::Server);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "the other end went quiet for 300ms");
  conn->reset();
  client->reset();

  if (::geteuid() == 0) {
    // A process of another user (not the console user) is turned away. The socket's
    // folder is opened to it so that only the account check stands in its way.
    ::chmod(name.c_str(), 0666);
    ::chmod(dir.path().c_str(), 0711);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(2);
      auto c = platform::openAdminPipe(name);
      ::_exit(c ? 0 : 3);
    }
    auto refused = (*server)->accept(5s);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not reach the socket at all";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), gofmt("pid %d of user 65534 may not use the admin pipe", pid));
  }

  // A wait for a client ends at once when cancelled.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    (*server)->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto none = (*server)->accept(20s);
  stopper.join();
  EXPECT_TRUE(none && !*none);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quor::admin

namespace quor::admin {
namespace {

using namespace std::chrono_literals;

// The client sends nothing to a server of another account: any user could have made the
// socket first. Root's client is refused by a server running as nobody.
TEST(AdminPipeClient, RefusesAServerOfAnotherAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root (as scripts/test does): it starts a server as another user";
  testing::TempDir dir;
  std::filesystem::path folder = dir / "squat";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0711);
  std::string name = (folder / "admin.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto server = platform::newAdminPipe(name, "", true);
    if (!server) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    auto c = (*server)->accept(10s);
    if (!c || !*c) ::_exit(4);
    char b[4];
    auto n = (**c).read(b, 3s);
    ::_exit(n && *n == 0 ? 0 : 5);  // the client hung up without sending a byte
  }
  char r = 0;
  ::close(ready[1]);
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  auto answer = platform::adminExchange(name, R"({"action":"dns-flush"})");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            gofmt("the privileged helper is not running on this machine: the pipe is served by pid %d as 65534, not as 0", pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter received bytes";
}

// The instance follows the user at the console: a new user is admitted (the socket takes
// their group) while the instance waits for a client, not a round later.
TEST(AdminPipeServe, InstanceFollowsTheConsoleUser) {
  testing::TempDir dir;
  std::string name = (dir / "run" / "admin.sock").string();
  std::atomic<int> user{4242};
  PipeServeOptions opts;
  opts.name = name;
  opts.consoleUser = [&] { return Result<std::string>(std::to_string(user.load())); };
  opts.log = [](const std::string&) {};
  adminServer srv;
  auto stop = std::make_shared<Signal>();
  std::thread serving([&] { serveAdminPipe(stop, srv, opts); });
  auto groupBecomes = [&](gid_t want) {
    for (int i = 0; i < 1000; ++i) {
      struct stat st{};
      if (::stat(name.c_str(), &st) == 0 && st.st_gid == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  bool first = groupBecomes(4242);
  user = 4343;
  bool second = groupBecomes(4343);
  stop->close();
  serving.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second) << "the previous user stayed admitted while the instance waited";
}

// The user at the console is not whoever made a display socket: /tmp/.X11-unix is open to all.
TEST(AdminPipeConsole, ADisplaySocketAnyoneCanMakeNamesNobody) {
  std::filesystem::create_directories("/tmp/.X11-unix");
  // "X!" sorts before every real display's name.
  std::string path = gofmt("/tmp/.X11-unix/X!quor-test-%d", ::getpid());
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  bool chowned = ::chown(path.c_str(), 54321, 54321) == 0;
  auto who = platform::consoleUserId();
  ::close(s);
  ::unlink(path.c_str());
  ASSERT_TRUE(chowned || ::geteuid() != 0);
  EXPECT_FALSE(who && *who == (chowned ? "54321" : std::to_string(::geteuid())))
      << "the socket's owner was taken for the user at the console";
}

}  // namespace
}  // namespace quor::admin
