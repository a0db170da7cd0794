/*
 * Runs a DTLS session over datagrams that the owner carries: handleDatagram() feeds a memory BIO,
 * and what OpenSSL writes leaves through cb_.send. advance() drives the handshake and then reads
 * application data, while armTimer() sees to retransmission. The peer is proved by comparing its
 * certificate with the fingerprint given to create(), and finishHandshake() exports SRTP keys when
 * a profile was agreed. state_ is read again after onConnected and onData, so these may close the
 * transport but must not destroy it.
 */
#include "rtc/dtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "common/gofmt.h"
#include "common/log.h"
#include "rtc/srtp.h"

namespace quor::rtc {
namespace {

// The SRTP protection profiles we offer in the use_srtp extension, preferred first.
constexpr char kSrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Forward-secret AEAD suites for either kind of peer certificate.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr char kGroups[] = "X25519:P-256:P-384";
// Handshake retransmission: first after 400 ms (a quicker start than OpenSSL's 1 s on
// the short paths we serve), then doubling up to 3 s.
constexpr unsigned kFirstRetransmitUs = 400'000;
constexpr unsigned kMaxRetransmitUs = 3'000'000;

// Keying material for a negotiated DTLS-SRTP profile; 0 for one we do not use.
size_t keyingSize(unsigned long profileId) {
  auto p = srtpProfileFromId(static_cast<uint16_t>(profileId));
  return p ? srtpKeyingMaterialSize(*p) : 0;
}

Error sslError(std::string_view what) {
  std::string detail = opensslErrors();
  return errorf("dtls: %s: %s", what, detail.empty() ? std::string("unknown error") : detail);
}

std::string fingerprintOf(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, buf, &n)) return {};
  Fingerprint fp{"", std::vector<uint8_t>(buf, buf + n)};
  return fp.hex();
}

// OpenSSL passes 0 for the first timeout. The delays run 400 ms, 800 ms, 1.6 s, then 3 s, as 3.2 s
// would be over the cap.
unsigned timerCallback(SSL*, unsigned previousUs) {
  if (previousUs == 0) return kFirstRetransmitUs;
  return std::min(previousUs * 2, kMaxRetransmitUs);
}

int exDataIndex() {
  // One slot for the whole process, taken on first use; create() stores the transport in it and
  // verify() looks it up.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// OpenSSL calls these synchronously from inside the transport's own SSL calls, on the
// loop thread, so the transport they find is the one making the call.
struct DtlsTransport::Io {
  static int write(BIO* b, const char* data, int len) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (t && t->cb_.send && len > 0) t->cb_.send(std::span(reinterpret_cast<const uint8_t*>(data), len));
    // The full length is reported even when nothing was sent, so to OpenSSL it looks like a
    // datagram lost on the way.
    return len;
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        return kDtlsMtu;
      default:
        return 0;
    }
  }
  static int create(BIO* b) {
    // OpenSSL refuses to write to a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor dtls datagrams");
      BIO_meth_set_write(mm, write);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    return m;
  }
  // The peer's certificate is self-signed: chain checks are meaningless, the
  // fingerprint from its offer is what proves it.
  static int verify(int, X509_STORE_CTX* store) {
    // The peer's own certificate is at depth 0; others in its chain are passed over. OpenSSL's own
    // verdict, the unnamed first argument, is ignored.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, exDataIndex())) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!t || !cert) return 0;
    const EVP_MD* md = EVP_get_digestbyname(t->expected_.algorithm.c_str());
    if (!md) return 0;
    // Recorded as SHA-256 whatever algorithm the offer names, and before the comparison: advance()
    // takes a recorded fingerprint with fingerprintOk_ false as a mismatch.
    t->remoteFingerprint_ = fingerprintOf(cert, EVP_sha256());
    t->fingerprintOk_ = fingerprintOf(cert, md) == t->expected_.hex();
    return t->fingerprintOk_ ? 1 : 0;
  }
};

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<EventLoop> loop, const Certificate& cert,
                                                             Role role, Fingerprint remote, Callbacks callbacks) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->loop_ = std::move(loop);
  t->cb_ = std::move(callbacks);
  t->role_ = role;
  t->expected_ = std::move(remote);
  t->cert_ = cert;
  t->ctx_ = {SSL_CTX_new(DTLS_method()), SSL_CTX_free};
  SSL_CTX* ctx = t->ctx_.get();
  if (!ctx) return quor::fail(sslError("new context"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1) {
    return quor::fail(sslError("certificate"));
  }
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return quor::fail(sslError("ciphers"));
  }
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) return quor::fail(sslError("use_srtp"));  // 0 is success
  // In the server role, these flags are what makes OpenSSL ask the client for a certificate and
  // end the handshake without one.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, Io::verify);
  SSL_CTX_set_read_ahead(ctx, 1);

  t->ssl_ = {SSL_new(ctx), SSL_free};
  SSL* ssl = t->ssl_.get();
  if (!ssl) return quor::fail(sslError("new session"));
  // A raw pointer, which stays right because the transport lives on the heap and its destructor
  // clears the slot.
  SSL_set_ex_data(ssl, exDataIndex(), t.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(Io::method());
  if (!in || !out) {
    // The session does not own these yet, and BIO_free accepts null.
    BIO_free(in);
    BIO_free(out);
    return quor::fail(sslError("bio"));
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait for more", not end of stream
  BIO_set_data(out, t.get());
  SSL_set_bio(ssl, in, out);  // the session owns both
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kDtlsMtu);
  DTLS_set_timer_cb(ssl, timerCallback);
  if (role == Role::Client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return t;
}

DtlsTransport::~DtlsTransport() {
  // The timer's callback holds a raw this, so it must not outlive the transport.
  timer_.cancel();
  if (ssl_) SSL_set_ex_data(ssl_.get(), exDataIndex(), nullptr);
}

void DtlsTransport::start() {
  if (state_ != State::New) return;
  state_ = State::Connecting;
  // A client speaks first; a server waits for the peer's first datagram.
  if (role_ == Role::Client) advance();
}

void DtlsTransport::handleDatagram(std::span<const uint8_t> datagram) {
  if (state_ == State::Failed || state_ == State::Closed || datagram.empty()) return;
  if (state_ == State::New) state_ = State::Connecting;  // the peer's hello came before our path said so
  // A memory BIO keeps no datagram boundaries, so each datagram goes through advance() before the
  // next is written.
  BIO_write(SSL_get_rbio(ssl_.get()), datagram.data(), static_cast<int>(datagram.size()));
  advance();
}

// Moves the handshake on, then reads whatever application data is waiting.
void DtlsTransport::advance() {
  SSL* ssl = ssl_.get();
  if (state_ == State::Connecting) {
    int r = SSL_do_handshake(ssl);
    if (r != 1) {
      int err = SSL_get_error(ssl, r);
      // Waiting for the peer is normal here; the timer resends our flight if no answer comes.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        armTimer();
        return;
      }
      if (!fingerprintOk_ && !remoteFingerprint_.empty()) {
        ERR_clear_error();
        failWith(errorf("dtls: the peer's certificate %s does not match the fingerprint of its offer", remoteFingerprint_));
      } else {
        failWith(sslError("handshake"));
      }
      return;
    }
    if (!finishHandshake()) return;
  }
  // Messages are collected first and delivered afterwards, so a callback that sends or closes does
  // not touch the session in the middle of the read loop. Data that came along with the last
  // handshake flight is read here too.
  std::vector<std::vector<uint8_t>> received;
  bool closed = false;
  uint8_t buf[65536];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      received.emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    // A zero return is the peer's close notice. Other read errors are logged and leave the
    // connection up.
    if (err == SSL_ERROR_ZERO_RETURN) closed = true;
    else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) logPrintf("%v", sslError("read"));
    // SSL_get_error also looks at the thread's error queue, so a leftover entry would spoil a
    // later verdict.
    ERR_clear_error();
    break;
  }
  for (const auto& data : received) {
    if (state_ != State::Connected) return;
    if (cb_.onData) cb_.onData(data);
  }
  if (closed && state_ == State::Connected) {
    state_ = State::Closed;
    if (cb_.onClosed) cb_.onClosed();
  }
}

