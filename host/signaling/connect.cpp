// The connection side of the signaling loop: the address, dialling with back-off, the
// keep-alive and quit watcher of each connection, reading, and what a connection's end
// means (another agent took over, the room closed, or just reconnect).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "common/url.h"
#include "host/signaling/diag.h"
#include "host/signaling/dispatch.h"
#include "host/signaling/mark.h"
#include "host/signaling/signaling.h"
#include "host/signaling/wsconn.h"
#include "host/config/version.h"

namespace quor {

std::atomic<bool> signalEverConnected{false};
// A request to send kWordLockClients, kept until a connection exists; serveConnection takes it and
// clears it.
std::atomic<bool> pendingLockClients{false};

namespace {

// Close codes the server ends a connection with.
constexpr uint16_t kCloseReplaced = 4000;    // another agent took this device's place
constexpr uint16_t kCloseRoomClosed = 4005;  // the server closed the room
constexpr int kExitReplaced = 3;

// What one connection shares between the loop, its keep-alive and its quit watcher.
struct ConnState {
  // Guards lastArrival, which the loop's thread writes and the keep-alive thread reads.
  std::mutex arrivalLock;
  // Starts at the time of connecting, so a connection that never delivers anything also runs into
  // the idle limit.
  Deadline lastArrival = SteadyClock::now();
  Signal done;

  void touch() {
    std::lock_guard lk(arrivalLock);
    lastArrival = SteadyClock::now();
  }
  Duration silentFor() {
    std::lock_guard lk(arrivalLock);
    return SteadyClock::now() - lastArrival;
  }
};

// For log text only: 75.4 s becomes 75 s, and 75.5 s becomes 76 s because llround rounds halves
// away from zero.
Duration roundToSeconds(Duration d) {
  auto s = std::chrono::duration<double>(d).count();
  return std::chrono::seconds(static_cast<int64_t>(std::llround(s)));
}

// Every 25 s: close a connection that has heard nothing for 75 s, else ping.
void keepAlive(ConnState& st, WsConn& conn, signaler& sig, const SignalingOptions& opts) {
  // Silence is measured only at each tick, so a dead connection can outlive the limit by up to one
  // interval. With 25 s and 75 s, a silence of 74 s passes one tick and is caught at the next, at
  // 99 s.
  while (!st.done.waitFor(opts.pingEvery)) {
    Duration silent = st.silentFor();
    if (silent > opts.idleLimit) {
      logPrintf("signal idle %s, reconnecting", roundToSeconds(silent));
      // Closing here makes the loop's read fail, and serveConnection then goes through its usual
      // reconnect path.
      conn.close();
      return;
    }
    sig.pingOn(conn);
  }
}

void watchQuit(ConnState& st, WsConn& conn, const Signal& quit) {
  // Index 0 is quit: the connection is closed so that the loop's read returns. When done comes
  // first the connection has already ended, and the thread just finishes.
  if (select({onClosed(quit), onClosed(st.done)}) == 0) conn.close();
}

enum class ConnEnd { Reconnect, Exited };

// Serves one connection until it ends.
ConnEnd serveConnection(const std::shared_ptr<WsConn>& conn, const Signal& quit, const SignalingDeps& deps,
                        const SignalingOptions& opts, signaler& sig, Dispatcher& dispatch) {
  logPrintf("signal connected");
  noteConnected(deps.configPath);
  signalEverConnected = true;
  deps.confirmUpdate();
  sig.attach(conn);
  // Needs the attach above to have a connection to send on. The exchange reads and clears in one
  // step, so a request raised meanwhile by another thread is not wiped out unseen.
  if (pendingLockClients.exchange(false)) sig.sendText(kWordLockClients);
  dispatch.newConnection();

  // Lives on this stack frame while both threads hold references to it, so each return below must
  // run endThreads first. Destroying a thread that is still joinable would also end the process.
  ConnState st;
  std::thread pinger = loggedThread("signal keep-alive", [&] { keepAlive(st, *conn, sig, opts); });
  std::thread watcher = loggedThread("signal quit watcher", [&] { watchQuit(st, *conn, quit); });
  auto endThreads = [&] {
    // Must come before the joins: both threads wait on done, and a join without it could block for
    // good.
    st.done.close();
    pinger.join();
    watcher.join();
  };

  for (;;) {
    auto msg = conn->read();
    if (!msg) {
      std::optional<uint16_t> code = conn->closeCode();
      // An empty code compares unequal to any value, so a connection that broke without a close
      // code falls through to the reconnect path.
      if (code == kCloseReplaced) {
        logPrintf("signal: replaced by another host agent; exiting");
        endThreads();
        // The default exit does not return; the lines after it serve an exitProcess that does.
        deps.exitProcess(kExitReplaced);
        sig.detach();
        conn->close();
        return ConnEnd::Exited;
      }
      // Only this close code ends the session. After any other break it stays with the dispatcher,
      // which outlives the connection, and goes on while the loop reconnects.
      if (code == kCloseRoomClosed) dispatch.dropSession("room closed by the server");
      logPrintf("signal read: %v", msg.error());
      endThreads();
      sig.detach();
      conn->close();
      return ConnEnd::Reconnect;
    }
    // Comes before the filters below, so pongs and unreadable messages count as signs of life too.
    st.touch();
    if (*msg == kWordPong) continue;
    auto m = parseSigMsg(*msg);
    if (!m) continue;  // not a message the agent can read: ignored
    // A handler that throws costs only its own message; the connection and the loop go on.
    try {
      dispatch.handle(*m);
    } catch (const std::exception& e) {
      logPrintf("signal: handling %q failed: %v", m->Type, e.what());
    }
  }
}

}  // namespace

std::string signalURL(const Config& cfg, const AgentFacts& f) {
  std::string base = cfg.Signal;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An unset keyframe mode is sent as "restart". All trailing slashes were dropped from the base
  // above, so the path starts with a single one.
  std::string kf = f.kfMode.empty() ? "restart" : f.kfMode;
  // The token, the licence and the keyframe mode go as they stand; the rest is escaped.
  return base + "/ws?role=host&token=" + cfg.Token + "&device=" + queryEscape(cfg.DeviceID) +
         "&name=" + queryEscape(cfg.DeviceName) + "&v=" + queryEscape(agentVersion) +
         "&touch=" + (f.touch ? "true" : "false") + "&enc=" + queryEscape(f.encoder) +
         "&codecs=" + (f.hevc ? "h264,h265" : "h264") + "&ff=" + queryEscape(f.ffmpegVersion) +
         "&ffl=" + f.ffmpegLicence + "&kf=" + kf + "&caps=view,kick,prompts" + "&elev=" + (f.elevated ? "1" : "0");
}

// The token is part of the dialled address and may turn up in an error text, so each occurrence is
// masked before the line is logged. An empty token is skipped because find would match it
// everywhere and the loop would not end.
std::string connectFailedLine(int status, std::string_view err, std::string_view token, Duration retryIn) {
  std::string text(err);
  if (!token.empty()) {
    // The step of 7 is the length of "<token>". It jumps over the text just inserted, so a token
    // that itself occurs in the mask, such as "token", is not replaced again and again.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 7)) {
      text.replace(at, token.size(), "<token>");
    }
  }
  return gofmt("signal connect failed (status %d): %v; retry in %s", status, text, retryIn);
}

