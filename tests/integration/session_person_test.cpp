// The session and the person at the PC: a lock while the server is away leaves
// "lock-clients" for the next connection, the session closes as locked, and every close
// reaches the consent memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "host/config/policy.h"
#include "host/session/session.h"
#include "host/signaling/signaling.h"

namespace quor {
namespace {

using namespace std::chrono_literals;

TEST(SessionPerson, LockWithoutAServerIsSentLaterAndCloses) {
  pendingLockClients = false;
  resetPolicy();
  std::atomic<int> ended{0};
  SessionHooks h;
  h.keepAwake = [](bool) {};
  h.iceAddresses = {"127.0.0.1"};
  h.consentSessionEnded = [&] { ++ended; };
  Config cfg;
  cfg.FFmpeg = "/nonexistent/ffmpeg";
  auto made = Session::NewSession(cfg, {}, "hi", nullptr, "h264", h);
  ASSERT_TRUE(made) << made.error().text();
  auto s = *made;
  LogCapture log;
  s->lock("policy");
  EXPECT_TRUE(pendingLockClients.load()) << "no server now: the word waits for the next connection";
  EXPECT_TRUE(log.contains("session locked: policy (idle 0s, limit 15m0s)")) << log.messages().size();
  for (int i = 0; i < 300 && !s->isClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->isClosed());
  EXPECT_TRUE(log.contains("session closed: locked: policy"));
  EXPECT_EQ(ended.load(), 1);
  pendingLockClients = false;
}

}  // namespace
}  // namespace quor
