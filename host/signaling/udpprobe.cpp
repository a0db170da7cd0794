/*
 * Measures UDP loss with STUN requests and turns the results into a steady verdict. udpProbe runs
 * one measurement on an io_context of its own, blocking its caller while ProbeRun sends and
 * receives on that single thread. watchUDP feeds each result to UdpVerdict::note, which marks UDP
 * impaired after one bad probe but needs several good ones in a row to clear it. The verdict has
 * its own lock, so other threads can read it while the watcher goes on.
 */
#include "host/signaling/udpprobe.h"

#include <array>
#include <cstring>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "common/gofmt.h"
#include "common/log.h"
#include "host/signaling/iceservers.h"
#include "host/signaling/udprecords.h"

namespace quor {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr size_t kStunHeader = 20;
constexpr size_t kTxIdLen = kStunTxIdLen;
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
using TxId = StunTxId;

std::array<uint8_t, kStunHeader> bindingRequest(const TxId& id) {
  // The message type is Binding Request and the length is 0, because no attributes follow the
  // header. The cookie and the transaction id fill the remaining 16 of its 20 bytes.
  std::array<uint8_t, kStunHeader> b{0x00, 0x01, 0x00, 0x00};
  std::memcpy(b.data() + 4, kMagicCookie, 4);
  std::memcpy(b.data() + 8, id.data(), kTxIdLen);
  return b;
}

// The reader's side: every Binding Success Response for an outstanding id counts once;
// the reading ends when no datagram came for kStunReadLimit or a read failed.
struct ProbeRun {
  udp::socket sock;
  asio::steady_timer readLimit;
  asio::steady_timer sendTimer;
  udp::endpoint target;
  std::vector<TxId> ids;
  std::set<TxId> answered;
  std::array<uint8_t, 1500> buf{};
  udp::endpoint from;
  int sent = 0;

  explicit ProbeRun(asio::io_context& io) : sock(io), readLimit(io), sendTimer(io) {}

  // Each receive is paired with a fresh time limit. If the limit runs out, cancelling the socket
  // ends the receive with an error and no further read is started; a datagram cancels the timer,
  // whose handler then sees an error and does nothing.
  void read() {
    readLimit.expires_after(kStunReadLimit);
    readLimit.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) sock.cancel();
    });
    sock.async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      readLimit.cancel();
      if (ec) return;
      take(n);
      read();
    });
  }

  void take(size_t n) {
    auto id = stunSuccessId(std::span<const uint8_t>(buf.data(), n));
    if (!id) return;
    // Answers to ids that were not sent are ignored, and the set keeps a repeated answer from
    // counting twice, so the loss cannot fall below 0.
    for (const TxId& want : ids) {
      if (want == *id) answered.insert(*id);
    }
  }

  // Sends one request and arms the timer for the next, so ten requests leave at about 0, 100, up
  // to 900 ms. After the last one no timer is armed, which lets the io_context run out of work.
  void sendNext() {
    if (sent >= static_cast<int>(ids.size())) return;
    auto req = bindingRequest(ids[sent++]);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(req), target, 0, ec);  // a lost request counts as a lost answer
    if (sent < static_cast<int>(ids.size())) {
      sendTimer.expires_after(kStunProbeSpacing);
      sendTimer.async_wait([this](const boost::system::error_code& e) {
        if (!e) sendNext();
      });
    }
  }
};

}  // namespace

std::string StunTarget::str() const { return gofmt("%s:%d", host, port); }

StunTarget defaultStunTarget() { return StunTarget{std::string(kPublicStunHost), kPublicStunPort}; }

StunTarget stunTargetFrom(const std::string& setting) {
  // Splitting at the last colon leaves any earlier ones in the host part.
  size_t colon = setting.rfind(':');
  if (setting.empty() || colon == std::string::npos || colon == 0) return defaultStunTarget();
  std::string host = setting.substr(0, colon), port = setting.substr(colon + 1);
  // Allowing just one to five digits means std::stoi cannot throw: the largest input is 99999,
  // which the range check then refuses.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return defaultStunTarget();
  }
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return defaultStunTarget();
  return StunTarget{host, p};
}

Result<int> udpProbe(const StunTarget& target) {
  asio::io_context io;
  boost::system::error_code ec;
  udp::resolver resolver(io);
  auto found = resolver.resolve(udp::v4(), target.host, std::to_string(target.port), ec);
  if (ec || found.empty()) return failf("resolve %s: %s", target.str(), ec ? ec.message() : "no IPv4 address");
  ProbeRun run(io);
  run.target = *found.begin();
  run.sock.open(udp::v4(), ec);
  if (!ec) run.sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return failf("listen udp4: %s", ec.message());
  run.ids.resize(kStunProbeRequests);
  for (TxId& id : run.ids) {
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return fail("random transaction id: no randomness");
  }
  run.read();
  run.sendNext();
  // Returns when neither a read nor a send timer is pending: after about 2 s if nothing answers,
  // or 2 s after the last datagram otherwise.
  io.run();
  int answers = static_cast<int>(run.answered.size());
  // Each answer takes off 10 points: 7 answers give 30, enough to mark UDP impaired, and 9 give
  // 10, still a good probe. The number of requests must divide 100, or the integer division would
  // leave some loss even with every request answered.
  return 100 - (100 / kStunProbeRequests) * answers;
}

bool UdpVerdict::note(int loss) {
  std::lock_guard lk(mu_);
  bool was = impaired_;
  ++probes_;
  lastLoss_ = loss;
  if (loss >= kImpairedLoss) {
    impaired_ = true;
    goodStreak_ = 0;
  } else if (loss > kGoodLoss) {
    goodStreak_ = 0;
  } else if (++goodStreak_ >= kGoodStreakToClear) {
    impaired_ = false;
  }
  return impaired_ != was;
}

UdpVerdict::Reading UdpVerdict::impaired(const std::string& testKnob) const {
  // A forced reading leaves the stored state alone, so probes go on being counted underneath it.
  if (testKnob == "bad") return {true, -1};
  if (testKnob == "good") return {false, -1};
  std::lock_guard lk(mu_);
  return {impaired_, lastLoss_};
}

int UdpVerdict::probes() const {
  std::lock_guard lk(mu_);
  return probes_;
}

UdpVerdict& udpVerdict() {
  static UdpVerdict v;
  return v;
}

void watchUDP(const Signal& quit, const StunTarget& target, UdpVerdict& verdict,
              const std::function<Result<int>(const StunTarget&)>& probe, Duration every) {
  bool first = true;
  while (!quit.closed()) {
    auto loss = probe(target);
    // A probe that could not run says nothing about loss, so it changes neither the verdict nor
    // the streak. It also leaves first set, so the first measured result is still logged.
    if (!loss) {
      logPrintf("udp: could not check (%v)", loss.error());
    } else {
      bool changed = verdict.note(*loss);
      if (first || changed) {
        if (verdict.impaired("").impaired) {
          logPrintf("udp: %d%% of STUN answers lost to %s -- new sessions go through the relay over TCP/TLS", *loss,
                    target.str());
        } else {
          logPrintf("udp: %d%% of STUN answers lost to %s -- sessions use UDP", *loss, target.str());
        }
      }
      first = false;
    }
    if (quit.waitFor(every)) return;
  }
}

}  // namespace quor