bool DtlsTransport::finishHandshake() {
  timer_.cancel();
  SSL* ssl = ssl_.get();
  if (!fingerprintOk_) {  // a peer without a certificate never reaches the verify callback
    failWith(Error("dtls: the peer presented no certificate"));
    return false;
  }
  // Without a common profile the connection still stands, and no keying material is exported.
  if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
    size_t size = keyingSize(p->id);
    if (size > 0) {
      keyingMaterial_.resize(size);
      if (SSL_export_keying_material(ssl, keyingMaterial_.data(), size, kSrtpExporterLabel,
                                     sizeof kSrtpExporterLabel - 1, nullptr,
                                     0, 0) != 1) {
        failWith(sslError("export keying material"));
        return false;
      }
      srtpProfile_ = static_cast<uint16_t>(p->id);
    }
  }
  // Set before the callback so that it can already call send(). The return value tells advance()
  // whether the callback left the transport connected.
  state_ = State::Connected;
  if (cb_.onConnected) cb_.onConnected();
  return state_ == State::Connected;
}

void DtlsTransport::armTimer() {
  timeval tv{};
  if (!DTLSv1_get_timeout(ssl_.get(), &tv)) return;
  // The division drops part of a millisecond, so one is added to avoid waking too early: 399,600
  // us becomes 400 ms.
  auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  timer_ = loop_->after(delay, [this] {
    if (state_ != State::Connecting) return;
    // Once the timeout has passed, this resends the last flight and gets the next delay from
    // timerCallback; the timer is then armed again for it.
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
      failWith(sslError("handshake timed out"));
      return;
    }
    armTimer();
  });
}

Result<void> DtlsTransport::send(std::span<const uint8_t> data) {
  if (state_ != State::Connected) return quor::fail("dtls: not connected");
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) return quor::fail(sslError("write"));
  return {};
}

void DtlsTransport::close() {
  timer_.cancel();
  // Sends the close notice through cb_.send, which needs a finished handshake. onClosed is not
  // called for a close from our side.
  if (state_ == State::Connected) SSL_shutdown(ssl_.get());
  ERR_clear_error();
  state_ = State::Closed;
}

void DtlsTransport::failWith(const Error& e) {
  timer_.cancel();
  ERR_clear_error();
  // The first failure is the one reported, and a closed transport reports none. state_ changes
  // before the callback, so calls made from it find the transport failed.
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  if (cb_.onFailed) cb_.onFailed(e);
}

}  // namespace quor::rtc
