#include "base/url.h"

#include "base/text.h"

namespace orvinta::base {

namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) noexcept {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hasControlByte(std::string_view s) noexcept {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Every "%" is followed by two hexadecimal digits.
bool validEscapes(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may hold besides letters, digits and escapes.
bool hostChar(char c) noexcept {
  if (isAlpha(c) || IsASCIIDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool userinfoChar(char c) noexcept {
  if (isAlpha(c) || IsASCIIDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) noexcept {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsASCIIDigit(c)) return false;
  }
  return true;
}

Expected<void> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Unexpected("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Unexpected("invalid port " + Quote(colonPort) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Unexpected("invalid port " + Quote(colonPort) + " after host");
    }
  }
  for (char c : host) {
    if (!hostChar(c))
      return Unexpected("invalid character " + Quote(std::string(1, c)) + " in host name");
  }
  if (!validEscapes(host)) return Unexpected("invalid URL escape in host");
  return {};
}

Expected<void> parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ORVINTA_RETURN_IF_ERROR(checkHost(host));
  u.Host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!userinfoChar(c)) return Unexpected("net/url: invalid userinfo");
  }
  if (!validEscapes(userinfo)) return Unexpected("invalid URL escape in user information");
  u.HasUser = true;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    u.User = std::string(userinfo);
  } else {
    u.User = std::string(userinfo.substr(0, colon));
    u.HasPassword = true;
    u.Password = std::string(userinfo.substr(colon + 1));
  }
  return {};
}

Expected<URL> parseReference(std::string_view raw) {
  URL u;
  if (hasControlByte(raw)) return Unexpected("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (IsASCIIDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected("missing protocol scheme");
      for (char s : raw.substr(0, i)) u.Scheme.push_back(isAlpha(s) ? (s | 0x20) : s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q + 1 == rest.size()) {
    u.ForceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    ORVINTA_RETURN_IF_ERROR(parseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  if (!validEscapes(rest)) return Unexpected("invalid URL escape in path");
  u.Path = std::string(rest);
  return u;
}

}  // namespace

Expected<URL> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view ref = text.substr(0, hash);
  auto u = parseReference(ref);
  if (!u) return Unexpected("parse " + Quote(ref) + ": " + u.error().Message());
  if (hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    if (!validEscapes(frag)) {
      return Unexpected("parse " + Quote(text) + ": invalid URL escape in fragment");
    }
    u->Fragment = std::string(frag);
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty() || HasUser) && !(OmitHost && Host.empty() && !HasUser)) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) {
        out += User;
        if (HasPassword) {
          out += ':';
          out += Password;
        }
        out += '@';
      }
      out += Host;
    }
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      std::string_view segment = std::string_view(Path).substr(0, Path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += Fragment;
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string EscapeURLPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isAlpha(c) || IsASCIIDigit(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace orvinta::base
