// Data channels: the channel-establishment protocol (DCEP) on SCTP streams, text and
// binary messages by payload protocol id, a send queue with bufferedAmount and a
// low-water callback, and close by resetting the stream. Callbacks arrive on the event
// loop thread; send() may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/loop.h"
#include "rtc/dcep.h"
#include "rtc/sctp.h"

namespace quor::rtc {

class DataChannel {
 public:
  enum class State { Connecting, Open, Closing, Closed };
  struct Message {
    bool binary = false;
    std::string data;
  };

  std::string label() const { return open_.label; }
  std::string protocol() const { return open_.protocol; }
  uint16_t id() const { return stream_; }
  State state() const;
  bool isOpen() const { return state() == State::Open; }
  size_t maxMessageSize() const { return maxMessageSize_; }

  Result<void> sendText(std::string_view text);
  Result<void> sendBinary(std::span<const uint8_t> bytes);
  // Bytes accepted by send() that the transport has not taken yet.
  size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(size_t bytes);

  void onOpen(std::function<void()> cb);
  void onMessage(std::function<void(Message)> cb);
  void onClose(std::function<void()> cb);
  void onBufferedAmountLow(std::function<void()> cb);
  // Sends what is queued, then resets the stream; onClose follows when the peer has
  // closed its side too.
  void close();

  // ---- The connection's side ----
  // Where a channel's messages and resets go.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual Result<bool> sendMessage(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                                     const Reliability& r) = 0;
    virtual void resetStream(uint16_t stream) = 0;
  };
  // A channel the peer opened; it is open at once (the acknowledgement is sent by the
  // connection).
  static std::shared_ptr<DataChannel> accept(std::shared_ptr<EventLoop> loop, std::weak_ptr<Transport> transport,
                                             uint16_t stream, DcepOpen open, size_t maxMessageSize);
  void announceOpen();                               // runs the open callback
  void receive(uint32_t ppid, std::span<const uint8_t> data);
  void peerReset();                                  // the peer closed its side
  void flush();                                      // the transport has room again
  void transportClosed();                            // the association ended

 private:
  struct Pending {
    uint32_t ppid;
    std::vector<uint8_t> data;
    size_t size;  // what counts toward bufferedAmount (0 for an empty message's filler)
  };
  DataChannel() = default;
  Result<void> enqueue(uint32_t ppid, std::span<const uint8_t> data, uint32_t emptyPpid);
  void flushLocked(std::unique_lock<std::mutex>& lk);
  void finishClose();

  std::shared_ptr<EventLoop> loop_;
  std::weak_ptr<Transport> transport_;
  std::weak_ptr<DataChannel> self_;
  uint16_t stream_ = 0;
  DcepOpen open_;
  Reliability reliability_;
  size_t maxMessageSize_ = 0;

  mutable std::mutex mu_;
  State state_ = State::Open;
  bool resetSent_ = false;
  std::deque<Pending> queue_;
  size_t buffered_ = 0;
  size_t lowThreshold_ = 0;
  std::function<void()> onOpen_, onClose_, onLow_;
  std::function<void(Message)> onMessage_;
};

}  // namespace quor::rtc
