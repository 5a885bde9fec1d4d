#pragma once

// Operating-system helpers shared by the packages that touch files, sockets
// and processes: the message text of an errno value and the cryptographic
// random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::base {

// The system's text of an errno value with its first letter in lower case
// unless the first word is an acronym: "no such file or directory".
std::string ErrnoText(int err);

// "op path: text" for a failed system call on a path ("mkdir /srv/x:
// permission denied"); "op: text" when path is empty.
Error SysError(std::string_view op, std::string_view path, int err);

// Fills out from the kernel's cryptographic random source. Fails only when
// the source is unavailable ("getrandom: ..."); never returns weak bytes.
Expected<void> CryptoRandom(std::span<uint8_t> out);

}  // namespace orvinta::base
