// The WebRTC configuration of every session: its codecs with fixed payload types, the
// playout-delay header extension, the interceptor order and the ICE timing.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "rtc/ice.h"
#include "rtc/interceptor.h"
#include "host/video/playout.h"
#include "rtc/media.h"

namespace quor {

using video::kPlayoutDelayURI;

// The capabilities of the session's tracks.
rtc::CodecCapability h265Capability();
rtc::CodecCapability h264HighCapability();  // the first H.264 entry, profile 64001f
rtc::CodecCapability h264BaselineCapability();
rtc::CodecCapability opusCapability();
rtc::CodecCapability flexfecCapability();

struct NewAPIOptions {
  bool h265 = false;          // register H.265 (first)
  std::string fecMode = "off";  // FlexFEC is registered unless "off"
  // The agent's own retransmission responder answers NACKs; the stack's default one then
  // refuses every stream. Without it the default responder answers them.
  bool agentNackResponder = false;
  // The transport-wide sequence extension and "transport-cc" feedback for video (the
  // congestion watch needs them).
  bool transportCC = false;
  // The agent's interceptors in their places; each may be empty.
  rtc::InterceptorFactory pacer;
  rtc::InterceptorFactory nackResponder;
  rtc::InterceptorFactory lab;
  rtc::InterceptorFactory fec;
  // The playout-delay writer, furthest from the network, so that what the FEC protects
  // already carries the extension.
  rtc::InterceptorFactory playout;
};

struct MediaAPI {
  std::shared_ptr<rtc::MediaEngine> engine;
  std::shared_ptr<rtc::Registry> interceptors;
  rtc::IceTiming timing;  // disconnected after 4 s of silence, failed after 12 s, keep-alive 2 s
};

Result<MediaAPI> newAPI(const NewAPIOptions& o);

}  // namespace quor
