// The URL texts of fetch messages and the address guard, with no network:
// none may crash or hang; redactURL keeps no query value and no fragment;
// scrubURLs leaves no query or fragment on a URL it found; the guard refuses
// with its sentinel or one of its two address messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcpserver/fetch.h"

namespace {

using namespace orvinta;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kUnparsable = "[unparsable-url]";

void checkRedacted(std::string_view in) {
  std::string out = mcpserver::redactURL(in);
  if (out == kUnparsable) return;
  require(out.find('#') == std::string::npos);
  size_t q = out.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(out).substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    require(pair.ends_with("=%5Bredacted%5D"));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
}

void checkScrubbed(std::string_view in) {
  std::string out = mcpserver::scrubURLs(in);
  static constexpr std::string_view kTrailing = ".,;:!?)\"'}]>";
  mcpserver::urlPattern().ForEach(out, [&](const base::Match& m) {
    std::string_view url = std::string_view(out).substr(m.Begin(), m.End() - m.Begin());
    while (!url.empty() && kTrailing.find(url.back()) != std::string_view::npos)
      url.remove_suffix(1);
    require(url.find('?') == std::string_view::npos);
    require(url.find('#') == std::string_view::npos);
  });
}

void checkGuard(std::string_view in) {
  auto got = mcpserver::blockNonPublic("tcp", in);
  if (got) return;
  const std::string& m = got.error().Message();
  require(got.error().Is(mcpserver::errBlockedAddress()) || m.starts_with("fetch dial address "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRedacted(input);
  checkScrubbed(input);
  checkGuard(input);
  return 0;
}
