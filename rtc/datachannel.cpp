/*
 * Queues outgoing messages for one SCTP stream, passes incoming ones to the user's callback and
 * takes the channel from open to closed. A send queues its message and flushLocked() offers it to
 * the transport at once; what finds no room waits for flush(). close() lets the queue drain before
 * the stream is reset, while peerReset() and transportClosed() drop it and finish directly. mu_
 * guards the state, queue and callbacks, and user callbacks run with it released.
 */
#include "rtc/datachannel.h"

#include "common/gofmt.h"
#include "common/log.h"

namespace quor::rtc {
namespace {

template <class F>
void call(const F& f) {
  if (f) f();
}

}  // namespace

std::shared_ptr<DataChannel> DataChannel::accept(std::shared_ptr<EventLoop> loop, std::weak_ptr<Transport> transport,
                                                 uint16_t stream, DcepOpen open, size_t maxMessageSize) {
  std::shared_ptr<DataChannel> dc(new DataChannel());
  dc->loop_ = std::move(loop);
  dc->transport_ = std::move(transport);
  // Weak, so a callback waiting on the loop does not keep the channel alive.
  dc->self_ = dc;
  dc->stream_ = stream;
  // Must come before open is moved from on the next line.
  dc->reliability_ = open.reliability();
  dc->open_ = std::move(open);
  dc->maxMessageSize_ = maxMessageSize;
  return dc;
}

DataChannel::State DataChannel::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

size_t DataChannel::bufferedAmount() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

void DataChannel::setBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard lk(mu_);
  lowThreshold_ = bytes;
}

void DataChannel::onOpen(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  onOpen_ = std::move(cb);
}
void DataChannel::onMessage(std::function<void(Message)> cb) {
  std::lock_guard lk(mu_);
  onMessage_ = std::move(cb);
}
void DataChannel::onClose(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  onClose_ = std::move(cb);
}
void DataChannel::onBufferedAmountLow(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  onLow_ = std::move(cb);
}

Result<void> DataChannel::sendText(std::string_view text) {
  return enqueue(kPpidString, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kPpidStringEmpty);
}

Result<void> DataChannel::sendBinary(std::span<const uint8_t> bytes) { return enqueue(kPpidBinary, bytes, kPpidBinaryEmpty); }

Result<void> DataChannel::enqueue(uint32_t ppid, std::span<const uint8_t> data, uint32_t emptyPpid) {
  std::unique_lock lk(mu_);
  if (state_ != State::Open) return fail("data channel is not open");
  if (data.size() > maxMessageSize_) {
    return failf("data channel message of %d bytes exceeds the limit of %d", data.size(), maxMessageSize_);
  }
  if (data.empty()) {  // SCTP cannot carry an empty message: one filler byte under its own id
    queue_.push_back(Pending{emptyPpid, {0}, 0});
  } else {
    queue_.push_back(Pending{ppid, std::vector<uint8_t>(data.begin(), data.end()), data.size()});
    buffered_ += data.size();
  }
  flushLocked(lk);
  return {};
}

void DataChannel::flush() {
  std::unique_lock lk(mu_);
  flushLocked(lk);
}

// Hands queued messages to the transport until it has no room; then the low-water
// callback (on the loop) when the amount fell to the threshold, and the stream reset
// once a closing channel has sent everything.
void DataChannel::flushLocked(std::unique_lock<std::mutex>& lk) {
  auto t = transport_.lock();
  if (!t) return;
  size_t before = buffered_;
  while (!queue_.empty()) {
    const Pending& p = queue_.front();
    // mu_ is held during this call, which keeps messages in queue order across sending threads.
    // The transport must not call one of this channel's locking methods from inside it.
    auto sent = t->sendMessage(stream_, p.ppid, p.data, reliability_);
    // A failed message is dropped and no longer counted, so it cannot block those behind it.
    if (!sent) {
      logPrintf("data channel %q: %v", open_.label, sent.error());
      buffered_ -= p.size;
      queue_.pop_front();
      continue;
    }
    // False means no room: the message stays at the front for the next flush.
    if (!*sent) break;
    buffered_ -= p.size;
    queue_.pop_front();
  }
  // The amount must fall from above the threshold to it or below. With a threshold of 1000, 1500
  // to 800 fires and 900 to 0 does not; with 0, a 500-byte message taken at once fires, since
  // enqueue() has already counted it.
  bool crossed = before > lowThreshold_ && buffered_ <= lowThreshold_;
  bool resetNow = state_ == State::Closing && queue_.empty() && !resetSent_;
  if (resetNow) resetSent_ = true;
  lk.unlock();
  if (resetNow) {
    // The captured t keeps the transport alive until the reset has run.
    loop_->post([t, stream = stream_] { t->resetStream(stream); });
  }
  if (crossed) {
    loop_->post([w = self_] {
      if (auto dc = w.lock()) {
        std::function<void()> cb;
        {
          // Read when the task runs, so a callback replaced or cleared in the meantime is
          // respected.
          std::lock_guard l(dc->mu_);
          cb = dc->onLow_;
        }
        call(cb);
      }
    });
  }
  lk.lock();
}

void DataChannel::announceOpen() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Open) return;
    cb = onOpen_;
  }
  call(cb);
}

void DataChannel::receive(uint32_t ppid, std::span<const uint8_t> data) {
  Message m;
  switch (ppid) {
    case kPpidString:
    case kPpidStringPartial:
      m.data.assign(data.begin(), data.end());
      break;
    case kPpidBinary:
    case kPpidBinaryPartial:
      m.binary = true;
      m.data.assign(data.begin(), data.end());
      break;
    case kPpidStringEmpty:
      break;
    case kPpidBinaryEmpty:
      m.binary = true;
      break;
    default:
      return;  // DCEP repeats and unknown ids carry nothing for the user
  }
  std::function<void(Message)> cb;
  {
    std::lock_guard lk(mu_);
    // A closing channel still delivers messages, as the peer may go on sending until it resets its
    // side.
    if (state_ != State::Open && state_ != State::Closing) return;
    cb = onMessage_;
  }
  if (cb) cb(std::move(m));
}

void DataChannel::close() {
  std::unique_lock lk(mu_);
  if (state_ != State::Open) return;
  // From here new sends are refused. With an empty queue the reset is posted right away; otherwise
  // the flush that empties it does so.
  state_ = State::Closing;
  flushLocked(lk);
}

void DataChannel::peerReset() {
  bool resetOurs = false;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Closed) return;
    state_ = State::Closing;
    queue_.clear();
    buffered_ = 0;
    // If our reset was already sent, no second one follows.
    resetOurs = !resetSent_;
    resetSent_ = true;
  }
  if (resetOurs) {
    if (auto t = transport_.lock()) t->resetStream(stream_);
  }
  finishClose();
}

void DataChannel::transportClosed() { finishClose(); }

void DataChannel::finishClose() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    queue_.clear();
    buffered_ = 0;
    // Closed is entered once, so onClose_ runs at most once. Clearing the other callbacks releases
    // what they captured.
    cb = std::move(onClose_);
    onOpen_ = nullptr;
    onMessage_ = nullptr;
    onLow_ = nullptr;
  }
  call(cb);
}

}  // namespace quor::rtc
