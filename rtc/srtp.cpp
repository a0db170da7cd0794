/*
 * Turns exported DTLS keying material into two libsrtp contexts, one per direction, and runs
 * packets through them in place. create() initialises the library, cuts each direction's key and
 * salt out of the material and builds both contexts before a session exists. Each packet method
 * then takes its direction's lock, has transform() size the buffer around the libsrtp call and
 * passes the status to count(), which tallies refusals and words the error.
 */
#include "rtc/srtp.h"

#include <array>
#include <cstring>

#include <srtp2/srtp.h>

#include "common/gofmt.h"

namespace quor::rtc {
namespace {

constexpr uint16_t kProfileIdAesCm80 = 0x0001;
constexpr uint16_t kProfileIdAeadGcm128 = 0x0007;
constexpr size_t kAesCmKeySize = SRTP_AES_128_KEY_LEN;
constexpr size_t kAesCmSaltSize = SRTP_SALT_LEN;
constexpr size_t kGcmKeySize = SRTP_AES_128_KEY_LEN;
constexpr size_t kGcmSaltSize = SRTP_AEAD_SALT_LEN;
// Received packets may arrive this far out of order and still be accepted once.
constexpr unsigned long kReplayWindow = 1024;
// What protect may add: the tag, and for SRTCP the 4-byte index before it.
constexpr size_t kSrtcpIndexSize = 4;
constexpr size_t kRoom = SRTP_MAX_TRAILER_LEN + kSrtcpIndexSize;

struct KeySizes {
  size_t key;
  size_t salt;
};

// Both profiles take a 16-byte key; the salt is 14 bytes for AES-CM and 12 for GCM, so the salt
// offsets in the keying material depend on the profile.
KeySizes keySizes(SrtpProfile p) {
  if (p == SrtpProfile::AeadAes128Gcm) return {kGcmKeySize, kGcmSaltSize};
  return {kAesCmKeySize, kAesCmSaltSize};
}

const char* statusText(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_auth_fail: return "authentication failed";
    case srtp_err_status_replay_fail: return "replayed packet";
    case srtp_err_status_replay_old: return "packet too old";
    case srtp_err_status_bad_param: return "bad parameter";
    case srtp_err_status_alloc_fail: return "out of memory";
    case srtp_err_status_init_fail: return "initialisation failed";
    case srtp_err_status_cipher_fail: return "cipher failure";
    case srtp_err_status_no_ctx: return "no context for the SSRC";
    case srtp_err_status_parse_err: return "malformed packet";
    case srtp_err_status_key_expired: return "key expired";
    default: return "failed";
  }
}

void setPolicies(srtp_policy_t& policy, SrtpProfile p) {
  if (p == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

// One direction: master key then master salt, as libsrtp takes them.
using MasterKey = std::array<unsigned char, SRTP_MAX_KEY_LEN>;

// Both keys come before both salts, so the salts start at 2 * key. With AES-CM the client's parts
// are bytes 0-15 and 32-45, the server's 16-31 and 46-59. The material's size must have been
// checked already, as nothing here bounds the copies.
MasterKey masterKey(std::span<const uint8_t> material, SrtpProfile p, bool client) {
  auto [key, salt] = keySizes(p);
  MasterKey out{};
  size_t keyAt = client ? 0 : key;
  size_t saltAt = 2 * key + (client ? 0 : salt);
  std::memcpy(out.data(), material.data() + keyAt, key);
  std::memcpy(out.data() + key, material.data() + saltAt, salt);
  return out;
}

}  // namespace

std::optional<SrtpProfile> srtpProfileFromId(uint16_t id) {
  if (id == kProfileIdAesCm80) return SrtpProfile::Aes128CmHmacSha1_80;
  if (id == kProfileIdAeadGcm128) return SrtpProfile::AeadAes128Gcm;
  return std::nullopt;
}

uint16_t srtpProfileId(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? kProfileIdAeadGcm128 : kProfileIdAesCm80;
}

size_t srtpKeyingMaterialSize(SrtpProfile p) {
  auto [key, salt] = keySizes(p);
  return 2 * (key + salt);
}

Result<void> srtpInit() {
  // A function-local static is initialised once even when threads race here, and a failure sticks
  // for the life of the process.
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok) return failf("srtp: init: %s", statusText(status));
  return {};
}

void SrtpSession::CtxFree::operator()(srtp_ctx_t_* ctx) const { srtp_dealloc(ctx); }

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, std::span<const uint8_t> keyingMaterial,
                                                         DtlsRole role) {
  if (auto r = srtpInit(); !r) return fail(r.error());
  // masterKey() copies at fixed offsets, so the size must match exactly: 60 bytes for AES-CM, 56
  // for GCM.
  if (keyingMaterial.size() != srtpKeyingMaterialSize(profile)) {
    return failf("srtp: %d bytes of keying material, want %d", keyingMaterial.size(), srtpKeyingMaterialSize(profile));
  }
  bool client = role == DtlsRole::Client;
  auto make = [&](bool local) -> Result<CtxPtr> {
    // The flag picks whose key to use. For a server, outbound gives true == false and takes the
    // server key; inbound gives false == false and takes the client key.
    MasterKey key = masterKey(keyingMaterial, profile, local == client);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    setPolicies(policy, profile);
    // One wildcard policy covers every SSRC in its direction, so new streams need no setup here.
    policy.ssrc.type = local ? ssrc_any_outbound : ssrc_any_inbound;
    // The policy holds a pointer, not a copy, so the array has to live until srtp_create returns.
    policy.key = key.data();
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = local ? 1 : 0;  // retransmissions resend the same packet
    srtp_t ctx = nullptr;
    srtp_err_status_t s = srtp_create(&ctx, &policy);
    std::memset(key.data(), 0, key.size());
    if (s != srtp_err_status_ok) return failf("srtp: create: %s", statusText(s));
    return CtxPtr(ctx);
  };
  auto out = make(true);
  if (!out) return fail(out.error());
  auto in = make(false);
  if (!in) return fail(in.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(profile, std::move(*out), std::move(*in)));
}

