/*
 * Converts signaling messages between records and JSON text, and derives from an offer the
 * identity of its session. Parsing goes through one Reader per object, which fills the fields and
 * remembers the first type error; the caller asks for that error once, after the last read, and
 * drops the half-filled record if there is one. Writing uses ordered JSON, so keys come out in the
 * order they are set. Display names are trimmed and shortened by whole characters, not bytes.
 */
#include "host/signaling/sigmsg.h"

#include <limits>

#include "common/gofmt.h"
#include "common/utf8.h"

namespace quor {
namespace {

constexpr size_t kNameMaxBytes = 40;  // longest display name shown at the PC

using OJson = nlohmann::ordered_json;

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return errorf("json: cannot read %s %q as %s", jsonTypeName(got), key, want);
}

// Reads one member of a parsed object into a field, checking its JSON type. A missing
// member or null leaves the field as it is.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  const std::optional<Error>& error() const { return err_; }

  void text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(key, "string", *v);
    }
  }
  void text(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (const Json* v = find(key)) {
      text(key, s);
      // The type is tested again here so that an empty string still sets the field, while a wrong
      // type leaves it absent.
      if (v->is_string()) out = s;
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(key, "bool", *v);
    }
  }
  void flag(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (const Json* v = find(key)) {
      flag(key, b);
      if (v->is_boolean()) out = b;
    }
  }
  // True when the member was there and held a whole number that fits.
  bool integer(const char* key, int64_t& out) {
    const Json* v = find(key);
    if (!v) return false;
    // Whole numbers above the int64 range are held as unsigned and would turn negative when
    // converted, so they are refused. A number written as 1.0 is a float and is refused too.
    if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= kInt64Max)) {
      out = v->get<int64_t>();
      return true;
    }
    bad(key, "int64", *v);
    return false;
  }
  void integer(const char* key, std::optional<int64_t>& out) {
    int64_t n = 0;
    if (integer(key, n)) out = n;
  }
  void index(const char* key, std::optional<uint16_t>& out) {
    const Json* v = find(key);
    if (!v) return;
    // The parser stores whole numbers without a minus sign as unsigned, so -1 fails the first
    // test; 65535 is accepted and 65536 is not.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint16_t>::max()) {
      out = static_cast<uint16_t>(v->get<uint64_t>());
    } else {
      bad(key, "uint16", *v);
    }
  }
  void object(const char* key, std::optional<Json>& out) {
    if (const Json* v = find(key)) {
      if (v->is_object()) out = *v;
      else bad(key, "object", *v);
    }
  }
  void candidate(const char* key, std::optional<IceCandidateInit>& out) {
    if (const Json* v = find(key)) {
      auto c = candidateFromJson(*v);
      // An error inside the candidate counts for the whole message, but does not replace an
      // earlier one.
      if (c) out = std::move(*c);
      else if (!err_) err_ = c.error();
    }
  }

 private:
  // The member, or nullptr when it is missing or null.
  const Json* find(const char* key) const {
    // Null counts as missing because candidateToJson writes absent members as null; they read back
    // as absent.
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void bad(std::string_view key, std::string_view want, const Json& got) {
    // Keeping the first error means the report names the first bad member in the order of the
    // reads, not in the order of the text.
    if (!err_) err_ = typeError(key, want, got);
  }

  // Borrowed, so the parsed object must outlive the Reader.
  const Json& obj_;
  std::optional<Error> err_;
};

void putText(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putFlag(OJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// Zero can be left out because parseSigMsg starts from a fresh record, where a missing number
// reads back as 0.
void putInt(OJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Takes a decoded character and not a byte: the byte 0xA0 also ends the two-byte form of U+00E0,
// which must not be trimmed.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The byte length of the white space at the start of s.
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    // The loop moves on by len, here and in withoutTrailingSpace, so the decoder has to report at
    // least one byte for a non-empty rest.
    char32_t r = utf8Decode(s.substr(i), len);
    if (!isUnicodeSpace(r)) break;
    i += len;
  }
  return i;
}

// The byte length of s without the white space at its end.
size_t withoutTrailingSpace(std::string_view s) {
  size_t end = 0, i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8Decode(s.substr(i), len);
    i += len;
    // end is the position after the last character that is not white space. For "a b" followed by
    // two spaces it becomes 1, then 3, and stays 3; a text of white space alone gives 0.
    if (!isUnicodeSpace(r)) end = i;
  }
  return end;
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, so a cut in front of one
// would split a character.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Json candidateToJson(const IceCandidateInit& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
  return j;
}

Result<IceCandidateInit> candidateFromJson(const Json& j) {
  // Needed before the reads: an array has no members to find, so it would otherwise pass as an
  // empty candidate.
  if (!j.is_object()) return fail(typeError("candidate", "object", j));
  IceCandidateInit c;
  Reader r(j);
  r.text("candidate", c.candidate);
  r.text("sdpMid", c.sdpMid);
  r.index("sdpMLineIndex", c.sdpMLineIndex);
  r.text("usernameFragment", c.usernameFragment);
  if (r.error()) return fail(*r.error());
  return c;
}

