// SRTP and SRTCP for one DTLS-SRTP association: keys from the DTLS keying material,
// one context to protect what we send and one to check what we receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

struct srtp_ctx_t_;

namespace quor::rtc {

enum class SrtpProfile {
  Aes128CmHmacSha1_80,  // DTLS-SRTP profile 0x0001
  AeadAes128Gcm,        // DTLS-SRTP profile 0x0007
};

// The label the keying material is exported with; the material is laid out as client
// key, server key, client salt, server salt.
inline constexpr char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";

enum class DtlsRole { Client, Server };

// The profile for a DTLS-SRTP protection profile id, or nothing for one we do not use.
std::optional<SrtpProfile> srtpProfileFromId(uint16_t id);
uint16_t srtpProfileId(SrtpProfile p);
// How many bytes of keying material the profile takes: 2 x (key + salt).
size_t srtpKeyingMaterialSize(SrtpProfile p);

// Initialises libsrtp once for the process; later calls return the first outcome.
Result<void> srtpInit();

class SrtpSession {
 public:
  // `role` is our DTLS role: a client protects with the client key and checks with the
  // server key, a server the other way round.
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, std::span<const uint8_t> keyingMaterial,
                                                     DtlsRole role);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each call protects or checks `packet` in place; the buffer grows by the tag (and the
  // SRTCP index) or shrinks by it. On error the packet keeps its length but its bytes are
  // not to be used. Retransmissions of a packet already protected (same sequence number
  // and bytes) are allowed.
  Result<void> protectRtp(std::vector<uint8_t>& packet);
  Result<void> protectRtcp(std::vector<uint8_t>& packet);
  Result<void> unprotectRtp(std::vector<uint8_t>& packet);
  Result<void> unprotectRtcp(std::vector<uint8_t>& packet);

  SrtpProfile profile() const { return profile_; }
  // Packets refused on receipt because their tag did not check, or because they were
  // replays of packets already received.
  uint64_t authFailures() const { return authFailures_.load(); }
  uint64_t replays() const { return replays_.load(); }

 private:
  struct CtxFree {
    void operator()(srtp_ctx_t_* ctx) const;
  };
  using CtxPtr = std::unique_ptr<srtp_ctx_t_, CtxFree>;

  SrtpSession(SrtpProfile profile, CtxPtr out, CtxPtr in)
      : profile_(profile), out_(std::move(out)), in_(std::move(in)) {}
  Result<void> count(int status, const char* what);

  SrtpProfile profile_;
  std::mutex outMu_;  // libsrtp contexts are not safe for concurrent use
  CtxPtr out_;
  std::mutex inMu_;
  CtxPtr in_;
  std::atomic<uint64_t> authFailures_{0};
  std::atomic<uint64_t> replays_{0};
};

}  // namespace quor::rtc
