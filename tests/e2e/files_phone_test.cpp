// Files between the phone and the PC, end to end: the quor-host program shares a folder,
// headless Chromium runs the web phone's file browser against it through the development
// signaling server: it lists the shares, downloads a 64 MiB file, uploads a 64 MiB file
// (both compared by SHA-256), cancels an upload half-way, and asks for a file through a
// link that leads out of the share. A second run holds an upload back and takes pictures
// of the file browser while it is under way, held upright and sideways.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/url.h"
#include "tests/e2e/support/agent_process.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/private_network.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/ws_test_client.h"
#include "tests/fakes/xvfb.h"
#include "tools/signal-dev/server.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::Chromium;
using quor::testing::findProgram;
using quor::testing::Subprocess;
using quor::testing::TempDir;
using quor::testing::Xvfb;
namespace fs = std::filesystem;

using quor::testing::PrivateNetwork;
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment. The pointer exists only to make the call happen, and SetUp below reads
// PrivateNetwork::error to see whether it worked.
[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr const char* kSecret = quor::testing::kPhoneSecret;
constexpr const char* kDevice = quor::testing::kAgentDevice;
// 67108864 bytes. The log checks in the first test spell this number out, so they have to change
// with it, and the fill loop there needs a multiple of 8.
constexpr size_t kBig = 64 * 1024 * 1024;
constexpr char kOutside[] = "path is outside the shared folders";
// Chromium's debugging port inside the test's own network namespace.
constexpr int kDebugPort = 9333;

// A file that cannot be opened gives an empty string, not an error, so the caller checks first
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// File paths travel as values inside the page's URL, where a bare '&' would end the value early.
std::string query(const std::string& s) { return queryEscape(s); }

// The dev server, the agent sharing one folder on a private screen, and what they need.
class FilesEndToEnd : public ::testing::Test {
 protected:
  // A missing network or program skips the test, while a display, server or agent that was started
  // and did not come up fails it. Either way SetUp returns at once and TearDown meets null
  // pointers for whatever was not reached.
  void SetUp() override {
    if (!PrivateNetwork::error.empty()) GTEST_SKIP() << "no private network: " << PrivateNetwork::error;
    auto ffmpeg = findProgram("ffmpeg");
    auto xvfbProgram = findProgram("Xvfb");
    if (!ffmpeg || !xvfbProgram) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
    x_ = std::make_unique<Xvfb>(*xvfbProgram, 640, 480);
    ASSERT_FALSE(x_->display().empty()) << x_->output();

    auto server = quor::testing::startDevServer();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);

    // Links in the temporary directory's own path are resolved first, because the tests compare
    // these paths as exact strings with what the phone reports and the agent logs.
    root_ = fs::canonical(dir_.path());
    share_ = root_ / "share";
    incoming_ = root_ / "incoming";
    fs::create_directories(share_ / "docs");
    // The private folder lies beside the share, not in it, and the link made below is the one way
    // from the share to it. The file is closed at the end of its statement, so it is complete
    // before the agent starts.
    fs::create_directories(root_ / "private");
    std::ofstream(root_ / "private" / "secret.txt") << "not for the phone";
    fs::create_directory_symlink(root_ / "private", share_ / "escape");

    // Only the share is listed in shareRoots; the incoming folder is passed separately and is not
    // created here, though the phone is expected to see both as roots.
    auto agent = quor::testing::startAgent(
        *server_, root_, *ffmpeg,
        json{{"deviceName", "Files PC"}, {"maxFps", 30}, {"quality", "lo"}, {"files", true},
             {"shareRoots", {share_.string()}}, {"incoming", incoming_.string()}},
        {{"DISPLAY", x_->display()}, {"HOME", root_.string()}});
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }

  // Users stop before what they use: the browser, then the agent with up to 20 seconds to end,
  // then the server and the display.
  void TearDown() override {
    browser_.reset();
    if (agent_) {
      ::kill(agent_->pid(), SIGTERM);
      agent_->wait(20s);
    }
    agent_.reset();
    server_.reset();
    x_.reset();
  }

  // The extra text is appended as it is, so it must start with '&' and its values must already be
  // escaped.
  std::string phoneUrl(const std::string& extra) {
    return server_->httpBase() + "/?device=" + kDevice + "&secret=" + kSecret + "&report=1&scenario=files" + extra;
  }

  void launch(const std::string& url, const std::vector<std::string>& args = {}) {
    auto browser = Chromium::launch(url, args);
    if (!browser) GTEST_SKIP() << "chromium could not start: " << browser.error().text();
    browser_ = std::move(*browser);
  }

  std::optional<json> waitScenario(std::chrono::seconds d) {
    // The type is checked before value() is called, because value() throws on anything but an
    // object. Reports sent while the scenario is still under way are passed over.
    return server_->waitPhoneReport(
        [](const json& r) { return r.contains("scenario") && r["scenario"].is_object() && r["scenario"].value("done", false); },
        d);
  }

  // Declared first and so destroyed last, after everything that may still have files open in it.
  TempDir dir_;
  fs::path root_, share_, incoming_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
  std::unique_ptr<Chromium> browser_;
};

