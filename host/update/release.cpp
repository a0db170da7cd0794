/*
 * Turns the JSON release description into an updateInfo, and rebuilds from its fields the exact
 * text that each signature covers. Signatures are checked over that rebuilt text, not over the
 * JSON bytes, so member order and spacing in the JSON do not matter, while the order and form of
 * the lines in the three messages do. Decoding verifies nothing: callers run the verify functions
 * afterwards, and trustReleaseExes before relying on a program's checksum or size.
 */
#include "host/update/release.h"

#include "common/gofmt.h"
#include "common/strings.h"

namespace quor::update {
namespace {

const Error kNotOwner("the release is not signed by the owner's release key");

// An exact match wins; otherwise the last key that matches without regard to case.
const Json* member(const Json& obj, std::string_view name) {
  // With both "URL" and "url" present, a lookup of "url" takes the second whatever their order.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiLower(it.key()) == asciiLower(name)) found = &it.value();
  }
  return found;
}

// A missing or null member leaves out as it was, so the struct's default stands; only a value of
// another type is an error.
std::optional<Error> readString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return Error(gofmt("%s: cannot take a %s", name, jsonTypeName(*v)));
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<Error> readInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return std::nullopt;
  // is_number_integer also holds for unsigned values, so those are left to the range check below:
  // 9223372036854775807 passes, one more is refused, and so is 3.0, being a floating-point number.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return std::nullopt;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return std::nullopt;
  }
  return Error(gofmt("%s: not a whole number that fits 64 bits", name));
}

// The where prefix places an error for the reader: a bad address in the second list entry is
// reported under "ffmpegs[1].url".
Result<ffmpegRelease> decodeFFmpeg(const Json& j, std::string_view where) {
  if (!j.is_object()) return fail(gofmt("%s: cannot take a %s", where, jsonTypeName(j)));
  ffmpegRelease f;
  for (auto [name, field] : {std::pair{"version", &f.Version}, {"url", &f.URL}, {"sha256", &f.SHA256}, {"exe", &f.Exe},
                             {"exeSha256", &f.ExeSHA256}}) {
    if (auto e = readString(j, name, *field)) return fail(e->rewrap(gofmt("%s.%s", where, e->text())));
  }
  if (auto e = readInt(j, "exeSize", f.ExeSize)) return fail(e->rewrap(gofmt("%s.%s", where, e->text())));
  return f;
}

void addLine(std::string& m, std::string_view line) {
  if (!m.empty()) m += '\n';
  m += line;
}

// The head shared by the second and third forms.
std::string listHead(std::string_view tag, const updateInfo& u) {
  std::string m(tag);
  addLine(m, u.Version);
  addLine(m, asciiLower(u.SHA256));
  // The entry count is signed along with the entries, so a list of two cannot pass for a list of
  // three.
  addLine(m, std::to_string(u.FFmpegs.size()));
  return m;
}

}  // namespace

Result<updateInfo> decodeUpdateInfo(std::string_view bytes) {
  // Checked before parsing, so the parser never sees more than the limit; exactly 8192 bytes still
  // passes.
  if (bytes.size() > kMaxDescriptionBytes) {
    return fail(gofmt("the release description is larger than %d bytes", kMaxDescriptionBytes));
  }
  auto j = parseJson(bytes);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(gofmt("cannot read a %s as a release description", jsonTypeName(*j)));
  updateInfo u;
  for (auto [name, field] : {std::pair{"version", &u.Version}, {"build", &u.Build}, {"zip", &u.Zip},
                             {"sha256", &u.SHA256}, {"sig", &u.Sig}, {"sig2", &u.Sig2}, {"sig3", &u.Sig3}}) {
    if (auto e = readString(*j, name, *field)) return fail(*e);
  }
  if (const Json* f = member(*j, "ffmpeg"); f && !f->is_null()) {
    auto one = decodeFFmpeg(*f, "ffmpeg");
    if (!one) return fail(one.error());
    u.FFmpeg = std::move(*one);
  }
  if (const Json* list = member(*j, "ffmpegs"); list && !list->is_null()) {
    if (!list->is_array()) return fail(gofmt("ffmpegs: cannot take a %s", jsonTypeName(*list)));
    for (size_t i = 0; i < list->size(); ++i) {
      auto one = decodeFFmpeg((*list)[i], gofmt("ffmpegs[%d]", i));
      if (!one) return fail(one.error());
      u.FFmpegs.push_back(std::move(*one));
    }
  }
  return u;
}

Result<ffmpegRelease> decodeFFmpegRelease(const Json& entry) { return decodeFFmpeg(entry, "ffmpeg"); }

