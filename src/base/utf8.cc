#include "base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace orvinta::base {
namespace {

inline bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) noexcept {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  if (c0 < 0xC2 || c0 > 0xF4) return {kReplacementChar, 1};
  if (c0 < 0xE0) {
    if (n < 2 || !isCont(p[1])) return {kReplacementChar, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  // The second byte's range depends on the first: it rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return {kReplacementChar, 1};
  if (c0 < 0xF0) {
    if (n < 3 || !isCont(p[2])) return {kReplacementChar, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !isCont(p[2]) || !isCont(p[3])) return {kReplacementChar, 1};
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) noexcept {
  if (end == 0 || end > s.size()) return {kReplacementChar, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<char32_t>(static_cast<unsigned char>(s[start])), 1};
  }
  // Back up over at most three continuation bytes to a lead byte, then check
  // that the character decoded there ends exactly at end.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s, start);
  if (start + static_cast<size_t>(d.size) != end) return {kReplacementChar, 1};
  return d;
}

int RuneLength(char32_t r) noexcept {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) return 3;  // U+FFFD
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kReplacementChar;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) noexcept {
  size_t pos = 0;
  const size_t n = s.size();
  while (pos < n) {
    // Skip ASCII eight bytes at a time.
    while (pos + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + pos, 8);
      if (w & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    pos += static_cast<size_t>(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) noexcept {
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    pos += c < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s, pos).size);
    ++count;
  }
  return count;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    DecodedRune d = DecodeRune(s, pos);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(pos, static_cast<size_t>(d.size)));
    }
    pos += static_cast<size_t>(d.size);
  }
  return out;
}

std::string_view CutBytes(std::string_view s, size_t maxBytes) noexcept {
  if (s.size() <= maxBytes) return s;
  size_t pos = 0;
  while (pos < s.size()) {
    DecodedRune d = DecodeRune(s, pos);
    if (pos + static_cast<size_t>(d.size) > maxBytes) break;
    pos += static_cast<size_t>(d.size);
  }
  return s.substr(0, pos);
}

std::string_view CutRunes(std::string_view s, size_t maxRunes) noexcept {
  size_t pos = 0;
  for (size_t i = 0; i < maxRunes && pos < s.size(); ++i) {
    pos += static_cast<size_t>(DecodeRune(s, pos).size);
  }
  return s.substr(0, pos);
}

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) noexcept {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if ((d.rune == kReplacementChar && d.size == 1) || !IsSpace(d.rune)) break;
    start += static_cast<size_t>(d.size);
  }
  size_t end = s.size();
  while (end > start) {
    DecodedRune d = DecodeLastRune(s, end);
    if ((d.rune == kReplacementChar && d.size == 1) || !IsSpace(d.rune)) break;
    end -= static_cast<size_t>(d.size);
  }
  return s.substr(start, end - start);
}

namespace {
inline uint32_t gcMask(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)); }
}  // namespace

bool IsLetter(char32_t r) noexcept {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return (gcMask(r) & U_GC_L_MASK) != 0;
}
bool IsDigit(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return (gcMask(r) & U_GC_ND_MASK) != 0;
}
bool IsNumber(char32_t r) noexcept { return (gcMask(r) & U_GC_N_MASK) != 0; }
bool IsUpper(char32_t r) noexcept {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return (gcMask(r) & U_GC_LU_MASK) != 0;
}
bool IsLower(char32_t r) noexcept {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return (gcMask(r) & U_GC_LL_MASK) != 0;
}
bool IsMark(char32_t r) noexcept { return (gcMask(r) & U_GC_M_MASK) != 0; }
bool IsPunct(char32_t r) noexcept { return (gcMask(r) & U_GC_P_MASK) != 0; }

bool IsPrint(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  return (gcMask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

char32_t ToLower(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

namespace {
template <char32_t (*Map)(char32_t) noexcept>
std::string mapText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&out](char32_t r, size_t, int) { AppendRune(out, Map(r)); });
  return out;
}
}  // namespace

std::string ToLowerText(std::string_view s) { return mapText<ToLower>(s); }
std::string ToUpperText(std::string_view s) { return mapText<ToUpper>(s); }

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) {
        unsigned char la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
        unsigned char lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
        if (la != lb) return false;
      }
      ++i;
      ++j;
      continue;
    }
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    i += static_cast<size_t>(ra.size);
    j += static_cast<size_t>(rb.size);
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

bool IsCyrillic(char32_t r) noexcept {
  if (r < 0x400 || r > kMaxRune) return false;
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_CYRILLIC && U_SUCCESS(err);
}

bool IsLatin(char32_t r) noexcept {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  if (r > kMaxRune) return false;
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_LATIN && U_SUCCESS(err);
}

}  // namespace orvinta::base
