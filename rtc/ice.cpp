/*
 * Runs one libnice agent for each transport and turns its signals into the transport's own states
 * and callbacks. Server URLs are parsed and resolved beforehand; create() then configures the
 * agent, registers an id and connects the signals. Local candidates leave through a callback, and
 * remote ones are taken once setRemoteCredentials() has stored the peer's ufrag. libnice reports
 * when a path comes up or fails, while tick() judges by silence whether an established one is
 * lost. close() removes the id first, so a late signal finds no transport.
 */
#include "rtc/ice.h"

// Name lookup for relay addresses: the socket library's own header on each system.
#if __has_include(<netdb.h>)
#include <netdb.h>
#include <sys/socket.h>
#else
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "common/strings.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace quor::rtc {
namespace {

// Default ports of the ICE server schemes (STUN and TURN over UDP/TCP, TURN over TLS).
constexpr uint16_t kStunPort = 3478;
// Used for turns URLs that give no port; stun and turn fall back to kStunPort.
constexpr uint16_t kTurnsPort = 5349;
// How often the silence of a connection is judged; small against the 2 s keep-alive.
constexpr std::chrono::milliseconds kTickEvery{200};
// The one component of the one stream: RTP, with RTCP multiplexed onto it.
constexpr guint kComponent = 1;

// "candidate:..." from "a=candidate:..." and surrounding blanks.
std::string_view normalizeCandidate(std::string_view line) {
  // Trims one character per turn from either end, so a line ending in CR LF and blanks in any
  // order comes out bare.
  while (!line.empty() && (line.front() == ' ' || line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    if (line.front() == ' ') line.remove_prefix(1);
    else line.remove_suffix(1);
  }
  // Removed after the blanks, so a line with leading spaces before the prefix is handled too.
  if (line.starts_with("a=")) line.remove_prefix(2);
  return line;
}

// The value after `key` among the extension pairs of a candidate line, if any.
std::string_view candidateExtension(const std::vector<std::string_view>& f, std::string_view key) {
  // Fields 0 to 7 are the fixed part of a candidate, from the foundation to the value after typ.
  // Name and value pairs start at 8, so in "... typ host ufrag ab" the key is field 8 and the
  // result field 9. A name without a value is not matched.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == key) return f[i + 1];
  }
  return {};
}

// Callbacks from libnice carry a registered id; the transport is looked up under a lock
// and a transport that has closed is simply not found.
std::mutex registryMu;
// The pointers are not owned: create() adds an entry and close(), which the destructor also calls,
// removes it.
std::unordered_map<uint64_t, IceTransport*> registry;
// Each transport takes a new number, so a late callback for a closed transport cannot reach one
// created after it.
std::atomic<uint64_t> nextId{1};

// Gives null once close() has erased the id; callbacks must test for that before they touch the
// transport.
IceTransport* lookup(gpointer id) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(reinterpret_cast<uintptr_t>(id));
  return it == registry.end() ? nullptr : it->second;
}

std::string candidateSdp(NiceAgent* agent, NiceCandidate* c) {
  // The text belongs to the caller and is freed with g_free. A null result becomes an empty
  // string, which the callers skip.
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, c);
  std::string out(text ? text : "");
  g_free(text);
  return std::string(normalizeCandidate(out));
}

std::string_view typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  // Reached for a value outside the four cases, which is then reported as a host candidate.
  return "host";
}

CandidateInfo infoOf(const NiceCandidate* c) {
  CandidateInfo info;
  info.type = std::string(typeName(c->type));
  info.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  char addr[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, addr);
  info.address = addr;
  info.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  return info;
}

std::string_view relayName(const IceServerUrl& u) {
  if (u.scheme == IceServerUrl::Scheme::Turns) return "tls";
  return u.tcp ? "tcp" : "udp";
}

// Returns the address in numeric form, or an empty string when the lookup fails. getaddrinfo
// blocks the calling thread until it has an answer.
std::string resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the same address from being listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> own(res, freeaddrinfo);
  // IPv4 first: relays and STUN servers are reached over IPv4 where both exist.
  const addrinfo* pick = res;
  // Takes the first IPv4 entry; with none in the list, pick stays at the first result.
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char buf[NI_MAXHOST] = {};
  if (getnameinfo(pick->ai_addr, pick->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return buf;
}

}  // namespace

