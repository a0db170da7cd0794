// Interceptors: small wrappers around each local stream's RTP writer and the connection's
// RTCP reader and writer. Each is bound once per stream and returns the per-packet
// function; per-SSRC state is made in bind and dropped in unbind. A chain is built from a
// registration list: the first registered sits nearest the network, and each later one
// wraps the writers of the earlier ones, so a packet written to a track passes the last
// registered first. Incoming RTCP runs the other way: the first registered sees it first.
//
// The stack's default set is here too: a sender-report writer and a NACK responder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace quor::rtc {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", …
  std::string parameter;  // "", "pli", "fir", …
};

struct HeaderExtensionId {
  std::string uri;
  uint8_t id = 0;
};

// What the negotiation decided for one local stream; interceptors read it, never SDP.
struct StreamInfo {
  std::string id;  // the track id
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::string mimeType;  // "video/H264", "audio/opus", …
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> rtcpFeedback;
  std::vector<HeaderExtensionId> headerExtensions;
  // The FlexFEC stream, when flexfec-03 is negotiated for this one.
  std::optional<uint8_t> fecPayloadType;
  std::optional<uint32_t> fecSsrc;

  // The negotiated id of the extension with this URI, 0 when it was not negotiated.
  uint8_t extensionId(std::string_view uri) const;
  bool hasFeedback(std::string_view type, std::string_view parameter = {}) const;
  // The MIME type starts with "video/" (in any case).
  bool isVideo() const;
};

// Values travelling with a packet through a chain. The parse of an incoming RTCP compound
// is kept here, so each interceptor after the first reads it without parsing again.
class Attributes {
 public:
  // The packets of `compound`, parsed on first use; valid while these attributes live.
  Result<const std::vector<RtcpPacket>*> rtcp(std::span<const uint8_t> compound);

 private:
  std::shared_ptr<const Result<std::vector<RtcpPacket>>> rtcp_;
};

// Writes one RTP packet; returns the bytes it put on the wire (or queued for it).
using RtpWriter = std::function<Result<size_t>(const RtpHeader&, std::span<const uint8_t> payload, const Attributes&)>;
// Takes one incoming RTCP compound (already decrypted).
using RtcpReader = std::function<Result<void>(std::span<const uint8_t> compound, Attributes&)>;
// Sends RTCP packets as one compound.
using RtcpWriter = std::function<Result<void>(std::span<const RtcpPacket> packets, const Attributes&)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Called once per local stream with the writer nearer the network; returns the writer
  // the stream's packets go to instead (or `next` itself).
  virtual RtpWriter bindLocalStream(const StreamInfo& info, RtpWriter next) = 0;
  virtual void unbindLocalStream(const StreamInfo& info) = 0;
  // Called once per connection with the reader further from the network; returns the
  // reader the network feeds.
  virtual RtcpReader bindRtcpReader(RtcpReader next) = 0;
  // Called once per connection with the writer nearer the network.
  virtual RtcpWriter bindRtcpWriter(RtcpWriter next) = 0;
  virtual void close() = 0;
};

// Passes everything through; interceptors derive from it and override what they need.
class NoOpInterceptor : public Interceptor {
 public:
  RtpWriter bindLocalStream(const StreamInfo&, RtpWriter next) override { return next; }
  void unbindLocalStream(const StreamInfo&) override {}
  RtcpReader bindRtcpReader(RtcpReader next) override { return next; }
  RtcpWriter bindRtcpWriter(RtcpWriter next) override { return next; }
  void close() override {}
};

// Makes one interceptor per peer connection.
using InterceptorFactory = std::function<Result<std::shared_ptr<Interceptor>>()>;

class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> inOrder) : items_(std::move(inOrder)) {}
  RtpWriter bindLocalStream(const StreamInfo& info, RtpWriter next) override;
  void unbindLocalStream(const StreamInfo& info) override;
  RtcpReader bindRtcpReader(RtcpReader next) override;
  RtcpWriter bindRtcpWriter(RtcpWriter next) override;
  // Closes every interceptor, the last registered first.
  void close() override;

 private:
  std::vector<std::shared_ptr<Interceptor>> items_;
};

// The registration list of a media engine; build() makes a fresh chain per connection.
class Registry {
 public:
  void add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  Result<std::shared_ptr<Chain>> build() const;

 private:
  std::vector<InterceptorFactory> factories_;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// NTP time (seconds since 1900 in the high 32 bits, fraction in the low) of a wall time.
uint64_t ntpTime(std::chrono::system_clock::time_point t);

struct SenderReportOptions {
  WallClock now;  // empty: the system clock
  std::chrono::milliseconds interval{1000};
  // False: no timer thread; the owner calls tick() (tests drive it with their own clock).
  bool runTimer = true;
  // When set, each report goes out with an SDES CNAME for its stream.
  std::string cname;
};

// Writes a sender report for every stream that has sent, once per interval: packet and
// octet counts, and the NTP time with the RTP time that corresponds to it.
class SenderReportInterceptor final : public NoOpInterceptor {
 public:
  explicit SenderReportInterceptor(SenderReportOptions options);
  ~SenderReportInterceptor() override;
  RtpWriter bindLocalStream(const StreamInfo& info, RtpWriter next) override;
  void unbindLocalStream(const StreamInfo& info) override;
  RtcpWriter bindRtcpWriter(RtcpWriter next) override;
  void close() override;
  // Sends the reports due at `now`.
  void tick(std::chrono::system_clock::time_point now);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread timer_;  // holds only a weak reference to the state
};

using StreamFilter = std::function<bool(const StreamInfo&)>;
// A filter that refuses every stream (another responder answers NACKs).
StreamFilter refuseEveryStream();

struct NackResponderOptions {
  size_t historySize = 1024;  // packets kept per stream; a power of two up to 32768
  StreamFilter streamFilter;  // empty: the streams that negotiated "nack"
};

// Keeps the last packets of each stream it accepts and resends those a generic NACK asks
// for, as first sent; numbers it no longer holds are ignored.
class NackResponder final : public NoOpInterceptor {
 public:
  static Result<std::shared_ptr<NackResponder>> create(NackResponderOptions options);
  ~NackResponder() override;
  RtpWriter bindLocalStream(const StreamInfo& info, RtpWriter next) override;
  void unbindLocalStream(const StreamInfo& info) override;
  RtcpReader bindRtcpReader(RtcpReader next) override;
  void close() override;

  uint64_t resent() const;
  size_t boundStreams() const;

 private:
  struct State;
  explicit NackResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct DefaultInterceptorOptions {
  NackResponderOptions nack;
  SenderReportOptions senderReports;
};

// Registers the stack's own set: the NACK responder, then the sender-report writer.
Result<void> registerDefaultInterceptors(Registry& registry, DefaultInterceptorOptions options = {});

}  // namespace quor::rtc
