/*
 * Runs two complete DTLS and SCTP stacks on one event loop and puts a data channel on top of each.
 * connect() builds upwards, DTLS, then SCTP, then the channels, and waits on the calling thread
 * for both sides before starting the next layer. A message goes from the channel through
 * ChannelLink to SCTP and DTLS, is posted as a datagram to the peer's DTLS, and climbs to the
 * peer's channel. The destructor takes the layers down on the loop in the opposite order.
 */
#include "tests/fakes/dc_pair.h"

#include "rtc/certificate.h"
#include "rtc/dtls.h"
#include "rtc/loop.h"
#include "rtc/sctp.h"
#include "tests/fakes/notes.h"

namespace quor::testing {
namespace {

constexpr size_t kMaxMessage = 262144;
constexpr uint16_t kSctpPort = 5000;
constexpr uint16_t kStream = 1;
constexpr auto kSetUpWithin = std::chrono::seconds(10);

// Lets a channel send through one side's association.
struct ChannelLink : rtc::DataChannel::Transport {
  std::shared_ptr<rtc::EventLoop> loop;
  rtc::SctpAssociation* sctp = nullptr;
  Result<bool> sendMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                           const rtc::Reliability& r) override {
    return sctp->send(stream, ppid, data, r);
  }
  void resetStream(uint16_t stream) override {
    // The reset runs later on the loop, and the destructor may have cleared sctp by then, hence
    // the check inside the task.
    loop->post([this, stream] {
      if (sctp) sctp->resetStream(stream);
    });
  }
};

struct Side : Notes {
  std::shared_ptr<rtc::EventLoop> loop;
  Side* peer = nullptr;
  std::unique_ptr<rtc::DtlsTransport> dtls;
  std::unique_ptr<rtc::SctpAssociation> sctp;
  std::shared_ptr<ChannelLink> link = std::make_shared<ChannelLink>();
  std::shared_ptr<rtc::DataChannel> channel;
  bool dtlsUp = false, sctpUp = false;

  rtc::DtlsTransport::Callbacks dtlsCallbacks() {
    rtc::DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> d) {
      std::vector<uint8_t> copy(d.begin(), d.end());
      // The span does not own its bytes, so the task carries a copy. Posting, rather than calling
      // the peer directly, keeps one side's DTLS from running inside the other's send. The peer's
      // dtls is null once teardown has reached it, and the datagram is then dropped.
      loop->post([this, copy] {
        if (peer->dtls) peer->dtls->handleDatagram(copy);
      });
    };
    // Runs on the loop while connect() waits on another thread; note() sets the flag under the
    // lock and wakes it.
    cb.onConnected = [this] { note([&] { dtlsUp = true; }); };
    cb.onFailed = [](const Error&) {};
    cb.onData = [this](std::span<const uint8_t> d) {
      if (sctp) sctp->handlePacket(d);
    };
    return cb;
  }

  rtc::SctpAssociation::Callbacks sctpCallbacks() {
    rtc::SctpAssociation::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> p) { (void)dtls->send(p); };
    cb.onConnected = [this] { note([&] { sctpUp = true; }); };
    cb.onMessage = [this](rtc::SctpAssociation::Message&& msg) {
      // Both channels are created directly on kStream, so no DCEP message is needed to open them
      // and none is passed on.
      if (msg.ppid == rtc::kPpidDcep) return;
      if (channel) channel->receive(msg.ppid, msg.data);
    };
    cb.onIncomingReset = [this](uint16_t) {
      if (channel) channel->peerReset();
    };
    cb.onWritable = [this] {
      if (channel) channel->flush();
    };
    return cb;
  }
};

rtc::Fingerprint fingerprintOf(const rtc::Certificate& c) { return *rtc::parseFingerprint("sha-256 " + c.fingerprintSHA256()); }

}  // namespace

struct DataChannelPair::Impl {
  std::shared_ptr<rtc::EventLoop> loop = rtc::EventLoop::shared();
  Side ours, theirs;
};