// The libnice agent and the C callbacks that reach the transport through its id.
struct IceTransport::Agent {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  uint64_t id = 0;
  // The id itself carried in a pointer, not an address. It is both the user data of the signals
  // and the key by which close() disconnects them, so the two must be formed the same way.
  gpointer tag() const { return reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)); }

  static void onCandidate(NiceAgent* agent, NiceCandidate* c, gpointer id) {
    IceTransport* t = lookup(id);
    if (!t || c->component_id != kComponent) return;
    std::string line = candidateSdp(agent, c);
    // An empty line is held back here, since in trickle ICE an empty candidate means the end of
    // candidates.
    if (!line.empty() && t->cb_.onCandidate) t->cb_.onCandidate(line);
  }
  static void onGatheringDone(NiceAgent*, guint, gpointer id) {
    IceTransport* t = lookup(id);
    if (!t) return;
    // Set before the callback, so code called from it already sees gathering as finished.
    t->gatheringDone_ = true;
    if (t->cb_.onGatheringDone) t->cb_.onGatheringDone();
  }
  static void onComponentState(NiceAgent*, guint, guint component, guint state, gpointer id) {
    IceTransport* t = lookup(id);
    if (t && component == kComponent) t->onNiceState(state);
  }
  // Records the pair in use without raising a callback. The relay protocol is filled in for the
  // local side alone, as it is worked out from our own server list.
  static void onSelectedPair(NiceAgent*, guint, guint component, NiceCandidate* local, NiceCandidate* remote,
                             gpointer id) {
    IceTransport* t = lookup(id);
    if (!t || component != kComponent) return;
    CandidatePair pair{infoOf(local), infoOf(remote)};
    if (pair.local.type == "relay") pair.local.relayProtocol = t->relayProtocol();
    t->selected_ = std::move(pair);
  }
  // The span points into libnice's buffer, so a receiver must copy whatever it keeps beyond the
  // call.
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer id) {
    IceTransport* t = lookup(id);
    if (t) t->received(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), len));
  }
};

std::string_view toString(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
  }
  return "closed";
}

// Splits a URL into scheme, host, port and transport. "turn:host:3479?transport=tcp" gives the
// host "host", port 3479 and tcp set; without the port and query it gives 3478 and UDP.
Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
  IceServerUrl u;
  std::string_view rest;
  std::string scheme = asciiLower(url.substr(0, url.find(':')));
  if (url.find(':') == std::string_view::npos) return failf("ice server %q: no scheme", url);
  rest = url.substr(url.find(':') + 1);
  if (scheme == "stun") u.scheme = IceServerUrl::Scheme::Stun;
  else if (scheme == "turn") u.scheme = IceServerUrl::Scheme::Turn;
  else if (scheme == "turns") u.scheme = IceServerUrl::Scheme::Turns;
  else return failf("ice server %q: unknown scheme", url);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  // The query is cut off before the port is looked for, so that the port text ends at the last
  // digit.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (rest.starts_with("[")) {  // an IPv6 literal
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return failf("ice server %q: bad address", url);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return failf("ice server %q: bad address", url);
      port = rest.substr(close + 2);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return failf("ice server %q: no host", url);
  u.host = std::string(host);
  // The default is stored first and replaced only by a port that has text, so "turn:host:" keeps
  // 3478.
  u.port = u.scheme == IceServerUrl::Scheme::Turns ? kTurnsPort : kStunPort;
  if (!port.empty()) {
    // The target has 16 bits, so 70000 is out of range. Trailing characters, as in "34x8", leave p
    // short of the end, and 0 is refused as well.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (ec != std::errc() || p != port.data() + port.size() || u.port == 0) return failf("ice server %q: bad port", url);
  }
  std::string q = asciiLower(query);
  u.tcp = u.scheme == IceServerUrl::Scheme::Turns || q == "transport=tcp";
  if (!q.empty() && q != "transport=tcp" && q != "transport=udp") return failf("ice server %q: unknown parameters", url);
  if (u.scheme == IceServerUrl::Scheme::Stun && !q.empty()) return failf("ice server %q: unknown parameters", url);
  return u;
}

