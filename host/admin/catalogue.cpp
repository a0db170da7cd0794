/*
 * Holds the fixed list of admin actions and decides whether a request fits one of them. adminAllow
 * finds the entry by name, tests the free-form switch, runs the check of each declared parameter
 * and then refuses undeclared arguments. The checks return nothing for a good value and an error
 * wrapping notAllowed otherwise. The listing for the phone is built from the same entries and
 * switch, so the offer and the decision stay in step.
 */
#include "host/admin/catalogue.h"

#include <re2/re2.h>

#include "common/gofmt.h"
#include "common/strings.h"

namespace quor::admin {
namespace {

// The longest free-form command, in bytes after trimming white space.
constexpr size_t kMaxCommandBytes = 2000;
constexpr int kMaxPort = 65535;

const Error& notAllowed() {
  static const Error e("an argument is not allowed");
  return e;
}

std::optional<Error> checkServiceName(const std::string& v) {
  // PartialMatch would accept a match anywhere, so the ^ and $ are what make the whole value
  // count. Blanks, quotes, slashes and line feeds are refused. The pattern is compiled once, on
  // first use.
  static const RE2 re("^[A-Za-z0-9_.\\-]{1,80}$");
  if (RE2::PartialMatch(v, re)) return std::nullopt;
  return errorf("%w: %q is not a Windows service name", notAllowed(), v);
}

std::optional<Error> checkPrinter(const std::string& v) {
  // As for service names, plus blanks and parentheses: "Office (2)" passes, while a name with a
  // backslash does not.
  static const RE2 re("^[A-Za-z0-9 _.()\\-]{1,80}$");
  if (RE2::PartialMatch(v, re)) return std::nullopt;
  return errorf("%w: %q is not a printer name", notAllowed(), v);
}

std::optional<Error> checkPort(const std::string& v) {
  // A plain decimal number: digits only, with an optional sign as the number reader takes it.
  std::string_view d = v;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  // The limit of 10 digits keeps stoll from overflowing, and a lone sign leaves d empty and fails.
  // So "+80" and "0080" pass as 80, while "-80", "0" and "65536" are refused.
  bool digits = !d.empty() && d.size() <= 10 && d.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits && v[0] != '-') {
    long long n = std::stoll(std::string(d));
    if (n >= 1 && n <= kMaxPort) return std::nullopt;
  }
  return errorf("%w: %q is not a port", notAllowed(), v);
}

std::optional<Error> checkCommand(const std::string& v) {
  // White space alone trims to length 0 and is refused.
  size_t n = trimSpace(v).size();
  if (n >= 1 && n <= kMaxCommandBytes) return std::nullopt;
  return errorf("%w: a command must be between 1 and 2000 characters", notAllowed());
}

}  // namespace

const std::vector<adminAction>& adminCatalogue() {
  // Built on the first call and constant afterwards, so pointers to its entries stay valid. Names
  // must stay unique, as the lookup in adminAllow keeps the last match. The closing flag of an
  // entry marks it as free-form, which ties it to the switch.
  static const std::vector<adminAction> catalogue = {
      {"service-restart", "Restart a Windows service",
       "Stops the named service and starts it again, through the service manager.",
       {{"name", "the service's name, e.g. Spooler", checkServiceName}}, false},
      {"service-state", "Say whether a Windows service is running",
       "Reads the named service's state and start type. Changes nothing.",
       {{"name", "the service's name", checkServiceName}}, false},
      {"dns-flush", "Flush the DNS cache",
       "Clears the resolver cache, for when a machine is reaching the wrong address.", {}, false},
      {"print-queue-clear", "Clear a printer's queue",
       "Cancels every job waiting on that printer. The printer itself is left alone.",
       {{"printer", "the printer's name", checkPrinter}}, false},
      {"port-who", "Say what is listening on a port",
       "Names the program holding a port, for when something will not start. Changes nothing.",
       {{"port", "the port number", checkPort}}, false},
      {"support-bundle", "Collect a support bundle",
       "Gathers this machine's own logs and settings into one file, and says where it is. No customer data.", {},
       false},
      {"command", "Run a command as the system account",
       "Off unless switched on for this machine. Runs exactly what is typed, as the system account, and says so on "
       "the machine's own screen while it runs.",
       {{"run", "the command", checkCommand}}, true},
  };
  return catalogue;
}

Result<adminAction> adminAllow(const std::string& action, const std::map<std::string, std::string>& args,
                               bool freeFormOn) {
  std::string_view name = trimSpace(action);
  const adminAction* found = nullptr;
  for (const auto& a : adminCatalogue()) {
    if (a.Name == name) found = &a;
  }
  if (!found) return fail(errorf("%w: %q", Error("no such action"), std::string(name)));
  // Tested before the arguments, so with the switch off a free-form request gets this answer
  // whatever it carries.
  if (found->Free && !freeFormOn) return fail("free-form commands are switched off on this machine");
  for (const auto& p : found->Param) {
    auto it = args.find(p.Name);
    // Every declared parameter is required, and the first one missing or failing its check decides
    // the error.
    if (it == args.end()) return fail(errorf("%w: %s needs %q", notAllowed(), found->Name, p.Name));
    if (auto e = p.check(it->second)) return fail(*e);
  }
  std::vector<std::string> extra;  // args is ordered, so these come sorted
  for (const auto& [k, v] : args) {
    bool known = false;
    for (const auto& p : found->Param) known = known || p.Name == k;
    if (!known) extra.push_back(k);
  }
  // Undeclared arguments have passed no check, so they refuse the request instead of being
  // dropped. For dns-flush with "force" and "all", the message names "all, force".
  if (!extra.empty()) {
    std::string joined;
    for (const auto& k : extra) joined += (joined.empty() ? "" : ", ") + k;
    return fail(errorf("%w: %s takes no %q", notAllowed(), found->Name, joined));
  }
  // Returns a copy of the entry. Its Name is the catalogue's own spelling, without any white space
  // around the requested name, and decide plans from that.
  return *found;
}

Json adminCatalogueForPhone(bool freeFormOn) {
  Json list = Json::array();
  for (const auto& a : adminCatalogue()) {
    // This only shapes what is shown; adminAllow tests the switch again for each request.
    if (a.Free && !freeFormOn) continue;
    Json params = Json::array();
    for (const auto& p : a.Param) params.push_back({{"name", p.Name}, {"about", p.About}});
    list.push_back({{"name", a.Name}, {"title", a.Title}, {"about", a.About}, {"params", params}, {"free", a.Free}});
  }
  return list;
}

Json adminOffer(bool helperPresent, bool freeFormOn) {
  // Without a helper the reply has neither "actions" nor "freeForm", so a reader must look at
  // "helper" first.
  if (!helperPresent) return Json{{"helper", false}};
  return Json{{"helper", true}, {"actions", adminCatalogueForPhone(freeFormOn)}, {"freeForm", freeFormOn}};
}

}  // namespace quor::admin
