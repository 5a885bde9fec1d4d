#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvinta::base {

// The SHA-256 digest of data.
std::array<uint8_t, 32> Sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal digits of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace orvinta::base
