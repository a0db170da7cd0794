// DTLS over the ICE transport (OpenSSL): a memory BIO takes the datagrams that arrive,
// a sink BIO hands each datagram OpenSSL writes to the ICE transport. The peer's
// self-signed certificate is accepted only when its fingerprint equals the one in its
// offer. The SRTP keying material is exported once the handshake is done. Everything
// here runs on the event loop thread; a callback may close the transport but must not
// destroy it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/certificate.h"
#include "rtc/loop.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quor::rtc {

// The largest datagram DTLS writes: fits the smallest paths with room for IP, UDP and
// a TURN channel header.
inline constexpr int kDtlsMtu = 1200;

class DtlsTransport {
 public:
  using Role = DtlsRole;
  enum class State { New, Connecting, Connected, Failed, Closed };

  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;    // one datagram for the ICE transport
    std::function<void()> onConnected;                     // handshake done, fingerprint checked
    std::function<void(std::span<const uint8_t>)> onData;  // decrypted application data
    std::function<void(const Error&)> onFailed;
    std::function<void()> onClosed;  // the peer closed (close_notify)
  };

  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<EventLoop> loop, const Certificate& cert,
                                                       Role role, Fingerprint remote, Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake once the ICE path is up (the client sends its hello).
  void start();
  void handleDatagram(std::span<const uint8_t> datagram);
  Result<void> send(std::span<const uint8_t> data);
  // Sends close_notify; no callback follows.
  void close();

  State state() const { return state_; }
  Role role() const { return role_; }
  // After the handshake: the negotiated DTLS-SRTP profile id (0 when none) and the
  // exported keying material laid out as client key, server key, client salt, server salt.
  uint16_t srtpProfile() const { return srtpProfile_; }
  const std::vector<uint8_t>& keyingMaterial() const { return keyingMaterial_; }
  // The SHA-256 fingerprint of the peer's certificate, "AB:CD:...".
  const std::string& remoteFingerprintSHA256() const { return remoteFingerprint_; }

  struct Io;  // the OpenSSL callbacks, in dtls.cpp

 private:
  DtlsTransport() = default;
  void advance();
  void armTimer();
  void failWith(const Error& e);
  bool finishHandshake();

  std::shared_ptr<EventLoop> loop_;
  Callbacks cb_;
  Role role_ = Role::Client;
  State state_ = State::New;
  Fingerprint expected_;
  std::optional<Certificate> cert_;  // keeps the key and certificate the context uses
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, nullptr};
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_{nullptr, nullptr};
  EventLoop::Timer timer_;
  uint16_t srtpProfile_ = 0;
  std::vector<uint8_t> keyingMaterial_;
  std::string remoteFingerprint_;
  bool fingerprintOk_ = false;
};

}  // namespace quor::rtc
