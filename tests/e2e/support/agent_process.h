// The development signaling server and the real quor-host program against it, as the
// end-to-end tests and benchmarks run them: the server serves a phone page folder on
// loopback and hands out a STUN server that nothing answers (no address outside the
// test's network); the agent gets a configuration for that server and starts on the
// given display.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tests/fakes/subprocess.h"
#include "tools/signal-dev/server.h"

namespace quor::testing {

inline constexpr char kAgentToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kPhoneSecret[] = "phone-secret-42";
inline constexpr char kAgentDevice[] = "test-pc";

inline Result<std::unique_ptr<signaldev::Server>> startDevServer(
    std::filesystem::path staticDir = std::filesystem::path(QUOR_SOURCE_DIR) / "tools/phone") {
  using json = nlohmann::json;
  signaldev::ServerOptions o;
  o.hostTokens = {kAgentToken};
  o.phoneSecret = kPhoneSecret;
  o.ice = json{{"iceServers", json::array({json{{"urls", json::array({"stun:127.0.0.1:3478"})}}})}, {"turn", false}};
  o.staticDir = std::move(staticDir);
  o.stunPort = 0;  // the agent's UDP probe goes here, never to a public STUN server
  return signaldev::Server::start(o);
}

// Writes dir/quor-host.json (the server, the token, ffmpeg with x264, the test device;
// `config` on top, owner-only like a real one), starts the agent with `env` (DISPLAY,
// HOME, ...) and waits for it to join its room: up to three minutes, since its start-up
// probes the encoder with ffmpeg, which takes long on a machine busy with other browser
// tests. An agent that ends or never joins is an error that carries its output.
inline Result<std::unique_ptr<Subprocess>> startAgent(signaldev::Server& server, const std::filesystem::path& dir,
                                                      const std::string& ffmpeg, const nlohmann::json& config,
                                                      std::map<std::string, std::string> env) {
  using namespace std::chrono_literals;
  nlohmann::json cfg = {{"signal", server.wsBase()}, {"token", kAgentToken}, {"ffmpeg", ffmpeg},
                        {"deviceId", kAgentDevice},   {"deviceName", "Test PC"}, {"encoder", "x264"}};
  for (const auto& [k, v] : config.items()) cfg[k] = v;
  // The agent's UDP probe stays on loopback: the server's STUN responder, or a port
  // nothing answers when the server has none.
  env.emplace("QUOR_STUN_SERVER", "127.0.0.1:" + std::to_string(server.stunPort() != 0 ? server.stunPort() : 9));
  auto path = dir / "quor-host.json";
  std::ofstream(path) << cfg.dump(1);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto agent = std::make_unique<Subprocess>(
      std::vector<std::string>{std::string(QUOR_BIN_DIR) + "/quor-host", "-config", path.string()}, std::move(env));
  for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
    if (server.waitHost(cfg.value("deviceId", ""), 200ms)) return agent;
    if (agent->wait(0ms)) return fail("the agent ended\n" + agent->output());
  }
  return fail("the agent never connected\n" + agent->output());
}

}  // namespace quor::testing
