// The self-update against the development server on 127.0.0.1: the description and the
// package come from its /dl folder; a bad description, a tampered, truncated or stalled
// package are refused and change nothing; a good release is installed once nobody works.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/log.h"
#include "host/config/version.h"
#include "host/signaling/diag.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "tests/fakes/headless_agent.h"
#include "tests/fakes/release_sign.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/zip_read.h"
#include "tools/release/package.h"
#include "tools/release/publish.h"
#include "tools/signal-dev/server.h"

namespace quor::update {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kToken(64, 't');

// Answers one connection with the bytes given, then holds it open until told or closes it.
class RawServer {
 public:
  // The socket is listening before the thread starts, and listenOnLoopback fills port_, so url()
  // is valid as soon as the constructor returns. One recv is enough here because the request's
  // content is never looked at.
  RawServer(std::string answer, bool hold) : answer_(std::move(answer)), hold_(hold) {
    fd_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the listening socket down before anyone has
      // connected; the thread then ends and can be joined.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      // Holding the connection open after a partial body is what a stalled server looks like to
      // the client. Without the wait, the close that follows ends the transfer early, which is the
      // truncated case.
      if (hold_) done_.wait();
      ::close(c);
    });
  }
  ~RawServer() {
    // done_ must be closed before the join, because a holding thread waits on it and would
    // otherwise never finish. The shutdown that follows wakes a thread that is still blocked in
    // accept.
    done_.close();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dl/quor-agent.zip"; }

 private:
  std::string answer_;
  bool hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // thread_ is declared after the members its function uses and is started in the constructor's
  // body, so fd_, hold_ and done_ are ready when it runs.
  Signal done_;
  std::thread thread_;
};

// Answers every connection with a 200 and `total` bytes of zeros (with their length),
// keeping the request head of each for the test to read.
class ZeroServer {
 public:
  explicit ZeroServer(int64_t total) : total_(total) {
    fd_ = testing::listenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The only way out of the loop. The destructor's shutdown makes accept fail, so join
        // returns once the connection in hand is done.
        if (c < 0) return;
        char buf[8192];
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        {
          // The head is stored before a byte of the answer goes out, so a test that has seen its
          // download end will find the request in requests(). A failed recv is stored as an empty
          // string, which keeps the count equal to the number of connections.
          std::lock_guard lk(mu_);
          requests_.emplace_back(buf, got > 0 ? static_cast<size_t>(got) : 0);
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                           std::to_string(total_) + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL matters on each send: a client that stops reading at its size cap closes
        // the socket, and the SIGPIPE would otherwise end the whole test program.
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        std::string zeros(1 << 20, '\0');
        // Sends pieces of at most 1 MiB, the last one shorter. send may take less than it was
        // offered, so the count advances by what it returned. A client that has gone away makes
        // put zero or negative and ends the loop.
        for (int64_t sent = 0; ok && sent < total_;) {
          size_t chunk = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(zeros.size()), total_ - sent));
          ssize_t put = ::send(c, zeros.data(), chunk, MSG_NOSIGNAL);
          ok = put > 0;
          if (ok) sent += put;
        }
        ::close(c);
      }
    });
  }
  ~ZeroServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the server thread may append while the test reads.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  int64_t total_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Header names and the scheme may come in any letter case, so the comparison is made on a
// lower-case copy. The leading line break ties the match to the start of a header line. Only the
// header's presence is reported; the caller looks for the token's value in the untouched request.
bool carriesToken(const std::string& request) {
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\nauthorization: bearer ") != std::string::npos;
}

struct UpdateServer : ::testing::Test {
  // Starts the development server on the dl folder and points the configuration at it with the
  // same token the server accepts. It also puts a stand-alone file in place as the running
  // program, so an update replaces that file and not the test binary.
  void SetUp() override {
    signaldev::ServerOptions o;
    o.hostTokens = {kToken};
    o.dlDir = dl.path();
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    cfg.Signal = server->wsBase();
    cfg.Token = kToken;
    cfg.DeviceID = "front-desk";
    cfg.DeviceName = "Front Desk";
    program = app.write("quor-host", "running build 1.0.49");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }

