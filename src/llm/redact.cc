// Scrubbing of URLs from texts that leave the client, and the endpoint.

#include "base/regex.h"
#include "base/url.h"
#include "llm/internal/client.h"

namespace orvinta::llm {

namespace {

constexpr std::string_view kEndpointPath = "/chat/completions";
constexpr std::string_view kUnparsableURL = "[unparsable-url]";
// Characters split off the end of a URL-like run and kept after it.
constexpr std::string_view kTrailingPunct = ".,;:!?)\"'}]>";

const base::Regex& urlRun() {
  static const base::Regex re(R"re(https?://[^\s"'<>]+)re");
  return re;
}

// u without user information, query and fragment.
std::string stripped(base::URL u) {
  u.HasUser = false;
  u.User.clear();
  u.HasPassword = false;
  u.Password.clear();
  u.ForceQuery = false;
  u.RawQuery.clear();
  u.Fragment.clear();
  return u.String();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t last = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  if (last == 0) return;
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  if (auto u = base::ParseURL(url); u && !u->Host.empty()) return stripped(std::move(*u));
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  std::string_view prefix;
  std::string_view rest = s;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    prefix = s.substr(0, sep + 3);
    rest = s.substr(sep + 3);
  }
  size_t lastAt = rest.rfind('@');
  if (lastAt != std::string_view::npos) {
    size_t firstSlash = rest.find('/');
    if (firstSlash == std::string_view::npos || lastAt < firstSlash) rest = rest.substr(lastAt + 1);
  }
  std::string out(prefix);
  out.append(rest);
  return out;
}

namespace internal {

std::string endpointOf(std::string_view baseURL) {
  auto u = base::ParseURL(baseURL);
  if (!u || u->Host.empty()) {
    std::string out(baseURL);
    out.append(kEndpointPath);
    return out;
  }
  if (u->Path.ends_with('/')) u->Path.pop_back();
  u->Path.append(kEndpointPath);
  return u->String();
}

std::string scrubURLs(std::string_view text) {
  return urlRun().ReplaceAllFunc(text, [](std::string_view t, const base::Match& m) {
    std::string_view run = t.substr(m.Begin(), m.End() - m.Begin());
    size_t keep = run.size();
    while (keep > 0 && kTrailingPunct.find(run[keep - 1]) != std::string_view::npos) --keep;
    std::string_view tail = run.substr(keep);
    run = run.substr(0, keep);
    std::string out;
    auto u = base::ParseURL(run);
    if (!u || u->Host.empty()) {
      out = kUnparsableURL;
    } else {
      out = stripped(std::move(*u));
    }
    out.append(tail);
    return out;
  });
}

base::Error redactErr(std::string_view endpoint, const base::Error& err,
                      const base::URL* requestURL) {
  std::string text = err.Message();
  std::vector<std::string> candidates{std::string(endpoint)};
  if (requestURL != nullptr) {
    std::string written = requestURL->String();
    std::string masked = written;
    if (requestURL->HasPassword) {
      size_t at = masked.find('@');
      size_t start = masked.find("//");
      start = start == std::string::npos || start > at ? 0 : start + 2;
      if (at != std::string::npos) {
        masked.replace(start, at + 1 - start, requestURL->User + ":***@");
      }
    }
    candidates.push_back(std::move(written));
    candidates.push_back(std::move(masked));
  }
  for (const std::string& c : candidates) {
    if (c.empty() || text.find(c) == std::string::npos) continue;
    replaceAll(text, c, RedactURL(c));
  }
  return base::Error::Wrap(scrubURLs(text), err);
}

}  // namespace internal

}  // namespace orvinta::llm
