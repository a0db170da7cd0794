// SCTP over DTLS with usrsctp: one association per connection on an AF_CONN socket.
// usrsctp is initialised once for the process; its C callbacks find an association by
// a registered id, never by a pointer. Its packets for the wire are queued and handed
// to the owner on the event loop thread, so usrsctp is never re-entered from its own
// callbacks. Everything but send() runs on the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/error.h"
#include "rtc/loop.h"

struct socket;

namespace quor::rtc {

// The largest SCTP packet: it must fit one DTLS record of a 1200-byte datagram, less
// the record's overhead (13-byte header, 8-byte explicit nonce, 16-byte tag with
// AES-GCM) and some slack.
inline constexpr uint32_t kSctpPathMtu = 1150;

// What a message's delivery may give up on (partial reliability).
struct Reliability {
  enum class Kind { Reliable, Retransmits, Lifetime };
  Kind kind = Kind::Reliable;
  uint32_t value = 0;  // retransmissions, or milliseconds of lifetime
  bool unordered = false;
};

class SctpAssociation {
 public:
  struct Message {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
  };

  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;  // an SCTP packet for DTLS
    std::function<void()> onConnected;
    std::function<void(Message&&)> onMessage;
    std::function<void(uint16_t stream)> onIncomingReset;  // the peer closed its side of a stream
    std::function<void(uint16_t stream)> onOutgoingReset;  // our side of a stream is closed
    std::function<void()> onWritable;                      // room in the send buffer again
    std::function<void()> onClosed;                        // the association ended
  };

  static Result<std::unique_ptr<SctpAssociation>> create(std::shared_ptr<EventLoop> loop, uint16_t localPort,
                                                         uint16_t remotePort, size_t maxMessageSize,
                                                         Callbacks callbacks);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Starts the association (after DTLS is up).
  Result<void> connect();
  // A packet that DTLS decrypted.
  void handlePacket(std::span<const uint8_t> packet);
  // From any thread. False when the send buffer has no room for the message now;
  // onWritable follows when it has.
  Result<bool> send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const Reliability& r);
  // Closes our side of a stream (retried until usrsctp accepts it).
  void resetStream(uint16_t stream);
  // Asks the peer for a heartbeat answer now.
  void requestHeartbeat();
  bool connected() const { return connected_; }
  // Aborts the association; its last packets are handed to `send` before this returns.
  void close();

  struct Glue;  // the usrsctp callbacks, in sctp.cpp

 private:
  SctpAssociation() = default;
  void onEvents();
  void readAll();
  void onNotification(std::span<const uint8_t> data);
  void deliver(uint16_t stream, uint32_t ppid, std::span<const uint8_t> piece, bool end);
  void flushOut();
  void retryResets();
  void ended();

  std::shared_ptr<EventLoop> loop_;
  Callbacks cb_;
  uintptr_t id_ = 0;
  uint16_t remotePort_ = 0;
  size_t maxMessageSize_ = 0;
  // Lock order (see sctp.cpp): sockMu_, then usrsctp's locks, then the registry's, then
  // outMu_.
  std::mutex sockMu_;  // guards the socket against close() while another thread sends
  struct socket* sock_ = nullptr;
  std::atomic<bool> connected_{false};
  bool ended_ = false;
  std::atomic<bool> wantWritable_{false};
  std::atomic<bool> eventsPosted_{false};
  // Packets usrsctp wrote, waiting for the loop thread.
  std::mutex outMu_;
  std::deque<std::vector<uint8_t>> out_;
  bool flushPosted_ = false;
  // Messages being reassembled, by stream (partial delivery of large messages).
  struct Partial {
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    bool dropping = false;
  };
  std::map<uint16_t, Partial> partial_;
  std::set<uint16_t> pendingResets_;
};

}  // namespace quor::rtc
