#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/number.h"
#include "jsonx/jsonx.h"
#include "render/internal/page.h"
#include "render/internal/vlspec.h"

namespace orvinta::render {
namespace {

base::Error unsupported(double v) {
  return base::Error("json: unsupported value: " + base::FormatFloatG(v));
}

// A spec keeps the number literals of its plan, and the browser reads them
// as they stand; one beyond the double range would read as an infinity
// there, so it is refused like one. Walked without recursion: specs come
// from model replies.
base::Expected<void> checkLiterals(const plan::ChartSpec& spec) {
  std::vector<jsonx::Value> stack;
  for (const auto& [key, value] : spec) stack.push_back(value);
  while (!stack.empty()) {
    jsonx::Value v = std::move(stack.back());
    stack.pop_back();
    switch (v.Kind()) {
      case jsonx::Kind::kNumber:
        if (!v.NumberText().empty() && !jsonx::AsFloat(v)) {
          return base::Unexpected("json: unsupported value: " + std::string(v.NumberText()));
        }
        break;
      case jsonx::Kind::kArray:
        for (const jsonx::Value& e : v.Elements()) stack.push_back(e);
        break;
      case jsonx::Kind::kObject:
        for (const jsonx::Member& m : v.Members()) stack.push_back(m.value);
        break;
      default:
        break;
    }
  }
  return {};
}

base::Expected<void> appendSpec(std::string& out, const plan::ChartSpec& spec) {
  ORVINTA_RETURN_IF_ERROR(checkLiterals(spec));
  ORVINTA_ASSIGN_OR_RETURN(std::string text, jsonx::Marshal(spec));
  out += text;
  return {};
}

base::Expected<void> appendValueRows(std::string& out, std::span<const jsonx::Value> rows) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    jsonx::Writer w;
    w.Tree(rows[i]);
    ORVINTA_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
    out += text;
  }
  out += ']';
  return {};
}

// The rows [0, end) of t as rowObjects writes them.
base::Expected<void> appendRows(std::string& out, const parser::Table& t,
                                const std::vector<bool>& fields, size_t end) {
  // Rows are keyed by the data keys of the columns, which the specs refer
  // to by escaped field references. Each key is quoted and sorted once; the
  // rows then go straight into the output, member by member.
  struct member {
    std::string name;
    size_t col = 0;
  };
  std::vector<std::string> keys = dataKeys(t);
  std::vector<member> members;
  members.reserve(keys.size());
  for (size_t c = 0; c < keys.size(); ++c) {
    if (c < fields.size() && fields[c]) members.push_back({std::move(keys[c]), c});
  }
  std::sort(members.begin(), members.end(),
            [](const member& a, const member& b) { return a.name < b.name; });
  std::vector<std::string> prefixes;
  prefixes.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    std::string p(i == 0 ? "{" : ",");
    jsonx::AppendString(p, members[i].name);
    p += ':';
    prefixes.push_back(std::move(p));
  }

  out += '[';
  for (size_t r = 0; r < end; ++r) {
    if (r > 0) out += ',';
    if (members.empty()) {
      out += "{}";
      continue;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      out += prefixes[i];
      const parser::Cell cell = t.At(r, members[i].col);
      switch (cell.Kind()) {
        case parser::CellKind::kNull:
          out += "null";
          break;
        case parser::CellKind::kNumber:
          if (!std::isfinite(cell.Number())) return base::Unexpected(unsupported(cell.Number()));
          base::AppendJSONFloat(out, cell.Number());
          break;
        case parser::CellKind::kBool:
          out += cell.Bool() ? "true" : "false";
          break;
        case parser::CellKind::kText:
          jsonx::AppendString(out, cell.Text());
          break;
      }
    }
    out += '}';
  }
  out += ']';
  return {};
}

}  // namespace

base::Expected<void> rowObjects(std::string& out, const parser::Table& t,
                                const std::vector<bool>& fields) {
  return appendRows(out, t, fields, t.RowCount());
}

size_t chartsBytesGuess(std::span<const chartPair> charts) {
  // Rows of a chart judged by its first ones, with a quarter to spare: room
  // reserved and never written is never touched, while rows longer than
  // guessed make the page grow by a copy of itself.
  constexpr size_t kSampleRows = 256;
  constexpr size_t kSpecBytes = 16 * 1024;
  constexpr size_t kBriefRowBytes = 64;
  size_t guess = 2;
  std::string sample;
  for (const chartPair& c : charts) {
    guess += kSpecBytes;
    if (c.Data == nullptr) {
      guess += c.DataRows.size() * kBriefRowBytes;
      continue;
    }
    const size_t n = c.Data->RowCount();
    const size_t k = std::min(n, kSampleRows);
    sample.clear();
    // A row that cannot be written fails the encoding, which says so.
    if (k == 0 || !appendRows(sample, *c.Data, c.Fields, k)) continue;
    guess += sample.size() + (n - k) * (sample.size() / k) / 4 * 5;
  }
  return guess;
}

base::Expected<void> encodeCharts(std::string& out, std::span<const chartPair> charts) {
  out += "[";
  for (size_t i = 0; i < charts.size(); ++i) {
    const chartPair& c = charts[i];
    if (i > 0) out += ',';
    out += "{\"data\":";
    if (c.Data != nullptr) {
      ORVINTA_RETURN_IF_ERROR(rowObjects(out, *c.Data, c.Fields));
    } else {
      ORVINTA_RETURN_IF_ERROR(appendValueRows(out, c.DataRows));
    }
    out += ",\"id\":";
    jsonx::AppendString(out, c.ID);
    if (c.Labeled) {
      out += ",\"labeled\":";
      ORVINTA_RETURN_IF_ERROR(appendSpec(out, *c.Labeled));
    }
    out += ",\"spec\":";
    ORVINTA_RETURN_IF_ERROR(appendSpec(out, c.Spec));
    out += '}';
  }
  out += ']';
  return {};
}

}  // namespace orvinta::render
