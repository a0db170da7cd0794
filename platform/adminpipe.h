// The admin pipe: the local channel between the agent (client) and the privileged
// helper (server). Windows: the named pipe "\\.\pipe\halvoran-admin" whose access list
// admits the system account, Administrators and the user at the console. Linux: a Unix
// stream socket in a folder only its owner may change, mode 0660, whose peers must be
// root, the helper's own account or the user at the console (SO_PEERCRED).
//
// Messages travel as frames: a 4-byte big-endian length, then that many bytes.
//
// Threads: a PipeServer and each PipeConn are used by one thread at a time, except
// cancel(), which any thread may call to end a wait at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace quor::platform {

// Largest payloads: a request (16 KiB) and an answer (1 MiB).
inline constexpr size_t kAdminRequestLimit = 16384;
inline constexpr size_t kAdminAnswerLimit = 1048576;

// "\\.\pipe\halvoran-admin" on Windows; on Linux the socket under /run.
std::string adminPipeName();

// One connected end. A timeout of zero waits without limit.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Bytes read (0: the other end hung up); waits at most the timeout for any to come.
  // Errors: "the other end went quiet for %s" and the system's own.
  virtual Result<size_t> read(std::span<char> buf, Duration timeout) = 0;
  // Bytes written (0: the other end stopped reading).
  virtual Result<size_t> write(std::string_view bytes, Duration timeout) = 0;
  // The process at the other end; 0 when it cannot be told.
  virtual uint32_t peerPid() const = 0;
  // Ends any wait at once and every later one with "the connection is closed".
  virtual void cancel() = 0;
  // Server side: pushes what was written to the client before the connection goes.
  virtual void flush() {}
};

// One instance of the pipe, serving one client at a time.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits up to the timeout for a client; no connection (nullptr) when none came.
  // A peer that may not use the pipe is turned away with an error.
  virtual Result<std::unique_ptr<PipeConn>> accept(Duration timeout) = 0;
  virtual void cancel() = 0;
};

// Makes an instance. consoleUser: the user at the console (Windows: SID text; Linux: the
// uid in decimal), admitted besides the system's own accounts; empty: nobody else. firstInstance: fail
// rather than join a pipe of that name that another process made.
Result<std::unique_ptr<PipeServer>> newAdminPipe(const std::string& name, const std::string& consoleUser,
                                                 bool firstInstance);

// The user at the console, in the form newAdminPipe takes. Errors say nobody is there.
Result<std::string> consoleUserId();

// Client: true when the pipe exists and an instance is free within the wait.
bool adminPipeReady(const std::string& name, Duration wait);
// The account the privileged helper runs as, in the form openAdminPipe takes: the system
// account (Windows: "S-1-5-18"; Linux: root, "0").
std::string helperAccountId();
// Client: opens the pipe and checks who serves it before anything is sent: its server
// must run as serverAccount (Linux: or as this process's own account, which gains nothing
// by it). Windows: a server whose token this process may not read passes for the system
// account only when it runs in session 0, where only services run. Errors are the system's
// and "the pipe is served by pid %d as %s, not as %s".
Result<std::unique_ptr<PipeConn>> openAdminPipe(const std::string& name,
                                                const std::string& serverAccount = helperAccountId());

// Framing, the same on both sides.
Result<std::string> adminFrame(std::string_view payload, size_t limit);
Result<size_t> adminFrameLen(const uint8_t header[4], size_t limit);

// Which end reads or writes a frame: the texts for a vanished peer differ.
enum class PipeSide { Server, Client };
Result<std::string> readFrame(PipeConn& c, size_t limit, Duration timeout, PipeSide side);
Result<void> writeFrame(PipeConn& c, std::string_view payload, size_t limit, Duration timeout, PipeSide side);

// Client: one request and its answer, as the agent asks the helper.
Result<std::string> adminExchange(const std::string& name, std::string_view request,
                                  const std::string& serverAccount = helperAccountId());

}  // namespace quor::platform
