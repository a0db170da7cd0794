// Forward error correction: after each frame, FlexFEC repair packets from which the phone
// can rebuild a lost packet of that frame without asking again. Registered after all other
// interceptors, so it sees each media packet first and its repair packets pass the others
// (the pacer included) like media packets. Mode "off": nothing; "always": every frame;
// "lossy" (the default): from the session's first loss report on.
//
// Threads: a stream's writer is called by its writing task; a group's lock makes it safe
// when several tasks write one stream.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/transport/env.h"
#include "rtc/flexfec.h"
#include "rtc/interceptor.h"

namespace quor::transport {

// "QUOR_FEC" when set, else the configuration's value, lower-cased: "off" and "always" as
// they are, anything else "lossy".
std::string fecMode(const GetEnv& getenv, const std::string& configured);

// A group is encoded at a frame's end or when it holds this many packets.
inline constexpr size_t kFecGroupMax = 16;
// One repair packet per this many media packets (rounded up).
inline constexpr size_t kFecPacketsPerRepair = 4;
// The FEC stream's first sequence number.
inline constexpr uint16_t kFecFirstSequence = 1000;

// The media packets of one protected stream since the last repair.
class fecGroup {
 public:
  fecGroup(uint8_t fecPayloadType, uint32_t fecSsrc);
  // Adds a packet when on; returns the repair packets when it closed a group.
  std::vector<rtc::FlexfecPacket> add(const rtc::RtpHeader& h, std::span<const uint8_t> payload, bool on);
  int64_t made() const;
  int64_t covered() const;

 private:
  struct Kept {
    rtc::RtpHeader h;
    std::vector<uint8_t> p;
  };
  mutable std::mutex mu_;
  rtc::FlexfecEncoder enc_;
  std::vector<Kept> pkts_;
  int64_t made_ = 0;
  int64_t covered_ = 0;
};

struct fecOptions {
  std::string mode = "lossy";
  std::function<bool()> lossy;  // the phone has reported a loss (the pacer's hadLoss)
};

class fecInterceptor final : public rtc::NoOpInterceptor {
 public:
  explicit fecInterceptor(fecOptions o) : opts_(std::move(o)) {}
  rtc::RtpWriter bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) override;
  // Repair packets made so far over all streams, and media packets they cover.
  int64_t made() const;
  int64_t covered() const;

 private:
  fecOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<fecGroup>> groups_;
};

rtc::InterceptorFactory fecFactory(fecOptions o);

}  // namespace quor::transport