  // Publishes a package holding the program with this content, and its signed description.
  updateInfo publish(const std::string& version, const std::string& content,
                     const std::string& key = testing::kReleaseTestPrivate) {
    // The package is written first because its digest goes into the description, and the signature
    // comes after both fields are set. A test that changes a signed field afterwards has to sign
    // and write agent.json again.
    fs::path zip = dl / "quor-agent.zip";
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns an updateInfo.
    EXPECT_TRUE(release::writeZip(zip, {release::ZipEntry{"quor-host", {}, content, true}}));
    updateInfo u;
    u.Version = version;
    // The checksum is published in upper case, so each download that is accepted with this
    // description also shows that the comparison does not depend on lower-case digits.
    u.SHA256 = asciiUpperHex(sha256Hex(*readFile(zip)));
    testing::signReleaseForTest(u, key);
    dl.write("agent.json", jsonCompact(encodeUpdateInfo(u)));
    return u;
  }
  static std::string asciiUpperHex(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // The updater's outside effects, replaced for a test. Exit requests are collected in exits and
  // the process lives on, so checkOnce returns even after an install. The callbacks capture the
  // fixture and keys is passed by address, so an Updater must not outlive the test.
  UpdaterDeps deps() {
    UpdaterDeps d;
    d.program = program;
    d.running = "1.0.49";
    d.exitProcess = [this](int status) { exits.push_back(status); };
    d.report = [this](const Config&, const std::string& kind, const std::string& text) {
      std::lock_guard lk(mu);
      reports.push_back(kind + ": " + text);
    };
    d.keys = &keys;
    // Short, so that a download that stops moving ends the test in about a second.
    d.stallLimit = 1s;
    return d;
  }
  std::vector<std::string> reportsNow() {
    std::lock_guard lk(mu);
    return reports;
  }
  // Counts the updater's work folders in the system's temporary directory. Tests compare the count
  // before and after, since folders from other runs may already be there.
  size_t tempDirs() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().starts_with("quor-upd-")) ++n;
    }
    return n;
  }

  // dl is declared before server, so the server is destroyed first and the folder it serves from
  // is still there until then.
  TempDir dl, app, work;
  std::unique_ptr<signaldev::Server> server;
  Config cfg;
  fs::path program;
  std::vector<PublicKey> keys = testing::releaseTestKeys();
  std::vector<int> exits;
  std::mutex mu;
  std::vector<std::string> reports;
};

TEST_F(UpdateServer, TheDescriptionIsFetchedWithTheDeviceTokenAndChecked) {
  publish("1.0.50", "new");
  auto u = fetchUpdateInfo(cfg);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Version, "1.0.50");
  // verifyRelease returns an error when it refuses, so an empty result means the signature holds.
  EXPECT_FALSE(verifyRelease(*u, keys));

  // The descriptions that must be refused: an error status, one missing field at a time, and an
  // otherwise complete one that is too long. The last has 43 characters before the filler, 8200 of
  // filler and 2 after it, 8245 in all, so the 8192 limit is what stops it.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "no", "status 404"},
      {200, R"({"version":"1.0.50"})", "incomplete update description"},
      {200, R"({"sha256":"ab"})", "incomplete update description"},
      {200, R"({"version":"1.0.50","sha256":"ab","build":")" + std::string(8200, 'x') + "\"}",
       "the release description is larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    // The override replaces the server's answer for this path, so the good description published
    // above no longer plays a part.
    server->overrideAnswer("/dl/agent.json", c.status, c.body);
    auto bad = fetchUpdateInfo(cfg);
    ASSERT_FALSE(bad) << c.want;
    EXPECT_EQ(bad.error().text(), c.want);
  }
}

