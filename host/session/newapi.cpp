/*
 * Builds the codecs, header extensions and interceptor chain with which a session's peer
 * connection is created. The capability functions describe the codecs both for newAPI and for the
 * tracks a session adds, so the two agree. newAPI registers them in a media engine, then fills the
 * interceptor registry from the network outwards, and gives up at the first registration that
 * fails.
 */
#include "host/session/newapi.h"

#include "rtc/twcc.h"

namespace quor {
namespace {

// Shared by the H.264 and H.265 capabilities.
const std::vector<rtc::RtcpFeedback> kVideoFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};

}  // namespace

rtc::CodecCapability h265Capability() {
  return {"video/H265", 90000, 0, "level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST", kVideoFeedback};
}
rtc::CodecCapability h264HighCapability() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
          kVideoFeedback};
}
rtc::CodecCapability h264BaselineCapability() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          kVideoFeedback};
}
rtc::CodecCapability opusCapability() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }
rtc::CodecCapability flexfecCapability() { return {"video/flexfec-03", 90000, 0, "repair-window=10000000", {}}; }

Result<MediaAPI> newAPI(const NewAPIOptions& o) {
  MediaAPI api;
  api.engine = std::make_shared<rtc::MediaEngine>();
  // The order of this list is the order of registration, so H.265 comes before H.264 when it is
  // on.
  std::vector<rtc::CodecParameters> codecs;
  if (o.h265) codecs.push_back({h265Capability(), 116});
  codecs.push_back({h264HighCapability(), 112});
  codecs.push_back({h264BaselineCapability(), 106});
  codecs.push_back({opusCapability(), 111});
  if (o.fecMode != "off") codecs.push_back({flexfecCapability(), 113});
  for (auto& c : codecs) {
    // Opus and FlexFEC have no feedback list and are passed over. The entry goes on this list's
    // own copies, so kVideoFeedback stays as it is.
    if (o.transportCC && !c.capability.feedback.empty()) c.capability.feedback.push_back({rtc::kTransportCcFeedback, ""});
    if (auto r = api.engine->registerCodec(c); !r) return fail(r.error());
  }
  if (auto r = api.engine->registerHeaderExtension(kPlayoutDelayURI, rtc::MediaKind::Video); !r) return fail(r.error());
  if (o.transportCC) {
    if (auto r = api.engine->registerHeaderExtension(rtc::kTransportWideCcURI, rtc::MediaKind::Video); !r) {
      return fail(r.error());
    }
  }

  // Registration order: the first sits nearest the network.
  api.interceptors = std::make_shared<rtc::Registry>();
  // An empty factory is skipped; the others keep their order.
  for (const auto* f : {&o.pacer, &o.nackResponder, &o.lab}) {
    if (*f) api.interceptors->add(*f);
  }
  rtc::DefaultInterceptorOptions defaults;
  if (o.agentNackResponder) defaults.nack.streamFilter = rtc::refuseEveryStream();
  if (auto r = rtc::registerDefaultInterceptors(*api.interceptors, defaults); !r) return fail(r.error());
  if (o.fec) api.interceptors->add(o.fec);
  if (o.playout) api.interceptors->add(o.playout);
  return api;
}

}  // namespace quor
