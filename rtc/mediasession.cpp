/*
 * Places local tracks in the sections of an offer, encrypts what they send, and hands incoming
 * RTCP to the senders it concerns. addTrack records a sender, answer picks its section and keeps
 * the stream parameters aside, commit makes them current, and bindAll connects track and
 * interceptor chain once secure has supplied keys; commit and secure may come in either order.
 * Outgoing packets run from the track through the chain into Out, incoming RTCP from handleRtcp
 * through the chain's reader to deliverRtcp. Out is shared with the sending threads and outlives
 * the session while a writer still holds it.
 */
#include "rtc/mediasession.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "common/gofmt.h"
#include "common/log.h"

namespace quor::rtc {
namespace {

// Zero is drawn again, so the result lies between 1 and 0xFFFFFFFF.
uint32_t randomSsrc() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string randomCname() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  // The minus one leaves out the terminating NUL, giving 62 letters: a byte of 200 picks index 200
  // % 62 = 14, an 'o'.
  for (unsigned char c : raw) out += kLetters[c % (sizeof kLetters - 1)];
  return out;
}

// Keeps the case for the SDP text: "video/H264" gives "H264".
std::string rtpName(std::string_view mime) {
  size_t slash = mime.find('/');
  return std::string(slash == std::string_view::npos ? mime : mime.substr(slash + 1));
}

RtpCodec toSdp(const CodecParameters& c) {
  RtpCodec out;
  out.payloadType = c.payloadType;
  out.name = rtpName(c.capability.mimeType);
  out.clockRate = static_cast<int>(c.capability.clockRate);
  out.channels = c.capability.channels;
  out.fmtp = c.capability.fmtp;
  // Joins type and parameter again as SDP writes them, "nack" and "pli" to "nack pli".
  for (const auto& fb : c.capability.feedback) out.feedback.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
  return out;
}

template <class V, class T>
bool contains(const V& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The direction is the offerer's view: we may send where the peer receives.
bool sendsTo(Direction offered) { return offered == Direction::RecvOnly || offered == Direction::SendRecv; }

// The answer for a section without a sender. An offered SendRecv becomes RecvOnly here, and
// answer() turns it into SendOnly once a sender is placed there.
Direction receiveOnlyAnswer(Direction offered) {
  return offered == Direction::SendRecv || offered == Direction::SendOnly ? Direction::RecvOnly : Direction::Inactive;
}

StreamInfo streamInfoFor(const LocalTrack& track, const RtpSender& sender, uint32_t fecSsrc,
                         const NegotiatedSection& section, const CodecParameters& codec) {
  StreamInfo info;
  info.id = track.id();
  info.ssrc = sender.ssrc();
  info.payloadType = codec.payloadType;
  info.mimeType = codec.capability.mimeType;
  info.clockRate = codec.capability.clockRate;
  info.channels = codec.capability.channels;
  info.fmtp = codec.capability.fmtp;
  info.rtcpFeedback = codec.capability.feedback;
  info.headerExtensions = section.headerExtensions;
  // Both FEC fields stay unset unless FlexFEC was negotiated on video, and the answer and the RTCP
  // routing then know no FEC stream.
  if (const CodecParameters* fec = fecCodec(section); fec && section.kind == MediaKind::Video) {
    info.fecPayloadType = fec->payloadType;
    info.fecSsrc = fecSsrc;
  }
  return info;
}

// Decides whether a bound stream can stay as it is. The id, clock rate, channels and feedback are
// not compared, so a change in those alone causes no rebinding. Extensions must agree in order
// too.
bool sameBinding(const StreamInfo& a, const StreamInfo& b) {
  auto exts = [](const StreamInfo& s) {
    std::vector<std::pair<std::string, uint8_t>> v;
    for (const auto& e : s.headerExtensions) v.emplace_back(e.uri, e.id);
    return v;
  };
  return a.ssrc == b.ssrc && a.payloadType == b.payloadType && a.mimeType == b.mimeType && a.fmtp == b.fmtp &&
         a.fecPayloadType == b.fecPayloadType && a.fecSsrc == b.fecSsrc && exts(a) == exts(b);
}

}  // namespace

// The bottom of every chain: protect and transmit. Senders on any thread share it.
struct MediaSession::Out {
  // Set in create() before any writer exists and not changed afterwards, so it is called without
  // the lock.
  Transmit transmit;
  std::mutex mu;
  // Null until secure() and again after close(); writers then drop their packets.
  std::shared_ptr<SrtpSession> srtp;
  bool closed = false;