TEST_F(UpdateServer, APackageIsTakenOnlyWhenItMatchesItsChecksum) {
  updateInfo u = publish("1.0.50", "new build");
  u.Zip = "quor-agent.zip";  // not an address: the server's default path is used
  // downloadAgent is called directly, without the signature check, so these cases rest on the
  // checksum alone.
  auto exe = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""});
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(work.read("quor-host"), "new build");

  // One byte changed on the server.
  std::string zip = dl.read("quor-agent.zip");
  // Flipping one bit keeps the file's length, so a length check could not notice the change. The
  // description still carries the old checksum.
  zip[zip.size() / 2] ^= 1;
  dl.write("quor-agent.zip", zip);
  // A fresh folder, because work already holds quor-host from the good download and would make the
  // check that nothing was extracted meaningless.
  TempDir other;
  auto tampered = downloadAgent(cfg, u, other.path(), PackageNames{"quor-host", ""});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), "download does not match its published checksum");
  EXPECT_FALSE(fs::exists(other / "quor-host"));

  // An address that is well formed but has no file behind it: the status is reported, not a
  // checksum mismatch on the error page.
  u.Zip = server->httpBase() + "/dl/elsewhere.zip";
  auto missing = downloadAgent(cfg, u, other.path(), PackageNames{"quor-host", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "download status 404");
}

// The device token goes with the package request only to the update server's own
// origin; a package named elsewhere (another port here) is fetched without it.
TEST_F(UpdateServer, TheDeviceTokenGoesOnlyToTheUpdateServer) {
  updateInfo u = publish("1.0.50", "new build");
  // Its 1000 zero bytes never match the checksum, so both downloads fail. What counts is the
  // request head it recorded.
  ZeroServer elsewhere(1000);
  struct Case {
    const char* what;
    std::string base;  // QUOR_TEST_UPDATE_BASE
    bool token;
  } cases[] = {
      {"the update server itself", elsewhere.origin(), true},
      {"another port on the same machine", server->httpBase(), false},
  };
  // The package address stays the same in both cases; only the base that counts as the update
  // server moves. The first case makes the two origins equal, and in the second they differ in the
  // port alone.
  u.Zip = elsewhere.origin() + "/dl/quor-agent.zip";
  for (const auto& c : cases) {
    ::setenv("QUOR_TEST_UPDATE_BASE", c.base.c_str(), 1);
    // requests() keeps growing over the cases, so each one is measured from the count before it.
    // Exactly one more request is expected, which also means a refused package is not fetched
    // again within the call.
    size_t before = elsewhere.requests().size();
    auto r = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""});
    ::unsetenv("QUOR_TEST_UPDATE_BASE");
    // The variable is unset before this check on purpose: ASSERT leaves the test at once, and a
    // leftover base would reach the tests that follow.
    ASSERT_FALSE(r) << c.what;  // zeros are not the package
    auto requests = elsewhere.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.what;
    EXPECT_EQ(carriesToken(requests.back()), c.token) << c.what << ":\n" << requests.back();
    // Looks for the token's text anywhere in the request, so it would also be found in the address
    // or under another header.
    EXPECT_EQ(requests.back().find(kToken) != std::string::npos, c.token) << c.what;
  }
}

// A package that streams on past 200 MiB is cut at the cap and refused by its checksum.
TEST_F(UpdateServer, APackageLargerThan200MiBIsCutAtTheCapAndRefused) {
  updateInfo u = publish("1.0.50", "new build");
  // One byte over the cap, 209715201 bytes, is the smallest size that has to be cut.
  ZeroServer huge(kMaxPackageBytes + 1);
  u.Zip = huge.origin() + "/dl/quor-agent.zip";
  auto r = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download does not match its published checksum");
  // The piece that would cross the cap is not written: the file ends within one piece of it.
  auto kept = static_cast<int64_t>(fs::file_size(work / "agent.zip"));
  EXPECT_LE(kept, kMaxPackageBytes);
  // With a cap of 209715200 bytes the file must be larger than 208666624, which shows that the
  // download ran up to the cap and was not refused from its announced length.
  EXPECT_GT(kept, kMaxPackageBytes - (int64_t{1} << 20));
  EXPECT_FALSE(fs::exists(work / "quor-host"));
}

