/*
 * Turns messages into text and writes each as one frame on the attached connection. The text is
 * built before the lock is taken, but the write happens under it, so a slow frame holds back other
 * senders, the ping, attach and detach until it ends or fails.
 */
#include "host/signaling/signaler.h"

#include "common/log.h"
#include "host/signaling/wsconn.h"

namespace quor {

bool signaler::send(const sigMsg& m) { return sendText(encodeSigMsg(m)); }

bool signaler::send(const Json& v) {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return false;  // not representable as JSON: nothing is sent
  }
  return sendText(text);
}

bool signaler::sendText(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!conn_) return false;
  if (auto w = conn_->writeText(text, writeDeadline_); !w) {
    logPrintf("signal send: %v", w.error());
    return false;
  }
  return true;
}

void signaler::attach(std::shared_ptr<WsConn> conn) {
  std::lock_guard lk(mu_);
  conn_ = std::move(conn);
}

void signaler::detach() {
  std::lock_guard lk(mu_);
  conn_.reset();
}

void signaler::pingOn(WsConn& conn) {
  std::lock_guard lk(mu_);
  (void)conn.writeText(kWordPing, writeDeadline_);
}

}  // namespace quor
