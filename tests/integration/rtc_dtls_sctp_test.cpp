// DTLS, SCTP and data channels between two of our own endpoints in one process, the
// datagrams passed from one to the other on the event loop (no ICE below them).
#include <gtest/gtest.h>


#include "rtc/certificate.h"
#include "rtc/datachannel.h"
#include "rtc/dtls.h"
#include "rtc/sctp.h"
#include "tests/fakes/notes.h"

namespace quor::rtc {
namespace {

using namespace std::chrono_literals;

// 256 KiB; the association and both channels are given the same limit.
constexpr size_t kMaxMessage = 262144;

// Builds the "sha-256 <hex>" text that a session description would carry and parses it, so the
// tests hand over fingerprints in the form the real exchange uses.
Fingerprint fingerprintOf(const Certificate& c) {
  auto fp = parseFingerprint("sha-256 " + c.fingerprintSHA256());
  EXPECT_TRUE(fp);
  return *fp;
}

// Lets a channel send through one side's association.
struct ChannelLink : DataChannel::Transport {
  std::shared_ptr<EventLoop> loop;
  // Borrowed from the Endpoint, which owns the association. openChannel sets it, and it must not
  // be used once that association is gone.
  SctpAssociation* sctp = nullptr;
  // Runs on the caller's thread and hands back the association's own result, so a refused send
  // reaches whoever used the channel.
  Result<bool> sendMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const Reliability& r) override {
    return sctp->send(stream, ppid, data, r);
  }
  void resetStream(uint16_t stream) override {
    // Posted, so the reset happens in a later turn of the loop and not inside the channel's own
    // call.
    loop->post([this, stream] { sctp->resetStream(stream); });
  }
};

// One side of the connection, stacked as DTLS, then SCTP, then one channel. Outgoing datagrams are
// posted to the peer's DTLS, decrypted data goes up to the association, and whole messages go to
// the channel. Callbacks change the fields below inside note(), and tests wait for them with
// waitFor().
struct Endpoint : quor::testing::Notes {
  std::shared_ptr<EventLoop> loop;
  Endpoint* peer = nullptr;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<ChannelLink> link = std::make_shared<ChannelLink>();
  std::shared_ptr<DataChannel> channel;

  bool dtlsUp = false, sctpUp = false, closed = false, low = false;
  std::string error;
  std::vector<DataChannel::Message> messages;


  DtlsTransport::Callbacks dtlsCallbacks() {
    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> d) {
      // Delivery happens after this callback has returned, when the span may no longer be valid,
      // so the posted task takes its own copy.
      std::vector<uint8_t> copy(d.begin(), d.end());
      // Posting keeps the peer from answering from within our send. The peer's transport is
      // checked when the task runs, since teardown may have removed it by then.
      loop->post([this, copy] {
        if (peer->dtls) peer->dtls->handleDatagram(copy);
      });
    };
    cb.onConnected = [this] { note([&] { dtlsUp = true; }); };
    cb.onFailed = [this](const Error& e) { note([&] { error = e.text(); }); };
    cb.onData = [this](std::span<const uint8_t> d) {
      if (sctp) sctp->handlePacket(d);
    };
    return cb;
  }

