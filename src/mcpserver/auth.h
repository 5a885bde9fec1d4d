#pragma once

// Bearer tokens with scopes for the HTTP transport.
//
// Tokens are kept only as SHA-256 digests. A request is authenticated by
// comparing the digest of its bearer token with every configured digest in
// constant time; the matching token's scopes then travel with the request
// (RequestContext) down to the tool handler, which asks scopeAllowed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvinta::mcpserver {

// A set of scopes, one bit per known scope.
using ScopeSet = uint8_t;
inline constexpr ScopeSet kScopeRun = 1;        // may use the MCP endpoint at all
inline constexpr ScopeSet kScopeArtifacts = 2;  // may read served report files
inline constexpr ScopeSet kScopeURL = 4;        // may use URL sources in tool calls
inline constexpr ScopeSet kAllScopes = kScopeRun | kScopeArtifacts | kScopeURL;

// The scope names in their fixed order: "run", "artifacts", "url".
inline constexpr std::array<std::string_view, 3> knownScopes = {"run", "artifacts", "url"};

// The bit of a scope name; 0 for a name that is not exactly a known scope.
ScopeSet scopeBit(std::string_view name) noexcept;

struct Token {
  std::array<uint8_t, 32> digest{};  // SHA-256 of the token text
  ScopeSet scopes = 0;
};

// What a request (and the tool call it carries) runs with: its context and,
// on an HTTP server with tokens, the caller's scopes.
struct RequestContext {
  base::Context ctx = base::Context::Background();
  // Absent over standard input/output and when authentication is off: every
  // scope is allowed. Present and empty for an unauthenticated request.
  std::optional<ScopeSet> scopes;
};

// True when the request may use the scope: always when it carries no scope
// set, else when its set holds the scope. An unknown name is never allowed
// by a scope set.
bool scopeAllowed(const RequestContext& rc, std::string_view scope);

class Auth {
 public:
  // Appends a token with the digest of text and the scopes named (names
  // that are not known scopes are ignored); all scopes when none are named.
  void add(std::string_view text, const std::vector<std::string_view>& scopeNames = {});

  // Authentication is on: at least one token.
  bool Enabled() const noexcept { return !tokens_.empty(); }
  size_t TokenCount() const noexcept { return tokens_.size(); }

  // The token presented by an Authorization header value: longer than 7
  // characters, "Bearer " in any letter case, then the token (trimmed of
  // white space). Every configured digest is compared, in constant time and
  // without stopping at a match. Nothing for any other form or a token that
  // is not configured.
  std::optional<Token> authenticate(std::string_view authorization) const;

  // The context of a request to the MCP endpoint: with authentication on,
  // rc with the scopes of the presented token (an empty set when it is not
  // authenticated); otherwise rc unchanged.
  RequestContext withRequestScopes(RequestContext rc, std::string_view authorization) const;

 private:
  std::vector<Token> tokens_;
};

// True when an Auth is present and holds at least one token.
inline bool authEnabled(const Auth* a) noexcept { return a != nullptr && a->Enabled(); }

// One token with every scope. Error: "auth token must not be blank".
base::Expected<Auth> ParseAuthToken(std::string_view text);

// The tokens file: one "<token> [scope ...]" per line, blank lines and lines
// starting with "#" skipped. Errors: "read tokens file: %w", "tokens file %s:
// line %d: unknown scope %q (want run|artifacts|url)", "tokens file %s: line
// %d: duplicate token — a secret must appear once", "tokens file %s contains
// no tokens". No message holds a token.
base::Expected<Auth> ParseAuthTokensFile(const std::string& path);

// The largest tokens file read; a longer one is refused.
inline constexpr size_t kMaxTokensFileBytes = 1 << 20;

}  // namespace orvinta::mcpserver