// One page load does all the work: the URL names the file to get, the size to put and the path to
// try through the link, and a single final report carries every result. The test then holds the
// phone's account against the disk and the agent's log.
TEST_F(FilesEndToEnd, ThePhoneListsDownloadsAndUploadsByteExactAndNeverLeavesTheShare) {
  std::string big(kBig, '\0');
  // The fixed seed gives the same bytes on each run. Eight bytes are copied at a time, so a size
  // that is not a multiple of 8 would make the last copy run past the end of the string.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < big.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  std::ofstream(share_ / "big.bin", std::ios::binary) << big;
  // The hash is all that is needed later, so it is taken before the 64 MiB are given up ahead of
  // the browser's start.
  const std::string bigSha = sha256Hex(big);
  big.clear();
  big.shrink_to_fit();

  launch(phoneUrl("&get=" + query((share_ / "big.bin").string()) + "&put=" + std::to_string(kBig) +
                  "&escape=" + query((share_ / "escape" / "secret.txt").string())));
  auto report = waitScenario(240s);
  ASSERT_TRUE(report) << "the phone never finished\n" << agent_->output() << browser_->logTail();
  const json& s = (*report)["scenario"];
  std::cout << "phone: " << s.dump() << "\n";
  // This has to come before the fields are read: s is const, and operator[] on a const json
  // requires that the key exists.
  ASSERT_FALSE(s.contains("error")) << s.dump();

  // The shares: the incoming folder first, then the share, whose link out is not listed.
  EXPECT_EQ(s["roots"], (json{incoming_.string(), share_.string()}));
  // The comparison depends on order, and the expected order is not alphabetical: the folder stands
  // ahead of the file.
  EXPECT_EQ(s["listed"], (json{"docs", "big.bin"}));

  ASSERT_EQ(s["gets"].size(), 1u);
  const json& get = s["gets"][0];
  EXPECT_EQ(get["state"], "done") << get.dump();
  EXPECT_EQ(get["bytes"], kBig);
  EXPECT_EQ(get["sha256"], bigSha) << "the download differs from the file";

  const json& put = s["put"];
  EXPECT_EQ(put["state"], "done") << put.dump();
  EXPECT_EQ(put["name"], "upload.bin");
  EXPECT_EQ(put["bytes"], kBig);
  ASSERT_TRUE(fs::exists(incoming_ / "upload.bin"));
  // The test does not know what the phone made up to upload, so the phone's own hash is the
  // reference for the saved file.
  EXPECT_EQ(sha256Hex(slurp(incoming_ / "upload.bin")), put["sha256"]) << "the saved file differs from what was sent";

  // Cancelled half-way: its partial file is gone.
  EXPECT_EQ(s["cancelled"]["state"], "cancelled") << s["cancelled"].dump();
  // At least 33554432 bytes must have gone, which shows that the upload was stopped in the middle
  // and not before it began.
  EXPECT_GE(s["cancelled"]["bytes"].get<int64_t>(), static_cast<int64_t>(kBig / 2));
  bool gone = false;
  // The phone can report the cancel before the agent has removed the file, so this looks up to 100
  // times, 50 ms apart, for about 5 seconds.
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(50ms)) gone = !fs::exists(incoming_ / "cancelled.bin");
  EXPECT_TRUE(gone) << "the cancelled upload left its file";
  std::vector<std::string> left;
  // Listing the whole folder also catches a partial file left under some other name, which the
  // check for cancelled.bin would miss.
  for (const auto& e : fs::directory_iterator(incoming_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"upload.bin"});

  // Through the link that leads out of the share.
  EXPECT_EQ(s["escape"]["state"], "failed");
  EXPECT_EQ(s["escape"]["message"], kOutside);

  std::string log = agent_->output();
  EXPECT_NE(log.find("files: sharing [" + incoming_.string() + " " + share_.string() + "], uploads land in " +
                     incoming_.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("files: sent \"big.bin\" (67108864 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("files: saved \"upload.bin\" (67108864 bytes)"), std::string::npos) << log;
}

