// What system mode costs each injection: the verdict read on every input message, and a
// job handed to the desk input thread and waited for, against the same job run on the
// caller (outside system mode).   bin/desk_bench
#include <benchmark/benchmark.h>

#include "host/desktop/desktop.h"
#include "host/desktop/deskinput.h"

namespace quor::desk {
namespace {

struct OnlyDesk : platform::DesktopHandle {
  const std::string& name() const override { return n; }
  std::string n = "Default";
};

DeskInputThread::Host hostFor(DeskBoard& board) {
  DeskInputThread::Host h;
  h.board = &board;
  h.openInputDesktop = []() -> Result<std::unique_ptr<platform::DesktopHandle>> {
    return std::unique_ptr<platform::DesktopHandle>(std::make_unique<OnlyDesk>());
  };
  h.setThreadDesktop = [](platform::DesktopHandle&) -> Result<void> { return {}; };
  return h;
}

void publishNormal(DeskBoard& board) {
  deskState s;
  s.Verdict = deskVerdict::Normal;
  s.Desktop = "Default";
  board.setDeskState(s);
}

void BM_VerdictNow(benchmark::State& state) {
  DeskBoard board;
  board.setSystemMode(true);
  publishNormal(board);
  for (auto _ : state) benchmark::DoNotOptimize(board.verdictNow());
}
BENCHMARK(BM_VerdictNow);

void BM_JobOnDeskThread(benchmark::State& state) {
  DeskBoard board;
  board.setSystemMode(state.range(0) == 1);
  publishNormal(board);
  DeskInputThread thread(hostFor(board));
  auto counter = std::make_shared<int64_t>(0);
  for (auto _ : state) {
    bool ran = thread.run([counter] { ++*counter; });
    benchmark::DoNotOptimize(ran);
  }
  state.SetLabel(state.range(0) == 1 ? "system mode: on the desk input thread" : "outside system mode: on the caller");
}
BENCHMARK(BM_JobOnDeskThread)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace quor::desk

BENCHMARK_MAIN();
