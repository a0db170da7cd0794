// The plan table: what each action says it does and how long it may take, the same on
// every system; the program or operation comes from the system's steps.
#include <charconv>

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/admin/bundle.h"
#include "host/admin/plan.h"

namespace quor::admin {
namespace {

constexpr std::chrono::seconds kPlanDeadline{60};
constexpr std::chrono::seconds kBundleDeadline{120};
constexpr std::chrono::seconds kRestartDeadline{90};

// The catalogue has checked the port; this gives its plain decimal form ("+80" is 80).
Result<std::string> portNumber(const std::string& value) {
  // from_chars takes no leading plus, so one is removed by hand. Empty text gives an error code,
  // "80x" stops before the end, and "+-5" parses as -5 and fails the range.
  std::string_view digits = trimSpace(value);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  long port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return fail(errorf("%w: %q is not a port", Error("an argument is not allowed"), value));
  }
  // Printing the number again drops leading zeros: "0080" becomes "80", the form the steps are
  // promised.
  return gofmt("%d", port);
}

}  // namespace

// Each branch sets the description, picks a step and takes its value; the shared tail then lets
// that step fill in the program or operation. A new action needs a branch here as well as a
// catalogue entry.
Result<adminPlan> planWith(const PlanSteps& steps, const std::string& action,
                           const std::map<std::string, std::string>& args, const std::filesystem::path& cfgPath) {
  // A missing argument reads as empty text, not as an error.
  auto arg = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  std::string name(trimSpace(action));
  adminPlan p;
  p.Deadline = kPlanDeadline;
  const PlanStep* step = nullptr;
  std::string value;
  if (name == "command") {
    p.What = "run a command as the system account";
    step = &steps.command;
    value = arg("run");
  } else if (name == "port-who") {
    // The description keeps the text as it was sent, while the step gets the checked decimal form.
    p.What = "say what is listening on port " + arg("port");
    auto port = portNumber(arg("port"));
    if (!port) return fail(port.error());
    step = &steps.portWho;
    value = *port;
  } else if (name == "dns-flush") {
    p.What = "flush the DNS cache";
    step = &steps.dnsFlush;
  } else if (name == "print-queue-clear") {
    p.What = "clear the queue on " + arg("printer");
    step = &steps.printQueueClear;
    value = arg("printer");
  } else if (name == "service-state") {
    p.What = "read the state of the " + arg("name") + " service";
    step = &steps.serviceState;
    value = arg("name");
  } else if (name == "service-restart") {
    p.What = "restart the " + arg("name") + " service";
    p.Deadline = kRestartDeadline;
    step = &steps.serviceRestart;
    value = arg("name");
  } else if (name == "support-bundle") {
    p.What = "collect a support bundle";
    p.Deadline = kBundleDeadline;
    // The bundle is the same on every system, so it sets its operation here and returns before the
    // step lookup.
    p.Run = [cfgPath](const RunContext&) {
      auto r = supportBundle(cfgPath);
      if (!r) return std::pair<std::string, std::optional<Error>>{"", r.error()};
      return std::pair<std::string, std::optional<Error>>{*r, std::nullopt};
    };
    return p;
  } else {
    return fail(errorf("%w: %s has nothing to do", Error("no such action"), name));
  }
  // Past the branches step is never null, but the function it points to may be empty: Windows
  // clears the steps that run a program when System32 is unknown.
  if (!*step) return fail(errorf("this machine cannot carry out %q", name));
  // The step writes into p, which already carries What and Deadline; if it reports an error, the
  // half-filled plan is dropped.
  if (auto e = (*step)(p, value)) return fail(*e);
  return p;
}

Result<adminPlan> adminPlanFor(const std::string& action, const std::map<std::string, std::string>& args,
                               const std::filesystem::path& cfgPath) {
  return planWith(systemPlanSteps(), action, args, cfgPath);
}

}  // namespace quor::admin
