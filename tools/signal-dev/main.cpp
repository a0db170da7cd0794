// quor-signal-dev: the development signaling server as a program. It serves until
// SIGINT or SIGTERM and logs one line per connection and request (never a token or the
// phone secret).
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/flags.h"
#include "common/json.h"
#include "common/log.h"
#include "tools/signal-dev/server.h"

namespace {

using quor::Error;
using quor::Result;
using quor::fail;
using quor::gofmt;

// Turns the command line into ServerOptions, starts the server and waits for a signal to stop it.
// defineFlags returns pointers to flag values, which buildOptions reads after parsing, with
// splitAddr, policyOptions and the file readers each passing their first error up. Bad arguments
// or options exit with 2, a server that does not start with 1, and a stop by signal with 0. The
// main thread then runs nothing but the signal wait, and the server object lives until it is reset
// at the end.
constexpr const char* kDefaultAddr = "127.0.0.1:8787";

// The pointers lead to values held outside this struct and are worth reading only after the flags
// are parsed. Most text flags default to "", which the code below takes as "not given".
struct Args {
  std::string *addr, *tokenFile, *phoneSecret, *staticDir, *dlDir, *iceFile, *measureFile, *tlsCert, *tlsKey;
  std::vector<std::string>* tokens;
  std::string *adminSecretFile, *stunPort, *turnSecretFile;
  std::vector<std::string>*turnUrls, *tokenDevices, *setupCodes;
};

Args defineFlags(quor::FlagSet& fs) {
  Args a;
  a.addr = fs.text("addr", kDefaultAddr, "address to listen on, host:port");
  a.tokens = fs.list("token", "a host token that opens a room (may repeat)");
  a.tokenFile = fs.text("token-file", "", "file with host tokens, one a line (# starts a comment)");
  a.phoneSecret = fs.text("phone-secret", "", "secret the phones give (?secret=); none refuses phones");
  a.staticDir = fs.text("static", "", "folder served at / (the web phone)");
  a.dlDir = fs.text("dl", "", "folder served at /dl/ (agent.json, packages)");
  a.iceFile = fs.text("ice-file", "", "JSON answer of /ice: {\"iceServers\":[...],\"turn\":false}");
  a.measureFile = fs.text("measure-file", "", "file the phones' reports (POST /phone-report) are appended to, one JSON line each");
  a.tlsCert = fs.text("tls-cert", "", "certificate chain (PEM): serve https and wss");
  a.tlsKey = fs.text("tls-key", "", "private key (PEM) of -tls-cert");
  a.adminSecretFile = fs.text("admin-secret-file", "", "file holding the bearer of the /admin/ endpoints (send, rotate, probe, diag)");
  a.stunPort = fs.text("stun-port", "", "answer STUN Binding Requests on this UDP port of the -addr host (0: any)");
  a.turnSecretFile = fs.text("turn-secret-file", "", "file holding the TURN server's shared secret");
  a.turnUrls = fs.list("turn-url", "a TURN URL handed out by /ice with fresh credentials (may repeat)");
  a.tokenDevices = fs.list("token-device", "token=device: the token opens only that device (may repeat)");
  a.setupCodes = fs.list("setup-code", "a one-time setup code POST /enroll/claim accepts, like ABCDE-FGHJK (may repeat)");
  return a;
}

// Binary mode keeps the bytes as they are, line ends included. An empty file is no error here;
// readSecret makes it one.
Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(gofmt("open %s: cannot read it", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends to `out`, so tokens given with -token stay in front of those from the file.
Result<void> readTokenFile(const std::string& path, std::vector<std::string>& out) {
  auto text = readText(path);
  if (!text) return fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "  abc \r" gives b = 2 and e = 4, so three characters, "abc", are kept. Trimming \r lets
    // files with Windows line ends work.
    size_t b = line.find_first_not_of(" \t\r"), e = line.find_last_not_of(" \t\r");
    // A # counts only as the first character after blanks; in "abc # x" the whole text is the
    // token.
    if (b == std::string::npos || line[b] == '#') continue;
    out.push_back(line.substr(b, e - b + 1));
  }
  return {};
}

Result<void> splitAddr(const std::string& addr, quor::signaldev::ServerOptions& o) {
  // The last colon splits, because an IPv6 host has colons of its own: "[::1]:8787" gives "[::1]"
  // and "8787", and the brackets are then removed.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(gofmt("-addr %q: want host:port", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // An empty port needs its own test, as strtol would read it as 0 with nothing left over. A
  // number too large for long comes back as the largest long and fails the range test.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return fail(gofmt("-addr %q: bad port", addr));
  // ":8787" therefore listens on loopback only, not on all interfaces.
  o.bindAddress = host.empty() ? "127.0.0.1" : host;
  o.port = static_cast<uint16_t>(p);
  return {};
}

// A secret read from a file (never from the command line, where others could see it).
Result<std::string> readSecret(const std::string& path) {
  auto text = readText(path);
  if (!text) return fail(text.error());
  // Only the end is trimmed, mainly for the newline that editors add; blanks at the start remain
  // part of the secret.
  std::string s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return fail(gofmt("%s: empty", path));
  return s;
}

Result<void> policyOptions(const Args& a, quor::signaldev::ServerOptions& o) {
  if (!a.adminSecretFile->empty()) {
    auto s = readSecret(*a.adminSecretFile);
    if (!s) return fail(s.error());
    o.adminSecret = *s;
  }
  if (!a.stunPort->empty()) {
    char* end = nullptr;
    long p = std::strtol(a.stunPort->c_str(), &end, 10);
    // Port 0 passes and asks for any free port. The empty string was excluded above, so strtol has
    // some text to read.
    if (*end != '\0' || p < 0 || p > 65535) return fail(gofmt("-stun-port %q: bad port", *a.stunPort));
    o.stunPort = static_cast<int>(p);
  }
  // Comparing the two empty() results is true exactly when one flag is given without the other.
  if (a.turnSecretFile->empty() != a.turnUrls->empty()) return fail("-turn-secret-file and -turn-url go together");
  if (!a.turnSecretFile->empty()) {
    auto s = readSecret(*a.turnSecretFile);
    if (!s) return fail(s.error());
    o.turn = quor::signaldev::ServerOptions::Turn{*s, *a.turnUrls};
  }
  for (const auto& td : *a.tokenDevices) {
    // The first "=" splits, so "abc=pc=1" binds token "abc" to device "pc=1". The error does not
    // repeat the value, which holds a token. If a token is given twice, the later device replaces
    // the earlier one.
    size_t eq = td.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == td.size()) return fail("-token-device: want token=device");
    o.tokenDevices[td.substr(0, eq)] = td.substr(eq + 1);
  }
  return {};
}

Result<quor::signaldev::ServerOptions> buildOptions(const Args& a) {
  quor::signaldev::ServerOptions o;
  if (auto ok = splitAddr(*a.addr, o); !ok) return fail(ok.error());
  o.hostTokens = *a.tokens;
  o.setupCodes = *a.setupCodes;
  if (!a.tokenFile->empty()) {
    if (auto ok = readTokenFile(*a.tokenFile, o.hostTokens); !ok) return fail(ok.error());
  }
  // Tested after both sources are merged, so a token file holding only comments is refused unless
  // -token was given too.
  if (o.hostTokens.empty()) return fail("give at least one host token (-token or -token-file)");
  o.phoneSecret = *a.phoneSecret;
  o.staticDir = *a.staticDir;
  o.dlDir = *a.dlDir;
  o.measureFile = *a.measureFile;
  if (!a.iceFile->empty()) {
    auto text = readText(*a.iceFile);
    if (!text) return fail(text.error());
    auto ice = quor::parseJson(*text);
    if (!ice) return fail(gofmt("-ice-file %s: %v", *a.iceFile, ice.error()));
    o.ice = std::move(*ice);
  }
  // From here on the certificate and the key are both set or both empty, so testing the
  // certificate alone is enough when o.tls is filled.
  if (a.tlsCert->empty() != a.tlsKey->empty()) return fail("-tls-cert and -tls-key go together");
  if (auto ok = policyOptions(a, o); !ok) return fail(ok.error());
  if (!a.tlsCert->empty()) o.tls = std::pair{std::filesystem::path(*a.tlsCert), std::filesystem::path(*a.tlsKey)};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  quor::FlagSet fs("quor-signal-dev");
  Args args = defineFlags(fs);
  // argv[0], the program name, is skipped. The flag values behind `args` are ready once this
  // returns.
  quor::parseFlagsOrExit(fs, std::vector<std::string>(argv + 1, argv + argc));
  if (!fs.args().empty()) {
    std::cerr << gofmt("unexpected argument %q", fs.args().front()) << "\n" << fs.usage();
    return 2;
  }
  auto options = buildOptions(args);
  if (!options) {
    std::cerr << "quor-signal-dev: " << options.error().text() << "\n";
    return 2;
  }
  // Taken over before the server says it listens, so that a stop request that follows
  // that line at once is never met by the default action.
  boost::asio::io_context signals;
  boost::asio::signal_set stop(signals, SIGINT, SIGTERM);
  // Both values are taken before the options are moved into start, since a moved-from object can
  // no longer be relied on for the log line.
  size_t tokens = options->hostTokens.size();
  bool phones = !options->phoneSecret.empty();
  auto server = quor::signaldev::Server::start(std::move(*options));
  if (!server) {
    quor::logPrintf("quor-signal-dev: %v", server.error());
    return 1;
  }
  quor::logPrintf("quor-signal-dev listening on %s (WebSocket %s/ws; %d host tokens; phones %s)",
                  (*server)->httpBase(), (*server)->wsBase(), tokens, phones ? "accepted" : "refused");

  // Prints the port the server reports, which is the useful one when -stun-port was 0 and the
  // system chose it.
  if ((*server)->stunPort() != 0) quor::logPrintf("quor-signal-dev: STUN answers on udp port %d", (*server)->stunPort());
  // The wait must be queued before run, which returns at once when it has no work. It is armed
  // only once, so after the first signal nothing is left to do and run returns.
  stop.async_wait([](const boost::system::error_code&, int sig) {
    quor::logPrintf("quor-signal-dev: signal %d; stopping", sig);
  });
  signals.run();
  // Destroys the server here, not at the end of main, so that the "stopped" line is logged after
  // its destructor has finished.
  server->reset();
  quor::logPrintf("quor-signal-dev: stopped");
  return 0;
}
