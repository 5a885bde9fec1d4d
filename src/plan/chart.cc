/*
 * Validates a chart plan, a Vega-Lite spec plus a transform block, against a table and gathers
 * every violation in one ValidationErrors. ValidateWithRoles fetches the Vega-Lite schema,
 * compiled once from the bytes of assets::VegaLiteSchema, builds a copy of the spec with an empty
 * inline data member for it, and then runs the kChartRules list over one shared chartCheck, in
 * order, until a rule returns false. Early rules fill the shared state that later ones read: the
 * transform run supplies the post-transform columns and the cut, role resolution supplies the
 * roles, and the encoding check supplies the encoding pointer. The transform output can be handed
 * back to the caller as a ChartAggregate.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "plan/internal/chart.h"
#include "plan/internal/expr.h"
#include "plan/plan.h"
#include "plan/schema.h"
#include "profile/profile.h"
#include "semantics/semantics.h"
#include "transform/transform.h"
#include "vlfield/vlfield.h"

namespace orvinta::plan {

namespace internal {

// Parses the schema bytes, registers them as a resource under kVegaLiteSchemaID and compiles from
// that id; each failure is wrapped with a "plan: " prefix.
base::Expected<CompiledSchema> compileSchema() {
  auto doc = jsonx::ParseView(assets::VegaLiteSchema());
  if (!doc) {
    return base::Unexpected(
        base::WithPrefix("plan: the Vega-Lite schema bytes are not valid JSON: ", doc.error()));
  }
  SchemaCompiler compiler;
  if (auto added = compiler.AddResource(kVegaLiteSchemaID, *doc); !added) {
    return base::Unexpected(base::WithPrefix("plan: loading VL schema: ", added.error()));
  }
  return compiler.Compile(kVegaLiteSchemaID);
}

const base::Expected<CompiledSchema>& compiledSchema() {
  // A function-local static, so the compile runs once, on the first call, and a failed compile is
  // kept as well: every later call returns the same error.
  static const base::Expected<CompiledSchema> compiled = compileSchema();
  return compiled;
}

}  // namespace internal

namespace {

// AllowedMark searches this list; the mark-whitelist message spells out the same five names
// separately, so both must change together.
constexpr std::array<std::string_view, 5> kAllowedMarks = {"bar", "point", "line", "area", "arc"};
// Each of these root members that is present gets its own single-view violation.
constexpr std::array<std::string_view, 5> kMultiViewKeys = {"layer", "concat", "hconcat", "vconcat",
                                                            "facet"};
// Entries of a "tooltip" list that a chart may carry.
constexpr size_t kMaxTooltipEntries = 6;

// Labels naming what first produced a result column, used in result-name-conflict messages.
constexpr std::string_view kGroupByProducer = "a groupBy column";
constexpr std::string_view kAggregateProducer = "another aggregate";
// The name the schema verdict text gives the spec's root.
constexpr std::string_view kRootName = "spec";

// Looks up a root member of the spec; the pointer refers into spec and is null when the key is
// absent.
const jsonx::Value* member(const ChartSpec& spec, std::string_view key) {
  auto it = spec.find(std::string(key));
  return it == spec.end() ? nullptr : &it->second;
}

// The members of an object in ascending byte order of their names.
std::vector<jsonx::Member> sortedMembers(const jsonx::Value& v) {
  // Each member is paired with its document position so equal names sort by position, which makes
  // the std::sort result stable. For members b, a, b the order is a, then the first b, then the
  // second.
  std::vector<std::pair<size_t, jsonx::Member>> order;
  for (const jsonx::Member& m : v.Members()) order.emplace_back(order.size(), m);
  // Stable: a repeated name keeps document order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.key != b.second.key ? a.second.key < b.second.key : a.first < b.first;
  });
  std::vector<jsonx::Member> members;
  members.reserve(order.size());
  for (auto& [i, m] : order) members.push_back(std::move(m));
  return members;
}

// Covers both a bare "arc" mark and {"type": "arc"}, as MarkName reads both.
bool isArcMark(const ChartSpec& spec) { return MarkName(spec) == "arc"; }

std::string typeName(const jsonx::Value& v) { return std::string(jsonx::KindName(v.Kind())); }

// A column of the post-transform table: name refers into that table, index is its position there.
struct PostColumn {
  std::string_view name;
  parser::Type type;
  size_t index;
};

// What the transform run left for the spec checks.
struct Columns {
  bool ran = false;  // the transform block ran: post-transform columns exist
  // Points at the transform output's table; set only when ran is true.
  const parser::Table* table = nullptr;
  std::set<std::string, std::less<>> names;
  // The vlfield-escaped forms of names that need escaping, so a spec may cite such a column either
  // way.
  std::set<std::string, std::less<>> escaped;
  std::string listText;  // the names as %v shows a list of texts

  // Before a run every field is accepted, so no field-not-found violation is raised when the
  // transform did not run.
  bool found(std::string_view field) const {
    return !ran || names.contains(field) || escaped.contains(field);
  }

  // Exact names win over escaped forms, and the result always carries the column's raw name.
  // Returns nothing when the transform did not run, which turns off every type check that uses it.
  std::optional<PostColumn> columnOf(std::string_view field) const {
    if (!ran) return std::nullopt;
    const auto& cols = table->Columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].Name == field) return PostColumn{cols[i].Name, cols[i].Type, i};
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      if (vlfield::NeedsEscape(cols[i].Name) && vlfield::Escape(cols[i].Name) == field) {
        return PostColumn{cols[i].Name, cols[i].Type, i};
      }
    }
    return std::nullopt;
  }
};

// For field region this gives the quoted name, then "not found in post-transform columns [region
// sum_sales]" for a table with those two columns.
std::string notFound(std::string_view prefix, std::string_view field, const Columns& cols) {
  return std::string(prefix) + base::Quote(field) + " not found in post-transform columns " +
         cols.listText;
}

// Searches the source table, not the transform output; used by the rules that judge the
// transform's inputs.
const parser::Column* columnByName(const parser::Table& t, std::string_view name) {
  for (const parser::Column& c : t.Columns()) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Columns region and sum_sales give "[region sum_sales]"; a table with no columns gives "[]".
std::string fieldNames(const parser::Table& t) {
  std::string out = "[";
  for (size_t i = 0; i < t.Columns().size(); ++i) {
    if (i > 0) out += ' ';
    out += t.Columns()[i].Name;
  }
  out += ']';
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- Aggregate semantics ----

std::string aggregateFault(const transform::Agg& a, const semantics::Roles& roles) {
  // A column with no entry in roles gets an empty role.
  auto roleOf = [&](std::string_view column) -> std::string_view {
    auto it = roles.find(column);
    return it == roles.end() ? std::string_view() : std::string_view(it->second);
  };
  using namespace semantics;
  const std::string col = base::Quote(a.Column);
  const std::string_view role = roleOf(a.Column);
  // Time, categorical and unknown columns are not measures; sum and avg over them are refused
  // below.
  const bool nonMeasure = role == kTime || role == kCategorical || role == kUnknown;
  // Returns the first fault only, in this order: the sum/avg guards, then the sum-only roles, then
  // min/max over identifiers, then ratio_of_sums.
  if (a.Op == "sum" || a.Op == "avg") {
    if (role == kIdentifier) {
      return a.Op + " over identifier " + col +
             " is meaningless — use count or count_valid, or drop the aggregate (identifier "
             "columns identify rows, they are not measures)";
    }
    if (nonMeasure) {
      return a.Op + " over non-measure column " + col + " (role " + std::string(role) +
             ") is meaningless — aggregate numeric measures or use count";
    }
  }
  // Sum alone is also refused over snapshot, unlabeled and percent-like measures; avg over them
  // passes.
  if (a.Op == "sum") {
    if (role == kMeasureSnapshot) {
      return "sum over snapshot-like " + col +
             " is not additive (balance/stock columns double-count across rows and time) — use "
             "min/max/avg or restructure the data";
    }
    if (role == kMeasureUnlabeled) {
      return "sum over " + col +
             " is not known to be additive (no additive name-hint) — use avg/min/max/count, or "
             "declare the column role in the data metadata file (--meta), or aggregate a ratio of "
             "sums (numerator/denominator) instead";
    }
    if (role == kMeasureNonadditivePct) {
      return "sum over percent-like " + col +
             " is meaningless — per-group shares must be a ratio of sums (aggregate the numerator "
             "and denominator separately), not a sum of percentages";
    }
  }
  if ((a.Op == "min" || a.Op == "max") && role == kIdentifier) {
    return "min/max over identifier " + col +
           " is meaningless — identifiers identify rows, they do not order them usefully";
  }
  // ratio_of_sums needs den; then the numerator's role is judged before the denominator's, and the
  // first fault ends the check. An unlabeled measure passes here although sum refuses it.
  if (a.Op == "ratio_of_sums") {
    if (a.Den.empty()) return "ratio_of_sums requires \"den\" — the denominator column";
    const std::pair<std::string_view, const std::string*> parts[] = {{"numerator", &a.Column},
                                                                     {"denominator", &a.Den}};
    for (const auto& [part, column] : parts) {
      const std::string_view r = roleOf(*column);
      const std::string head = "ratio_of_sums " + std::string(part) + " over ";
      const std::string q = base::Quote(*column);
      if (r == kIdentifier) {
        return head + "identifier " + q + " is meaningless — identifiers are not measures";
      }
      if (r == kMeasureSnapshot) {
        return head + "snapshot-like " + q +
               " sums balances across rows — restructure or aggregate the snapshot differently";
      }
      if (r == kMeasureNonadditivePct) {
        return head + "percent-like " + q +
               " is meaningless — the pooled rate is Σ(numerator counts)/Σ(denominator counts), "
               "never a combination of percentages";
      }
      if (r == kTime || r == kCategorical || r == kUnknown) {
        return head + "non-measure column " + q + " (role " + std::string(r) +
               ") is meaningless — aggregate numeric measures";
      }
    }
  }
  // The empty text means no fault; checkAggregateSemantics adds only non-empty ones.
  return {};
}

// ---- Spec walk ----

bool percentInFormat(std::string_view format) {
  // A doubled "%%" is skipped as a pair and any lone '%' counts, so "%%" gives false while ".1%"
  // and "%%d%" give true.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// ---- Expressions ----
//
// The chart library compiles the expression texts of a spec into code: a
// label expression of an axis, a legend or a facet header, and, once the
// spec's "config" turns "customFormatTypes" on, every format type, which it
// calls by name. One that does not compile leaves the chart undrawn, so
// each is read with the library's grammar and checks (CheckExpression).

// The facet channels, with the "config" block of each one's header.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFacetChannels = {
    {{"row", "headerRow"}, {"column", "headerColumn"}, {"facet", "headerFacet"}}};

// The members that name a format type, with the member of its format.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFormatTypeMembers = {
    {{"formatType", "format"},
     {"numberFormatType", "numberFormat"},
     {"normalizedNumberFormatType", "normalizedNumberFormat"},
     {"timeFormatType", "timeFormat"}}};

// What the walk needs of the whole spec to judge its expressions.
struct expressionScope {
  // Set only when config.customFormatTypes is the boolean true.
  bool customFormats = false;  // format types are functions the library calls
  // The field of each facet channel that has one.
  std::vector<std::pair<std::string_view, std::string>> facets;
};

// Reads the root config and encoding once for the whole walk.
expressionScope scopeOf(const ChartSpec& spec) {
  expressionScope scope;
  if (const jsonx::Value* config = member(spec, "config"); config != nullptr) {
    std::optional<jsonx::Value> on = config->Find("customFormatTypes");
    scope.customFormats = on && on->IsBool() && on->Bool();
  }
  const jsonx::Value* encoding = member(spec, "encoding");
  if (encoding == nullptr || !encoding->IsObject()) return scope;
  for (const auto& [channel, block] : kFacetChannels) {
    std::optional<jsonx::Value> def = encoding->Find(channel);
    // A channel given as an object contributes its "field"; a shorthand string channel is itself
    // the field.
    if (def && def->IsObject()) def = def->Find("field");
    if (def && def->IsString()) scope.facets.emplace_back(channel, std::string(def->String()));
  }
  return scope;
}

// A format type the library takes for one of its own formats, not a
// function to call.
bool builtinFormatType(std::string_view type) {
  // An empty type counts as built in, so an empty formatType is never checked as a call.
  return type.empty() || type == "number" || type == "time";
}

// The text with datum.label and datum.value replaced, left to right, as the
// library does before it compiles it, and for each character of the result
// the character of the text it comes from (a replacement: the start of what
// it replaces).
struct substitution {
  std::string text;
  std::vector<size_t> from;
};

// chars counts characters of the original consumed so far, while i counts bytes. Every character
// of a replacement maps to the start of the name it replaces, and a final entry marks the end:
// text "datum.label+1" with label "X" gives "X+1" and from [0, 11, 12, 13].
substitution substitute(std::string_view text, std::string_view label,
                        std::optional<std::string_view> value) {
  substitution out;
  size_t chars = 0;  // of the text so far
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    std::optional<std::string_view> with;
    // Names match as plain text at any position, inside strings or longer identifiers as well.
    if (rest.starts_with("datum.label")) {
      with = label;
    } else if (value && rest.starts_with("datum.value")) {
      with = *value;
    }
    const std::string_view piece =
        with ? *with : text.substr(i, static_cast<size_t>(base::DecodeRune(text, i).size));
    for (size_t j = 0; j < piece.size();
         j += static_cast<size_t>(base::DecodeRune(piece, j).size)) {
      out.from.push_back(chars);
    }
    out.text.append(piece);
    // Both names are 11 characters long, so one length advances i and chars for either.
    i += with ? std::string_view("datum.label").size() : piece.size();
    chars += with ? std::string_view("datum.label").size() : 1;
  }
  out.from.push_back(chars);
  return out;
}

// fault.at is zero-based and the message shows it one-based, so a fault at 0 reads "at character
// 1"; once says which replacement produced the text.
std::string expressionMessage(std::string_view name, std::string_view once,
                              const internal::ExpressionFault& fault, std::string_view fix) {
  return base::Quote(name) + " is not an expression the chart library can compile" +
         std::string(once) + " (at character " + std::to_string(fault.at + 1) + ": " +
         fault.reason + ") — " + std::string(fix);
}

constexpr std::string_view kLabelFix =
    "the library would draw no chart; fix the expression (datum.label is the label's text, "
    "datum.value its value) or remove \"labelExpr\"";

// The label expression text at path, a member of the object parent.
void checkLabelExpression(std::string_view text, const std::string& path,
                          const jsonx::Value& parent, const expressionScope& scope,
                          ValidationErrors& out) {
  using internal::ExpressionPlace;
  // The facet fields whose headers draw this expression.
  std::vector<std::string_view> headerFields;
  // A labelExpr belongs to a header when it sits at encoding.<channel>.header.labelExpr, at
  // config.headerRow/headerColumn/headerFacet.labelExpr, or at config.header.labelExpr, which
  // matches every facet channel and so collects every facet field.
  bool header = false;
  for (const auto& [channel, block] : kFacetChannels) {
    const bool own = path == "encoding." + std::string(channel) + ".header.labelExpr";
    const bool configured =
        path == "config." + std::string(block) + ".labelExpr" || path == "config.header.labelExpr";
    if (!own && !configured) continue;
    header = true;
    for (const auto& [facet, field] : scope.facets) {
      if (facet == channel) headerFields.push_back(field);
    }
  }
  // Headers and other guides are checked with different places in CheckExpression.
  const ExpressionPlace place = header ? ExpressionPlace::kHeader : ExpressionPlace::kGuide;
  // The text as written is checked first; a fault there is the only one reported for it.
  if (auto fault = internal::CheckExpression(text, place)) {
    out.Add("unsupported-form", path, expressionMessage("labelExpr", "", *fault, kLabelFix));
    return;
  }
  // Where the library writes a text of its own in place of datum.label (and
  // in a header of datum.value) before it compiles the expression.
  auto checkReplaced = [&](std::string_view label, std::optional<std::string_view> value,
                           ExpressionPlace at, std::string_view once) {
    // The fault position in the replaced text is mapped back to a character of the original;
    // std::min clamps a position past the end to the final entry of from.
    const substitution sub = substitute(text, label, value);
    auto fault = internal::CheckExpression(sub.text, at);
    if (!fault) return true;
    fault->at = sub.from[std::min(fault->at, sub.from.size() - 1)];
    out.Add("unsupported-form", path,
            expressionMessage("labelExpr", once, *fault,
                              "write datum.label and datum.value only as whole names outside "
                              "strings, or remove \"labelExpr\""));
    return false;
  };
  for (std::string_view field : headerFields) {
    // For each facet field the header replaces datum.label with a validity test on parent[field]
    // and datum.value with parent[field] itself; the first failing field ends the check.
    const std::string ref = "parent[" + base::Quote(field) + "]";
    const std::string label = "isValid(" + ref + ") ? " + ref + " : \"\"+" + ref;
    if (!checkReplaced(label, ref, ExpressionPlace::kHeader,
                       " once the header puts its value in place of datum.label and datum.value")) {
      return;
    }
  }
  // Format-type replacement applies only to guide labels, and only when custom format types are
  // on.
  if (header || !scope.customFormats) return;
  std::optional<jsonx::Value> type = parent.Find("formatType");
  if (!type || !type->IsString() || builtinFormatType(type->String())) return;
  // With a "format" member beside it the call gets a second empty-string argument: type myFmt
  // gives myFmt(datum.value, "").
  const std::string call = std::string(type->String()) +
                           (parent.Find("format") ? "(datum.value, \"\")" : "(datum.value)");
  if (internal::CheckExpression(call, ExpressionPlace::kGuide))
    return;  // reported at the format type
  checkReplaced(call, std::nullopt, ExpressionPlace::kGuide,
                " once the format type puts its call in place of datum.label");
}

// A format type the library calls by name: it must name one of its
// functions.
void checkFormatType(std::string_view name, std::string_view type, std::string_view format,
                     const std::string& path, const jsonx::Value& parent, ValidationErrors& out) {
  // Built-in or empty types are formats, not calls, and pass. Only the fault's reason appears in
  // the message, not its position.
  if (builtinFormatType(type)) return;
  const std::string call =
      std::string(type) + (parent.Find(format) ? "(datum.value, \"\")" : "(datum.value)");
  if (auto fault = internal::CheckExpression(call, internal::ExpressionPlace::kGuide)) {
    out.Add("unsupported-form", path,
            base::Quote(name) + " " + base::Quote(type) +
                " is not a function of the chart library (" + fault->reason +
                ") — with \"customFormatTypes\" on, the library calls the format type by name; "
                "use \"number\" or \"time\", or remove " +
                base::Quote(name));
  }
}

// ---- Spec walk ----

// One member or element still to visit in the spec walk.
struct WalkItem {
  // parent stays a default value for root members and list elements, so the string checks in
  // walkSpec, which need an object parent, skip them; key is empty for list elements.
  bool isMember;
  std::string_view key;
  jsonx::Value value;
  std::string path;
  jsonx::Value parent;  // the object of a member below the root
};

// Pushes the members of an object (in byte order) or the elements of a list
// so that they pop in order.
void walkSpecMap(const std::vector<jsonx::Member>& members, const std::string& parentPath,
                 const jsonx::Value& parent, std::vector<WalkItem>& stack) {
  // Pushed last to first because the stack pops from the back; root keys get bare paths, nested
  // ones "parent.key".
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    std::string path =
        parentPath.empty() ? std::string(it->key) : parentPath + "." + std::string(it->key);
    stack.push_back({true, it->key, it->value, std::move(path), parent});
  }
}

void walkSpecArray(const jsonx::Value& list, const std::string& parent,
                   std::vector<WalkItem>& stack) {
  std::vector<jsonx::Value> elems;
  for (const jsonx::Value& e : list.Elements()) elems.push_back(e);
  // Elements get paths like "layer[0]" and an empty parent.
  for (size_t i = elems.size(); i > 0; --i) {
    stack.push_back({false, {}, elems[i - 1], parent + "[" + std::to_string(i - 1) + "]", {}});
  }
}

// Every member named "expr" or "signal" (not descended into), every
// "format" text with a lone "%" and every expression text that does not
// compile (outside "usermeta", whose members the library does not read),
// depth first, members in byte order.
void walkSpec(const ChartSpec& spec, ValidationErrors& out) {
  // Reported once at the root; the walk below still descends into params, so an expr inside it is
  // reported too.
  if (spec.contains("params")) {
    out.Add("unsupported-form", "params",
            "\"params\" are not part of the subset — the report is static and carries no "
            "interactive parameters; remove the section");
  }
  const expressionScope scope = scopeOf(spec);
  std::vector<WalkItem> stack;
  std::vector<jsonx::Member> root;
  for (const auto& [k, v] : spec) root.push_back({k, v});
  // Root members go in the spec's own iteration order; members below the root are sorted by name.
  walkSpecMap(root, "", jsonx::Value(), stack);
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    // expr and signal are reported and their values are not visited.
    if (item.isMember && (item.key == "expr" || item.key == "signal")) {
      out.Add("unsupported-form", item.path,
              base::Quote(item.key) +
                  " is an expression form — the subset has no expressions (a static-report "
                  "contract, not a JS-injection defense); use a literal value instead");
      continue;
    }
    // This check does not skip usermeta, unlike the expression checks below.
    if (item.isMember && item.key == "format" && item.value.IsString() &&
        percentInFormat(item.value.String())) {
      out.Add("semantic-chart", item.path,
              "format contains \"%\" — the engine multiplies the value by 100, turning 50 into "
              "\"5000%\"; use a plain format and name the unit in \"title\"");
    }
    // Paths at or below usermeta are excluded; a key such as "usermetaX" is not.
    const bool read = item.path != "usermeta" && !item.path.starts_with("usermeta.");
    if (read && item.isMember && item.value.IsString() && item.parent.IsObject()) {
      if (item.key == "labelExpr") {
        checkLabelExpression(item.value.String(), item.path, item.parent, scope, out);
      }
      for (const auto& [name, format] : kFormatTypeMembers) {
        // Format type members are checked only when custom format types are on, each with its own
        // paired format member.
        if (scope.customFormats && item.key == name) {
          checkFormatType(name, item.value.String(), format, item.path, item.parent, out);
        }
      }
    }
    // Strings, numbers and other scalars end here; objects and lists push their children.
    if (item.value.IsObject()) {
      walkSpecMap(sortedMembers(item.value), item.path, item.value, stack);
    } else if (item.value.IsArray()) {
      walkSpecArray(item.value, item.path, stack);
    }
  }
}

// ---- Channels ----

// Checks one channel; true when it references a data field.
bool checkChannel(std::string_view name, const jsonx::Value& v, const std::string& path,
                  const Columns& cols, ValidationErrors& out) {
  // Returns true when the channel cites a field, even one not found, which checkChannels needs for
  // its at-least-one test.
  const bool tooltip = name == "tooltip";
  const std::string shapeMsg =
      "unsupported shape " + typeName(v) +
      " — a channel must be a field shorthand string or a definition object";
  switch (v.Kind()) {
    // A null tooltip is allowed and cites nothing; null on any other channel is a shape error.
    case jsonx::Kind::kNull:
      if (!tooltip) out.Add("schema", path, shapeMsg);
      return false;
    // A shorthand string is the field name itself.
    case jsonx::Kind::kString:
      if (!cols.found(v.String())) {
        out.Add("field-not-found", path, notFound("field ", v.String(), cols));
      }
      return true;
    case jsonx::Kind::kArray: {
      if (!tooltip) {
        out.Add("unsupported-form", path,
                "channel arrays are not supported (" + base::Quote(name) +
                    " carries an array) — only \"tooltip\" may be an array of field definitions");
        return false;
      }
      // Tooltip arrays hold 1 to kMaxTooltipEntries entries; an array outside that range is
      // refused without looking at its entries.
      const size_t n = v.Size();
      if (n == 0) {
        out.Add("unsupported-form", path,
                "tooltip array must contain at least one field definition — remove the channel to "
                "get the safe default tooltip");
        return false;
      }
      if (n > kMaxTooltipEntries) {
        out.Add("unsupported-form", path,
                "tooltip array has " + std::to_string(n) + " entries, max " +
                    std::to_string(kMaxTooltipEntries) + " — the tooltip must stay readable");
        return false;
      }
      // Entry errors accumulate; the array cites a field when any entry carries a non-empty field
      // text.
      bool references = false;
      size_t i = 0;
      for (const jsonx::Value& e : v.Elements()) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        const std::string entry = "tooltip entry " + std::to_string(i);
        ++i;
        if (!e.IsObject()) {
          out.Add("unsupported-form", at,
                  entry + " must be an object {\"field\": ...}, got " + typeName(e));
          continue;
        }
        // Aggregate and bin are refused in entries as in channel objects; the value shown is the
        // aggregate as FormatValue prints it.
        if (std::optional<jsonx::Value> agg = e.Find("aggregate")) {
          out.Add("no-channel-aggregate", at + ".aggregate",
                  entry + " aggregation " + transform::FormatValue(*agg) +
                      " is forbidden — aggregate in the transform block instead");
        }
        if (e.Find("bin")) {
          out.Add("no-channel-aggregate", at + ".bin",
                  entry + " binning is forbidden — bin in the transform block instead");
        }
        std::optional<jsonx::Value> field = e.Find("field");
        if (field && field->IsString() && !field->String().empty()) {
          references = true;
          if (!cols.found(field->String())) {
            out.Add("field-not-found", at + ".field",
                    notFound(entry + " field ", field->String(), cols));
          }
        } else {
          out.Add("unsupported-form", at + ".field", entry + " must carry a \"field\"");
        }
      }
      return references;
    }
    // Aggregate, bin and condition are each refused when present; sort.field and field both count
    // as references.
    case jsonx::Kind::kObject: {
      bool references = false;
      if (std::optional<jsonx::Value> agg = v.Find("aggregate")) {
        out.Add("no-channel-aggregate", path + ".aggregate",
                "channel aggregation " + transform::FormatValue(*agg) +
                    " is forbidden — aggregate in the transform block instead");
      }
      if (v.Find("bin")) {
        out.Add("no-channel-aggregate", path + ".bin",
                "binning is forbidden — aggregate in the transform block instead");
      }
      if (v.Find("condition")) {
        out.Add("unsupported-form", path + ".condition",
                "\"condition\" in channels is not supported — express the split via the "
                "transform (groupBy) instead");
      }
      if (std::optional<jsonx::Value> sort = v.Find("sort"); sort && sort->IsObject()) {
        std::optional<jsonx::Value> f = sort->Find("field");
        if (f && f->IsString() && !f->String().empty()) {
          references = true;
          if (!cols.found(f->String())) {
            out.Add("field-not-found", path + ".sort.field",
                    notFound("sort field ", f->String(), cols));
          }
        }
      }
      // Unlike tooltip entries and sort, an empty field text counts here as a reference.
      if (std::optional<jsonx::Value> f = v.Find("field"); f && f->IsString()) {
        references = true;
        if (!cols.found(f->String())) {
          out.Add("field-not-found", path + ".field", notFound("field ", f->String(), cols));
        }
      }
      return references;
    }
    // Numbers and booleans fall through to the shape error below.
    case jsonx::Kind::kNumber:
    case jsonx::Kind::kBool:
      break;
  }
  // The tooltip message lists its extra allowed shapes; its max of 6 repeats kMaxTooltipEntries by
  // hand.
  if (tooltip) {
    out.Add("schema", path,
            "tooltip must be a field shorthand string, an object {\"field\": ...}, an array of "
            "such objects (max 6), or null to disable the default tooltip");
  } else {
    out.Add("schema", path, shapeMsg);
  }
  return false;
}

// ---- Semantic checks ----

void checkChannelTypeMatrix(const jsonx::Value& def, const std::string& path, const Columns& cols,
                            ValidationErrors& out) {
  // Skips silently when there is no non-empty field, no post-transform column for it, or no string
  // type; only temporal and quantitative are judged, so nominal and ordinal accept any column.
  std::optional<jsonx::Value> field = def.Find("field");
  if (!field || !field->IsString() || field->String().empty()) return;
  std::optional<PostColumn> col = cols.columnOf(field->String());
  if (!col) return;
  std::optional<jsonx::Value> type = def.Find("type");
  if (!type || !type->IsString()) return;
  const std::string name = base::Quote(col->name);
  const std::string typeText(parser::TypeName(col->type));
  if (type->String() == "temporal" && col->type != parser::Type::kDate) {
    out.Add("semantic-chart", path + ".type",
            "temporal channel maps column " + name + " of type " + typeText +
                " — a time axis needs date values (ISO YYYY-MM-DD or RFC3339)");
  } else if (type->String() == "quantitative" && col->type != parser::Type::kNumber) {
    out.Add("semantic-chart", path + ".type",
            "quantitative channel maps column " + name + " of type " + typeText +
                " — a numeric scale on non-number data renders nonsense; use nominal/ordinal or "
                "transform the data");
  }
}

// The first two numbers of a scale domain.
std::optional<std::pair<double, double>> domainEndpoints(const jsonx::Value& v) {
  // Needs a list of at least two elements; later elements are ignored and a non-number in either
  // of the first two places yields nothing.
  if (!v.IsArray() || v.Size() < 2) return std::nullopt;
  std::optional<double> lo = jsonx::AsFloat(v[0]);
  std::optional<double> hi = jsonx::AsFloat(v[1]);
  if (!lo || !hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

void checkSemanticChannels(const jsonx::Value& encoding, std::string_view mark, const Columns& cols,
                           ValidationErrors& out) {
  // Channels in name order; each object channel and each object entry of a tooltip list gets the
  // type check.
  for (const jsonx::Member& m : sortedMembers(encoding)) {
    const std::string path = "encoding." + std::string(m.key);
    if (m.value.IsObject()) {
      checkChannelTypeMatrix(m.value, path, cols, out);
    } else if (m.key == "tooltip" && m.value.IsArray()) {
      size_t i = 0;
      for (const jsonx::Value& e : m.value.Elements()) {
        if (e.IsObject())
          checkChannelTypeMatrix(e, path + "[" + std::to_string(i) + "]", cols, out);
        ++i;
      }
    }
  }
  // For a pie, the theta field from shorthand or object is summed over the post-transform rows
  // when it is a number column; non-number cells are skipped.
  if (mark == "arc") {
    std::optional<jsonx::Value> theta = encoding.Find("theta");
    std::optional<std::string_view> field;
    if (theta && theta->IsString()) {
      field = theta->String();
    } else if (theta && theta->IsObject()) {
      if (std::optional<jsonx::Value> f = theta->Find("field"); f && f->IsString()) {
        field = f->String();
      }
    }
    std::optional<PostColumn> col;
    if (field) col = cols.columnOf(*field);
    if (col && col->type == parser::Type::kNumber) {
      int64_t numbers = 0, negatives = 0;
      double sum = 0;
      const parser::Table& t = *cols.table;
      for (size_t r = 0; r < t.RowCount(); ++r) {
        if (col->index >= t.ColumnCount()) continue;
        const parser::Cell c = t.At(r, col->index);
        if (!c.IsNumber()) continue;
        ++numbers;
        sum += c.Number();
        if (c.Number() < 0) ++negatives;
      }
      const std::string name = base::Quote(col->name);
      // Negatives are reported before the zero-sum check, so values 3, -1 and -2 give only the
      // negative message, with a count of 2.
      if (negatives > 0) {
        out.Add("semantic-chart", "encoding.theta",
                "pie theta column " + name + " has " + std::to_string(negatives) +
                    " negative value(s) — shares of a whole cannot be negative; use a bar chart "
                    "or split the measure");
      } else if (numbers > 0 && sum == 0) {
        // Needs at least one number, so a column of only nulls raises nothing.
        out.Add("semantic-chart", "encoding.theta",
                "pie theta column " + name +
                    " sums to zero — a pie of an empty whole is an empty container presented as "
                    "a result");
      }
    }
  }
  // Bars are judged on x and y only when the channel is a quantitative object with a scale object.
  if (mark == "bar") {
    for (std::string_view axis : {"x", "y"}) {
      std::optional<jsonx::Value> ch = encoding.Find(axis);
      if (!ch || !ch->IsObject()) continue;
      std::optional<jsonx::Value> type = ch->Find("type");
      std::optional<jsonx::Value> scale = ch->Find("scale");
      if (!type || !type->IsString() || type->String() != "quantitative" || !scale ||
          !scale->IsObject()) {
        continue;
      }
      const std::string base = "encoding." + std::string(axis) + ".scale";
      if (std::optional<jsonx::Value> zero = scale->Find("zero");
          zero && zero->IsBool() && !zero->Bool()) {
        out.Add("semantic-chart", base + ".zero",
                "bar scale \"zero\": false cuts off the zero baseline — bars must start at zero "
                "for honest magnitude comparison; drop the flag");
      }
      // Only the first two numbers of the domain are read: [5, 100] starts above zero and [-100,
      // -5] ends below it, while [-5, 10] passes; a reversed [100, 5] is caught by its first
      // value.
      if (std::optional<jsonx::Value> domain = scale->Find("domain")) {
        if (auto ends = domainEndpoints(*domain)) {
          if (ends->first > 0) {
            out.Add("semantic-chart", base + ".domain",
                    "bar scale domain starts at " + base::FormatFloatG(ends->first) +
                        " above zero — truncated bars distort magnitude comparison; include zero "
                        "or drop the domain");
          } else if (ends->second < 0) {
            out.Add("semantic-chart", base + ".domain",
                    "bar scale domain ends at " + base::FormatFloatG(ends->second) +
                        " below zero — truncated bars distort magnitude comparison; include zero "
                        "or drop the domain");
          }
        }
      }
    }
  }
}

// The spec as the schema judges it: the caller's members with an empty inline
// "data" in its sorted place (the schema's single view requires one), written
// and read back with the validator's own reader.
base::Expected<jsonx::Value> specWithData(const ChartSpec& spec) {
  // Members are written in the spec's iteration order, with the empty data written just before the
  // first key not below "data": keys config, encoding, mark give config, data, encoding, mark.
  // With no such key, data goes last.
  jsonx::Writer w;
  w.BeginObject();
  bool dataDone = false;
  auto writeData = [&] {
    w.Key("data");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    dataDone = true;
  };
  for (const auto& [k, v] : spec) {
    if (!dataDone && k >= "data") writeData();
    // The caller's own data is dropped from the schema's copy; checkRootMembers reports it.
    if (k == "data") continue;
    w.Key(k);
    w.Tree(v);
  }
  if (!dataDone) writeData();
  w.EndObject();
  auto written = std::move(w).Finish();
  if (!written) {
    return base::Unexpected(
        base::WithPrefix("plan: spec is not JSON-serializable: ", written.error()));
  }
  auto reread = jsonx::Parse(std::move(*written));
  if (!reread) {
    return base::Unexpected(base::WithPrefix("plan: spec is not valid JSON: ", reread.error()));
  }
  return reread;
}

// One chart under validation: its inputs and what the earlier rules leave
// for the later ones.
struct chartCheck {
  // Every reference member must outlive the check; ValidateWithRoles keeps them all alive in its
  // own scope. The mark is read once here.
  chartCheck(const parser::Table& table, const ChartSpec& spec, const transform::Spec& tr,
             const CompiledSchema& schema, const jsonx::Value& withData,
             const semantics::Roles* roles, const profile::Profile* profile)
      : table(table),
        spec(spec),
        tr(tr),
        schema(schema),
        withData(withData),
        roles(roles),
        profile(profile),
        mark(MarkName(spec)) {}

  const parser::Table& table;
  const ChartSpec& spec;
  const transform::Spec& tr;
  const CompiledSchema& schema;
  const jsonx::Value& withData;
  // Null when none was given, until resolveRoles points it at derived.
  const semantics::Roles* roles;
  const profile::Profile* profile;
  std::string mark;

  // Violations of all rules, in rule order.
  ValidationErrors out;
  bool conflict = false;  // two result columns share a name: the transform is not run
  Columns cols;
  // Set only by a successful transform run.
  std::optional<transform::DetailedOutput> output;
  transform::Spec ran;  // the run normalises filter numbers in place
  bool cut = false;     // the limit dropped groups
  std::optional<semantics::Roles> derived;
  // Set by checkEncodingPresent; checkChannels and checkAgainstResult dereference it.
  const jsonx::Value* encoding = nullptr;
};

// A rule adds its violations; false ends the validation after it.
using chartRule = bool (*)(chartCheck&);

// The whole verdict becomes one violation with an empty path, its text naming the root "spec".
bool checkSchema(chartCheck& c) {
  if (SchemaVerdict verdict = c.schema.Validate(c.withData); !verdict.Ok()) {
    c.out.Add("schema", "", verdict.Text(kRootName));
    return false;
  }
  return true;
}

// Group-by names are recorded before aggregate names, so an aggregate named like a groupBy column
// is the one reported, against "a groupBy column". Each repeat sets conflict, and this rule never
// stops the list.
bool checkResultNames(chartCheck& c) {
  std::vector<std::pair<std::string, std::string_view>> produced;
  auto producer = [&](const std::string& name) -> std::optional<std::string_view> {
    for (const auto& [n, p] : produced) {
      if (n == name) return p;
    }
    return std::nullopt;
  };
  for (const std::string& g : c.tr.GroupBy) {
    if (auto earlier = producer(g)) {
      c.conflict = true;
      c.out.Add("result-name-conflict", "transform",
                "groupBy lists column " + base::Quote(g) + " twice (also " + std::string(*earlier) +
                    ") — duplicate result columns silently overwrite values at render time");
    } else {
      produced.emplace_back(g, kGroupByProducer);
    }
  }
  for (const transform::Agg& a : c.tr.Aggs) {
    const std::string name = a.Name();
    if (auto earlier = producer(name)) {
      c.conflict = true;
      c.out.Add("result-name-conflict", "transform",
                "aggregate result column " + base::Quote(name) + " conflicts with " +
                    std::string(*earlier) +
                    " of the same name — duplicate result columns silently overwrite values at "
                    "render time");
    } else {
      produced.emplace_back(name, kAggregateProducer);
    }
  }
  return true;
}

// Runs the transform block and records the post-transform columns.
bool runTransform(chartCheck& c) {
  // With a conflict the transform is not run and cols.ran stays false, so later field checks
  // accept any name and the result checks skip.
  if (c.conflict) return true;
  // The run works on a copy, leaving tr as the caller wrote it for the other rules.
  c.ran = c.tr;
  auto run = transform::ApplyDetailed(c.table, c.ran);
  // A failed run is one more violation; the rules go on without post-transform columns.
  if (!run) {
    c.out.Add("transform", "transform", run.error().Message());
    return true;
  }
  c.output = std::move(*run);
  // Coverage is present when the limit dropped groups.
  c.cut = c.output->Coverage.has_value();
  c.cols.ran = true;
  c.cols.table = &c.output->Table;
  for (const parser::Column& col : c.output->Table.Columns()) {
    c.cols.names.insert(col.Name);
    if (vlfield::NeedsEscape(col.Name)) c.cols.escaped.insert(vlfield::Escape(col.Name));
  }
  c.cols.listText = fieldNames(c.output->Table);
  return true;
}

// Roles: given, else from the profile, else from a profile of the table.
bool resolveRoles(chartCheck& c) {
  // Given roles win; derived roles live in c, so the pointer stays valid until ValidateWithRoles
  // returns.
  if (c.roles != nullptr) return true;
  if (c.profile != nullptr) {
    c.derived = semantics::RoleMap(*c.profile);
  } else {
    // Profiles the source table, not the transform output.
    c.derived = semantics::RoleMap(profile::Build(c.table));
  }
  c.roles = &*c.derived;
  return true;
}

bool checkAggregateSemantics(chartCheck& c) {
  for (size_t i = 0; i < c.tr.Aggs.size(); ++i) {
    // Each aggregate reports at most one fault, at its index in transform.aggs.
    std::string fault = aggregateFault(c.tr.Aggs[i], *c.roles);
    if (!fault.empty()) {
      c.out.Add("aggregate-semantics", "transform.aggs[" + std::to_string(i) + "]",
                std::move(fault));
    }
  }
  return true;
}

bool checkTopN(chartCheck& c) {
  const transform::Spec& tr = c.tr;
  // Zero passes here; only a negative limit is refused.
  if (tr.Limit < 0) {
    c.out.Add("topn-contract", "transform.limit",
              "\"limit\" must be a positive integer, got " + std::to_string(tr.Limit));
  }
  if (tr.Other) {
    // other needs a limit of at least 1.
    if (tr.Limit < 1) {
      c.out.Add("topn-contract", "transform.other",
                "\"other\" requires a \"limit\" — the residual group merges what limit drops");
    }
    // A groupBy column missing from the source table skips the type check here.
    if (tr.GroupBy.size() != 1) {
      c.out.Add("topn-contract", "transform.other",
                "\"other\" requires exactly one groupBy column (got " +
                    std::to_string(tr.GroupBy.size()) +
                    ") — a residual group cannot represent a multi-dimensional tuple");
    } else if (const parser::Column* col = columnByName(c.table, tr.GroupBy[0]);
               col != nullptr && col->Type != parser::Type::kString) {
      c.out.Add("topn-contract", "transform.other",
                "\"other\" needs a string groupBy column, " + base::Quote(col->Name) + " is " +
                    std::string(parser::TypeName(col->Type)) +
                    " — the residual label cannot be placed in it");
    }
  }
  // cut comes from the actual run, so a limit that drops no group, or a transform that did not
  // run, raises nothing.
  if (isArcMark(c.spec) && tr.Limit > 0 && !tr.Other && c.cut) {
    c.out.Add("topn-contract", "transform.limit",
              "a truncated pie must not present itself as the whole — add \"other\": true so the "
              "residual group keeps the original denominator (shares then stay true to the "
              "source totals)");
  }
  return true;
}

bool checkPeriod(chartCheck& c) {
  if (!c.tr.Period) return true;
  const transform::Period& p = *c.tr.Period;
  // Grain, column and groupBy are judged independently, so one period can raise all three.
  if (!transform::ValidPeriodGrain(p.Grain)) {
    c.out.Add("transform", "transform.period.grain",
              "period grain " + base::Quote(p.Grain) + " must be month or quarter");
  }
  const parser::Column* col = columnByName(c.table, p.Column);
  if (col == nullptr) {
    c.out.Add("transform", "transform.period.column",
              "period column " + base::Quote(p.Column) + " must be a column of the dataset");
  } else if (col->Type != parser::Type::kDate) {
    c.out.Add("transform", "transform.period.column",
              "period column " + base::Quote(p.Column) + " must be a date column, got " +
                  std::string(parser::TypeName(col->Type)));
  }
  if (!contains(c.tr.GroupBy, p.Column)) {
    c.out.Add("transform", "transform.period",
              "period grouping produces column " + base::Quote(p.Column) +
                  " — reference it in groupBy to build the time series");
  }
  return true;
}

bool checkBin(chartCheck& c) {
  if (!c.tr.Bin) return true;
  // Binning column age produces bin_age, which must be grouped and must not be a sort field.
  const std::string binName = "bin_" + c.tr.Bin->Column;
  if (!contains(c.tr.GroupBy, binName)) {
    c.out.Add("transform", "transform.bin",
              "binning produces column " + base::Quote(binName) +
                  " — reference it in groupBy to build the histogram");
  }
  for (size_t i = 0; i < c.tr.Sort.size(); ++i) {
    if (c.tr.Sort[i].Field == binName) {
      c.out.Add("transform", "transform.sort[" + std::to_string(i) + "]",
                "bin order is deterministic (left edge) — sort by an aggregate instead of the "
                "bin column");
    }
  }
  return true;
}

bool checkMark(chartCheck& c) {
  // A missing mark gives an empty name, which is not on the list.
  if (!AllowedMark(c.mark)) {
    c.out.Add(
        "mark-whitelist", "mark",
        "mark " + base::Quote(c.mark) + " is not allowed; use one of bar, point, line, area, arc");
  }
  return true;
}

bool checkSingleView(chartCheck& c) {
  for (std::string_view key : kMultiViewKeys) {
    if (member(c.spec, key) != nullptr) {
      c.out.Add("single-view", std::string(key),
                base::Quote(key) + " creates a multi-view spec; only a single view is allowed");
    }
  }
  return true;
}

// The root members the program owns or that would escape the other checks.
bool checkRootMembers(chartCheck& c) {
  // The schema saw an injected empty data in its place, so this rule is what refuses the caller's.
  if (member(c.spec, "data") != nullptr) {
    c.out.Add("no-data", "data",
              "\"data\" section is forbidden — the dataset is injected by orvinta");
  }
  if (member(c.spec, "transform") != nullptr) {
    c.out.Add("no-spec-transform", "transform",
              "spec-level \"transform\" is forbidden — aggregation belongs to the transform block");
  }
  // An absent title passes; objects, numbers and lists are refused.
  if (const jsonx::Value* title = member(c.spec, "title"); title != nullptr && !title->IsString()) {
    c.out.Add("title-plain", "title", "\"title\" must be a plain string");
  }
  return true;
}

// Parameters and expressions anywhere in the spec.
bool checkParamsAndExpressions(chartCheck& c) {
  walkSpec(c.spec, c.out);
  return true;
}

bool checkEncodingPresent(chartCheck& c) {
  c.encoding = member(c.spec, "encoding");
  // An absent, non-object or empty encoding ends the rule list here, as the two rules after it
  // dereference encoding.
  if (c.encoding == nullptr || !c.encoding->IsObject() || c.encoding->Size() == 0) {
    c.out.Add("encoding-required", "encoding",
              "spec must have an \"encoding\" with at least one channel");
    return false;
  }
  return true;
}

// Each channel on its own, then that at least one references a field.
bool checkChannels(chartCheck& c) {
  bool references = false;
  // Channels in name order, every one checked even after a reference is found.
  for (const jsonx::Member& m : sortedMembers(*c.encoding)) {
    if (checkChannel(m.key, m.value, "encoding." + std::string(m.key), c.cols, c.out)) {
      references = true;
    }
  }
  if (!references) {
    c.out.Add("encoding-required", "encoding", "no channel references a data field");
  }
  return true;
}

// The checks that need the post-transform columns and rows.
bool checkAgainstResult(chartCheck& c) {
  // Needs the post-transform table for columns and rows, so it runs only after a successful
  // transform.
  if (c.cols.ran) checkSemanticChannels(*c.encoding, c.mark, c.cols, c.out);
  return true;
}

// The rules in the order they run, which is the order of their violations.
// Where the order is more than presentation:
// - a schema failure is the chart's only violation, so the schema comes first;
// - result names decide whether the transform runs (a name conflict would
//   overwrite values), and the run gives the top-N check its cut and the
//   channel checks their post-transform columns;
// - aggregate semantics need the roles;
// - the channel checks need an encoding, so a missing one ends the list.
constexpr std::array<chartRule, 15> kChartRules = {
    checkSchema,
    checkResultNames,
    runTransform,
    resolveRoles,
    checkAggregateSemantics,
    checkTopN,
    checkPeriod,
    checkBin,
    checkMark,
    checkSingleView,
    checkRootMembers,
    checkParamsAndExpressions,
    checkEncodingPresent,
    checkChannels,
    checkAgainstResult,
};

}  // namespace

// A mark given as text or as an object's type text; any other form, or none, gives the empty text.
std::string MarkName(const ChartSpec& spec) {
  const jsonx::Value* mark = member(spec, "mark");
  if (mark == nullptr) return {};
  if (mark->IsString()) return std::string(mark->String());
  if (mark->IsObject()) {
    if (std::optional<jsonx::Value> type = mark->Find("type"); type && type->IsString()) {
      return std::string(type->String());
    }
  }
  return {};
}

bool AllowedMark(std::string_view mark) {
  return std::find(kAllowedMarks.begin(), kAllowedMarks.end(), mark) != kAllowedMarks.end();
}

base::Expected<void> ValidateWithRoles(const parser::Table& table, const Plan& chart,
                                       const semantics::Roles* roles,
                                       const profile::Profile* profile,
                                       std::optional<ChartAggregate>* aggregate) {
  // Cleared first, so every early return leaves it empty.
  if (aggregate != nullptr) aggregate->reset();

  const base::Expected<CompiledSchema>& schema = internal::compiledSchema();
  // A schema that failed to compile is returned as the error itself, not as a violation.
  if (!schema) return base::Unexpected(schema.error());

  // A plan without a spec is validated as an empty spec, so the schema judges only the injected
  // data.
  static const ChartSpec kNoSpec;
  const ChartSpec& spec = chart.Spec ? *chart.Spec : kNoSpec;
  base::Expected<jsonx::Value> withData = specWithData(spec);
  if (!withData) return base::Unexpected(std::move(withData).error());

  chartCheck c(table, spec, chart.Transform, *schema, *withData, roles, profile);
  // Rules run in kChartRules order; the first that returns false ends the list.
  for (chartRule rule : kChartRules) {
    if (!rule(c)) break;
  }

  // The output outlives the checks that read it when the caller keeps it.
  base::Expected<void> verdict = c.out.Result();
  // Handed back whenever the transform ran, even with violations in the verdict; ran and the
  // output are moved only after the verdict is built.
  if (aggregate != nullptr && c.output) {
    *aggregate = ChartAggregate{table, std::move(c.ran), std::move(*c.output)};
  }
  return verdict;
}

}  // namespace orvinta::plan