// A URL that does not parse or resolve is logged and left out instead of failing the call, so the
// result may be empty. The configured order is kept, which matters because configureAgent() uses
// the first STUN server.
std::vector<ResolvedServer> resolveIceServers(const std::vector<IceServer>& servers) {
  std::vector<ResolvedServer> out;
  for (const auto& s : servers) {
    for (const auto& text : s.urls) {
      auto u = parseIceServerUrl(text);
      if (!u) {
        logPrintf("ice: server skipped: %v", u.error());
        continue;
      }
      std::string ip = resolveHost(u->host);
      if (ip.empty()) {
        logPrintf("ice: server %q skipped: its host name does not resolve", u->host);
        continue;
      }
      out.push_back(ResolvedServer{*u, ip, s.username, s.credential});
    }
  }
  return out;
}

// Reads protocol, address, port and type from fields 2, 4, 5 and 7, which are fixed by position;
// pairs after field 7 are not looked at. The protocol is put in lower case, while the type is kept
// as written.
Result<CandidateInfo> parseCandidateLine(std::string_view line) {
  std::string_view c = normalizeCandidate(line);
  if (!c.starts_with("candidate:")) return failf("not a candidate: %q", c.substr(0, 40));
  auto f = splitFields(c);
  // The size test comes first, so the fields up to 7 exist when they are read here and below.
  if (f.size() < 8 || f[6] != "typ") return failf("malformed candidate %q", c.substr(0, 80));
  CandidateInfo info;
  info.protocol = asciiLower(f[2]);
  info.address = std::string(f[4]);
  auto [p, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), info.port);
  if (ec != std::errc() || p != f[5].data() + f[5].size()) return failf("malformed candidate port %q", f[5]);
  info.type = std::string(f[7]);
  return info;
}

// True when the address is an mDNS name instead of a numeric address. A line that does not parse
// gives false, so the caller still has to report that error itself.
bool isMdnsCandidate(std::string_view line) {
  auto info = parseCandidateLine(line);
  return info && asciiLower(info->address).ends_with(".local");
}