// Without the pending mark the new build would have no trial: no mark, no swap.
TEST_F(UpdateServer, AnUnwritablePendingMarkKeepsTheRunningBuild) {
  publish("1.0.50", "new build");
  // The mark is written as "<program>.pending.new" and renamed: a folder there stops it.
  fs::create_directory(app / "quor-host.pending.new");
  LogCapture log;
  Updater up(cfg, deps());
  // checkOnce returns a waiting time only when it wants to back off. Empty here means that this
  // failure does not shorten or stretch the normal rhythm of checks.
  EXPECT_FALSE(up.checkOnce());
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(app.read("quor-host"), "running build 1.0.49");
  EXPECT_FALSE(fs::exists(app / "quor-host.pending"));
  // No ".prev" shows that the order holds: the mark comes before the swap, so a failure to write
  // it leaves the program file untouched.
  EXPECT_FALSE(fs::exists(app / "quor-host.prev"));
  bool said = false;
  for (const auto& m : log.messages()) said = said || m.starts_with("update: cannot write the pending mark, not updating: ");
  EXPECT_TRUE(said) << ::testing::PrintToString(log.messages());
}

TEST_F(UpdateServer, ATruncatedOrStalledDownloadFails) {
  updateInfo u = publish("1.0.50", "new build");
  // Promises 100000 bytes while the servers below send 5000, so the client can tell that the body
  // is incomplete.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100000\r\n\r\n";
  {
    RawServer truncated(head + std::string(5000, 'z'), false);
    u.Zip = truncated.url();
    // The last argument is the stall limit. It plays no part when the server closes early, but
    // bounds the test if that goes unnoticed.
    auto r = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""}, 1s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("GET \"" + u.Zip + "\": "), std::string::npos) << r.error().text();
  }
  {
    RawServer stalled(head + std::string(5000, 'z'), true);
    u.Zip = stalled.url();
    // The limit is 1 second and the bound is 60, generous enough for a loaded machine. The server
    // holds the connection until it is destroyed after the download returns, so only the client's
    // own limit can end this.
    auto start = std::chrono::steady_clock::now();
    auto r = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""}, 1s);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_NE(r.error().text().find("GET \"" + u.Zip + "\": "), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(work / "quor-host"));
}

// A disk that fills while the package streams in: the package file is /dev/full, where
// every write fails with "no space left". The download fails with that cause, and nothing
// is taken out of the package.
TEST_F(UpdateServer, ADiskThatFillsFailsTheDownloadWithItsCause) {
  std::string content(512 * 1024, '\0');
  // A xorshift generator. Its state must not start at zero: shifts and xors of zero stay zero, and
  // the content would compress to almost nothing.
  uint32_t x = 2463534242u;  // incompressible, so the package is as large as the program
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  updateInfo u = publish("1.0.50", content);
  // The download writes to agent.zip in its work folder, so a link placed there beforehand sends
  // those writes to the device.
  fs::create_symlink("/dev/full", work / "agent.zip");
  auto r = downloadAgent(cfg, u, work.path(), PackageNames{"quor-host", ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("write " + (work / "agent.zip").string()), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(work / "quor-host"));
  EXPECT_EQ(app.read("quor-host"), "running build 1.0.49");
}

TEST_F(UpdateServer, TheRunningVersionWithNoFFmpegDoesNothingAndLogsNothing) {
  // The same version as deps() gives for the running program, with a valid signature, so the
  // version alone decides that there is nothing to do.
  publish("1.0.49", "same");
  LogCapture log;
  Updater up(cfg, deps());
  EXPECT_FALSE(up.checkOnce());
  // The in-process server logs its requests; the updater itself says nothing.
  for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("update:")) << m;
  EXPECT_TRUE(exits.empty());
}

