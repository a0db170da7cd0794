// The two outside inputs of the UDP failure memory, read without any I/O so that they
// can be tested and fuzzed alone: the "udpfail.json" record and a STUN answer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quor {

// Strikes beyond this change nothing (the window is the longest from 6 on); a hostile
// file's huge count is cut to it so that adding one never overflows.
inline constexpr int64_t kUdpMaxStrikes = 1000;

struct UdpFailRecord {
  int64_t strikes = 0;
  std::chrono::system_clock::time_point lastFailAt{};  // epoch: none
};

// {"at": Unix seconds, "strikes": n}. Nothing when the text is not such a record (not
// JSON, not an object, a value that is no whole 64-bit number). A record with no strike
// or no time is no memory (zero strikes); a time after `now` is taken as `now`, and the
// strikes are cut to kUdpMaxStrikes.
std::optional<UdpFailRecord> parseUdpFailRecord(std::string_view text, std::chrono::system_clock::time_point now);

inline constexpr size_t kStunTxIdLen = 12;
using StunTxId = std::array<uint8_t, kStunTxIdLen>;
// The transaction id of a Binding Success Response (at least 20 bytes, type 01 01).
std::optional<StunTxId> stunSuccessId(std::span<const uint8_t> datagram);

}  // namespace quor