// One picture of the page through the browser's debugging protocol.
Result<std::string> screenshot(quor::testing::WsTestClient& ws, int id) {
  json cmd = {{"id", id}, {"method", "Page.captureScreenshot"}, {"params", {{"format", "png"}}}};
  if (!ws.send(cmd.dump())) return fail("debugging connection closed");
  // The browser may send events between replies, so the answer is picked by its id. Messages
  // without an id count as 0, so callers must pass a nonzero id, and a different one for each
  // command on the connection.
  auto reply = ws.recvMatching([&](const std::string& m) { return json::parse(m, nullptr, false).value("id", 0) == id; }, 20s);
  if (!reply) return fail("no screenshot");
  std::string b64 = json::parse(*reply)["result"]["data"].get<std::string>();
  // Every 4 characters of base64 become 3 bytes; the extra 3 leave room for rounding.
  std::string png(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return fail("bad base64");
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off here. "TQ=="
  // gives n = 3 and pad = 2, leaving the single byte "M". The double sign is tested first because
  // such text also ends with a single one.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  png.resize(static_cast<size_t>(n) - pad);
  return png;
}

// What a script in the page gives back (its value as JSON), through the debugging protocol.
Result<json> evaluate(quor::testing::WsTestClient& ws, int id, const std::string& script) {
  // With returnByValue the reply holds the object itself as JSON; without it an object comes back
  // only as a reference to something in the page.
  json cmd = {{"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", script}, {"returnByValue", true}}}};
  if (!ws.send(cmd.dump())) return fail("debugging connection closed");
  auto reply = ws.recvMatching([&](const std::string& m) { return json::parse(m, nullptr, false).value("id", 0) == id; }, 20s);
  if (!reply) return fail("no answer");
  // The outer result belongs to the protocol's reply and the inner one to the script. A script
  // that yields no value gives JSON null here.
  return json::parse(*reply)["result"]["result"].value("value", json());
}

// Where the toolbar's parts and the file browser sit with every toolbar button shown (as
// on a PC that offers files, sound, clipboard and admin actions): the Send button and each
// button must be on the screen (the button row may scroll sideways), and the browser must
// end where the toolbar begins.
constexpr char kLayoutScript[] = R"JS((() => {
  const r = (el) => el.getBoundingClientRect();
  const row = document.getElementById('toolbar-buttons');
  const hidden = [...row.children].filter((b) => b.hidden);
  hidden.forEach((b) => { b.hidden = false; });
  const send = r(document.querySelector('#text-form button'));
  const bar = r(document.getElementById('toolbar'));
  const files = r(document.getElementById('files'));
  const shown = [...row.children].filter((b) => !b.hidden);
  const scrolls = getComputedStyle(row).overflowX === 'auto';
  const out = {
    sendOnScreen: send.left >= 0 && send.right <= innerWidth + 0.5 && send.bottom <= innerHeight + 0.5,
    buttonsReachable: shown.every((b) => r(b).top >= bar.top && r(b).bottom <= innerHeight + 0.5 && r(b).width > 0) &&
                      (scrolls || row.scrollWidth <= row.clientWidth + 0.5) && r(row).right <= innerWidth + 0.5,
    browserAboveBar: files.bottom <= bar.top + 0.5,
    shown: shown.length,
  };
  hidden.forEach((b) => { b.hidden = true; });
  return out;
})())JS";

