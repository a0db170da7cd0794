// Running a plan: a built-in operation, or a program whose output is gathered into a
// capped buffer while it runs.
#include <thread>

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/admin/plan.h"
#include "platform/child.h"

namespace quor::admin {
namespace {

// What a plan may run for when it names no deadline.
constexpr std::chrono::seconds kDefaultDeadline{60};
// Output kept from a program, and the most an operation's output may be: an answer always
// fits the pipe's 1 MiB limit.
constexpr int64_t kOutputCap = 65536;
// How long a killed program's output may take to finish (a child of it may hold the pipe).
constexpr std::chrono::seconds kDrainAfterKill{5};
// How often the run looks at its context while the program runs.
constexpr std::chrono::milliseconds kWatchEvery{20};

int64_t msSince(Deadline start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

void runOperation(const RunContext& ctx, const adminPlan& plan, adminResult& res, Deadline start) {
  auto [out, err] = plan.Run(ctx);
  res.TookMs = msSince(start);
  res.TimedOut = ctx.expired();
  if (err) {
    res.Error = err->text();
    res.ExitCode = -1;
  }
  if (static_cast<int64_t>(out.size()) > kOutputCap) {
    res.Truncated = static_cast<int64_t>(out.size()) - kOutputCap;
    out.resize(kOutputCap);
  }
  res.Output = std::move(out);
}

// The reader's state, shared with a reader thread that may outlive the run.
struct Gathered {
  std::mutex mu;
  capWriter w;
  Signal finished;
};

void runProgram(const RunContext& ctx, const adminPlan& plan, std::chrono::nanoseconds deadline, adminResult& res,
                Deadline start) {
  if (!isAbsProgram(plan.Exe)) {
    res.ExitCode = -1;
    res.Error = gofmt("refusing to run %q: a program must be named by its full path", plan.Exe);
    return;
  }
  platform::ChildOptions opts;
  opts.mergeStdout = true;
  opts.env = plan.Env;
  auto child = platform::startChild(std::string(trimSpace(plan.Exe)), plan.Args, opts);
  if (!child) {
    res.TookMs = msSince(start);
    res.ExitCode = -1;
    res.Error = child.error().text();
    return;
  }
  std::shared_ptr<platform::Child> proc = std::move(*child);
  auto g = std::make_shared<Gathered>();
  g->w.cap = kOutputCap;
  // The reader always drains the pipe, so the program never waits on a full buffer.
  std::thread reader([proc, g] {
    char buf[16384];
    for (;;) {
      auto n = proc->readErr(buf);
      if (!n || *n == 0) break;
      std::lock_guard lk(g->mu);
      g->w.write(std::string_view(buf, *n));
    }
    g->finished.close();
  });
  bool killed = false;
  while (!g->finished.waitFor(kWatchEvery)) {
    if (ctx.done()) {
      proc->kill();
      killed = true;
      break;
    }
  }
  if (killed) {
    g->finished.waitFor(kDrainAfterKill);
  }
  platform::ChildExit ex = proc->wait();
  if (g->finished.closed()) {
    reader.join();
  } else {
    reader.detach();  // something the program started still holds its output open
  }
  res.TookMs = msSince(start);
  {
    std::lock_guard lk(g->mu);
    res.Output = g->w.buf;
    res.Truncated = g->w.dropped;
  }
  if (killed && ctx.expired()) {
    res.TimedOut = true;
    res.Error = gofmt("stopped after %s", deadline);
  }
  if (ex.exited && ex.code != 0) {
    res.ExitCode = ex.code;
  } else if (!ex.exited) {
    res.ExitCode = -1;
    if (res.Error.empty()) res.Error = !ex.error.empty() ? ex.error : gofmt("ended by signal %d", ex.signal);
  }
}

}  // namespace

bool RunContext::sleep(std::chrono::nanoseconds d) const {
  Deadline until = std::min(deadlineIn(d), deadline);
  if (cancel) {
    if (cancel->waitUntil(until)) return true;
  } else {
    std::this_thread::sleep_until(until);
  }
  return done();
}

void capWriter::write(std::string_view b) {
  int64_t room = cap - static_cast<int64_t>(buf.size());
  auto n = static_cast<int64_t>(b.size());
  if (room <= 0) {
    dropped += n;
  } else if (room < n) {
    buf.append(b.substr(0, static_cast<size_t>(room)));
    dropped += n - room;
  } else {
    buf.append(b);
  }
}

bool isAbsProgram(std::string_view path) {
  std::string_view p = trimSpace(path);
  if (p.empty() || p.find_first_of("\"<>|") != std::string_view::npos) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  if (p.starts_with("\\\\")) return true;
  return p[0] == '/';
}

adminResult runAdminPlan(const RunContext& outer, const adminPlan& plan) {
  std::chrono::nanoseconds deadline = plan.Deadline > std::chrono::nanoseconds::zero() ? plan.Deadline : kDefaultDeadline;
  RunContext ctx{std::min(outer.deadline, deadlineIn(deadline)), outer.cancel};
  adminResult res;
  res.What = plan.What;
  Deadline start = SteadyClock::now();
  if (plan.Run) {
    runOperation(ctx, plan, res, start);
  } else {
    runProgram(ctx, plan, deadline, res, start);
  }
  return res;
}

Json resultJson(const adminResult& r) {
  Json j = {{"what", r.What},         {"output", r.Output},       {"exit", r.ExitCode},
            {"tookMs", r.TookMs},     {"timedOut", r.TimedOut}, {"truncated", r.Truncated}};
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;  // written with jsonCompact, which turns bytes that are not UTF-8 into U+FFFD
}

Result<adminResult> resultFromJson(std::string_view bytes) {
  auto j = parseJson(bytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(gofmt("cannot read a %s as a result", jsonTypeName(*j)));
  adminResult r;
  try {
    r.What = j->value("what", "");
    r.Output = j->value("output", "");
    r.ExitCode = j->value("exit", int64_t{0});
    r.TookMs = j->value("tookMs", int64_t{0});
    r.TimedOut = j->value("timedOut", false);
    r.Truncated = j->value("truncated", int64_t{0});
    r.Error = j->value("error", "");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return r;
}

}  // namespace quor::admin
