#include "mcpserver/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"

namespace orvinta::mcpserver {

namespace {

constexpr std::string_view kBearer = "Bearer ";

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s, i);
    size_t width = r.size == 0 ? 1 : r.size;
    if (base::IsSpace(r.rune)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The tokens file; its failures name the call and the path ("open
// /etc/t: permission denied") or the size limit.
base::Expected<std::string> readTokensFile(const std::string& path) {
  auto data = base::ReadFile(path, kMaxTokensFileBytes);
  if (data) return data;
  const auto* f = data.error().As<base::FileReadError>();
  if (f != nullptr && f->Errno != 0) {
    return base::Unexpected(base::PathError(f->Op, path, f->Errno));
  }
  return base::Unexpected(path + " is larger than " + std::to_string(kMaxTokensFileBytes) +
                          " bytes");
}

std::string scopeNames() {
  std::string out;
  for (std::string_view s : knownScopes) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

}  // namespace

ScopeSet scopeBit(std::string_view name) noexcept {
  for (size_t i = 0; i < knownScopes.size(); ++i) {
    if (knownScopes[i] == name) return static_cast<ScopeSet>(1u << i);
  }
  return 0;
}

bool scopeAllowed(const RequestContext& rc, std::string_view scope) {
  if (!rc.scopes) return true;
  ScopeSet bit = scopeBit(scope);
  return bit != 0 && (*rc.scopes & bit) != 0;
}

void Auth::add(std::string_view text, const std::vector<std::string_view>& names) {
  Token t;
  t.digest = base::Sha256(text);
  for (std::string_view n : names) t.scopes |= scopeBit(n);
  if (names.empty()) t.scopes = kAllScopes;
  tokens_.push_back(t);
}

std::optional<Token> Auth::authenticate(std::string_view authorization) const {
  if (tokens_.empty()) return std::nullopt;
  if (authorization.size() <= kBearer.size() || !base::HasPrefixFoldASCII(authorization, kBearer)) {
    return std::nullopt;
  }
  std::string_view presented = base::TrimSpace(authorization.substr(kBearer.size()));
  std::array<uint8_t, 32> digest = base::Sha256(presented);
  // Every digest is compared, and the match is picked without a branch on
  // the comparison, so the time does not tell which token (if any) matched.
  size_t found = 0;
  size_t matched = 0;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    size_t eq = static_cast<size_t>(
        CRYPTO_memcmp(digest.data(), tokens_[i].digest.data(), digest.size()) == 0);
    size_t mask = static_cast<size_t>(0) - (eq & (matched ^ 1));
    found = (found & ~mask) | (i & mask);
    matched |= eq;
  }
  if (matched == 0) return std::nullopt;
  return tokens_[found];
}

RequestContext Auth::withRequestScopes(RequestContext rc, std::string_view authorization) const {
  if (!Enabled()) return rc;
  std::optional<Token> t = authenticate(authorization);
  rc.scopes = t ? t->scopes : ScopeSet{0};
  return rc;
}

base::Expected<Auth> ParseAuthToken(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Unexpected("auth token must not be blank");
  Auth a;
  a.add(text);
  return a;
}

base::Expected<Auth> ParseAuthTokensFile(const std::string& path) {
  auto data = readTokensFile(path);
  if (!data) return base::Unexpected(base::WithPrefix("read tokens file: ", data.error()));
  Auth a;
  std::vector<std::array<uint8_t, 32>> seen;
  std::string_view text = *data;
  size_t lineNo = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields = splitFields(line);
    std::vector<std::string_view> scopes(fields.begin() + 1, fields.end());
    for (std::string_view s : scopes) {
      if (scopeBit(s) == 0) {
        return base::Unexpected("tokens file " + path + ": line " + std::to_string(lineNo) +
                                ": unknown scope " + base::Quote(s) + " (want " + scopeNames() +
                                ")");
      }
    }
    std::array<uint8_t, 32> digest = base::Sha256(fields[0]);
    for (const auto& d : seen) {
      if (CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0) {
        return base::Unexpected("tokens file " + path + ": line " + std::to_string(lineNo) +
                                ": duplicate token \u2014 a secret must appear once");
      }
    }
    seen.push_back(digest);
    a.add(fields[0], scopes);
  }
  if (!a.Enabled()) return base::Unexpected("tokens file " + path + " contains no tokens");
  return a;
}

}  // namespace orvinta::mcpserver