TEST_F(UpdateServer, AForeignSignatureIsRefusedAndReportedOnceKeepingTheBuild) {
  publish("1.0.50", "evil build", testing::kReleaseOtherPrivate);
  LogCapture log;
  UpdaterDeps d = deps();
  // Uses the real reporter in place of the recording one, so the report travels to the development
  // server.
  d.report = [](const Config& c, const std::string& kind, const std::string& text) { reportDiag(c, kind, text); };
  Updater up(cfg, d);
  // The same Updater is asked three times, because the memory of what it has already refused lives
  // between its checks. The single log line and single report below depend on it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(up.checkOnce());
  std::string line = "update: REFUSED 1.0.50: the release is not signed by the owner's release key";
  auto msgs = log.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), line), 1) << ::testing::PrintToString(msgs);
  // The report reaches the server's /agent/diag, once.
  for (int i = 0; i < 500 && server->diagReports().empty(); ++i) std::this_thread::sleep_for(20ms);
  // Leaves time for a wrongly repeated report to arrive before the count is taken.
  std::this_thread::sleep_for(200ms);
  auto diag = server->diagReports();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0]["kind"], "update");
  EXPECT_EQ(diag[0]["id"], "front-desk");
  EXPECT_EQ(diag[0]["text"], "refused release 1.0.50: the release is not signed by the owner's release key\n");
  EXPECT_EQ(app.read("quor-host"), "running build 1.0.49");
  EXPECT_TRUE(exits.empty());
  // A valid "sig" with a "sig2" from someone else is refused too.
  updateInfo u = publish("1.0.51", "new");
  u.FFmpegs = {ffmpegRelease{"7.1", "https://dl.example.test/f.zip", std::string(64, 'a'), "ffmpeg.exe", "", 0}};
  // Adding an ffmpeg entry changes what is signed, so the release is signed again with the right
  // key before Sig2 alone is replaced by a foreign signature.
  testing::signReleaseForTest(u);
  u.Sig2 = testing::releaseSigForTest(releaseMessageV2(u), testing::kReleaseOtherPrivate);
  dl.write("agent.json", jsonCompact(encodeUpdateInfo(u)));
  EXPECT_FALSE(up.checkOnce());
  // The updater that has already refused 1.0.50 still logs this refusal: one release's silence
  // does not cover the next.
  EXPECT_TRUE(log.contains("update: REFUSED 1.0.51: the release is not signed by the owner's release key"));
}

TEST_F(UpdateServer, ASignedReleaseIsInstalledWithTheOldBuildKept) {
  publish("1.0.48", "older build");  // a lower version is installed like any other
  LogCapture log;
  size_t before = tempDirs();
  Updater up(cfg, deps());
  EXPECT_FALSE(up.checkOnce());
  // Status 0, asked for once. The restart itself is left to whatever started the agent.
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(log.contains("update: 1.0.48 is available (running 1.0.49), signed by the owner"));
  EXPECT_TRUE(log.contains("update: installed 1.0.48, restarting"));
  EXPECT_EQ(app.read("quor-host"), "older build");
  EXPECT_EQ(app.read("quor-host.prev"), "running build 1.0.49");
  // The mark names the stage and the version, and stays beside the program for the next start to
  // read.
  PendingMark m = readPending(program);
  EXPECT_EQ(m.stage, "installed");
  EXPECT_EQ(m.version, "1.0.48");
  EXPECT_EQ(tempDirs(), before);
}