namespace {

// Applies the servers and the policy to a fresh agent and its stream.
Result<void> configureAgent(NiceAgent* a, guint stream, const IceConfig& config,
                            const std::vector<ResolvedServer>& servers) {
  // The agent takes the controlled role, which leaves the choice of the pair to the peer. TCP
  // candidates and UPnP are turned off, and the relay policy makes the agent use relayed
  // candidates alone.
  g_object_set(a, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, "force-relay",
               config.policy == TransportPolicy::Relay ? TRUE : FALSE, nullptr);
  // libnice takes a single STUN server: the first one given.
  auto stun = std::find_if(servers.begin(), servers.end(),
                           [](const ResolvedServer& s) { return s.url.scheme == IceServerUrl::Scheme::Stun; });
  if (stun != servers.end()) {
    g_object_set(a, "stun-server", stun->ip.c_str(), "stun-server-port", static_cast<guint>(stun->url.port), nullptr);
  }
  for (const auto& s : servers) {
    if (s.url.scheme == IceServerUrl::Scheme::Stun) continue;
    NiceRelayType type = s.url.scheme == IceServerUrl::Scheme::Turns ? NICE_RELAY_TYPE_TURN_TLS
                         : s.url.tcp                                ? NICE_RELAY_TYPE_TURN_TCP
                                                                    : NICE_RELAY_TYPE_TURN_UDP;
    // A refused relay is logged and the others are still tried.
    if (!nice_agent_set_relay_info(a, stream, kComponent, s.ip.c_str(), s.url.port, s.username.c_str(),
                                   s.credential.c_str(), type)) {
      logPrintf("ice: relay %s:%d refused by the agent", s.ip, s.url.port);
    }
  }
  for (const auto& text : config.allowedAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    // A bad address fails the whole setup: going on without it would gather on a different set of
    // addresses than the one configured.
    if (!nice_address_set_from_string(&addr, text.c_str())) return failf("ice: bad local address %q", text);
    if (!nice_agent_add_local_address(a, &addr)) return failf("ice: cannot use local address %q", text);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(std::shared_ptr<EventLoop> loop, const IceConfig& config,
                                                           const std::vector<ResolvedServer>& servers,
                                                           Callbacks callbacks) {
  std::unique_ptr<IceTransport> t(new IceTransport());
  t->loop_ = std::move(loop);
  t->cb_ = std::move(callbacks);
  t->timing_ = config.timing;
  for (const auto& s : servers) {
    // Kept for relayProtocol(), which needs to know how the relays are reached.
    if (s.url.scheme != IceServerUrl::Scheme::Stun) t->relays_.push_back(s);
  }
  auto agent = std::make_unique<Agent>();
  // The agent is bound to the loop's context, so its signals arrive from that loop.
  agent->agent = nice_agent_new_full(t->loop_->context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent->agent) return fail("ice: cannot create the agent");
  agent->stream = nice_agent_add_stream(agent->agent, 1);
  if (agent->stream == 0) {
    // The transport does not hold the agent until agent_ is set at the end, so the failure paths
    // must drop the reference themselves; close() then finds no agent and returns.
    g_object_unref(agent->agent);
    return fail("ice: cannot add a stream");
  }
  if (auto r = configureAgent(agent->agent, agent->stream, config, servers); !r) {
    g_object_unref(agent->agent);
    return fail(r.error());
  }
  agent->id = nextId.fetch_add(1);
  {
    std::lock_guard lk(registryMu);
    // Registered before the signals are connected, so that the first one already finds the
    // transport.
    registry[agent->id] = t.get();
  }
  NiceAgent* a = agent->agent;
  g_signal_connect(a, "new-candidate-full", G_CALLBACK(Agent::onCandidate), agent->tag());
  g_signal_connect(a, "candidate-gathering-done", G_CALLBACK(Agent::onGatheringDone), agent->tag());
  g_signal_connect(a, "component-state-changed", G_CALLBACK(Agent::onComponentState), agent->tag());
  g_signal_connect(a, "new-selected-pair-full", G_CALLBACK(Agent::onSelectedPair), agent->tag());
  nice_agent_attach_recv(a, agent->stream, kComponent, t->loop_->context(), Agent::onReceive, agent->tag());
  t->agent_ = std::move(agent);
  IceTransport* self = t.get();
  // The timer holds a plain pointer; close() cancels it, and the destructor goes through close().
  t->timer_ = t->loop_->every(kTickEvery, [self] { return self->tick(); });
  return t;
}

IceTransport::~IceTransport() { close(); }

// Shuts down in a fixed order: timer, registry entry, signals, receiving, then the agent. A second
// call ends at the check of agent_.
void IceTransport::close() {
  timer_.cancel();
  if (!agent_) return;
  // Written directly instead of through setState(), so closing from our side does not call
  // onState.
  state_ = IceState::Closed;
  {
    std::lock_guard lk(registryMu);
    registry.erase(agent_->id);
  }
  NiceAgent* a = agent_->agent;
  g_signal_handlers_disconnect_by_data(a, agent_->tag());
  // A null function detaches the receive callback from the context.
  nice_agent_attach_recv(a, agent_->stream, kComponent, loop_->context(), nullptr, nullptr);
  // Relay allocations are released before the agent goes; the loop stays up for it.
  auto* keep = new std::shared_ptr<EventLoop>(loop_);
  nice_agent_close_async(
      a,
      [](GObject* source, GAsyncResult*, gpointer data) {
        // The completion callback drops the agent's reference and then the extra hold on the loop.
        // Unreferencing the agent right after the call would cut the release of the relay
        // allocations short.
        g_object_unref(source);
        delete static_cast<std::shared_ptr<EventLoop>*>(data);
      },
      keep);
  // Frees the wrapper struct alone; the agent itself lives on until the callback above has run.
  agent_.reset();
}

// Empty when closed or when the agent has no credentials to give. libnice hands out both strings
// at once, so both are freed although one is used.
std::string IceTransport::localUfrag() const {
  gchar *u = nullptr, *p = nullptr;
  if (!agent_ || !nice_agent_get_local_credentials(agent_->agent, agent_->stream, &u, &p)) return {};
  std::string out(u);
  g_free(u);
  g_free(p);
  return out;
}

std::string IceTransport::localPwd() const {
  gchar *u = nullptr, *p = nullptr;
  if (!agent_ || !nice_agent_get_local_credentials(agent_->agent, agent_->stream, &u, &p)) return {};
  std::string out(p);
  g_free(u);
  g_free(p);
  return out;
}

Result<void> IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!agent_) return fail("ice: closed");
  if (ufrag.empty() || pwd.empty()) return fail("ice: the offer has no ICE credentials");
  // An offer that repeats the known credentials must not restart a working connection.
  if (ufrag == remoteUfrag_ && pwd == remotePwd_) return {};
  // Different credentials after earlier ones mean a new ICE generation, and the agent has to
  // restart before it takes them.
  if (!remoteUfrag_.empty()) {  // the peer restarts ICE
    if (auto r = restart(); !r) return r;
  }
  if (!nice_agent_set_remote_credentials(agent_->agent, agent_->stream, ufrag.c_str(), pwd.c_str())) {
    return fail("ice: the offer's ICE credentials were refused");
  }
  // Stored once the agent has accepted them, since addRemoteCandidate() compares candidates with
  // this ufrag.
  remoteUfrag_ = ufrag;
  remotePwd_ = pwd;
  // A connected transport stays in its state through a restart, while a failed one goes back to
  // Checking, from where onNiceState() can report it connected again.
  if (state_ == IceState::New || state_ == IceState::Failed) setState(IceState::Checking);
  return {};
}

Result<void> IceTransport::gather() {
  if (!agent_) return fail("ice: closed");
  // A repeated call returns success without starting a second gathering.
  if (gathering_) return {};
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_->agent, agent_->stream)) return fail("ice: cannot gather candidates");
  return {};
}