nlohmann::ordered_json sigMsgToJson(const sigMsg& m) {
  OJson j = OJson::object();
  j["type"] = m.Type;
  putText(j, "sdp", m.SDP);
  putText(j, "q", m.Q);
  // Built again in ordered JSON instead of through candidateToJson, which returns the other JSON
  // type, so that these four keys keep the order written here.
  if (m.Candidate) {
    const IceCandidateInit& c = *m.Candidate;
    OJson cj = OJson::object();
    cj["candidate"] = c.candidate;
    cj["sdpMid"] = c.sdpMid ? OJson(*c.sdpMid) : OJson(nullptr);
    cj["sdpMLineIndex"] = c.sdpMLineIndex ? OJson(*c.sdpMLineIndex) : OJson(nullptr);
    cj["usernameFragment"] = c.usernameFragment ? OJson(*c.usernameFragment) : OJson(nullptr);
    j["candidate"] = std::move(cj);
  }
  // An optional that is present is written even when false or zero, so a host of false or a
  // clients count of 0 reaches the other side, unlike the plain flags and numbers.
  if (m.Host) j["host"] = *m.Host;
  if (m.Clients) j["clients"] = *m.Clients;
  if (m.Config && m.Config->is_object() && !m.Config->empty()) j["config"] = OJson::parse(m.Config->dump());
  putFlag(j, "restart", m.Restart);
  putFlag(j, "nothing", m.Nothing);
  if (m.MFA) j["mfa"] = *m.MFA;
  putInt(j, "idle", m.Idle);
  putFlag(j, "pin", m.Pin);
  putText(j, "codec", m.Codec);
  putText(j, "match", m.Match);
  putText(j, "level", m.Level);
  putText(j, "who", m.Who);
  putFlag(j, "view", m.View);
  putText(j, "mode", m.Mode);
  putText(j, "device", m.Device);
  putFlag(j, "onlyControl", m.OnlyControl);
  putFlag(j, "prompts", m.Prompts);
  putText(j, "state", m.State);
  putText(j, "why", m.Why);
  putText(j, "by", m.By);
  putText(j, "code", m.Code);
  putInt(j, "left", m.Left);
  putInt(j, "tries", m.Tries);
  return j;
}

std::string encodeSigMsg(const sigMsg& m) {
  // The -1 puts everything on one line without indentation, false leaves non-ASCII characters
  // unescaped, and replace keeps dump from throwing on malformed text.
  return sigMsgToJson(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<sigMsg> parseSigMsg(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("json: cannot read %s as a signaling message", jsonTypeName(*doc));
  sigMsg m;
  Reader r(*doc);
  r.text("type", m.Type);
  r.text("sdp", m.SDP);
  r.text("q", m.Q);
  r.candidate("candidate", m.Candidate);
  r.flag("host", m.Host);
  r.integer("clients", m.Clients);
  r.object("config", m.Config);
  r.flag("restart", m.Restart);
  r.flag("nothing", m.Nothing);
  r.flag("mfa", m.MFA);
  r.integer("idle", m.Idle);
  r.flag("pin", m.Pin);
  r.text("codec", m.Codec);
  r.text("match", m.Match);
  r.text("level", m.Level);
  r.text("who", m.Who);
  r.flag("view", m.View);
  r.text("mode", m.Mode);
  r.text("device", m.Device);
  r.flag("onlyControl", m.OnlyControl);
  r.flag("prompts", m.Prompts);
  r.text("state", m.State);
  r.text("why", m.Why);
  r.text("by", m.By);
  r.text("code", m.Code);
  r.integer("left", m.Left);
  r.integer("tries", m.Tries);
  if (r.error()) return fail(*r.error());
  return m;
}

OfferIdentity fromOffer(const sigMsg& offer, const PeerNote& lastPeer) {
  OfferIdentity id;
  if (!offer.Mode.empty()) {
    id.peerName = clipName(offer.Who);
    id.view = offer.Mode != "control";
    // Any mode other than the exact word "control" sets view, so an unknown or misspelt mode does
    // not count as control.
    id.device = offer.Device;
    id.stamped = true;
    id.prompts = offer.Prompts;
  } else {
    id.peerName = lastPeer.name;
    id.view = lastPeer.view;
  }
  return id;
}

std::string clipName(std::string_view name) {
  // Trimming comes first, so that white space around a name does not use up the 40 bytes.
  name.remove_prefix(leadingSpace(name));
  name = name.substr(0, withoutTrailingSpace(name));
  if (name.size() <= kNameMaxBytes) return std::string(name);
  // If a two-byte character fills bytes 39 and 40, counted from 0, byte 40 is a continuation byte;
  // the cut moves back to 39 and the character is dropped whole.
  size_t cut = kNameMaxBytes;
  while (cut > 0 && isContinuationByte(name[cut])) cut--;
  return std::string(name.substr(0, cut));
}

}  // namespace quor
