// File transfer speed and the agent's memory, against headless Chromium as the phone
// (needs root, chromium, ffmpeg and Xvfb; run: bin/files_bench [megabytes=64]):
//   1. bin/rtc_throughput with the same size: the raw data channel rate of our stack.
//   2. The quor-host program shares a folder; the web phone downloads a file of that size
//      and uploads as much (times from the phone's request to its last byte).
//   3. The phone downloads a 1 GiB file while the agent's resident memory is sampled.
// Prints the rates side by side with the raw one, and the agent's peak resident memory
// for both downloads.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "common/url.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/agent_process.h"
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
using quor::testing::Subprocess;
using quor::testing::TempDir;
namespace fs = std::filesystem;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new quor::testing::PrivateNetwork);

constexpr const char* kSecret = quor::testing::kPhoneSecret;
constexpr const char* kDevice = quor::testing::kAgentDevice;
constexpr int64_t kGiB = int64_t{1} << 30;

size_t megabytes() {
  const char* v = std::getenv("QUOR_BENCH_MB");
  size_t mb = v ? std::strtoull(v, nullptr, 10) : 0;
  return mb ? mb : 64;
}

// The process's resident memory in KiB, from /proc.
int64_t rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double mbPerSecond(const json& t) { return t["bytes"].get<double>() / (t["ms"].get<double>() / 1000.0) / 1e6; }

class FilesBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quor::testing::PrivateNetwork::error.empty()) GTEST_SKIP() << quor::testing::PrivateNetwork::error;
    auto ffmpeg = findProgram("ffmpeg");
    auto xvfb = findProgram("Xvfb");
    if (!ffmpeg || !xvfb) GTEST_SKIP() << "ffmpeg and Xvfb are needed";
    x_ = std::make_unique<quor::testing::Xvfb>(*xvfb, 640, 480);
    auto server = quor::testing::startDevServer();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "share");
    auto agent = quor::testing::startAgent(*server_, root_, *ffmpeg,
                                           json{{"quality", "min"}, {"files", true},
                                                {"shareRoots", {(root_ / "share").string()}},
                                                {"incoming", (root_ / "in").string()}},
                                           {{"DISPLAY", x_->display()}, {"HOME", root_.string()}});
    ASSERT_TRUE(agent) << agent.error().text();
    agent_ = std::move(*agent);
  }
  void TearDown() override {
    if (agent_) {
      ::kill(agent_->pid(), SIGTERM);
      agent_->wait(20s);
    }
  }

  // Runs the phone's file scenario with the query; returns its outcome and the agent's
  // peak resident memory meanwhile.
  std::pair<json, int64_t> phone(const std::string& extra) {
    // Each run's phone has its own identity, so an earlier run's reports do not count.
    std::string id = "bench-phone-" + std::to_string(++runs_);
    std::string url = server_->httpBase() + "/?device=" + kDevice + "&secret=" + kSecret + "&id=" + id +
                      "&report=1&scenario=files&cancel=0&audio=0" + extra;
    auto browser = Chromium::launch(url);
    if (!browser) return {json{{"error", browser.error().text()}}, 0};
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{0};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rssKiB(agent_->pid()));
        std::this_thread::sleep_for(20ms);
      }
    });
    auto r = server_->waitPhoneReport(
        [&](const json& rep) {
          return rep.value("phone", "") == id && rep.contains("scenario") && rep["scenario"].is_object() &&
                 rep["scenario"].value("done", false);
        },
        600s);
    done = true;
    sampler.join();
    browser->reset();
    std::this_thread::sleep_for(2s);  // the session closes before the next one
    return {r ? (*r)["scenario"] : json{{"error", "no result"}}, peak.load()};
  }

  TempDir dir_;
  fs::path root_;
  std::unique_ptr<quor::testing::Xvfb> x_;
  std::unique_ptr<signaldev::Server> server_;
  std::unique_ptr<Subprocess> agent_;
  int runs_ = 0;
};

TEST_F(FilesBench, ThroughputAgainstTheRawChannelAndMemoryOfA1GiBDownload) {
  const size_t mb = megabytes();
  // 1. The raw channel, measured by its own program in its own namespace.
  Subprocess raw({std::string(QUOR_BIN_DIR) + "/rtc_throughput", std::to_string(mb)});
  auto status = raw.wait(300s);
  std::smatch m;
  std::string rawOut = raw.output();
  ASSERT_TRUE(status && *status == 0) << rawOut;
  ASSERT_TRUE(std::regex_search(rawOut, m, std::regex(R"(ours -> chromium:\s+([0-9.]+) MB/s)"))) << rawOut;
  double rawRate = std::stod(m[1]);

  // 2. Files of the same size down and up.
  const auto file = root_ / "share" / "file.bin";
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < mb; ++i) f << block;
  }
  int64_t idle = rssKiB(agent_->pid());
  auto [small, smallPeak] = phone("&get=" + queryEscape(file.string()) + "&put=" + std::to_string(mb << 20));
  ASSERT_TRUE(small.contains("gets") && small.contains("put")) << small.dump() << agent_->output();
  ASSERT_EQ(small["gets"][0]["state"], "done") << small.dump();
  ASSERT_EQ(small["put"]["state"], "done") << small.dump();
  double down = mbPerSecond(small["gets"][0]), up = mbPerSecond(small["put"]);

  // 3. A 1 GiB download (a sparse file: the disk is not what is measured).
  const auto huge = root_ / "share" / "huge.bin";
  {
    std::ofstream f(huge, std::ios::binary);
    f.seekp(kGiB - 1);
    f.put('\0');
  }
  auto [big, bigPeak] = phone("&discard=1&get=" + queryEscape(huge.string()));
  ASSERT_TRUE(big.contains("gets")) << big.dump();
  ASSERT_EQ(big["gets"][0]["state"], "done") << big.dump();
  ASSERT_EQ(big["gets"][0]["bytes"], kGiB) << big.dump();
  double hugeDown = mbPerSecond(big["gets"][0]);

  std::printf("file transfer on loopback against headless Chromium, %zu MiB each way\n", mb);
  std::printf("  raw data channel (rtc_throughput, ours -> chromium): %8.1f MB/s\n", rawRate);
  std::printf("  download (agent -> phone):                           %8.1f MB/s  %5.0f %% of raw\n", down,
              100 * down / rawRate);
  std::printf("  upload   (phone -> agent):                           %8.1f MB/s  %5.0f %% of raw\n", up,
              100 * up / rawRate);
  std::printf("  download of 1 GiB:                                   %8.1f MB/s\n", hugeDown);
  std::printf("agent resident memory: idle %lld KiB; peak %lld KiB over %zu MiB down and up; peak %lld KiB over 1 GiB down\n",
              static_cast<long long>(idle), static_cast<long long>(smallPeak), mb, static_cast<long long>(bigPeak));
}

}  // namespace
}  // namespace quor