std::string notBuiltYet(std::string_view what) { return gofmt("this build does not do %s yet\n", what); }

void SignalingDeps::defaultExit(int status) {
  // _Exit runs no destructors or exit handlers and need not flush stdio, so the buffers are
  // written out by hand first.
  std::fflush(nullptr);
  std::_Exit(status);
}

// An empty result means that nobody has to be asked; a text is the reason that admit logs and
// sends to the phone.
std::optional<std::string> SignalingDeps::defaultConsentNeeded(const Config& cfg, const std::string&) {
  if (cfg.Consent == "ask" || cfg.Consent == "code") return std::string("this PC asks before anyone connects");
  return std::nullopt;
}

// Refuses every code, but sends the phone the reason first, since admit's caller expects a phone
// that is turned away to have been answered.
bool SignalingDeps::defaultCodeGate(signaler& sig, const std::string&, const OfferIdentity&, const std::string&,
                                    const std::string&) {
  sigMsg refused;
  refused.Type = "refused";
  refused.Why = "this PC cannot show the code needed to connect to it";
  logPrintf("consent: %s", refused.Why);
  sig.send(refused);
  return false;
}

void SignalingDeps::defaultReport(const Config& cfg, const std::string& kind, const std::string& text) {
  reportDiag(cfg, kind, text);
}

// The signaler and dispatcher are made once, outside the loop, so a session survives a reconnect.
// The dispatcher holds a reference to the signaler and is declared after it, so it is destroyed
// first.
void runSignaling(const Config& cfg, const Signal& quit, const SignalingDeps& deps, const SignalingOptions& opts) {
  signaler sig(opts.writeDeadline);
  Dispatcher dispatch(cfg, deps, sig);
  const std::string url = signalURL(cfg, deps.facts);
  const WsDialOptions dialOpts{opts.handshakeTimeout, opts.readLimit, opts.caFile};
  Duration backoff = opts.backoffStart;
  while (!quit.closed()) {
    auto conn = WsConn::dial(url, dialOpts);
    if (!conn) {
      logLine(connectFailedLine(conn.error().status, conn.error().err.text(), cfg.Token, backoff));
      // Waits on quit rather than sleeping, so a shutdown cuts the back-off short and still
      // reaches the dropSession below.
      if (quit.waitFor(backoff)) break;
      // The wait doubles up to the cap: a start of 1 s and a cap of 30 s would give 1, 2, 4, 8,
      // 16, 30, 30. A successful dial sets it back to the start.
      backoff = std::min(backoff * 2, opts.backoffMax);
      continue;
    }
    backoff = opts.backoffStart;
    if (serveConnection(*conn, quit, deps, opts, sig, dispatch) == ConnEnd::Exited) return;
    if (quit.waitFor(opts.reconnectDelay)) break;
  }
  dispatch.dropSession("shutdown");
}

}  // namespace quor