// True means the agent took the candidate, false that it was passed over without harm, and an
// error that it was unusable or came too early.
Result<bool> IceTransport::addRemoteCandidate(std::string_view line, std::string_view ufrag) {
  if (!agent_) return fail("ice: closed");
  std::string_view c = normalizeCandidate(line);
  if (c.empty()) {  // the peer's end of candidates
    remoteGatheringDone();
    return false;
  }
  if (remoteUfrag_.empty()) return fail("ice: a candidate before the remote description");
  auto f = splitFields(c);
  std::string_view own = candidateExtension(f, "ufrag");
  // A candidate of another ICE generation is ignored. After a restart from ufrag "ab" to "cd", one
  // still marked "ab" gives false, whether the mark comes from the argument or from the line; an
  // unmarked one is accepted.
  if ((!ufrag.empty() && ufrag != remoteUfrag_) || (!own.empty() && own != remoteUfrag_)) return false;
  // Names ending in .local are passed over and not resolved. This is no error, so a peer that
  // sends them can still connect through its other candidates.
  if (isMdnsCandidate(c)) return false;
  if (auto info = parseCandidateLine(c); !info) return fail(info.error());
  // normalizeCandidate() removed the prefix, and the libnice parser expects it.
  std::string sdp = "a=" + std::string(c);
  NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(agent_->agent, agent_->stream, sdp.c_str());
  if (!cand) return failf("ice: unusable candidate %q", c.substr(0, 120));
  std::unique_ptr<NiceCandidate, decltype(&nice_candidate_free)> owned(cand, nice_candidate_free);
  if (cand->component_id != kComponent) return false;
  // A list of one node on the stack; the candidate it points to is freed by owned on return.
  GSList one{cand, nullptr};
  if (nice_agent_set_remote_candidates(agent_->agent, agent_->stream, kComponent, &one) < 0) {
    return failf("ice: candidate %q refused", c.substr(0, 120));
  }
  return true;
}

void IceTransport::remoteGatheringDone() {
  if (agent_) nice_agent_peer_candidate_gathering_done(agent_->agent, agent_->stream);
}

Result<void> IceTransport::restart() {
  if (!agent_) return fail("ice: closed");
  if (!nice_agent_restart_stream(agent_->agent, agent_->stream)) return fail("ice: restart refused");
  // Forgetting the old credentials makes addRemoteCandidate() refuse candidates until new ones are
  // set, and keeps setRemoteCredentials() from restarting a second time.
  remoteUfrag_.clear();
  remotePwd_.clear();
  return {};
}