// The pictures and measurements have to be taken while the slowed upload is still running, so
// everything up to the second layout works against that time. The checks on the layouts wait until
// both have been collected.
TEST_F(FilesEndToEnd, TheFileBrowserShowsATransferUnderWayUprightAndSideways) {
  // Twelve files from 0 to 1100000 bytes fill the listing with rows of different sizes.
  for (int i = 0; i < 12; ++i) std::ofstream(share_ / ("photo-" + std::to_string(i) + ".jpg")) << std::string(i * 100000, 'p');
  // 8 MiB at 1 MiB/s: about eight seconds to look at.
  launch(phoneUrl("&put=" + std::to_string(8 << 20) + "&rate=" + std::to_string(1 << 20)),
         {"--window-size=412,860", "--remote-debugging-port=" + std::to_string(kDebugPort), "--remote-allow-origins=*"});
  auto running = server_->waitPhoneReport(
      [](const json& r) {
        if (!r.contains("files") || !r["files"].is_object()) return false;
        for (const auto& t : r["files"]["transfers"]) {
          // More than 1 MiB sent means about one second has passed at this rate, which leaves
          // roughly seven for connecting, both pictures and both layouts.
          if (t.value("state", "") == "running" && t.value("bytes", 0) > (1 << 20)) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(running) << "no transfer under way\n" << agent_->output() << browser_->logTail();

  auto pages = quor::testing::httpRequest("GET", "http://127.0.0.1:" + std::to_string(kDebugPort) + "/json/list");
  ASSERT_TRUE(pages) << pages.error().text();
  std::string wsUrl;
  // The browser can list targets of other kinds too; only a page can be photographed. If there
  // were several pages, the last would be used.
  for (const auto& p : json::parse(pages->body)) {
    if (p.value("type", "") == "page") wsUrl = p.value("webSocketDebuggerUrl", "");
  }
  ASSERT_FALSE(wsUrl.empty()) << pages->body;
  auto dial = quor::testing::WsTestClient::dial(wsUrl);
  ASSERT_TRUE(dial.client) << dial.error;

  // Written beside the binaries' directory and not into the temporary one, so that the pictures
  // are still there to look at after the test.
  fs::path out = fs::path(QUOR_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(out);
  auto upright = screenshot(*dial.client, 1);
  ASSERT_TRUE(upright) << upright.error().text();
  std::ofstream(out / "phone-files-upright.png", std::ios::binary) << *upright;
  // Measured after the picture, since the script shows the hidden buttons for a moment. It hides
  // them again before returning, so the sideways picture is not changed by it.
  auto uprightLayout = evaluate(*dial.client, 10, kLayoutScript);
  ASSERT_TRUE(uprightLayout) << uprightLayout.error().text();
  // Swaps the width and height in the running page, so the transfer carries on. The reply to id 2
  // is not awaited; the half second below gives the page time to lay itself out again.
  json turn = {{"id", 2},
               {"method", "Emulation.setDeviceMetricsOverride"},
               {"params", {{"width", 860}, {"height", 412}, {"deviceScaleFactor", 1}, {"mobile", true}}}};
  ASSERT_TRUE(dial.client->send(turn.dump()));
  std::this_thread::sleep_for(500ms);
  auto sideways = screenshot(*dial.client, 3);
  ASSERT_TRUE(sideways) << sideways.error().text();
  std::ofstream(out / "phone-files-sideways.png", std::ios::binary) << *sideways;
  auto sidewaysLayout = evaluate(*dial.client, 11, kLayoutScript);
  ASSERT_TRUE(sidewaysLayout) << sidewaysLayout.error().text();
  // Pointers avoid copying the two results, and each is printed before its checks so that a
  // passing run shows the figures too.
  for (const auto* layout : {&*uprightLayout, &*sidewaysLayout}) {
    std::cout << "layout: " << layout->dump() << "\n";
    EXPECT_EQ(layout->value("sendOnScreen", false), true) << layout->dump();
    EXPECT_EQ(layout->value("buttonsReachable", false), true) << layout->dump();
    EXPECT_EQ(layout->value("browserAboveBar", false), true) << layout->dump();
    // The script counts the buttons after showing all of them, so a button added to or removed
    // from the toolbar changes this number.
    EXPECT_EQ(layout->value("shown", 0), 6) << "quality, Keys, Files, Sound, Clip and Admin";
  }
  std::cout << "screenshots: " << (out / "phone-files-upright.png") << " " << (out / "phone-files-sideways.png") << "\n";
  EXPECT_GT(upright->size(), 1000u);
  // A PNG file starts with one non-text byte followed by these three letters, hence the offset of
  // 1.
  EXPECT_EQ(upright->substr(1, 3), "PNG");

  // The upload must still finish after the page was photographed, scripted and turned.
  auto done = waitScenario(60s);
  ASSERT_TRUE(done) << agent_->output();
  EXPECT_EQ((*done)["scenario"]["put"]["state"], "done") << done->dump();
}

}  // namespace
}  // namespace quor
