#include "host/signaling/udprecords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace quor {
namespace {

constexpr size_t kStunHeader = 20;
constexpr size_t kStunTxIdAt = 8;

// A whole number that fits a signed 64-bit value (absent counts as 0).
bool wholeNumber(const nlohmann::json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    out = 0;
    return true;
  }
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

std::optional<UdpFailRecord> parseUdpFailRecord(std::string_view text, std::chrono::system_clock::time_point now) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  int64_t at = 0, strikes = 0;
  if (doc.is_discarded() || !doc.is_object() || !wholeNumber(doc, "at", at) || !wholeNumber(doc, "strikes", strikes)) {
    return std::nullopt;
  }
  UdpFailRecord r;
  if (strikes <= 0 || at <= 0) return r;
  // A failure cannot lie in the future: a clock set back, or a hand-made file, would
  // otherwise keep UDP avoided for as long as it pleased (and a huge "at" would not fit
  // the clock at all).
  int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  r.lastFailAt = std::chrono::system_clock::time_point(std::chrono::seconds(std::min(at, nowSecs)));
  r.strikes = std::min(strikes, kUdpMaxStrikes);
  return r;
}

std::optional<StunTxId> stunSuccessId(std::span<const uint8_t> datagram) {
  if (datagram.size() < kStunHeader || datagram[0] != 0x01 || datagram[1] != 0x01) return std::nullopt;
  StunTxId id;
  std::memcpy(id.data(), datagram.data() + kStunTxIdAt, kStunTxIdLen);
  return id;
}

}  // namespace quor
