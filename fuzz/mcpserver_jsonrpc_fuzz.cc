// The JSON-RPC message reader of the MCP server: no input may crash or hang
// it; every view it gives lies inside the input and is one JSON value, and
// the error answer it leads to is itself valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonx/value.h"
#include "mcpserver/jsonrpc.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void oneValue(std::string_view raw, std::string_view whole) {
  require(!raw.empty() && inside(raw, whole));
  require(orvinta::jsonx::ParseView(raw).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvinta::mcpserver;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = readMessage(text);
  if (!m) {
    require(m.error().code == kParseError || m.error().code == kInvalidRequest);
    if (!m.error().id.empty()) oneValue(m.error().id, text);
    require(orvinta::jsonx::Parse(errorResponse(m.error().id, m.error().code, m.error().message))
                .has_value());
    return 0;
  }
  require(orvinta::jsonx::ParseView(text).has_value());
  if (m->kind != RPCKind::kNotification) oneValue(m->id, text);
  if (!m->params.empty()) oneValue(m->params, text);
  for (const RPCMember& pm : m->paramMembers) {
    oneValue(pm.value, text);
    (void)m->Param(pm.key);
  }
  if (auto name = m->Param("name"); name && *name) (void)stringValue(**name);
  require(orvinta::jsonx::Parse(errorResponse(m->id, kInvalidParams, m->method)).has_value());
  return 0;
}