TEST_F(UpdateServer, FailedDownloadsBackOffAndABusyAgentIsLeftAlone) {
  updateInfo u = publish("1.0.50", "new build");
  u.SHA256 = std::string(64, '0');  // the package will not match
  // Signed again after the checksum was changed, so the signature passes and the failure comes
  // from the package.
  testing::signReleaseForTest(u);
  dl.write("agent.json", jsonCompact(encodeUpdateInfo(u)));
  LogCapture log;
  size_t before = tempDirs();
  Updater up(cfg, deps());
  // The wait doubles with each failure in a row: 45 seconds, 90 seconds, 3 minutes. It is returned
  // and not slept, so the test takes no such time. The log line checked below belongs to the
  // second failure.
  EXPECT_EQ(up.checkOnce(), Duration(45s));
  EXPECT_EQ(up.checkOnce(), Duration(90s));
  EXPECT_EQ(up.checkOnce(), Duration(3min));
  EXPECT_TRUE(log.contains("update: download does not match its published checksum; looking again in 1m30s"));
  EXPECT_EQ(tempDirs(), before);
  EXPECT_EQ(app.read("quor-host"), "running build 1.0.49");
  EXPECT_FALSE(fs::exists(app / "quor-host.pending"));

  publish("1.0.50", "new build");
  bool busy = true;
  UpdaterDeps d = deps();
  d.busy = [&] { return busy; };
  // A new Updater starts without the failures counted above.
  Updater careful(cfg, d);
  size_t asked = server->httpLog().size();
  EXPECT_FALSE(careful.checkOnce());
  EXPECT_EQ(server->httpLog().size(), asked);  // not even the description
  busy = false;
  careful.checkOnce();
  // One exit in all: the failed checks earlier in this test asked for none.
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateServer, TheTaskChecksWhenAskedAndEndsWithQuit) {
  publish("1.0.50", "new build");
  UpdaterDeps d = deps();
  // An hour away, so a check within the test can only come from requestUpdateCheck.
  d.firstCheck = 1h;
  // Atomic, because the task's thread sets it while this one polls. It starts at -1 to tell "not
  // called" from status 0.
  std::atomic<int> exited{-1};
  d.exitProcess = [&](int s) { exited = s; };
  Signal quit;
  LogCapture log;
  std::thread task([&] { runUpdater(cfg, d, quit); });
  // This may run before the new thread has begun to wait, so the test depends on a request being
  // kept until the task looks for it.
  requestUpdateCheck();
  for (int i = 0; i < 1000 && exited < 0; ++i) std::this_thread::sleep_for(20ms);
  // The replaced exitProcess does not end anything, so the task runs on after the install until
  // quit is closed; the join would hang without it.
  quit.close();
  task.join();
  EXPECT_EQ(exited, 0);
  EXPECT_TRUE(log.contains("update: asked to check now"));
  EXPECT_EQ(app.read("quor-host"), "new build");

  Config off = cfg;
  off.AutoUpdate = false;
  // Runs on this thread with quit already closed, so it must return by itself.
  runUpdater(off, deps(), quit);
  EXPECT_TRUE(log.contains("update: switched off in the config"));
}

