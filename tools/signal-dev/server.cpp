// The server object: options checked, socket listening, one I/O thread; and the test
// hooks, which read the shared records or run on the I/O thread and wait for it.
#include <fstream>
#include <future>
#include <thread>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev {

using namespace detail;

namespace {

// After a failed accept (out of descriptors, say) the listener pauses this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kMaxTokenLength = 512;

// Runs before the server object exists and reports the first problem it meets, so a bad option
// fails the start before any socket is opened.
Result<void> checkOptions(const ServerOptions& o) {
  for (size_t i = 0; i < o.hostTokens.size(); i++) {
    const std::string& t = o.hostTokens[i];
    bool ok = !t.empty() && t.size() <= kMaxTokenLength;
    // Accepts 0x21 to 0x7e, so a space (0x20) or a DEL (0x7f) spoils the token. Reading the
    // characters as unsigned keeps bytes from 0x80 up from turning negative.
    for (unsigned char c : t) ok = ok && c > 0x20 && c < 0x7f;
    if (!ok) return fail(gofmt("host token %d: not a usable token (1-%d printable characters, no blanks)", i + 1,
                               kMaxTokenLength));
  }
  // Null is fine and means an empty list. iceAnswer appends to "iceServers" without looking, so
  // anything else must hold a list there.
  if (!o.ice.is_null() && !(o.ice.is_object() && o.ice.contains("iceServers") && o.ice["iceServers"].is_array())) {
    return fail("ice: want an object with an \"iceServers\" list");
  }
  for (const auto& [dir, what] : {std::pair{&o.staticDir, "static"}, std::pair{&o.dlDir, "dl"}}) {
    std::error_code ec;
    // With an error code passed in, a path that is missing or unreadable counts as not a folder
    // and does not throw.
    if (!dir->empty() && !std::filesystem::is_directory(*dir, ec)) {
      return fail(gofmt("%s folder %s: not a folder", what, dir->string()));
    }
  }
  if (!o.measureFile.empty()) {
    // Opening in append mode keeps what the file holds and creates it when it is missing, so a
    // successful check may leave an empty file behind.
    std::ofstream probe(o.measureFile, std::ios::app);
    if (!probe) return fail(gofmt("measurement file %s: cannot append to it", o.measureFile.string()));
  }
  return {};
}

// These asio calls throw on failure. The two separate try blocks let the message name the file
// that is at fault, the certificate or the key.
Result<void> loadTls(ssl::context& ctx, const std::filesystem::path& cert, const std::filesystem::path& key) {
  try {
    // With these versions switched off, the oldest protocol left is TLS 1.2.
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain_file(cert.string());
  } catch (const std::exception& e) {
    return fail(gofmt("tls certificate %s: %v", cert.string(), e.what()));
  }
  try {
    ctx.use_private_key_file(key.string(), ssl::context::pem);
  } catch (const std::exception& e) {
    return fail(gofmt("tls key %s: %v", key.string(), e.what()));
  }
  return {};
}

}  // namespace

// The order of the members matters. They are destroyed from last to first, so rooms, acceptor,
// retry and stun go before the ioc and shared they were built on, and tls outlives the handlers
// still stored in ioc. An Impl must also stay at one address, because its handlers and ctx refer
// to it.
struct Server::Impl {
  explicit Impl(ServerOptions o) : shared(std::move(o)), rooms(shared), acceptor(ioc), retry(ioc), stun(ioc, shared) {}

