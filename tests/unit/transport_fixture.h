// Pieces shared by the transport tuning tests: a clock the test moves by hand, the network
// end of a chain that keeps what reaches it (with the clock's time), and stream records.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "host/transport/env.h"
#include "rtc/interceptor.h"

namespace quor::transport::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Holds a mutex, so it can be neither copied nor moved; the code under test gets at it through
// fn() or a pointer.
struct ManualClock {
  TimePoint t = TimePoint{} + 1000s;  // far from the zero time point
  // The function reads the time at each call, so a later advance() is seen by code that already
  // holds it. It captures this object, which must outlive it.
  Clock fn() {
    return [this] {
      std::lock_guard lk(mu);
      return t;
    };
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu);
    t += d;
  }
  TimePoint now() {
    std::lock_guard lk(mu);
    return t;
  }
  std::mutex mu;
};

struct Wire {
  struct Sent {
    rtc::RtpHeader header;
    Bytes payload;
    TimePoint at;
  };
  // Without a clock each packet is stamped with the zero time point.
  explicit Wire(ManualClock* c = nullptr) : clock(c) {}
  rtc::RtpWriter writer() {
    // Copies the payload, because the span need only be valid during the call. The attributes are
    // dropped, and the returned size is header plus payload, as for a packet sent whole.
    return [this](const rtc::RtpHeader& h, std::span<const uint8_t> p, const rtc::Attributes&) -> Result<size_t> {
      std::lock_guard lk(mu);
      sent.push_back({h, Bytes(p.begin(), p.end()), clock ? clock->now() : TimePoint{}});
      return h.marshalSize() + p.size();
    };
  }
  // A copy taken under the lock, in order of arrival, so a reordered or repeated packet shows up
  // as such.
  std::vector<uint16_t> seqs() {
    std::lock_guard lk(mu);
    std::vector<uint16_t> out;
    for (const auto& s : sent) out.push_back(s.header.sequenceNumber);
    return out;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  ManualClock* clock;
  std::mutex mu;
  std::vector<Sent> sent;
};

inline rtc::StreamInfo videoInfo(uint32_t ssrc, std::string mime = "video/H264") {
  rtc::StreamInfo info;
  info.id = "video";
  info.ssrc = ssrc;
  info.payloadType = 112;
  info.mimeType = std::move(mime);
  info.clockRate = 90000;
  info.rtcpFeedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  return info;
}

inline rtc::StreamInfo audioInfo(uint32_t ssrc) {
  rtc::StreamInfo info;
  info.id = "audio";
  info.ssrc = ssrc;
  info.payloadType = 111;
  info.mimeType = "audio/opus";
  info.clockRate = 48000;
  info.channels = 2;
  return info;
}

// The payload type matches videoInfo(); a packet for the audio stream needs its 111 set
// afterwards.
inline rtc::RtpHeader rtpHeader(uint32_t ssrc, uint16_t seq, uint32_t ts = 0, bool marker = false) {
  rtc::RtpHeader h;
  h.ssrc = ssrc;
  h.payloadType = 112;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.marker = marker;
  return h;
}

}  // namespace quor::transport::testing
