// Tool arguments: the one-value check and the strict decoding with every rule, and the rules alone
// over parameters made directly from the bytes. None may crash or hang;
// every refusal is a tool error of one of the two codes with its text; the
// standard input/output transport accepts whatever the HTTP one accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcpserver/errors.h"
#include "mcpserver/params.h"
#include "mcpserver/tool.h"

namespace {

using namespace orvinta;

void require(bool ok) {
  if (!ok) std::abort();
}

void checkRefusal(const base::Expected<void>& r) {
  if (r) return;
  const mcpserver::Error* e = mcpserver::AsToolError(r.error());
  require(e != nullptr);
  require(e->Code == mcpserver::Code::kInvalidParams ||
          e->Code == mcpserver::Code::kUnsupportedFormat);
  require(r.error().Message() == e->Text());
}

void decodeBoth(std::string_view args) {
  auto http = mcpserver::readArguments(args, false);
  auto stdio = mcpserver::readArguments(args, true);
  checkRefusal(http ? base::Expected<void>() : base::Expected<void>(std::unexpected(http.error())));
  checkRefusal(stdio ? base::Expected<void>()
                     : base::Expected<void>(std::unexpected(stdio.error())));
  if (http) require(stdio.has_value());
  if (stdio) require(mcpserver::validateParams(*stdio, true).has_value());
}

// The fields of a parameter record, separated by NUL bytes in the input;
// the first byte's bits choose the flags and which raw members are given.
void rulesOnFields(std::string_view data) {
  if (data.empty()) return;
  auto bits = static_cast<uint8_t>(data[0]);
  data.remove_prefix(1);
  std::vector<std::string> f;
  while (f.size() < 13) {
    size_t cut = data.find('\0');
    f.emplace_back(data.substr(0, cut));
    data = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
  }
  mcpserver::toolParams p;
  p.Source = {f[0], f[1], f[2], f[3], f[4], {}};
  if (bits & 1) p.Source.Meta.text = "{}";
  if (bits & 2) {
    mcpserver::toolOptions o;
    o.Mode = f[5];
    o.NoLLM = (bits & 4) != 0;
    o.Title = f[6];
    o.Lang = f[7];
    o.Prompt = f[8];
    o.Encoding = f[9];
    o.MetaPath = f[10];
    o.IncludeHTML = (bits & 8) != 0;
    if (bits & 16) o.Meta.text = (bits & 32) ? "{\"units\":{}}" : "[1]";
    // The plan is handed over as written, whatever it holds.
    if (bits & 64) o.Plan.text = f[12].empty() ? "null" : f[12];
    p.Options = o;
  }
  checkRefusal(mcpserver::validateParams(p, (bits & 128) != 0));
  checkRefusal(mcpserver::validateSource(p));
  (void)mcpserver::formatOf(f[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeBoth(input);
  rulesOnFields(input);
  return 0;
}