  SctpAssociation::Callbacks sctpCallbacks() {
    SctpAssociation::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> p) { ASSERT_TRUE(dtls->send(p)); };
    cb.onConnected = [this] { note([&] { sctpUp = true; }); };
    cb.onMessage = [this](SctpAssociation::Message&& msg) {
      // Both sides open their channel directly through openChannel, so channel negotiation
      // messages have nothing to act on here.
      if (msg.ppid == kPpidDcep) return;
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

  // Needs sctp to exist already, because the link borrows it. Both sides call accept with the same
  // stream number, so neither has to wait for the other to announce the channel.
  void openChannel(uint16_t stream) {
    link->loop = loop;
    link->sctp = sctp.get();
    channel = DataChannel::accept(loop, link, stream, DcepOpen{0, 0, 0, "input", ""}, kMaxMessage);
    channel->onMessage([this](DataChannel::Message msg) { note([&] { messages.push_back(std::move(msg)); }); });
    channel->onClose([this] { note([&] { closed = true; }); });
    channel->onBufferedAmountLow([this] { note([&] { low = true; }); });
  }
};

class DtlsSctp : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = EventLoop::shared();
    ours_.loop = theirs_.loop = loop_;
    ours_.peer = &theirs_;
    theirs_.peer = &ours_;
  }
  void TearDown() override {
    // Everything goes on the loop, where the callbacks run, and from the top down: the channel
    // sends through the association and the association through DTLS, so each layer goes before
    // the one it uses.
    loop_->run([&] {
      for (Endpoint* e : {&ours_, &theirs_}) {
        if (e->channel) e->channel->transportClosed();
        e->sctp.reset();
        e->dtls.reset();
      }
    });
    loop_->run([] {});  // what the endpoints posted before they went has run
  }
  // Our side is the DTLS client, as when we answer with setup:active.
  void handshake(const Fingerprint& oursExpects, const Fingerprint& theirsExpects) {
    loop_->run([&] {
      auto a = DtlsTransport::create(loop_, ourCert_, DtlsTransport::Role::Client, oursExpects, ours_.dtlsCallbacks());
      auto b = DtlsTransport::create(loop_, theirCert_, DtlsTransport::Role::Server, theirsExpects,
                                     theirs_.dtlsCallbacks());
      // An ASSERT inside a lambda leaves only the lambda; a test notices a failed setup when a
      // later wait runs out.
      ASSERT_TRUE(a && b);
      ours_.dtls = std::move(*a);
      theirs_.dtls = std::move(*b);
      // Both start in one loop task and datagrams are posted, so neither side receives anything
      // before the other has started.
      theirs_.dtls->start();
      ours_.dtls->start();
    });
  }
  // Brings the layers up in order and waits for both sides at each step: DTLS first, since SCTP
  // packets travel through it, then the associations, then a channel on stream 1.
  void associate() {
    handshake(fingerprintOf(theirCert_), fingerprintOf(ourCert_));
    ASSERT_TRUE(ours_.waitFor([&] { return ours_.dtlsUp; }));
    ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.dtlsUp; }));
    loop_->run([&] {
      // Both associations are made before either connects, because a packet that arrives while
      // sctp is still null is dropped. Both sides then connect actively, which SCTP allows.
      for (Endpoint* e : {&ours_, &theirs_}) {
        auto s = SctpAssociation::create(loop_, 5000, 5000, kMaxMessage, e->sctpCallbacks());
        ASSERT_TRUE(s) << s.error().text();
        e->sctp = std::move(*s);
      }
      ASSERT_TRUE(ours_.sctp->connect());
      ASSERT_TRUE(theirs_.sctp->connect());
    });
    ASSERT_TRUE(ours_.waitFor([&] { return ours_.sctpUp; }));
    ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.sctpUp; }));
    loop_->run([&] {
      ours_.openChannel(1);
      theirs_.openChannel(1);
    });
  }

  std::shared_ptr<EventLoop> loop_;
  Certificate ourCert_ = *Certificate::generate();
  Certificate theirCert_ = *Certificate::generate();
  Endpoint ours_, theirs_;
};

TEST_F(DtlsSctp, HandshakeChecksFingerprintsAndExportsSrtpKeys) {
  handshake(fingerprintOf(theirCert_), fingerprintOf(ourCert_));
  ASSERT_TRUE(ours_.waitFor([&] { return ours_.dtlsUp; }));
  ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.dtlsUp; }));
  loop_->run([&] {
    EXPECT_EQ(ours_.dtls->remoteFingerprintSHA256(), theirCert_.fingerprintSHA256());
    EXPECT_EQ(theirs_.dtls->remoteFingerprintSHA256(), ourCert_.fingerprintSHA256());
    EXPECT_EQ(ours_.dtls->srtpProfile(), 0x0007);  // AEAD_AES_128_GCM, offered first
    // Two directions, each with a 16-byte key and a 12-byte salt: 2 * (16 + 12) = 56. Both ends
    // have to derive the same bytes or neither could decrypt the other's media.
    EXPECT_EQ(ours_.dtls->keyingMaterial().size(), 56u);
    EXPECT_EQ(ours_.dtls->keyingMaterial(), theirs_.dtls->keyingMaterial());
  });
}