  Shared shared;
  std::optional<ssl::context> tls;
  // The hint of 1 tells asio that a single thread runs this context. Code on other threads has to
  // go through onIo to touch the rooms.
  asio::io_context ioc{1};
  Rooms rooms;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  StunResponder stun;
  uint16_t stunPort = 0;
  // The TLS pointer starts out null; start() sets it once a certificate is loaded.
  Context ctx{ioc, shared, rooms, nullptr};
  uint16_t port = 0;
  std::string host;
  std::thread thread;

  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is reported.
  Result<void> listen() {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(shared.opts.bindAddress, ec);
    if (ec) return fail(gofmt("bind address %q: %v", shared.opts.bindAddress, ec.message()));
    tcp::endpoint ep(addr, shared.opts.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(gofmt("listen on %s: %v", ep.address().to_string() + ":" + std::to_string(ep.port()),
                              ec.message()));
    // Asked of the socket because the option may be 0; this is the port the system really gave.
    port = acceptor.local_endpoint().port();
    host = addr.is_unspecified() ? std::string("127.0.0.1") : addr.to_string();
    if (addr.is_v6() && !addr.is_unspecified()) host = "[" + host + "]";
    return {};
  }

  void doAccept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // The wait was cancelled, as happens when the acceptor is closed, so no new one is started.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        logPrintf("accept: %v", ec.message());
        // Accepting again at once could fail the same way over and over and keep the thread busy.
        // The timer calls doAccept again unless its own wait ends in an error.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](boost::system::error_code e) {
          if (!e) doAccept();
        });
        return;
      }
      serveSocket(std::move(socket), ctx);
      // Each accept serves a single connection, so the next one has to be started here or the
      // server would take no more.
      doAccept();
    });
  }

  // An exception thrown by a handler leaves ioc.run(), and calling it again carries on with the
  // remaining work, so one failing connection does not end the thread. A normal return means the
  // context was stopped or ran out of work.
  void run() {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logPrintf("signal-dev: %v", e.what());
      }
    }
  }

  // Runs f on the I/O thread and returns its result.
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    // Posting from the I/O thread and then waiting would block the very thread that has to run the
    // task.
    if (ioc.get_executor().running_in_this_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The task is captured by reference, which works because get() keeps this frame waiting for
    // the result. It also passes on an exception thrown by f. The I/O thread must be running, or
    // the wait does not end.
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Waits on the shared records until pred holds.
  template <class P>
  bool waitFor(std::chrono::milliseconds timeout, P pred) const {
    std::unique_lock lk(shared.m);
    // The predicate is tested before the first wait, so a condition that already holds returns at
    // once. It runs with shared.m held, and on a timeout the result is its last value.
    return shared.cv.wait_for(lk, timeout, pred);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Everything that can be refused is tried before the thread starts: options, certificate,
// listening socket, STUN port. On failure the unfinished Impl is simply destroyed. Until the
// thread runs nobody else sees the shared records, so they are filled without the lock.
Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  if (auto ok = checkOptions(options); !ok) return fail(ok.error());
  auto impl = std::make_unique<Impl>(std::move(options));
  // The options were moved into the Impl, so from here on they are read from there.
  const ServerOptions& o = impl->shared.opts;
  if (o.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    if (auto ok = loadTls(*impl->tls, o.tls->first, o.tls->second); !ok) return fail(ok.error());
    impl->ctx.tls = &*impl->tls;
  }
  impl->shared.acceptedTokens = o.hostTokens;
  if (!o.hostTokens.empty()) impl->shared.currentToken = o.hostTokens.front();
  impl->shared.tokenDevices = o.tokenDevices;
  // Codes are stored in normalised form, so two spellings that normalise alike count as one code.
  for (const auto& code : o.setupCodes) impl->shared.setupCodes[normaliseSetupCode(code)] = false;
  if (auto ok = impl->listen(); !ok) return fail(ok.error());
  if (o.stunPort >= 0) {
    auto port = impl->stun.open(o.bindAddress, static_cast<uint16_t>(o.stunPort));
    if (!port) return fail(port.error());
    impl->stunPort = *port;
  }
  // The first accept is queued before the thread starts; a context without work would make run()
  // return at once and end the thread.
  impl->doAccept();
  // The unique_ptr is moved into the Server below, but the Impl it owns stays where it is, so the
  // thread's raw pointer remains good until the destructor has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Stop and join come first. Once the thread has ended no handler can run, and the rooms and
  // sockets can be taken down from this thread.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The rooms hold their peers; the peers' pending handlers go with the I/O context.
  impl_->rooms.clear();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->stun.close();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::wsBase() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + impl_->host + ":" + std::to_string(impl_->port);
}

std::string Server::httpBase() const {
  return std::string(impl_->tls ? "https://" : "http://") + impl_->host + ":" + std::to_string(impl_->port);
}

std::vector<std::string> Server::hostConnectTargets() const {
  std::lock_guard lk(impl_->shared.m);
  return impl_->shared.hostTargets;
}

bool Server::waitHostConnects(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->shared.hostTargets.size() >= count; });
}

bool Server::waitHost(const std::string& device, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->shared.hostsUp.contains(device); });
}

std::vector<std::string> Server::fromHost(const std::string& device) const {
  std::lock_guard lk(impl_->shared.m);
  auto it = impl_->shared.fromHost.find(device);
  return it == impl_->shared.fromHost.end() ? std::vector<std::string>() : it->second;
}

