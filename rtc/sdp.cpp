/*
 * Turns a peer's SDP offer into a SessionDescription and writes the matching answer. A Parser
 * reads the text line by line: attributes before the first m-line become session defaults, later
 * ones go to the newest section, and a final pass fills in what each section did not set itself.
 * For the answer, acceptedSections picks the sections that can share one transport, and
 * writeAnswer emits one m-line per offered section, in the offer's order, accepted or rejected.
 * The first accepted section carries the transport, so the candidates are written there and it
 * stays even with no codec in common.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <sstream>

#include "common/strings.h"
#include "common/gofmt.h"

namespace quor::rtc {
namespace {

// Digest lengths of the fingerprint algorithms a peer may use (RFC 8122).
struct DigestAlgorithm {
  std::string_view name;
  size_t bytes;
};
constexpr DigestAlgorithm kDigests[] = {
    {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};

// More m-lines than a browser ever offers to us; guards the answer's size.
constexpr size_t kMaxMediaSections = 64;

// The whole string must be one number in T's range. "12x", " 12" and "+12" give nullopt, and so
// does "70000" as uint16_t, because from_chars reports overflow instead of wrapping.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits "name:value" (value may be empty); a flag attribute has no colon.
std::pair<std::string_view, std::string_view> splitAttribute(std::string_view a) {
  // Only the first colon splits, so the value keeps its own: "fingerprint:sha-256 AB:CD" gives
  // "fingerprint" and "sha-256 AB:CD". "mid:" and "mid" both come back with an empty value.
  size_t colon = a.find(':');
  if (colon == std::string_view::npos) return {a, {}};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// Attributes that may sit at session level and are inherited by every section.
struct SessionDefaults {
  std::string iceUfrag, icePwd, setup;
  std::vector<std::string> iceOptions;
  std::optional<Fingerprint> fingerprint;
};

// Good for one run: state builds up in the members and run() moves the result out, so each text
// needs a fresh Parser. The views passed between methods point into the caller's text; whatever is
// kept is copied into strings.
class Parser {
 public:
  Result<SessionDescription> run(std::string_view text);

 private:
  Result<void> line(char type, std::string_view value);
  Result<void> mediaLine(std::string_view value);
  Result<void> sessionAttribute(std::string_view name, std::string_view value);
  Result<void> mediaAttribute(MediaSection& m, std::string_view name, std::string_view value);
  Result<void> rtpAttribute(MediaSection& m, std::string_view name, std::string_view value);
  RtpCodec* codec(MediaSection& m, std::string_view pt);
  // Shared by the session and media levels, which pass their own storage. `handled` tells the
  // caller whether the name was one of these attributes; an error is reported separately through
  // the Result.
  Result<void> iceOrDtls(std::string_view name, std::string_view value, std::string& ufrag,
                         std::string& pwd, std::string& setup, std::vector<std::string>& options,
                         std::optional<Fingerprint>& fp, bool& handled);
  void finish();

  SessionDescription out_;
  SessionDefaults session_;
  // Per section: which ICE/DTLS attributes the section set itself.
  struct Own {
    bool ufrag = false, pwd = false, setup = false, options = false, fingerprint = false;
  };
  // own_[i] belongs to out_.media[i]. mediaLine appends to both together, and finish() relies on
  // equal indexes.
  std::vector<Own> own_;
  bool sawVersion_ = false;
};

Result<SessionDescription> Parser::run(std::string_view text) {
  if (text.empty()) return fail("sdp: empty description");
  if (text.size() > kMaxSdpBytes) return failf("sdp: description of %d bytes is too large", text.size());
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline, nl is npos: substr then takes the rest and the next
    // statement empties text, which ends the loop.
    std::string_view ln = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // Lines may end in CRLF or a bare LF. Only one trailing CR is dropped; any other CR fails the
    // control character check below.
    if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
    if (ln.empty()) continue;
    // Mids, formats and fmtp values are later copied into the answer's lines, so a control
    // character must not get through. The cast keeps UTF-8 bytes, negative where char is signed,
    // from counting as below 0x20.
    for (char c : ln) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return failf("sdp: line %d: control character", lineNo);
    }
    // The size test comes first because ln[1] and the later substr(2) need two characters. "s="
    // with an empty value passes.
    if (ln.size() < 2 || ln[1] != '=' || !std::islower(static_cast<unsigned char>(ln[0]))) {
      return failf("sdp: line %d: %q is not of the form x=value", lineNo, ln.substr(0, 40));
    }
    if (!sawVersion_ && ln[0] != 'v') return failf("sdp: line %d: the description must start with v=0", lineNo);
    // The line number is added here, so the methods below return errors without one.
    if (auto r = line(ln[0], ln.substr(2)); !r) return failf("sdp: line %d: %w", lineNo, r.error());
  }
  if (!sawVersion_) return fail("sdp: no v= line");
  if (out_.media.empty()) return fail("sdp: no media sections");
  finish();
  // out_ is a member, not a local, so without the move the whole description would be copied.
  return std::move(out_);
}

Result<void> Parser::line(char type, std::string_view value) {
  if (type == 'v') {
    if (sawVersion_ || value != "0") return fail("version must be a single v=0");
    sawVersion_ = true;
    return {};
  }
  if (type == 'm') return mediaLine(value);
  if (type != 'a') return {};  // o=, s=, t=, c=, b=... carry nothing we use
  auto [name, val] = splitAttribute(value);
  // Position decides the level: until the first m-line an attribute is a session one, and
  // afterwards it belongs to the most recent section.
  if (out_.media.empty()) return sessionAttribute(name, val);
  return mediaAttribute(out_.media.back(), name, val);
}

Result<void> Parser::mediaLine(std::string_view value) {
  if (out_.media.size() >= kMaxMediaSections) return failf("more than %d media sections", kMaxMediaSections);
  auto f = splitFields(value);
  if (f.size() < 3) return failf("malformed m-line %q", value);
  MediaSection m;
  m.kind = std::string(f[0]);
  // Drops a port count: "9/2" gives "9". Without a slash, find returns npos and the field stays
  // whole. Port 0 is accepted here and makes carriable() refuse the section later.
  std::string_view port = f[1].substr(0, f[1].find('/'));
  auto p = number<uint16_t>(port);
  if (!p) return failf("bad port %q in m-line", f[1]);
  m.port = *p;
  m.protocol = std::string(f[2]);
  for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
  // Each listed payload type gets a codec entry now, in the m-line's order. Later rtpmap, fmtp and
  // rtcp-fb lines only fill these entries in, so they may come in any order. A type without an
  // rtpmap keeps an empty name.
  if (m.isRtp()) {
    for (const auto& fmt : m.formats) {
      auto pt = number<int>(fmt);
      if (!pt || *pt < 0 || *pt > 127) return failf("bad payload type %q", fmt);
      RtpCodec c;
      c.payloadType = *pt;
      m.codecs.push_back(std::move(c));
    }
  }
  // Appended only once the m-line has parsed completely. From here on, media.back() and
  // own_.back() are the section that following attributes change.
  out_.media.push_back(std::move(m));
  own_.emplace_back();
  return {};
}

// Writes only to the output that matches the name and leaves the others as they were. An unknown
// name is not an error: it returns success with handled false, so the caller can try its other
// attributes.
Result<void> Parser::iceOrDtls(std::string_view name, std::string_view value, std::string& ufrag,
                               std::string& pwd, std::string& setup, std::vector<std::string>& options,
                               std::optional<Fingerprint>& fp, bool& handled) {
  handled = true;
  if (name == "ice-ufrag") {
    ufrag = std::string(trimSpace(value));
  } else if (name == "ice-pwd") {
    pwd = std::string(trimSpace(value));
  } else if (name == "ice-options") {
    // A repeated line replaces the earlier options rather than adding to them.
    options.clear();
    for (auto o : splitFields(value)) options.emplace_back(o);
  } else if (name == "setup") {
    // Stored in lower case, so that the exact comparison in answerSetup also works for an offer
    // that wrote "Active".
    setup = asciiLower(trimSpace(value));
    if (setup != "actpass" && setup != "active" && setup != "passive" && setup != "holdconn") {
      return failf("unknown setup role %q", value);
    }
  } else if (name == "fingerprint") {
    auto parsed = parseFingerprint(value);
    if (!parsed) return fail(parsed.error());
    // Keep the first; a later sha-256 one wins over another algorithm.
    if (!fp || (fp->algorithm != "sha-256" && parsed->algorithm == "sha-256")) fp = std::move(*parsed);
  } else {
    handled = false;
  }
  return {};
}

Result<void> Parser::sessionAttribute(std::string_view name, std::string_view value) {
  if (name == "group") {
    auto f = splitFields(value);
    // The first BUNDLE group that names a mid is kept, and groups with other semantics are
    // skipped. The mids keep their order, because acceptedSections takes the transport's section
    // from the front.
    if (!f.empty() && f[0] == "BUNDLE" && out_.bundle.empty()) {
      for (size_t i = 1; i < f.size(); ++i) out_.bundle.emplace_back(f[i]);
    }
    return {};
  }
  bool handled = false;
  return iceOrDtls(name, value, session_.iceUfrag, session_.icePwd, session_.setup, session_.iceOptions,
                   session_.fingerprint, handled);
}

Result<void> Parser::mediaAttribute(MediaSection& m, std::string_view name, std::string_view value) {
  Own& own = own_.back();
  // iceOrDtls works on copies that start from the section's current values, and they are stored
  // back only if it handled the name. The fingerprint is passed directly, so its rule compares
  // against what this section already holds.
  std::string ufrag = m.iceUfrag, pwd = m.icePwd, setup = m.setup;
  std::vector<std::string> options = m.iceOptions;
  bool handled = false;
  if (auto r = iceOrDtls(name, value, ufrag, pwd, setup, options, m.fingerprint, handled); !r) return r;
  if (handled) {
    // The |= keeps a flag set once its attribute has been seen; a plain assignment would clear it
    // at the next ICE or DTLS line, and finish() would then overwrite the section's value.
    own.ufrag |= name == "ice-ufrag";
    own.pwd |= name == "ice-pwd";
    own.setup |= name == "setup";
    own.options |= name == "ice-options";
    own.fingerprint |= name == "fingerprint";
    m.iceUfrag = std::move(ufrag), m.icePwd = std::move(pwd), m.setup = std::move(setup);
    m.iceOptions = std::move(options);
    return {};
  }
  if (name == "mid") {
    m.mid = std::string(trimSpace(value));
    if (m.mid.empty()) return fail("empty mid");
  } else if (name == "sendrecv") {
    m.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcpMux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcpRsize = true;
  } else if (name == "candidate") {
    // splitAttribute cut the name off, so the prefix is put back. Stored candidates have the form
    // that writeCandidates expects, with only "a=" missing.
    m.candidates.push_back("candidate:" + std::string(trimSpace(value)));
  } else if (name == "end-of-candidates") {
    m.endOfCandidates = true;
  } else if (name == "sctp-port") {
    auto p = number<uint16_t>(trimSpace(value));
    // Zero is refused as well as text that is no number; values above 65535 already fail in
    // number<uint16_t>.
    if (!p || *p == 0) return failf("bad sctp-port %q", value);
    m.sctpPort = *p;
  } else if (name == "sctpmap") {  // the older form: "a=sctpmap:5000 webrtc-datachannel 1024"
    auto f = splitFields(value);
    auto p = f.empty() ? std::nullopt : number<uint16_t>(f[0]);
    if (!p || *p == 0) return failf("bad sctpmap %q", value);
    // sctp-port wins in either order: if it came first, this line leaves it alone, and if it comes
    // later, it overwrites the value set here.
    if (!m.sctpPort) m.sctpPort = *p;
  } else if (name == "max-message-size") {
    auto n = number<uint64_t>(trimSpace(value));
    if (!n) return failf("bad max-message-size %q", value);
    m.maxMessageSize = *n;
  } else {
    return rtpAttribute(m, name, value);
  }
  return {};
}

// Returns the first entry with this payload type, or null for a type the m-line does not list or
// for text that is no number. The pointer goes into m.codecs, so it must not be kept while that
// vector grows.
RtpCodec* Parser::codec(MediaSection& m, std::string_view pt) {
  auto n = number<int>(pt);
  if (!n) return nullptr;
  for (auto& c : m.codecs) {
    if (c.payloadType == *n) return &c;
  }
  return nullptr;
}

Result<void> Parser::rtpAttribute(MediaSection& m, std::string_view name, std::string_view value) {
  if (name == "rtpmap") {
    auto f = splitFields(value);
    if (f.size() < 2) return failf("malformed rtpmap %q", value);
    RtpCodec* c = codec(m, f[0]);
    if (!c) return {};  // a payload type the m-line does not list
    // For "111 opus/48000/2", enc is "opus/48000/2", the name is "opus" and rest is "48000/2",
    // which gives clock rate 48000 and 2 channels. Without a second slash, s2 is npos, all of rest
    // is the clock rate, and channels keeps its default.
    std::string_view enc = f[1];
    size_t s1 = enc.find('/');
    if (s1 == std::string_view::npos) return failf("malformed rtpmap %q", value);
    c->name = std::string(enc.substr(0, s1));
    std::string_view rest = enc.substr(s1 + 1);
    size_t s2 = rest.find('/');
    auto clock = number<int>(rest.substr(0, s2));
    if (!clock || *clock <= 0) return failf("bad clock rate in rtpmap %q", value);
    c->clockRate = *clock;
    if (s2 != std::string_view::npos) {
      auto ch = number<int>(rest.substr(s2 + 1));
      if (!ch || *ch <= 0) return failf("bad channel count in rtpmap %q", value);
      c->channels = *ch;
    }
  } else if (name == "fmtp") {
    // Split at the first space only, because the parameters may contain spaces themselves.
    // splitFields would break them up.
    size_t sp = value.find(' ');
    if (sp == std::string_view::npos) return failf("malformed fmtp %q", value);
    if (RtpCodec* c = codec(m, value.substr(0, sp))) c->fmtp = std::string(trimSpace(value.substr(sp + 1)));
  } else if (name == "rtcp-fb") {
    size_t sp = value.find(' ');
    if (sp == std::string_view::npos) return failf("malformed rtcp-fb %q", value);
    std::string fb(trimSpace(value.substr(sp + 1)));
    // "*" means all payload types of the section. Their entries exist since the m-line, so this
    // also reaches codecs whose rtpmap comes later.
    if (value.substr(0, sp) == "*") {
      for (auto& c : m.codecs) c.feedback.push_back(fb);
    } else if (RtpCodec* c = codec(m, value.substr(0, sp))) {
      c->feedback.push_back(fb);
    }
  } else if (name == "extmap") {
    auto f = splitFields(value);
    if (f.size() < 2) return failf("malformed extmap %q", value);
    // The id may carry a direction, which is dropped: "3/recvonly" gives 3.
    auto id = number<int>(f[0].substr(0, f[0].find('/')));
    if (!id || *id < 1 || *id > 255) return failf("bad extmap id %q", f[0]);
    m.extensions.push_back(HeaderExtension{*id, std::string(f[1])});
  }
  return {};
}

// Must run after the last line, when it is known what each section set. Each attribute is
// inherited on its own, and the flag decides, not emptiness. A section's own sha-1 fingerprint
// therefore stays even if the session level has a sha-256 one.
void Parser::finish() {
  for (size_t i = 0; i < out_.media.size(); ++i) {
    MediaSection& m = out_.media[i];
    const Own& own = own_[i];
    if (!own.ufrag) m.iceUfrag = session_.iceUfrag;
    if (!own.pwd) m.icePwd = session_.icePwd;
    if (!own.setup) m.setup = session_.setup;
    if (!own.options) m.iceOptions = session_.iceOptions;
    if (!own.fingerprint) m.fingerprint = session_.fingerprint;
  }
}

// Each accepted section repeats the same credentials, since they all share one transport. Callers
// must write this directly after the m-line, because SDP wants c= before the section's a= lines.
void writeTransport(std::ostringstream& o, const AnswerOptions& a) {
  o << "c=IN IP4 0.0.0.0\r\n";
  o << "a=ice-ufrag:" << a.iceUfrag << "\r\n";
  o << "a=ice-pwd:" << a.icePwd << "\r\n";
  o << "a=ice-options:trickle\r\n";
  o << "a=fingerprint:sha-256 " << a.fingerprintSHA256 << "\r\n";
  o << "a=setup:" << a.setup << "\r\n";
}

void writeCandidates(std::ostringstream& o, const AnswerOptions& a) {
  // The strings must already begin with "candidate:"; only "a=" is added.
  for (const auto& c : a.candidates) o << "a=" << c << "\r\n";
  if (a.endOfCandidates) o << "a=end-of-candidates\r\n";
}

// We have nothing to send yet, so we at most receive what the peer sends.
Direction answerDirection(Direction offered) {
  // Directions are seen from the side that writes them: an offered sendonly is answered with
  // recvonly. If the peer only wants to receive, or nothing at all, no media flows and the answer
  // is inactive.
  switch (offered) {
    case Direction::SendRecv:
    case Direction::SendOnly:
      return Direction::RecvOnly;
    default:
      return Direction::Inactive;
  }
}

void writeCodecs(std::ostringstream& o, const std::vector<RtpCodec>& codecs) {
  for (const auto& c : codecs) {
    // An offered payload type without an rtpmap has no name or clock rate to write. Its feedback
    // and fmtp lines still follow.
    if (!c.name.empty()) {
      o << "a=rtpmap:" << c.payloadType << ' ' << c.name << '/' << c.clockRate;
      if (c.channels > 0) o << '/' << c.channels;
      o << "\r\n";
    }
    for (const auto& fb : c.feedback) o << "a=rtcp-fb:" << c.payloadType << ' ' << fb << "\r\n";
    if (!c.fmtp.empty()) o << "a=fmtp:" << c.payloadType << ' ' << c.fmtp << "\r\n";
  }
}

void writeStream(std::ostringstream& o, const MediaAnswer::Stream& s) {
  std::string msid = s.streamId + " " + s.trackId;
  o << "a=msid:" << msid << "\r\n";
  if (s.fecSsrc) o << "a=ssrc-group:FEC-FR " << s.ssrc << ' ' << *s.fecSsrc << "\r\n";
  // The media SSRC always has a value, while the FEC one may be empty and is skipped. Both get the
  // same cname and msid, which ties them to one track. With SSRCs 10 and 20, the group line reads
  // "FEC-FR 10 20" and four ssrc lines follow.
  for (std::optional<uint32_t> ssrc : {std::optional<uint32_t>(s.ssrc), s.fecSsrc}) {
    if (!ssrc) continue;
    o << "a=ssrc:" << *ssrc << " cname:" << s.cname << "\r\n";
    o << "a=ssrc:" << *ssrc << " msid:" << msid << "\r\n";
  }
}

// There are three cases. With codecs in the caller's answer, those are written with its
// extensions, direction and stream. With no entry for this index, the offered formats and codecs
// are echoed and the direction is at most recvonly. With an entry but no codecs, which writeAnswer
// lets through only for the transport's section, the offer is echoed as inactive.
void writeRtpSection(std::ostringstream& o, const MediaSection& m, const AnswerOptions& a, size_t index, bool first) {
  auto answered = a.media.find(index);
  const MediaAnswer* ma = answered == a.media.end() ? nullptr : &answered->second;
  bool useAnswer = ma && !ma->codecs.empty();
  // A port other than 0 marks the section as accepted; the real addresses come from the ICE
  // candidates.
  o << "m=" << m.kind << " 9 " << m.protocol;
  if (useAnswer) {
    for (const auto& c : ma->codecs) o << ' ' << c.payloadType;
  } else {
    for (const auto& f : m.formats) o << ' ' << f;
  }
  o << "\r\n";
  writeTransport(o, a);
  o << "a=mid:" << m.mid << "\r\n";
  if (useAnswer) {
    for (const auto& e : ma->extensions) o << "a=extmap:" << e.id << ' ' << e.uri << "\r\n";
    o << "a=" << toString(ma->direction) << "\r\n";
    if (ma->send) writeStream(o, *ma->send);
  } else {
    // The transport's section without a codec in common: it stays, carrying nothing.
    o << "a=" << toString(ma ? Direction::Inactive : answerDirection(m.direction)) << "\r\n";
  }
  o << "a=rtcp-mux\r\n";
  if (m.rtcpRsize) o << "a=rtcp-rsize\r\n";
  writeCodecs(o, useAnswer ? ma->codecs : m.codecs);
  // Sections on a shared transport share its candidates, so they are written once, in the
  // transport's section.
  if (first) writeCandidates(o, a);
}

void writeDataSection(std::ostringstream& o, const MediaSection& m, const AnswerOptions& a, bool first) {
  o << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  writeTransport(o, a);
  o << "a=mid:" << m.mid << "\r\n";
  o << "a=sctp-port:" << a.sctpPort << "\r\n";
  o << "a=max-message-size:" << a.maxMessageSize << "\r\n";
  if (first) writeCandidates(o, a);
}

// Port 0 rejects the section, but its m-line must stay: the answer needs as many m-lines as the
// offer, in the same order. No ICE or DTLS lines are written, as the section has no transport.
void writeRejected(std::ostringstream& o, const MediaSection& m) {
  o << "m=" << m.kind << " 0 " << m.protocol;
  for (const auto& f : m.formats) o << ' ' << f;
  o << "\r\nc=IN IP4 0.0.0.0\r\n";
  if (!m.mid.empty()) o << "a=mid:" << m.mid << "\r\n";
}

// Whether a section can run on our one transport. It needs a mid because the answer's BUNDLE group
// refers to sections by it. RTP needs rtcp-mux because there is no second transport for RTCP, and
// the answer always states it.
bool carriable(const MediaSection& m) {
  if (m.port == 0 || m.mid.empty()) return false;
  if (m.isDataChannel()) return m.sctpPort.has_value();
  return m.isRtp() && m.rtcpMux && (m.kind == "audio" || m.kind == "video");
}

}  // namespace

std::string_view toString(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

// Upper-case pairs joined by colons: the bytes 0x0A 0xFF give "0A:FF". An empty digest gives an
// empty string.
std::string Fingerprint::hex() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<Fingerprint> parseFingerprint(std::string_view value) {
  auto f = splitFields(value);
  if (f.size() != 2) return failf("malformed fingerprint %q", value);
  Fingerprint fp;
  fp.algorithm = asciiLower(f[0]);
  auto alg = std::find_if(std::begin(kDigests), std::end(kDigests),
                          [&](const DigestAlgorithm& d) { return d.name == fp.algorithm; });
  if (alg == std::end(kDigests)) return failf("unsupported fingerprint algorithm %q", f[0]);
  std::string_view hex = f[1];
  // Each byte takes two digits and a colon, except that the last has no colon: sha-256 needs 32 *
  // 3 - 1 = 95 characters. This also keeps the loop in bounds, since its last i is size - 2 and
  // two digits can always be read.
  if (hex.size() != alg->bytes * 3 - 1) return failf("fingerprint %q has the wrong length", value);
  for (size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 < hex.size() && hex[i + 2] != ':') return failf("malformed fingerprint %q", value);
    uint8_t b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    // The end pointer must be checked too: for "A:" from_chars succeeds after a single digit and
    // stops early.
    if (ec != std::errc() || p != hex.data() + i + 2) return failf("malformed fingerprint %q", value);
    fp.digest.push_back(b);
  }
  return fp;
}

bool MediaSection::isDataChannel() const {
  return kind == "application" && protocol.find("SCTP") != std::string::npos &&
         std::find(formats.begin(), formats.end(), "webrtc-datachannel") != formats.end();
}

// Matches profiles such as "UDP/TLS/RTP/SAVPF". The slash is part of the match.
bool MediaSection::isRtp() const { return protocol.find("RTP/") != std::string::npos; }

// Returns the first match, or null. The pointer goes into `media` and is valid only while the
// description lives and that vector is unchanged.
const MediaSection* SessionDescription::findMid(std::string_view mid) const {
  for (const auto& m : media) {
    if (m.mid == mid) return &m;
  }
  return nullptr;
}

Result<SessionDescription> parseSdp(std::string_view text) { return Parser().run(text); }

// Returns indexes into offer.media. With BUNDLE they follow the group's order, not the m-lines':
// for the group "b a" over sections a, b the result is {1, 0}. The front element is the
// transport's section, and the result is empty if nothing can be carried.
std::vector<size_t> acceptedSections(const SessionDescription& offer) {
  std::vector<size_t> out;
  if (offer.bundle.empty()) {  // one transport without BUNDLE: only the first section fits on it
    for (size_t i = 0; i < offer.media.size(); ++i) {
      // The braces make a vector holding the one index i, not a vector of i elements.
      if (carriable(offer.media[i])) return {i};
    }
    return out;
  }
  // The sections of the BUNDLE group; the group's first mid names the transport's section.
  for (const auto& mid : offer.bundle) {
    for (size_t i = 0; i < offer.media.size(); ++i) {
      if (offer.media[i].mid == mid && carriable(offer.media[i])) out.push_back(i);
    }
  }
  return out;
}

// One side must start the DTLS handshake. An offer of "actpass" or "passive" makes us active, so
// we start it; only an "active" offerer makes us passive.
std::string answerSetup(std::string_view offerSetup) { return offerSetup == "active" ? "passive" : "active"; }

// The keys of a.media are section indexes in the offer. If nothing is accepted, the answer is
// still complete: it has no group line and rejects each section.
std::string writeAnswer(const SessionDescription& offer, const AnswerOptions& a) {
  std::vector<size_t> accepted = acceptedSections(offer);
  // Answered sections with no codec in common are rejected, unless they carry the transport.
  if (!accepted.empty()) {
    size_t transport = accepted.front();
    // A section with no entry in a.media stays accepted; only an entry with an empty codec list
    // removes it. With {0, 1, 2} accepted and no codecs for 1, {0, 2} remains, so 1 is left out of
    // the group line and rejected below.
    std::erase_if(accepted, [&](size_t i) {
      auto it = a.media.find(i);
      return i != transport && it != a.media.end() && it->second.codecs.empty();
    });
  }
  std::ostringstream o;
  o << "v=0\r\n";
  o << "o=- " << a.sessionId << ' ' << a.sessionVersion << " IN IP4 127.0.0.1\r\n";
  o << "s=-\r\nt=0 0\r\n";
  if (!offer.bundle.empty() && !accepted.empty()) {
    o << "a=group:BUNDLE";
    for (size_t i : accepted) o << ' ' << offer.media[i].mid;
    o << "\r\n";
  }
  o << "a=msid-semantic: WMS\r\n";
  // Goes through the offer's sections rather than the accepted list, which may be in another
  // order, so that each answer m-line lines up with its offered one.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    bool isAccepted = std::find(accepted.begin(), accepted.end(), i) != accepted.end();
    bool first = !accepted.empty() && accepted.front() == i;
    if (!isAccepted) writeRejected(o, m);
    else if (m.isDataChannel()) writeDataSection(o, m, a, first);
    else writeRtpSection(o, m, a, i, first);
  }
  return o.str();
}

}  // namespace quor::rtc
