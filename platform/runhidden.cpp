// runHidden, on the portable child facility: the same on every system.
#include "platform/child.h"
#include "platform/service.h"

namespace quor::platform {

Result<HiddenRun> runHidden(const std::string& program, const std::vector<std::string>& args) {
  ChildOptions o;
  o.mergeStdout = true;
  auto child = startChild(program, args, o);
  if (!child) return fail(child.error());
  HiddenRun r;
  char buf[4096];
  // Drained before wait, since a child blocked on writing output that nobody reads might never
  // exit. A read error ends the loop like the end of output and keeps what was collected.
  for (;;) {
    auto n = (*child)->readErr(buf);
    if (!n || *n == 0) break;
    r.output.append(buf, *n);
  }
  ChildExit e = (*child)->wait();
  // -1 marks a child that did not end by exiting.
  r.exitCode = e.exited ? static_cast<int>(e.code) : -1;
  return r;
}

std::vector<std::vector<std::string>> restoreTaskSteps(const std::string& task) {
  return {{"/Change", "/TN", task, "/ENABLE"}, {"/Run", "/TN", task}};
}

}  // namespace quor::platform
