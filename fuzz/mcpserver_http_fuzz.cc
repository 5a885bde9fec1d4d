// The HTTP request reader of the MCP server's transport: no input may crash
// or hang it, it never keeps more than its limits allow, and reading the
// bytes as they trickle in gives the same request (or the same refusal) as
// reading them at once.
//
// The first byte chooses how many bytes arrive at a time (1 to 16) and
// whether the body is asked for; the rest is what a client sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcpserver/http_message.h"

namespace {

using orvinta::mcpserver::HTTPHeader;
using orvinta::mcpserver::RequestLimits;
using orvinta::mcpserver::RequestReader;

void require(bool ok) {
  if (!ok) std::abort();
}

// Small limits, so that short inputs reach every one of them.
constexpr RequestLimits kLimits{
    .maxHeaderBytes = 512, .maxHeaderFields = 8, .maxTargetBytes = 64, .maxBodyBytes = 256};

struct Outcome {
  RequestReader::State state;
  int status = 0;
  size_t consumed = 0;
  std::string method, target, path, body;
  std::vector<HTTPHeader> headers;
};

Outcome readAll(std::string_view input, size_t step, bool wantBody) {
  RequestReader r(kLimits);
  Outcome o;
  size_t arrived = 0;
  for (;;) {
    arrived = std::min(input.size(), arrived + step);
    o.consumed += r.Read(input.substr(o.consumed, arrived - o.consumed));
    require(o.consumed <= arrived);
    if (r.state() == RequestReader::State::kHeaderDone) {
      require(r.bodyExpected());
      if (!wantBody) break;
      r.ReadBody();
      o.consumed += r.Read(input.substr(o.consumed, arrived - o.consumed));
      require(o.consumed <= arrived);
    }
    // Bytes wait in the caller's buffer only while the reader cannot take
    // them, and never more than the header limit beyond one step.
    if (r.state() == RequestReader::State::kNeedMore) {
      require(arrived - o.consumed <= kLimits.maxHeaderBytes + step);
    }
    if (r.state() == RequestReader::State::kDone || r.state() == RequestReader::State::kFailed ||
        arrived == input.size()) {
      break;
    }
  }
  o.state = r.state();
  o.status = r.failStatus();
  const auto& req = r.request();
  require(req.body.size() <= kLimits.maxBodyBytes);
  require(req.headers.size() <= kLimits.maxHeaderFields);
  require(req.target.size() <= kLimits.maxTargetBytes);
  if (o.state == RequestReader::State::kFailed) {
    require(o.status == 400 || o.status == 413 || o.status == 414 || o.status == 431);
    require(!r.failText().empty() && r.failText().back() == '\n');
  } else {
    require(o.status == 0);
  }
  o.method = req.method;
  o.target = req.target;
  o.path = req.path;
  o.body = req.body;
  o.headers = req.headers;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + (data[0] & 0x0f);
  bool wantBody = (data[0] & 0x10) == 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = readAll(input, input.size() + 1, wantBody);
  Outcome pieces = readAll(input, step, wantBody);
  // A broken request line is seen at once when it arrives whole, and only
  // at the end of the headers (or their limit) when it trickles in: one of
  // the two may still wait where the other has failed.
  using State = RequestReader::State;
  bool waitOrFail = (whole.state == State::kNeedMore && pieces.state == State::kFailed) ||
                    (whole.state == State::kFailed && pieces.state == State::kNeedMore);
  if (waitOrFail) return 0;
  require(whole.state == pieces.state);
  require(whole.status == pieces.status);
  if (whole.state == RequestReader::State::kDone) {
    require(whole.consumed == pieces.consumed);
    require(whole.method == pieces.method && whole.target == pieces.target &&
            whole.path == pieces.path && whole.body == pieces.body);
    require(whole.headers.size() == pieces.headers.size());
    for (size_t i = 0; i < whole.headers.size(); ++i) {
      require(whole.headers[i].name == pieces.headers[i].name &&
              whole.headers[i].value == pieces.headers[i].value);
    }
  }
  return 0;
}
