#pragma once

// URL references in the generic syntax: scheme ":" ["//" authority] path
// ["?" query] ["#" fragment], read the way web clients read them, and written
// out again from their parts.
//
// Parts keep the text as written (escapes and all) except the scheme, which
// is lower-cased; so String() reproduces a URL's own spelling, minus what the
// caller cleared.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::base {

struct URL {
  std::string Scheme;  // lower-cased; empty for a relative reference
  std::string Opaque;  // what follows "scheme:" when no "/" follows ("mailto:a@b")
  bool HasUser = false;
  std::string User;  // user name as written
  bool HasPassword = false;
  std::string Password;     // as written
  std::string Host;         // host or host:port, IPv6 literals in brackets
  std::string Path;         // as written
  bool OmitHost = false;    // "scheme:/path": a rooted path without "//"
  bool ForceQuery = false;  // a lone "?" with nothing after it
  std::string RawQuery;     // without the "?"
  std::string Fragment;     // without the "#"

  // The URL written out: scheme, "//", user information, host, path, "?"
  // query, "#" fragment, each where present.
  std::string String() const;
  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
};

// Parses an absolute URL or a relative reference. Errors, each as
// "parse %q: <reason>" with the text: a control character, a scheme that
// starts with ":", a colon in the first segment of a relative path, user
// information or a host with characters a URL cannot hold there, a port that
// is not digits, a malformed percent escape.
Expected<URL> ParseURL(std::string_view text);

// path escaped for the path part of a URL: letters, digits, "-._~" and
// "$&+,/:;=@" stay, every other byte becomes %XX with upper-case digits
// ("/a b?.csv" gives "/a%20b%3F.csv").
std::string EscapeURLPath(std::string_view path);

}  // namespace orvinta::base
