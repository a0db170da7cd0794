// Data channel throughput of our stack against the browser's own: headless Chromium
// receives a transfer from our peer connection, then makes the same transfer between two
// peer connections of its own; both are timed by the page from first to last byte, and
// the ratio is printed. Runs in a private network namespace (root), like the e2e tests.
//   rtc_throughput [megabytes=64] [chunk bytes=16384]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "rtc/peerconnection.h"
#include "tests/e2e/support/chromium.h"
#include "tests/e2e/support/http_server.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quor::testing::HttpServer;

// The sender keeps at most this much in the channel, refilling at the low-water mark,
// as the page's reference sender does.
constexpr size_t kMaxBuffered = 1 << 20;
// With the default 16384-byte messages, draining from 1 MiB to this mark frees room for 48
// messages, so the sender wakes once per batch and still has 16 queued.
constexpr size_t kLowWater = 256 * 1024;

// State shared by the HTTP handler, the peer connection's callbacks, the pump thread and main. m
// guards toPage and reports, and cv serves the waiters on both. pump is declared last so that it
// is destroyed, and therefore joined, before the members it uses.
struct Bench {
  size_t total = 64u << 20;
  size_t chunk = 16384;
  std::shared_ptr<quor::rtc::PeerConnection> pc;
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> toPage;
  std::map<std::string, json> reports;
  std::jthread pump;

  // Changes that a waiter looks for go through here: f runs under m, and the notify follows the
  // unlock so that a woken thread does not block on it.
  void note(const std::function<void()>& f) {
    {
      std::lock_guard lk(m);
      f();
    }
    cv.notify_all();
  }

  void send(std::shared_ptr<quor::rtc::DataChannel> dc) {
    // A thread of its own lets the data channel callback return at once; the captured dc keeps the
    // channel alive while it sends.
    pump = std::jthread([this, dc] {
      std::vector<uint8_t> data(chunk, 0x5a);
      std::mutex wm;
      std::condition_variable low;
      dc->setBufferedAmountLowThreshold(kLowWater);
      dc->onBufferedAmountLow([&] { low.notify_all(); });
      // Messages are whole chunks, so the total rounds up: 1 MiB in 100000-byte chunks goes out as
      // 11 messages, 1100000 bytes.
      for (size_t sent = 0; sent < total && dc->isOpen(); sent += chunk) {
        std::unique_lock lk(wm);
        low.wait_for(lk, 100ms, [&] { return dc->bufferedAmount() <= kMaxBuffered; });
        if (!dc->sendBinary(data)) break;
      }
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return reports.contains("ours"); });  // keep the callback's target alive
      // The callback refers to low on this thread's stack, so it must be removed before the lambda
      // returns.
      dc->onBufferedAmountLow(nullptr);
    });
  }

  // The page drives the signalling: it posts its offer and gets the answer in the same response,
  // posts its candidates, polls for ours and finally reports its timings.
  HttpServer::Response handle(const HttpServer::Request& r, const std::string& page) {
    if (r.method == "GET" && r.path == "/") return {200, "text/html", page};
    if (r.method == "POST" && r.path == "/offer") {
      if (auto s = pc->setRemoteDescription(r.body); !s) return {500, "text/plain", s.error().text()};
      auto a = pc->createAnswer();
      if (!a || !pc->setLocalDescription(*a)) return {500, "text/plain", "answer failed"};
      return {200, "application/sdp", pc->localDescription()};
    }
    if (r.method == "POST" && r.path == "/candidate") {
      json c = json::parse(r.body, nullptr, false);
      pc->addIceCandidate({c.value("candidate", ""), c.value("sdpMid", ""), std::nullopt, ""});
      return {};
    }
    if (r.method == "GET" && r.path == "/poll") {
      std::unique_lock lk(m);
      // A long poll: it answers as soon as a candidate is queued, or with an empty array after 1
      // s. Copying and clearing under one lock delivers each candidate once.
      cv.wait_for(lk, 1s, [&] { return !toPage.empty(); });
      json out = toPage;
      toPage.clear();
      return {200, "application/json", out.dump()};
    }
    if (r.method == "POST" && r.path == "/report") {
      json rep = json::parse(r.body, nullptr, false);
      note([&] { reports[rep.value("event", "")] = rep; });
      return {};
    }
    return {404, "text/plain", ""};
  }
};

// Decimal megabytes per second: 67108864 bytes in 500 ms give 134.2.
double rate(const json& r) { return r["bytes"].get<double>() / (r["ms"].get<double>() / 1000.0) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (argc > 1) b.total = std::strtoull(argv[1], nullptr, 10) << 20;
  if (argc > 2) b.chunk = std::strtoull(argv[2], nullptr, 10);
  // strtoull yields 0 for text that is not a number, so such arguments end here too.
  if (b.total == 0 || b.chunk == 0 || b.chunk > 262144) {
    std::fprintf(stderr, "usage: rtc_throughput [megabytes] [chunk bytes, at most 262144]\n");
    return 2;
  }
  // Linux keeps the network namespace per thread and new threads and processes inherit it, so this
  // precedes the connection, the server and the browser.
  if (auto r = quor::testing::enterPrivateNetwork(); !r) {
    std::fprintf(stderr, "rtc_throughput: %s\n", r.error().text().c_str());
    return 1;
  }
  std::ifstream f(std::string(QUOR_BENCH_PAGES) + "/rtc_throughput.html");
  std::stringstream page;
  page << f.rdbuf();

  quor::rtc::PeerConnectionConfig config;
  config.allowedAddresses = {"127.0.0.1"};
  auto pc = quor::rtc::PeerConnection::create(config);
  // The comma operator makes the exit status 1, whatever fprintf returns.
  if (!pc) return std::fprintf(stderr, "%s\n", pc.error().text().c_str()), 1;
  b.pc = *pc;
  // Both callbacks are set before the server starts, so they are in place when the first offer
  // arrives.
  b.pc->onLocalCandidate([&](const quor::rtc::IceCandidate& c) {
    b.note([&] { b.toPage.push_back({{"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", 0}}); });
  });
  b.pc->onDataChannel([&](std::shared_ptr<quor::rtc::DataChannel> dc) { b.send(dc); });

  auto server = HttpServer::start([&](const HttpServer::Request& r) { return b.handle(r, page.str()); });
  if (!server) return std::fprintf(stderr, "%s\n", server.error().text().c_str()), 1;
  std::string url = (*server)->base() + "/?bytes=" + std::to_string(b.total) + "&chunk=" + std::to_string(b.chunk);
  auto browser = quor::testing::Chromium::launch(url);
  if (!browser) return std::fprintf(stderr, "chromium: %s\n", browser.error().text().c_str()), 1;

  bool done;
  {
    std::unique_lock lk(b.m);
    done = b.cv.wait_for(lk, 300s, [&] { return b.reports.contains("ours") && b.reports.contains("reference"); });
  }
  if (!done) {
    std::fprintf(stderr, "rtc_throughput: no result in time\n%s\n", (*browser)->logTail().c_str());
    return 1;
  }
  double ours = rate(b.reports["ours"]), reference = rate(b.reports["reference"]);
  std::printf("data channel, %zu MiB in %zu-byte messages, at most %zu KiB buffered\n", b.total >> 20, b.chunk,
              kMaxBuffered >> 10);
  std::printf("  ours -> chromium:     %8.1f MB/s\n", ours);
  std::printf("  chromium -> chromium: %8.1f MB/s\n", reference);
  std::printf("  ratio (ours / chromium's): %.2f\n", ours / reference);
  browser->reset();
  b.pc->close();
  return 0;
}
