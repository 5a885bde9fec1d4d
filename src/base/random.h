#pragma once

// The cryptographic random source.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace orvinta::base {

// Fills out from the kernel's cryptographic random source. Fails only when
// the source is unavailable ("getrandom: <reason>"); never returns weak
// bytes.
Expected<void> CryptoRandom(std::span<uint8_t> out);

}  // namespace orvinta::base