TEST_F(UpdateServer, TheReleaseToolPublishesWhatTheAgentInstalls) {
  TempDir build, keyDir;
  // The text holds zero bytes, so its length is given; built from the pointer alone, the string
  // would end after "agent". The count is 6 for "agent" and its zero, 19 for the stamp's prefix
  // and 7 for the version and its zero.
  const std::string agent = std::string("agent\0" QUOR_VERSION_STAMP_PREFIX "1.0.50\0", 32);
  build.write("quor-host", agent);
  std::filesystem::permissions(build / "quor-host", std::filesystem::perms(0755));
  fs::path script = build.write("install.sh", "#!/bin/sh\necho installing\n");
  // The key file ends with a newline, as an editor would leave it, and must still be accepted.
  fs::path keyFile = keyDir.write("owner.key", std::string(testing::kReleaseTestPrivate) + "\n");
  release::PublishOptions o;
  o.buildDir = build.path();
  o.programs = {"quor-host"};
  o.extras = {{script, "scripts/install-quor.sh"}};
  o.keyFile = keyFile;
  o.version = "1.0.50";
  o.outDir = dl.path();
  auto u = release::publish(o);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->SHA256, sha256Hex(dl.read("quor-agent.zip")));

  // What the server now hands out verifies and carries the script beside the program.
  auto fetched = fetchUpdateInfo(cfg);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_FALSE(verifyRelease(*fetched, keys));
  // The script is asked for by its bare name although the package holds it under "scripts/", and
  // it lands directly in the work folder.
  auto exe = downloadAgent(cfg, *fetched, work.path(), PackageNames{"install-quor.sh", ""});
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(work.read("install-quor.sh"), "#!/bin/sh\necho installing\n");
  // The layout setup reads: the programs in "host", the script where it was asked to go.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : testing::readZip(dl / "quor-agent.zip")) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host/quor-host", "scripts/install-quor.sh"}));

  Updater up(cfg, deps());
  // The same package goes through the whole update: the program is found under "host/" and
  // installed with its stamp intact.
  up.checkOnce();
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(app.read("quor-host"), agent);

  // A missing program or key is a clear error, and nothing is published.
  o.outDir = work / "none";
  o.programs = {"quor-host.exe"};
  auto missing = release::publish(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "quor-host.exe is not in " + build.path().string());
  // A program larger than agents take out of a package (sparse: no disk is used).
  {
    TempDir big;
    std::ofstream(big / "quor-host").put('x');
    fs::resize_file(big / "quor-host", static_cast<uintmax_t>(kMaxPackageBytes) + 1);
    // Copies the options that fail above and replaces the folder and the program, so only the size
    // is left to object to.
    release::PublishOptions large = o;
    large.buildDir = big.path();
    large.programs = {"quor-host"};
    auto tooLarge = release::publish(large);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(), "quor-host is 209715201 bytes, more than the 209715200 an agent takes out of a "
                                       "package; publish a build without debugging symbols");
  }
  // The version published is the one the program was built with, or nothing is published.
  struct Mismatch {
    const char* what;
    std::string program;
    std::string want;
  } mismatches[] = {
      {"another version", std::string("x\0" QUOR_VERSION_STAMP_PREFIX "1.0.49\0", 28),
       "quor-host was built as version 1.0.49, not 1.0.50; publish it as 1.0.49 or build it again"},
      {"no stamp", "agent 1.0.50", "quor-host carries no version; is it a build of the agent?"},
      {"two versions",
       std::string(QUOR_VERSION_STAMP_PREFIX "1.0.50\0" QUOR_VERSION_STAMP_PREFIX "1.0.51\0", 2 * 26),
       "quor-host carries two versions, 1.0.50 and 1.0.51"},
  };
  for (const auto& m : mismatches) {
    TempDir other;
    other.write("quor-host", m.program);
    release::PublishOptions mo = o;
    mo.buildDir = other.path();
    mo.programs = {"quor-host"};
    mo.outDir = work / "mismatch";
    auto refused = release::publish(mo);
    ASSERT_FALSE(refused) << m.what;
    EXPECT_EQ(refused.error().text(), m.want) << m.what;
    EXPECT_FALSE(fs::exists(work / "mismatch" / "agent.json")) << m.what;
  }
  // Puts back a program that exists, so the missing key is the only thing wrong.
  o.programs = {"quor-host"};
  o.keyFile = keyDir / "nothing.key";
  EXPECT_FALSE(release::publish(o));
  EXPECT_FALSE(fs::exists(work / "none" / "agent.json"));
  o.keyFile = keyFile;
  // Names that climb out of the package at the start, from the root, and from the middle:
  // "scripts/../../escape.sh" goes down one folder and up two, which ends at "../escape.sh".
  for (const char* bad : {"../escape.sh", "/etc/escape.sh", "scripts/../../escape.sh"}) {
    o.extras = {{script, bad}};
    auto refused = release::publish(o);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), std::string(bad) + ": not a name inside the package");
  }
}

}  // namespace
}  // namespace quor::update