std::vector<std::string> IceTransport::localCandidates() const {
  std::vector<std::string> out;
  if (!agent_) return out;
  GSList* list = nice_agent_get_local_candidates(agent_->agent, agent_->stream, kComponent);
  for (GSList* i = list; i; i = i->next) {
    std::string line = candidateSdp(agent_->agent, static_cast<NiceCandidate*>(i->data));
    if (!line.empty()) out.push_back(std::move(line));
  }
  // The list and the candidates in it are copies owned by the caller, so both are freed.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

bool IceTransport::send(std::span<const uint8_t> datagram) {
  if (!agent_) return false;
  return nice_agent_send(agent_->agent, agent_->stream, kComponent, static_cast<guint>(datagram.size()),
                         reinterpret_cast<const gchar*>(datagram.data())) >= 0;
}

std::string IceTransport::relayProtocol() const {
  // libnice does not say which relay a candidate came from; when every relay is reached
  // the same way, that is the answer.
  if (relays_.empty()) return {};
  // Two relays over TCP give "tcp"; one over UDP and one over TLS give an empty string, because
  // the choice would be a guess.
  std::string_view first = relayName(relays_.front().url);
  for (const auto& r : relays_) {
    if (relayName(r.url) != first) return {};
  }
  return std::string(first);
}

void IceTransport::setState(IceState s) {
  // Closed is final, and setting the current state again does not repeat the callback.
  if (s == state_ || state_ == IceState::Closed) return;
  // Stored before the callback, which may itself close the transport; callers that go on
  // afterwards have to look at state_ again.
  state_ = s;
  if (cb_.onState) cb_.onState(s);
}

void IceTransport::onNiceState(unsigned niceState) {
  switch (niceState) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      // In Disconnected and Failed the report is ignored: the first ends when data arrives, the
      // second needs new remote credentials.
      if (state_ == IceState::New || state_ == IceState::Checking) {
        // Starts the silence clock at the moment of connection, so that the time before it does
        // not count as silence.
        lastReceived_ = std::chrono::steady_clock::now();
        setState(IceState::Connected);
      }
      break;
    case NICE_COMPONENT_STATE_FAILED:
      setState(IceState::Failed);
      break;
    default:  // gathering and checks again after a restart: the old path keeps working
      break;
  }
}

void IceTransport::received(std::span<const uint8_t> data) {
  // Each datagram counts as a sign of life, whatever it contains.
  lastReceived_ = std::chrono::steady_clock::now();
  // Failed is left as it is; data alone does not bring the connection back from there.
  if (state_ == IceState::Disconnected) setState(IceState::Connected);
  if (cb_.onData) cb_.onData(data);
}

bool IceTransport::tick() {
  if (state_ == IceState::Closed) return false;
  // Silence means nothing before a connection exists, and after Failed there is nothing more to
  // judge, but the timer goes on for a later reconnect.
  if (state_ != IceState::Connected && state_ != IceState::Disconnected) return true;
  auto now = std::chrono::steady_clock::now();
  auto silent = now - lastReceived_;
  // The longer limit is tested first because such a silence exceeds the shorter one too. With
  // limits of 5 s and 25 s, for example, 6 s of silence gives Disconnected and 31 s gives Failed.
  if (silent > timing_.disconnectedAfter + timing_.failedAfter) {
    setState(IceState::Failed);
    return true;
  }
  if (silent > timing_.disconnectedAfter) setState(IceState::Disconnected);
  if (state_ == IceState::Closed) return false;  // closed by the state's callback
  // The second condition spaces the calls out. With a keep-alive of 2 s, the first tick after 2 s
  // of silence calls onQuiet, and the ticks that follow every 200 ms stay quiet until another 2 s
  // have passed.
  if (silent >= timing_.keepAliveEvery && now - lastQuiet_ >= timing_.keepAliveEvery) {
    lastQuiet_ = now;
    if (cb_.onQuiet) cb_.onQuiet();
  }
  return true;
}

}  // namespace quor::rtc
