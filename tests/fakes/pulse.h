// A sound server of the test's own: PulseAudio in user mode with a null sink as the only
// (so default) playback device, reached through a socket in a temp folder; ended (by its
// id) with the object. Clients find it through the PULSE_SERVER address.
#pragma once

#include <memory>
#include <string>

#include "tests/fakes/subprocess.h"
#include "tests/fakes/temp_dir.h"

namespace quor::testing {

class PulseServer {
 public:
  // The null sink's name; its monitor is this plus ".monitor".
  static constexpr char kSink[] = "quor_null";
  // Starts the server and waits until it answers; server() is empty when it did not start.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:/tmp/.../native", for PULSE_SERVER.
  const std::string& server() const { return server_; }
  std::string output() const { return proc_ ? proc_->output() : std::string(); }
  // The environment a client program needs.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> proc_;
  std::string server_;
};

}  // namespace quor::testing