Json encodeFFmpegRelease(const ffmpegRelease& f) {
  Json j = {{"version", f.Version}, {"url", f.URL}, {"sha256", f.SHA256}, {"exe", f.Exe}};
  // Left out at their defaults, which decoding restores for missing members, so an entry survives
  // the round trip.
  if (!f.ExeSHA256.empty()) j["exeSha256"] = f.ExeSHA256;
  if (f.ExeSize != 0) j["exeSize"] = f.ExeSize;
  return j;
}

Json encodeUpdateInfo(const updateInfo& u) {
  Json j = {{"version", u.Version}, {"build", u.Build}, {"zip", u.Zip}, {"sha256", u.SHA256}, {"sig", u.Sig}};
  if (u.FFmpeg) j["ffmpeg"] = encodeFFmpegRelease(*u.FFmpeg);
  if (!u.FFmpegs.empty()) {
    j["ffmpegs"] = Json::array();
    for (const auto& f : u.FFmpegs) j["ffmpegs"].push_back(encodeFFmpegRelease(f));
  }
  if (!u.Sig2.empty()) j["sig2"] = u.Sig2;
  if (!u.Sig3.empty()) j["sig3"] = u.Sig3;
  return j;
}

// Seven lines joined by newlines, with none at the end. Without an ffmpeg entry its four lines are
// still there but empty, so the count stays the same. Checksums are lowered first, so their letter
// case does not affect the signature. Any change here invalidates signatures already published.
std::string releaseMessage(const updateInfo& u) {
  ffmpegRelease none;
  const ffmpegRelease& f = u.FFmpeg ? *u.FFmpeg : none;
  std::string m = "quor-remote-release-v1";
  for (const std::string& line : {u.Version, asciiLower(u.SHA256), f.Version, f.URL, asciiLower(f.SHA256), f.Exe}) {
    addLine(m, line);
  }
  return m;
}

std::string releaseMessageV2(const updateInfo& u) {
  std::string m = listHead("quor-remote-release-v2", u);
  for (const auto& f : u.FFmpegs) {
    // The program's own checksum and size are not in this form, so a valid sig2 says nothing about
    // them.
    for (const std::string& line : {f.Version, f.URL, asciiLower(f.SHA256), f.Exe}) addLine(m, line);
  }
  return m;
}

std::string releaseMessageV3(const updateInfo& u) {
  std::string m = listHead("quor-remote-release-v3", u);
  for (const auto& f : u.FFmpegs) {
    // Six lines per entry; an entry without a program checksum and size adds an empty line and
    // "0".
    for (const std::string& line :
         {f.Version, f.URL, asciiLower(f.SHA256), f.Exe, asciiLower(f.ExeSHA256), std::to_string(f.ExeSize)}) {
      addLine(m, line);
    }
  }
  return m;
}

const std::vector<PublicKey>& releaseKeys() {
  static const std::vector<PublicKey> keys = parseKeySetting(releaseKeySetting);
  return keys;
}

// One matching key is enough, so several can be valid side by side; with no keys every signature
// is refused. Undecodable text, a wrong length and a mismatch all give the same error.
std::optional<Error> verifySig(std::string_view sig, std::string_view message, const std::vector<PublicKey>& keys) {
  auto raw = base64Decode(trimSpace(sig));
  if (!raw || raw->size() != kEd25519SigBytes) return kNotOwner;
  for (const auto& k : keys) {
    if (ed25519Verify(k, message, raw->data(), raw->size())) return std::nullopt;
  }
  return kNotOwner;
}

std::optional<Error> verifyRelease(const updateInfo& u, const std::vector<PublicKey>& keys) {
  return verifySig(u.Sig, releaseMessage(u), keys);
}

std::optional<Error> verifyReleaseList(const updateInfo& u, const std::vector<PublicKey>& keys) {
  // An empty list passes without sig2 being looked at, so success here does not mean that a
  // signature was present.
  if (u.FFmpegs.empty()) return std::nullopt;
  return verifySig(u.Sig2, releaseMessageV2(u), keys);
}

std::optional<Error> verifyReleaseExes(const updateInfo& u, const std::vector<PublicKey>& keys) {
  if (u.Sig3.empty()) return Error("the release does not sign its ffmpeg.exe checksums");
  return verifySig(u.Sig3, releaseMessageV3(u), keys);
}

void trustReleaseExes(updateInfo& u, const std::vector<PublicKey>& keys) {
  // None of the three messages covers these two fields of the single entry, so they go even when
  // sig3 is valid.
  if (u.FFmpeg) {
    u.FFmpeg->ExeSHA256.clear();
    u.FFmpeg->ExeSize = 0;
  }
  // No value means the signature passed, so the list keeps its checksums; on any error they are
  // cleared, while the rest of each entry stays usable.
  if (!verifyReleaseExes(u, keys)) return;
  for (auto& f : u.FFmpegs) {
    f.ExeSHA256.clear();
    f.ExeSize = 0;
  }
}

}  // namespace quor::update