TEST_F(DtlsSctp, AWrongFingerprintFailsTheHandshake) {
  Certificate stranger = *Certificate::generate();
  // Only our expectation is wrong: the peer still presents theirCert_, so it is our check that
  // must fail.
  handshake(fingerprintOf(stranger), fingerprintOf(ourCert_));
  ASSERT_TRUE(ours_.waitFor([&] { return !ours_.error.empty(); }));
  EXPECT_NE(ours_.error.find("does not match the fingerprint of its offer"), std::string::npos) << ours_.error;
  EXPECT_FALSE(ours_.dtlsUp);
}

TEST_F(DtlsSctp, MessagesOfEverySizeArriveIntact) {
  associate();
  // From empty to exactly the limit, with sizes around one packet and far beyond it. Zero is a
  // case of its own, as SCTP cannot carry an empty user message.
  const size_t sizes[] = {0, 1, 1100, 1200, 16384, 65536, kMaxMessage};
  std::vector<DataChannel::Message> sent;
  for (size_t n : sizes) {
    for (bool binary : {false, true}) {
      std::string data(n, '\0');
      // The content depends on the position, so lost or swapped fragments show up. For n = 1100
      // the binary bytes begin 76, 83, 90, since 1100 & 0xff is 76 and each step adds 7; text runs
      // from a to z and round again.
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(binary ? (i * 7 + n) & 0xff : 'a' + i % 26);
      auto r = binary ? ours_.channel->sendBinary(std::span(reinterpret_cast<const uint8_t*>(data.data()), n))
                      : ours_.channel->sendText(data);
      ASSERT_TRUE(r) << n << ": " << r.error().text();
      sent.push_back({binary, data});
    }
  }
  ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.messages.size() == sent.size(); }));
  // Messages are added on the loop's thread, so they are read under the lock.
  std::lock_guard lk(theirs_.mu);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(theirs_.messages[i].binary, sent[i].binary) << i;
    EXPECT_EQ(theirs_.messages[i].data, sent[i].data) << "message " << i << " of " << sent[i].data.size() << " bytes";
  }
}

TEST_F(DtlsSctp, TooLargeAMessageIsRefused) {
  associate();
  auto r = ours_.channel->sendText(std::string(kMaxMessage + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeds the limit"), std::string::npos);
}

TEST_F(DtlsSctp, BufferedAmountFillsAndDrainsToTheLowWater) {
  associate();
  ours_.channel->setBufferedAmountLowThreshold(64 * 1024);
  std::string chunk(kMaxMessage, 'z');
  size_t peak = 0;
  for (int i = 0; i < 24; ++i) {  // 6 MiB: more than the association's send buffer holds
    ASSERT_TRUE(ours_.channel->sendText(chunk));
    peak = std::max(peak, ours_.channel->bufferedAmount());
  }
  EXPECT_GT(peak, 0u);
  // The callback may already have come while the loop above was sending; clearing the flag makes
  // the next wait depend on a later call.
  ours_.note([&] { ours_.low = false; });
  // The callback comes again once what piled up has drained to the threshold.
  ASSERT_TRUE(ours_.waitFor([&] { return ours_.low && ours_.channel->bufferedAmount() <= 64u * 1024; }));
  ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.messages.size() == 24; }, 30s));
}

TEST_F(DtlsSctp, ClosingResetsTheStreamAndBothSidesCloseIt) {
  associate();
  ASSERT_TRUE(ours_.channel->sendText("last words"));
  // The close follows directly on the send, so the message may still be on its way; it must arrive
  // before the stream is reset, and exactly once.
  ours_.channel->close();
  EXPECT_FALSE(ours_.channel->sendText("too late"));
  // The peer never calls close() itself: the incoming reset reaches its channel through
  // peerReset(), and that closes it.
  ASSERT_TRUE(theirs_.waitFor([&] { return theirs_.closed; }));
  ASSERT_TRUE(ours_.waitFor([&] { return ours_.closed; }));
  std::lock_guard lk(theirs_.mu);
  ASSERT_EQ(theirs_.messages.size(), 1u);
  EXPECT_EQ(theirs_.messages[0].data, "last words");
  EXPECT_EQ(ours_.channel->state(), DataChannel::State::Closed);
}

}  // namespace
}  // namespace quor::rtc