std::optional<std::string> Server::waitFromHost(const std::string& device,
                                                const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  // Remembers how far the list was read across wake-ups, so each message is put to pred at most
  // once per call. A new call starts again from the first message, so earlier ones can match too.
  size_t seen = 0;
  impl_->waitFor(timeout, [&] {
    auto it = impl_->shared.fromHost.find(device);
    if (it == impl_->shared.fromHost.end()) return false;
    for (; seen < it->second.size(); seen++) {
      if (pred(it->second[seen])) {
        found = it->second[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Server::injectFromPhone(const std::string& device, nlohmann::json msg, const std::string& phone) {
  // Capturing by reference is fine here and in the hooks below, since onIo does not return before
  // the lambda has run.
  return impl_->onIo([&] { return impl_->rooms.injectFromPhone(device, std::move(msg), phone); });
}

bool Server::sendRawToHost(const std::string& device, const std::string& text) {
  return impl_->onIo([&] { return impl_->rooms.sendToHost(device, text); });
}

bool Server::sendBinaryToHost(const std::string& device, const std::string& bytes) {
  return impl_->onIo([&] { return impl_->rooms.sendToHost(device, bytes, true); });
}

bool Server::closeHost(const std::string& device, uint16_t code) {
  return impl_->onIo([&] { return impl_->rooms.closeHost(device, code); });
}

bool Server::closeRoom(const std::string& device) {
  return impl_->onIo([&] { return impl_->rooms.closeRoom(device); });
}

void Server::setAnswerPings(bool answer) { impl_->shared.answerPings = answer; }

void Server::setRefuseHosts(int httpStatus) { impl_->shared.refuseHosts = httpStatus; }

void Server::setTokens(std::string current, std::vector<std::string> accepted, std::vector<std::string> others) {
  // One lock covers all three lists, so no reader holding it sees a mix of old and new tokens.
  // Device bindings are left as they were.
  std::lock_guard lk(impl_->shared.m);
  impl_->shared.currentToken = std::move(current);
  impl_->shared.acceptedTokens = std::move(accepted);
  impl_->shared.otherTokens = std::move(others);
}

void Server::bindToken(const std::string& token, const std::string& device) {
  std::lock_guard lk(impl_->shared.m);
  impl_->shared.tokenDevices[token] = device;
}

// The path must be given without a query, because overridden() cuts the query off before it looks
// the entry up.
void Server::overrideAnswer(const std::string& path, int status, std::string body) {
  std::lock_guard lk(impl_->shared.m);
  if (status == 0) impl_->shared.overrides.erase(path);
  else impl_->shared.overrides[path] = Shared::RawAnswer{status, std::move(body)};
}

uint16_t Server::stunPort() const { return impl_->stunPort; }

void Server::setStunAnswers(bool answer) { impl_->shared.answerStun = answer; }

std::string Server::mintSetupCode() { return detail::mintCode(impl_->shared); }

void Server::busyClaims(std::vector<int> statuses) {
  std::lock_guard lk(impl_->shared.m);
  // Replaces whatever statuses were still waiting; it does not add to them.
  impl_->shared.busyClaims.assign(statuses.begin(), statuses.end());
}

std::vector<std::string> Server::claimedNames() const {
  std::lock_guard lk(impl_->shared.m);
  std::vector<std::string> names;
  // A claim without a "name" is listed as an empty string, so the result has one entry for each
  // claim.
  for (const auto& c : impl_->shared.claims) names.push_back(c.value("name", ""));
  return names;
}

std::vector<nlohmann::json> Server::diagReports() const {
  std::lock_guard lk(impl_->shared.m);
  return impl_->shared.diag;
}

std::vector<nlohmann::json> Server::phoneReports() const {
  std::lock_guard lk(impl_->shared.m);
  return {impl_->shared.phoneReports.begin(), impl_->shared.phoneReports.end()};
}

std::optional<nlohmann::json> Server::waitPhoneReport(const std::function<bool(const nlohmann::json&)>& pred,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  // Every wake-up scans the kept reports from the start, unlike waitFromHost, so pred may see the
  // same report several times and should not count its calls. Only the latest reports are kept, so
  // a remembered position could point at the wrong one.
  impl_->waitFor(timeout, [&] {
    for (const auto& r : impl_->shared.phoneReports) {
      if (pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Server::httpLog() const {
  std::lock_guard lk(impl_->shared.m);
  return impl_->shared.httpLog;
}

}  // namespace quor::signaldev