  // Returns a counted reference, so close() can drop srtp while another thread is still encrypting
  // with its copy. The lock is not held during encryption or transmission.
  std::shared_ptr<SrtpSession> session() {
    std::lock_guard lk(mu);
    return closed ? nullptr : srtp;
  }

  Result<size_t> writeRtp(const RtpHeader& h, std::span<const uint8_t> payload) {
    auto s = session();
    // No keys or a closed session is no error: the packet is dropped and 0 bytes are reported.
    if (!s) return size_t{0};
    std::vector<uint8_t> packet;
    // Room for the whole packet and 16 spare bytes, so that growth during encryption need not move
    // it. This is only a hint; larger packets work as well.
    packet.reserve(h.marshalSize() + payload.size() + h.paddingSize + 16);
    if (auto r = appendRtp(packet, h, payload); !r) return fail(r.error());
    if (auto r = s->protectRtp(packet); !r) return fail(r.error());
    transmit(packet);
    return packet.size();
  }

  Result<void> writeRtcp(std::span<const RtcpPacket> packets) {
    auto s = session();
    if (!s) return {};
    auto bytes = serializeRtcp(packets);
    if (!bytes) return fail(bytes.error());
    if (auto r = s->protectRtcp(*bytes); !r) return r;
    transmit(*bytes);
    return {};
  }
};

Result<std::unique_ptr<MediaSession>> MediaSession::create(std::shared_ptr<const MediaEngine> engine,
                                                           const Registry* interceptors, Transmit transmit) {
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<MediaSession> m(new MediaSession());
  m->engine_ = std::move(engine);
  m->cname_ = randomCname();
  m->out_ = std::make_shared<Out>();
  m->out_->transmit = std::move(transmit);
  if (interceptors) {
    auto chain = interceptors->build();
    if (!chain) return fail(chain.error());
    m->chain_ = *chain;
  } else {
    m->chain_ = std::make_shared<Chain>(std::vector<std::shared_ptr<Interceptor>>{});
  }
  // Holds Out and not the session, so RTCP written by an interceptor after the session has gone
  // finds Out closed and does nothing.
  m->chain_->bindRtcpWriter([out = m->out_](std::span<const RtcpPacket> packets, const Attributes&) {
    return out->writeRtcp(packets);
  });
  MediaSession* self = m.get();  // the reader is dropped with the session
  m->reader_ = m->chain_->bindRtcpReader([self](std::span<const uint8_t> compound, Attributes& attrs) {
    self->deliverRtcp(compound, attrs);
    return Result<void>{};
  });
  return m;
}

MediaSession::~MediaSession() { close(); }

Result<std::shared_ptr<RtpSender>> MediaSession::addTrack(std::shared_ptr<LocalTrack> track) {
  if (closed_) return fail("the connection is closed");
  if (!track) return fail("no track");
  auto kind = mediaKindOf(track->codec().mimeType);
  if (!kind) return fail(kind.error());
  // Compares the MIME type exactly as registered, case included. Whether the peer takes the codec
  // is settled in answer(), and the sender stays unplaced until then.
  bool known = std::any_of(engine_->codecs().begin(), engine_->codecs().end(), [&](const CodecParameters& c) {
    return c.capability.mimeType == track->codec().mimeType;
  });
  if (!known) return failf("the media engine has no %s codec", track->codec().mimeType);
  for (const auto& p : senders_) {
    if (p.sender->track() == track) return fail("the track has already been added");
  }
  // Both SSRCs are drawn once per sender, the FEC one too, though it is used only when FlexFEC is
  // negotiated.
  auto sender = std::make_shared<RtpSender>(track, randomSsrc(), randomSsrc());
  senders_.push_back(Placed{sender, {}, {}, {}});
  return sender;
}

// Negotiates all sections first, then places the senders in the order they were added, so earlier
// tracks choose first. Sections that fail negotiation are missing from the result. Indices in
// accepted must be valid for offer.media. A sender's mid and next change here, its current stream
// info only in commit().
std::map<size_t, MediaAnswer> MediaSession::answer(const SessionDescription& offer,
                                                   const std::vector<size_t>& accepted) {
  std::map<size_t, MediaAnswer> out;
  std::map<size_t, NegotiatedSection> negotiated;
  for (size_t i : accepted) {
    const MediaSection& m = offer.media[i];
    if (m.isDataChannel()) continue;
    auto n = negotiateSection(*engine_, m);
    if (!n) continue;
    MediaAnswer a;
    for (const auto& c : n->codecs) a.codecs.push_back(toSdp(c));
    for (const auto& e : n->headerExtensions) a.extensions.push_back({e.id, e.uri});
    a.direction = receiveOnlyAnswer(m.direction);
    out[i] = std::move(a);
    negotiated[i] = std::move(*n);
  }
  // A sender keeps its section; a new one takes the first free section of its kind that
  // lets us send.
  auto sectionOf = [&](const std::string& mid) -> std::optional<size_t> {
    for (auto& [i, n] : negotiated) {
      if (offer.media[i].mid == mid) return i;
    }
    return std::nullopt;
  };
  std::vector<size_t> used;
  for (auto& p : senders_) {
    // Forgets an earlier answer's result; a sender that finds no place below is committed without
    // a stream.
    p.next.reset();
    auto kind = *mediaKindOf(p.sender->track()->codec().mimeType);
    std::optional<size_t> at = p.mid.empty() ? std::nullopt : sectionOf(p.mid);
    if (!at) {
      // The map is ordered by index, so the lowest fitting section wins. With video sections 0
      // SendOnly, 1 RecvOnly and 2 RecvOnly, two new video tracks get 1 and 2, and a third gets
      // none.
      for (auto& [i, n] : negotiated) {
        if (n.kind == kind && sendsTo(offer.media[i].direction) && !contains(used, i)) {
          at = i;
          break;
        }
      }
    }
    // A section carries one sender; if an earlier one has taken it, this sender goes without until
    // a later answer.
    if (!at || contains(used, *at)) {
      p.mid.clear();
      continue;
    }
    const NegotiatedSection& n = negotiated[*at];
    const CodecParameters* codec = codecForTrack(n, p.sender->track()->codec());
    if (!codec || !sendsTo(offer.media[*at].direction)) {
      p.mid.clear();  // nothing to send with here: the sender stops until an offer lets it
      continue;
    }
    used.push_back(*at);
    p.mid = offer.media[*at].mid;
    p.next = streamInfoFor(*p.sender->track(), *p.sender, p.sender->fecSsrc(), n, *codec);
    MediaAnswer& a = out[*at];
    a.direction = Direction::SendOnly;
    a.send = MediaAnswer::Stream{p.next->ssrc, p.next->fecSsrc, cname_, p.sender->track()->streamId(),
                                 p.sender->track()->id()};
  }
  return out;
}

void MediaSession::commit() {
  // An empty next is handed over as well, which makes bindAll() unbind that sender.
  for (auto& p : senders_) p.sender->setStreamInfo(p.next);
  bindAll();
}

Result<void> MediaSession::secure(SrtpProfile profile, std::span<const uint8_t> keyingMaterial, DtlsRole role) {
  if (closed_) return fail("the connection is closed");
  auto s = SrtpSession::create(profile, keyingMaterial, role);
  if (!s) return failf("srtp: %w", s.error());
  {
    std::lock_guard lk(out_->mu);
    out_->srtp = std::shared_ptr<SrtpSession>(std::move(*s));
  }
  // Set after the keys are in Out, since a track bound by bindAll() may send at once from another
  // thread.
  secured_ = true;
  bindAll();
  return {};
}

// Binds every committed stream that is not bound as negotiated, once the keys exist.
void MediaSession::bindAll() {
  // Both commit() and secure() end here, and whichever comes last does the binding.
  if (!secured_ || closed_) return;
  for (auto& p : senders_) {
    auto info = p.sender->streamInfo();
    if (!info || p.mid.empty()) {
      unbind(p);
      continue;
    }
    // An unchanged stream stays bound, so a renegotiation does not interrupt it.
    if (p.bound && sameBinding(*p.bound, *info)) continue;
    unbind(p);
    RtpWriter bottom = [out = out_](const RtpHeader& h, std::span<const uint8_t> payload, const Attributes&) {
      return out->writeRtp(h, payload);
    };
    auto writer = chain_->bindLocalStream(*info, std::move(bottom));
    p.sender->track()->bind(std::make_shared<LocalTrack::Binding>(LocalTrack::Binding{*info, std::move(writer)}));
    p.bound = info;
  }
}

// The track is cut off first so that it stops using the writer before the chain forgets the
// stream. The chain gets the info it was bound with, as commit() may have changed the sender's.
void MediaSession::unbind(Placed& p) {
  if (!p.bound) return;
  p.sender->track()->unbind();
  chain_->unbindLocalStream(*p.bound);
  p.bound.reset();
}

void MediaSession::handleRtp(std::span<const uint8_t>) { ++stats_.rtpIgnored; }

void MediaSession::handleRtcp(std::span<const uint8_t> datagram) {
  if (closed_) return;
  auto s = out_->session();
  if (!s) {
    ++stats_.rtcpDropped;
    return;
  }
  // Decryption works in place and the datagram is read-only, hence the copy.
  std::vector<uint8_t> packet(datagram.begin(), datagram.end());
  if (auto r = s->unprotectRtcp(packet); !r) {
    ++stats_.rtcpDropped;
    return;
  }
  Attributes attrs;
  // deliverRtcp() counts malformed compounds itself and its wrapper reports success, so an error
  // here comes from elsewhere in the chain.
  if (auto r = reader_(packet, attrs); !r) ++stats_.rtcpDropped;
}

// The top of the reader chain: each sender gets the packets about its streams.
void MediaSession::deliverRtcp(std::span<const uint8_t> compound, Attributes& attrs) {
  auto packets = attrs.rtcp(compound);
  if (!packets) {
    ++stats_.rtcpDropped;
    return;
  }
  ++stats_.rtcpReceived;
  for (auto& p : senders_) {
    auto info = p.sender->streamInfo();
    std::vector<RtcpPacket> mine;
    for (const auto& pkt : **packets) {
      // Packets that name no SSRC go to every sender. One that names several streams goes whole to
      // each sender concerned.
      auto dest = destinationSsrcs(pkt);
      bool about = dest.empty() || contains(dest, p.sender->ssrc()) ||
                   (info && info->fecSsrc && contains(dest, *info->fecSsrc));
      if (about) mine.push_back(pkt);
    }
    if (!mine.empty()) p.sender->deliver(std::move(mine));
  }
}

void MediaSession::close() {
  if (closed_) return;
  closed_ = true;
  {
    // Out closes before anything is unbound, so whatever the chain still writes while it is taken
    // down is not sent.
    std::lock_guard lk(out_->mu);
    out_->closed = true;
    out_->srtp.reset();
  }
  for (auto& p : senders_) {
    unbind(p);
    p.sender->close();
  }
  chain_->close();
}

}  // namespace quor::rtc
