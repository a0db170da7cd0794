// The session's side of admin requests: "admin" messages on the control channel reach
// the helper through the pipe and the answer comes back under the request's id.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/session/session.h"
#include "tests/fakes/admin_sign.h"
#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::mutex mu;
  std::vector<Json> msgs;
  // Polls up to 500 times, 20ms apart, so a missing answer gives nullopt after about ten seconds
  // instead of hanging the test. Returns a copy, since msgs may grow once the lock is released.
  std::optional<Json> waitFor(const std::string& type, int64_t id) {
    for (int i = 0; i < 500; ++i) {
      {
        // Held only for the scan: keeping it through the sleep would block the hook that adds
        // messages.
        std::lock_guard lk(mu);
        for (const auto& m : msgs) {
          if (m.value("type", "") == type && m.value("id", int64_t{-1}) == id) return m;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// The hook holds its own reference to the collector, so a late message still has somewhere to go.
// Returns null when the session cannot be made; the caller must check.
std::shared_ptr<Session> session(std::shared_ptr<Sent> sent) {
  SessionHooks h;
  h.iceAddresses = {"127.0.0.1"};
  h.sentOnInput = [sent](const Json& v) {
    std::lock_guard lk(sent->mu);
    sent->msgs.push_back(v);
  };
  Config cfg;
  cfg.FFmpeg = "/nonexistent/ffmpeg";
  auto s = Session::NewSession(cfg, {}, "hi", nullptr, "h264", std::move(h));
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

// The id sits outside the signed request, so a test can change it without touching the signature.
// The nonce is inside, and the helper refuses one it has already seen.
std::string adminMessage(int64_t id, const std::string& nonce) {
  testing::AdminAsk a;
  a.action = "service-state";
  a.args = {{"name", "no-such-unit-here"}};
  a.nonce = nonce;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  a.iat = now;
  a.exp = now + 60;
  return Json{{"t", "admin"}, {"id", id}, {"req", testing::signAdminRequest(a)}}.dump();
}

TEST(AdminSession, RequestsAreRelayedToTheHelperOrRefusedWithoutOne) {
  testing::TempDir dir;
  dir.write("quor-host.json", R"({"signal":"ws://127.0.0.1:9","token":")" + std::string(64, 'd') + R"(","deviceId":"front-desk","ffmpeg":"/usr/bin/ffmpeg"})");
  std::string pipe = (dir / "run" / "admin.sock").string();
  ::setenv("QUOR_ADMIN_PIPE", pipe.c_str(), 1);

  auto sent = std::make_shared<Sent>();
  auto s = session(sent);
  ASSERT_TRUE(s);
  // Asked before the helper starts, while nothing exists at the pipe's path, so the refusal must
  // come without one.
  s->onInput(adminMessage(1, "session-nonce-0000001"));
  auto none = sent->waitFor("adminres", 1);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["error"], "this machine has no privileged helper installed");

  testing::Subprocess helper({(testing::binDir() / "quor-admin-helper-test").string(), (dir / "quor-host.json").string(),
                              pipe, testing::kAdminTestPublic});
  ASSERT_TRUE(helper.waitForOutput("admin helper: listening on", 10s)) << helper.output();
  // Gives the socket's file up to two more seconds to appear.
  for (int i = 0; i < 200 && !std::filesystem::exists(pipe); ++i) std::this_thread::sleep_for(10ms);
  std::string msg = adminMessage(2, "session-nonce-0000002");
  s->onInput(msg);
  auto first = sent->waitFor("adminres", 2);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["what"], "read the state of the no-such-unit-here service") << first->dump();
  EXPECT_EQ((*first)["exit"], -1);
  // The same signed request again, under another id.
  Json again = Json::parse(msg);
  // Only the outer id goes from 2 to 3; nonce and signature stay, so the refusal must arrive under
  // id 3.
  again["id"] = 3;
  s->onInput(again.dump());
  auto replay = sent->waitFor("adminres", 3);
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["error"], "this request has been seen before");
  s->Close("test");
  ::unsetenv("QUOR_ADMIN_PIPE");
}

}  // namespace
}  // namespace quor