Result<std::unique_ptr<DataChannelPair>> DataChannelPair::connect(const std::string& label) {
  std::unique_ptr<DataChannelPair> p(new DataChannelPair());
  p->impl_ = std::make_unique<Impl>();
  Impl& m = *p->impl_;
  m.ours.loop = m.theirs.loop = m.loop;
  m.ours.peer = &m.theirs;
  m.theirs.peer = &m.ours;
  auto ourCert = rtc::Certificate::generate();
  auto theirCert = rtc::Certificate::generate();
  if (!ourCert || !theirCert) return fail("certificates");
  Result<void> made;
  // run() finishes the work before connect() goes on, so the lambda can capture locals by
  // reference and report failure through `made`.
  m.loop->run([&] {
    auto a = rtc::DtlsTransport::create(m.loop, *ourCert, rtc::DtlsTransport::Role::Client, fingerprintOf(*theirCert),
                                        m.ours.dtlsCallbacks());
    auto b = rtc::DtlsTransport::create(m.loop, *theirCert, rtc::DtlsTransport::Role::Server, fingerprintOf(*ourCert),
                                        m.theirs.dtlsCallbacks());
    if (!a || !b) {
      made = fail("dtls");
      return;
    }
    m.ours.dtls = std::move(*a);
    m.theirs.dtls = std::move(*b);
    m.theirs.dtls->start();
    m.ours.dtls->start();
  });
  if (!made) return fail(made.error());
  for (Side* s : {&m.ours, &m.theirs}) {
    // Waiting must stay outside run(): the callbacks that set the flags need the loop free. Each
    // side gets its own ten seconds, so this loop can take up to twenty.
    if (!s->waitFor([&] { return s->dtlsUp; }, kSetUpWithin)) return fail("DTLS did not come up");
  }
  // Both associations are created in one loop task before either connects, so the first packet
  // posted by one side finds the other's sctp in place.
  m.loop->run([&] {
    for (Side* s : {&m.ours, &m.theirs}) {
      auto a = rtc::SctpAssociation::create(m.loop, kSctpPort, kSctpPort, kMaxMessage, s->sctpCallbacks());
      if (!a) {
        made = fail(a.error());
        return;
      }
      s->sctp = std::move(*a);
    }
    (void)m.ours.sctp->connect();
    (void)m.theirs.sctp->connect();
  });
  if (!made) return fail(made.error());
  for (Side* s : {&m.ours, &m.theirs}) {
    if (!s->waitFor([&] { return s->sctpUp; }, kSetUpWithin)) return fail("SCTP did not come up");
  }
  m.loop->run([&] {
    for (Side* s : {&m.ours, &m.theirs}) {
      s->link->loop = m.loop;
      s->link->sctp = s->sctp.get();
      // Both ends accept the same made-up open message, so they agree on stream and label without
      // a handshake.
      s->channel = rtc::DataChannel::accept(m.loop, s->link, kStream, rtc::DcepOpen{0, 0, 0, label, ""}, kMaxMessage);
    }
  });
  return p;
}

DataChannelPair::~DataChannelPair() {
  Impl& m = *impl_;
  m.loop->run([&] {
    // connect() can fail halfway and still end up here, so a side may lack its channel, sctp or
    // dtls. The channel hears of the closing first, since a test may still hold it. SCTP goes
    // before DTLS because its send callback uses dtls.
    for (Side* s : {&m.ours, &m.theirs}) {
      if (s->channel) s->channel->transportClosed();
      s->link->sctp = nullptr;
      s->sctp.reset();
      s->dtls.reset();
    }
  });
  // Those tasks hold plain pointers to a Side or its link, which are freed with impl_ after this
  // body.
  m.loop->run([] {});  // what the sides posted before they went has run
}

std::shared_ptr<rtc::DataChannel> DataChannelPair::ours() const { return impl_->ours.channel; }
std::shared_ptr<rtc::DataChannel> DataChannelPair::theirs() const { return impl_->theirs.channel; }

}  // namespace quor::testing