SrtpSession::~SrtpSession() = default;

Result<void> SrtpSession::count(int status, const char* what) {
  auto s = static_cast<srtp_err_status_t>(status);
  if (s == srtp_err_status_ok) return {};
  if (s == srtp_err_status_auth_fail) authFailures_.fetch_add(1);
  if (s == srtp_err_status_replay_fail || s == srtp_err_status_replay_old) replays_.fetch_add(1);
  return failf("srtp: %s: %s", what, statusText(s));
}

namespace {

// Runs one libsrtp call on `packet` with room for what it adds; trims to its result.
template <class F>
int transform(std::vector<uint8_t>& packet, F&& call) {
  size_t len = packet.size();
  // Keeps the grown size within the int that libsrtp takes for lengths.
  if (len > static_cast<size_t>(INT32_MAX) - kRoom) return srtp_err_status_bad_param;
  packet.resize(len + kRoom);
  // n goes in as the packet's own length, not the buffer's, and comes back as the result's. A
  // 100-byte RTP packet given the 10-byte AES-CM tag comes back as 110.
  int n = static_cast<int>(len);
  srtp_err_status_t s = call(packet.data(), &n);
  packet.resize(s == srtp_err_status_ok ? static_cast<size_t>(n) : len);
  return s;
}

}  // namespace

Result<void> SrtpSession::protectRtp(std::vector<uint8_t>& packet) {
  std::lock_guard lk(outMu_);
  return count(transform(packet, [&](void* p, int* n) { return srtp_protect(out_.get(), p, n); }), "protect rtp");
}

Result<void> SrtpSession::protectRtcp(std::vector<uint8_t>& packet) {
  std::lock_guard lk(outMu_);
  return count(transform(packet, [&](void* p, int* n) { return srtp_protect_rtcp(out_.get(), p, n); }),
               "protect rtcp");
}

Result<void> SrtpSession::unprotectRtp(std::vector<uint8_t>& packet) {
  // The lock also covers the replay window, so two threads holding the same packet cannot both
  // have it accepted.
  std::lock_guard lk(inMu_);
  return count(transform(packet, [&](void* p, int* n) { return srtp_unprotect(in_.get(), p, n); }), "unprotect rtp");
}

Result<void> SrtpSession::unprotectRtcp(std::vector<uint8_t>& packet) {
  std::lock_guard lk(inMu_);
  return count(transform(packet, [&](void* p, int* n) { return srtp_unprotect_rtcp(in_.get(), p, n); }),
               "unprotect rtcp");
}

}  // namespace quor::rtc
