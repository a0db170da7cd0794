#include "host/admin/pipeserve.h"

#include "common/gofmt.h"
#include "common/log.h"

namespace quor::admin {
namespace {

// How long an instance waits for a client before the loop makes a fresh one.
constexpr std::chrono::seconds kConnectWait{30};
// Each read or write of a frame may wait this long for the other end.
constexpr std::chrono::seconds kIoWait{20};
// Everything one request may take, its plan included.
constexpr std::chrono::seconds kHandleLimit{180};
// Waits of the loop: nobody at the console; a pipe that could not be made; retaking the name.
constexpr std::chrono::seconds kNoUserRetry{5};
constexpr std::chrono::seconds kCreateRetry{10};
constexpr std::chrono::seconds kRetakeRetry{1};
// How often a connection's watcher looks for the stop.
constexpr std::chrono::milliseconds kWatchEvery{50};
// How often an instance waiting for a client asks who is at the console: a new user there
// ends the wait, so the next instance admits them and the previous user no longer.
constexpr std::chrono::seconds kUserCheckEvery{1};
// The helper waits this long for an instance to be free.
constexpr std::chrono::milliseconds kPresentWait{200};

bool sleepCtx(const std::shared_ptr<const Signal>& stop, std::chrono::nanoseconds d) { return !stop->waitFor(d); }

}  // namespace

Result<void> adminServeOne(std::shared_ptr<const Signal> stop, platform::PipeServer& pipe, const adminServer& srv,
                           const std::function<bool()>& userChanged) {
  auto finished = std::make_shared<Signal>();
  std::unique_ptr<platform::PipeConn> conn;
  std::mutex connMu;
  // The watcher ends every wait of this connection at once when the helper stops, and the
  // wait for a client when the console's user changes.
  std::thread watcher([&, stop, finished] {
    Deadline nextUserCheck = deadlineIn(kUserCheckEvery);
    while (!finished->waitFor(kWatchEvery)) {
      if (!stop->closed()) {
        if (!userChanged || SteadyClock::now() < nextUserCheck) continue;
        nextUserCheck = deadlineIn(kUserCheckEvery);
        {
          std::lock_guard lk(connMu);
          if (conn) continue;  // a client already admitted is served
        }
        if (userChanged()) {
          pipe.cancel();
          return;
        }
        continue;
      }
      pipe.cancel();
      std::lock_guard lk(connMu);
      if (conn) conn->cancel();
      return;
    }
  });
  struct Join {
    std::shared_ptr<Signal> f;
    std::thread& t;
    ~Join() {
      f->close();
      t.join();
    }
  } join{finished, watcher};

  auto accepted = pipe.accept(kConnectWait);
  if (!accepted) return fail(accepted.error());
  if (!*accepted) return {};
  {
    std::lock_guard lk(connMu);
    conn = std::move(*accepted);
    if (stop->closed()) conn->cancel();
  }
  uint32_t pid = conn->peerPid();
  auto req = platform::readFrame(*conn, platform::kAdminRequestLimit, kIoWait, platform::PipeSide::Server);
  if (!req) {
    Error e = errorf("reading the request from pid %d: %w", pid, req.error());
    // A request that never reached the decision server is still on the record.
    if (srv.Audit) {
      adminAudit a;
      a.At = srv.Now ? srv.Now() : Clock::now();
      a.Device = srv.Device;
      a.ClientPID = pid;
      a.Why = e.text();
      srv.Audit(a);
    }
    return fail(e);
  }
  RunContext ctx{deadlineIn(kHandleLimit), stop};
  std::string answer = srv.handle(ctx, *req, pid);
  if (auto w = platform::writeFrame(*conn, answer, platform::kAdminAnswerLimit, kIoWait, platform::PipeSide::Server); !w) {
    return fail(errorf("the answer could not be delivered to pid %d: %w", pid, w.error()));
  }
  conn->flush();
  return {};
}

void serveAdminPipe(std::shared_ptr<const Signal> stop, const adminServer& srv, const PipeServeOptions& opts) {
  auto log = [&](const std::string& s) { opts.log ? opts.log(s) : logLine(s); };
  auto consoleUser = [&] { return opts.consoleUser ? opts.consoleUser() : platform::consoleUserId(); };
  std::unique_ptr<platform::PipeServer> previous;
  std::string previousUser;
  while (!stop->closed()) {
    auto user = consoleUser();
    if (!user) {
      // Nobody at the console: the name stays held, by an instance that admits no user.
      if (previous && !previousUser.empty()) {
        auto bare = platform::newAdminPipe(opts.name, "", false);
        previous = bare ? std::move(*bare) : nullptr;
        previousUser.clear();
      }
      sleepCtx(stop, kNoUserRetry);
      continue;
    }
    auto inst = platform::newAdminPipe(opts.name, *user, previous == nullptr);
    if (!inst) {
      if (previous) {
        log(gofmt("admin helper: this process may not add an instance of its own pipe (%v); retaking the name",
                  inst.error()));
        previous.reset();
        sleepCtx(stop, kRetakeRetry);
      } else {
        log(gofmt("admin helper: the pipe could not be created: %v", inst.error()));
        sleepCtx(stop, kCreateRetry);
      }
      continue;
    }
    previous = std::move(*inst);
    previousUser = *user;
    auto changed = [&consoleUser, admitted = *user] {
      auto now = consoleUser();
      return !now || *now != admitted;
    };
    if (auto r = adminServeOne(stop, *previous, srv, changed); !r && !stop->closed()) {
      log(gofmt("admin helper: %v", r.error()));
    }
  }
  previous.reset();
}

bool adminHelperPresent(const std::string& name) { return platform::adminPipeReady(name, kPresentWait); }

Result<adminResult> askTheService(std::string_view request, const std::string& name) {
  auto answer = platform::adminExchange(name, request);
  if (!answer) return fail(answer.error());
  auto r = resultFromJson(*answer);
  if (!r) return fail(errorf("the helper's answer could not be read: %w", r.error()));
  return r;
}

}  // namespace quor::admin
