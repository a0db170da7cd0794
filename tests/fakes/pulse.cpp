/*
 * Runs a PulseAudio daemon for the life of the object. The constructor finds the two programs,
 * starts the daemon as a Subprocess and polls until pactl gets an answer through the socket. The
 * address is stored after that answer, so an empty server() also stands for a missing program, an
 * early exit or 20 seconds without one.
 */
#include "tests/fakes/pulse.h"

#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/fakes/xvfb.h"

namespace quor::testing {

using namespace std::chrono_literals;

PulseServer::PulseServer() {
  auto program = findProgram("pulseaudio");
  auto pactl = findProgram("pactl");
  if (!program || !pactl) return;
  auto socket = dir_.path() / "native";
  std::string address = "unix:" + socket.string();
  // No configuration files, no idle exit, no shared memory between namespaces; the home
  // and runtime folders are the test's own.
  proc_ = std::make_unique<Subprocess>(
      std::vector<std::string>{*program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                               "--load=module-null-sink sink_name=" + std::string(kSink) + " rate=48000 channels=2",
                               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
      std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                         {"XDG_RUNTIME_DIR", dir_.path().string()},
                                         {"XDG_CONFIG_HOME", dir_.path().string()}});
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (proc_->wait(50ms)) return;  // it ended
    // The socket file alone does not count as ready: pactl must also exit with 0. The 50 ms wait
    // above paces the polling.
    if (!std::filesystem::exists(socket)) continue;
    auto env = std::map<std::string, std::string>{{"PULSE_SERVER", address}, {"HOME", dir_.path().string()}};
    if (runProgram({*pactl, "info"}, env, 5s).status == 0) {
      server_ = address;
      return;
    }
  }
}

PulseServer::~PulseServer() {
  if (!proc_) return;
  ::kill(proc_->pid(), SIGTERM);
  // A daemon still running after this is killed by the Subprocess destructor, which runs before
  // dir_ removes the folder.
  proc_->wait(10s);
}

std::map<std::string, std::string> PulseServer::env() const {
  return {{"PULSE_SERVER", server_}, {"HOME", dir_.path().string()}};
}

}  // namespace quor::testing
