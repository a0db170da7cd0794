// Digests and random bytes (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of bytes.
std::string hexLower(const uint8_t* data, size_t n);
std::string sha256Hex(std::string_view data);

}  // namespace quor
