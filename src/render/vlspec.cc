#include "render/internal/vlspec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/utf8.h"
#include "jsonx/value.h"
#include "render/render.h"
#include "vlfield/vlfield.h"

namespace orvinta::render {
namespace {

using jsonx::Value;
using parser::Table;
using parser::Type;

// The label colour and offsets of the text layer of a labelled spec.
constexpr std::string_view kLabelColor = "#1a1a2e";
constexpr int64_t kLabelFontSize = 10;
constexpr int64_t kLabelOffset = 4;
constexpr int64_t kArcLabelRadius = 70;

// ---- Reading specs ----

std::optional<Value> encodingOf(const plan::ChartSpec& spec) {
  auto it = spec.find("encoding");
  if (it == spec.end() || !it->second.IsObject()) return std::nullopt;
  return it->second;
}

// The text of a member that is a JSON string; empty otherwise.
std::string_view textMember(const Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  return v && v->IsString() ? v->String() : std::string_view();
}

bool hasMember(const Value& obj, std::string_view key) { return obj.Find(key).has_value(); }

// The field of a channel: the text "field" of a channel object, or the text
// of a shorthand channel; empty for anything else.
std::string_view channelField(const Value& ch) {
  if (ch.IsString()) return ch.String();
  if (ch.IsObject()) return textMember(ch, "field");
  return {};
}

const parser::Column* columnNamed(const Table& t, std::string_view name) {
  int i = t.ColumnIndex(name);
  return i < 0 ? nullptr : &t.Columns()[static_cast<size_t>(i)];
}

// ---- Building values ----

using Members = std::initializer_list<std::pair<std::string_view, Value>>;

Value makeObject(Members members) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  for (const auto& [key, value] : members) {
    b.Key(key);
    b.Append(value);
  }
  b.EndObject();
  return std::move(b).Finish();
}

Value makeArray(const std::vector<Value>& elements) {
  jsonx::ValueBuilder b;
  b.BeginArray();
  for (const Value& e : elements) b.Append(e);
  b.EndArray();
  return std::move(b).Finish();
}

// A copy of the object obj with the given members set: a member already
// present keeps its place (later repeats of its key are dropped), a new one
// goes to the end, in the order given.
Value withMembers(const Value& obj, Members set) {
  std::vector<bool> written(set.size(), false);
  jsonx::ValueBuilder b;
  b.BeginObject();
  for (const jsonx::Member& m : obj.Members()) {
    size_t i = 0;
    bool replaced = false;
    for (const auto& [key, value] : set) {
      if (key == m.key) {
        if (!written[i]) {
          b.Key(m.key);
          b.Append(value);
          written[i] = true;
        }
        replaced = true;
        break;
      }
      ++i;
    }
    if (!replaced) {
      b.Key(m.key);
      b.Append(m.value);
    }
  }
  size_t i = 0;
  for (const auto& [key, value] : set) {
    if (!written[i++]) {
      b.Key(key);
      b.Append(value);
    }
  }
  b.EndObject();
  return std::move(b).Finish();
}

// obj with the value of its i-th member replaced where values[i] holds one;
// keys, order and repeated keys stay as they are.
Value withMemberValues(const Value& obj, const std::vector<std::optional<Value>>& values) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  size_t i = 0;
  for (const jsonx::Member& m : obj.Members()) {
    b.Key(m.key);
    b.Append(values[i] ? *values[i] : m.value);
    ++i;
  }
  b.EndObject();
  return std::move(b).Finish();
}

plan::ChartSpec withEncoding(const plan::ChartSpec& spec, Value encoding) {
  plan::ChartSpec out = spec;
  out["encoding"] = std::move(encoding);
  return out;
}

Value textValue(std::string_view s) { return Value::String(s); }

// ---- Per-step helpers ----

bool isQuantitativeField(const Value& ch) {
  return ch.IsObject() && textMember(ch, "type") == "quantitative" &&
         !textMember(ch, "field").empty();
}

// The column of a measure: the one named exactly by the field, else the one
// named by the field unescaped.
int measureColumn(const Table& t, std::string_view field) {
  int i = t.ColumnIndex(field);
  if (i < 0) i = t.ColumnIndex(vlfield::Unescape(field));
  return i;
}

// The first column whose escaped name is the field text.
int escapedColumn(const Table& t, std::string_view field) {
  const auto& cols = t.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string& name = cols[i].Name;
    if (vlfield::NeedsEscape(name) ? vlfield::Escape(name) == field : name == field) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The column whose name needs escaping and whose escaped name is the field
// text: a field that differs from the name of the column it refers to.
int escapedOnlyColumn(const Table& t, std::string_view field) {
  const auto& cols = t.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string& name = cols[i].Name;
    if (vlfield::NeedsEscape(name) && vlfield::Escape(name) == field) return static_cast<int>(i);
  }
  return -1;
}

// True when the line or paragraph separator (U+2028, U+2029) starts at i.
bool lineSeparatorAt(std::string_view s, size_t i) {
  return s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
         (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// True when a name holds a character that its data key stands in for.
bool needsStandIn(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' || name[i] == '\n' || name[i] == '\r' || lineSeparatorAt(name, i)) {
      return true;
    }
  }
  return false;
}

// The names of the columns that the chart library would not show from the
// fields that refer to them, by those fields: escaped references, and names
// with a character that their data keys stand in for. The first column of a
// reference wins.
using Retitled = std::map<std::string, std::string, std::less<>>;
Retitled retitledColumns(const Table& t) {
  Retitled out;
  for (const parser::Column& c : t.Columns()) {
    if (vlfield::NeedsEscape(c.Name)) {
      out.emplace(vlfield::Escape(c.Name), c.Name);
    } else if (needsStandIn(c.Name)) {
      out.emplace(c.Name, c.Name);
    }
  }
  return out;
}

// The column name a field refers to, as the reader knows it: the field
// itself when it is a column name or names no column, else the name of the
// column it is the escaped reference of.
std::string_view columnNameOf(const Table& t, std::string_view field) {
  if (t.ColumnIndex(field) >= 0) return field;
  const int col = escapedOnlyColumn(t, field);
  return col < 0 ? field : std::string_view(t.Columns()[static_cast<size_t>(col)].Name);
}

// True when a column holds a finite number or a cell of another kind; such
// a measure has something to draw.
bool hasObservation(const Table& t, size_t col) {
  const parser::ColumnData& data = t.Data(col);
  if (const double* nums = data.Numbers()) {
    for (size_t r = 0; r < data.Size(); ++r) {
      if (!parser::ColumnData::IsNullNumber(nums[r]) && std::isfinite(nums[r])) return true;
    }
    return false;
  }
  for (size_t r = 0; r < data.Size(); ++r) {
    parser::Cell c = data.At(r);
    if (c.IsNull()) continue;
    if (!c.IsNumber() || std::isfinite(c.Number())) return true;
  }
  return false;
}

Value cellValue(const parser::Cell& c) {
  switch (c.Kind()) {
    case parser::CellKind::kNumber:
      return Value::Number(c.Number());
    case parser::CellKind::kBool:
      return Value::Bool(c.Bool());
    case parser::CellKind::kText:
      return Value::String(c.Text());
    case parser::CellKind::kNull:
      break;
  }
  return Value();
}

// How the chart's own layer stacks its value channel, as the chart library
// decides it: an explicit "stack" (null or false: none), else by default
// for an arc, and for a bar or area whose colour (or detail) splits it into
// segments. The value is what the text layer's channel gets as "stack".
std::optional<Value> stackOf(std::string_view mark, const Value& valueDef, bool grouped) {
  if (valueDef.IsObject()) {
    if (auto s = valueDef.Find("stack")) {
      if (s->IsNull() || (s->IsBool() && !s->Bool())) return std::nullopt;
      return *s;
    }
  }
  if (mark == "arc" || (grouped && (mark == "bar" || mark == "area"))) return Value::Bool(true);
  return std::nullopt;
}

// The channel that groups the segments of a stack: the colour channel when
// it has a field, else the detail channel when it has one.
std::optional<Value> groupChannel(const Value& enc) {
  for (std::string_view name : {"color", "detail"}) {
    if (auto ch = enc.Find(name); ch && !channelField(*ch).empty()) return ch;
  }
  return std::nullopt;
}

// The grouping channel as a text-layer detail: a shorthand as it is, an
// object reduced to its field and type, so that no colour or scale reaches
// the labels.
Value detailOf(const Value& group) {
  if (group.IsString()) return group;
  std::string_view type = textMember(group, "type");
  if (type.empty()) return makeObject({{"field", textValue(channelField(group))}});
  return makeObject({{"field", textValue(channelField(group))}, {"type", textValue(type)}});
}

// The order of the text layer's stack, the same as the chart's own: its
// "order" channel when that names fields, else the grouping field in the
// direction the chart library uses by default (descending for a vertical
// stack, ascending otherwise, or the direction an order-only channel gives).
std::optional<Value> stackOrder(const Value& enc, std::string_view valueName,
                                const std::optional<Value>& group) {
  std::optional<Value> order = enc.Find("order");
  if (order && (order->IsArray() || (order->IsObject() && hasMember(*order, "field")))) {
    return order;
  }
  if (!group) return std::nullopt;
  std::string_view dir = valueName == "y" ? "descending" : "ascending";
  if (order && order->IsObject() && !textMember(*order, "sort").empty()) {
    dir = textMember(*order, "sort");
  }
  return makeObject({{"field", textValue(channelField(*group))}, {"sort", textValue(dir)}});
}

// ---- Titles ----

// The guide that shows a channel's title: an axis for x and y, a legend for
// the channels that get one; empty for the others.
std::string_view guideOf(std::string_view channel) {
  if (channel == "x" || channel == "y") return "axis";
  static constexpr std::string_view kLegendChannels[] = {
      "color",       "fill",       "stroke", "opacity", "fillOpacity", "strokeOpacity",
      "strokeWidth", "strokeDash", "size",   "shape",   "angle"};
  for (std::string_view c : kLegendChannels) {
    if (c == channel) return "legend";
  }
  return {};
}

// The chart library quotes a channel's title into the expressions of its
// tooltips and mark descriptions with only the double quotes escaped, so a
// backslash or a line break in a title breaks or changes them. This is the
// title text that those expressions read back as written; nullopt when the
// text needs no change.
std::optional<std::string> expressionText(std::string_view title) {
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < title.size(); ++i) {
    std::string_view escaped;
    size_t len = 1;
    const char c = title[i];
    if (c == '\\') {
      escaped = R"(\\)";
    } else if (c == '\n') {
      escaped = R"(\n)";
    } else if (c == '\r') {
      escaped = R"(\r)";
    } else if (title.substr(i, 3) == "\u2028") {
      escaped = R"(\u2028)";
      len = 3;
    } else if (title.substr(i, 3) == "\u2029") {
      escaped = R"(\u2029)";
      len = 3;
    } else {
      continue;
    }
    out.append(title.substr(done, i - done));
    out.append(escaped);
    done = i + len;
    i += len - 1;
  }
  if (done == 0) return std::nullopt;
  out.append(title.substr(done));
  return out;
}

// A title (a text, or a list of texts for several lines) as expressionText
// writes it; nullopt when no text of it needs a change.
std::optional<Value> expressionTitle(const Value& title) {
  if (title.IsString()) {
    std::optional<std::string> text = expressionText(title.String());
    if (!text) return std::nullopt;
    return textValue(*text);
  }
  if (!title.IsArray()) return std::nullopt;
  std::vector<Value> lines;
  bool changed = false;
  for (const Value& line : title.Elements()) {
    std::optional<std::string> text =
        line.IsString() ? expressionText(line.String()) : std::nullopt;
    changed = changed || text.has_value();
    lines.push_back(text ? textValue(*text) : line);
  }
  if (!changed) return std::nullopt;
  return makeArray(lines);
}

// One channel object with its title made safe: a channel without a title
// whose field is one of retitled gets the column's name, and a title that
// expressions would misread is written for them while its guide (when it
// has one and it carries no title of its own) gets the title as written.
// nullopt when the channel stays as it is.
std::optional<Value> titledChannel(const Value& def, std::string_view guide,
                                   const Retitled& retitled) {
  if (!def.IsObject()) return std::nullopt;
  std::optional<Value> shown = def.Find("title");
  const bool added = !shown;
  if (added) {
    auto it = retitled.find(textMember(def, "field"));
    if (it == retitled.end()) return std::nullopt;
    shown = textValue(it->second);
  }
  std::optional<Value> safe = expressionTitle(*shown);
  if (!safe) {
    if (!added) return std::nullopt;
    return withMembers(def, {{"title", *shown}});
  }
  std::optional<Value> own = guide.empty() ? std::nullopt : def.Find(guide);
  if (guide.empty() || (own && (!own->IsObject() || hasMember(*own, "title")))) {
    return withMembers(def, {{"title", *safe}});
  }
  Value titled = own ? withMembers(*own, {{"title", *shown}}) : makeObject({{"title", *shown}});
  return withMembers(def, {{"title", *safe}, {guide, titled}});
}

// An encoding object with every channel titled by titledChannel, the
// entries of a tooltip list included; nullopt when nothing changed.
std::optional<Value> titledEncoding(const Value& enc, const Retitled& retitled) {
  std::vector<std::optional<Value>> titled;
  bool changed = false;
  for (const jsonx::Member& m : enc.Members()) {
    std::optional<Value> out;
    if (m.key == "tooltip" && m.value.IsArray()) {
      std::vector<Value> entries;
      bool any = false;
      for (const Value& e : m.value.Elements()) {
        std::optional<Value> t = titledChannel(e, {}, retitled);
        any = any || t.has_value();
        entries.push_back(t ? *t : e);
      }
      if (any) out = makeArray(entries);
    } else {
      out = titledChannel(m.value, guideOf(m.key), retitled);
    }
    changed = changed || out.has_value();
    titled.push_back(std::move(out));
  }
  if (!changed) return std::nullopt;
  return withMemberValues(enc, titled);
}

// ---- Field references ----

using FieldRewrite = std::function<std::optional<std::string>(std::string_view)>;

// An encoding with its field references rewritten where rewrite gives a new
// text: shorthand channels, the fields of channel objects and of their sort
// objects, and the fields of a tooltip list; nullopt when nothing changed.
std::optional<Value> rewriteFields(const Value& enc, const FieldRewrite& rewrite) {
  // A channel object with its field and its sort object's field rewritten.
  auto rewriteChannel = [&](const Value& ch) -> std::optional<Value> {
    std::optional<std::string> field = rewrite(textMember(ch, "field"));
    std::optional<Value> sort;
    if (std::optional<Value> s = ch.Find("sort"); s && s->IsObject()) {
      if (std::optional<std::string> f = rewrite(textMember(*s, "field"))) {
        sort = withMembers(*s, {{"field", textValue(*f)}});
      }
    }
    if (!field && !sort) return std::nullopt;
    if (field && sort) return withMembers(ch, {{"field", textValue(*field)}, {"sort", *sort}});
    if (field) return withMembers(ch, {{"field", textValue(*field)}});
    return withMembers(ch, {{"sort", *sort}});
  };

  std::vector<std::optional<Value>> rewritten;
  bool changed = false;
  for (const jsonx::Member& m : enc.Members()) {
    std::optional<Value> out;
    if (m.value.IsString()) {
      if (std::optional<std::string> f = rewrite(m.value.String())) out = textValue(*f);
    } else if (m.key == "tooltip" && m.value.IsArray()) {
      std::vector<Value> elements;
      bool any = false;
      for (const Value& e : m.value.Elements()) {
        std::optional<std::string> f;
        if (e.IsObject()) f = rewrite(textMember(e, "field"));
        elements.push_back(f ? withMembers(e, {{"field", textValue(*f)}}) : e);
        any = any || f.has_value();
      }
      if (any) out = makeArray(elements);
    } else if (m.value.IsObject()) {
      out = rewriteChannel(m.value);
    }
    changed = changed || out.has_value();
    rewritten.push_back(std::move(out));
  }
  if (!changed) return std::nullopt;
  return withMemberValues(enc, rewritten);
}

// The spec with fn applied to its encoding and to the encoding of each of
// its layers; fn gives nullopt for an encoding it leaves as it is.
plan::ChartSpec mapEncodings(const plan::ChartSpec& spec,
                             const std::function<std::optional<Value>(const Value&)>& fn) {
  plan::ChartSpec out;
  bool changed = false;
  if (std::optional<Value> enc = encodingOf(spec)) {
    if (std::optional<Value> mapped = fn(*enc)) {
      out = withEncoding(spec, std::move(*mapped));
      changed = true;
    }
  }
  auto layers = spec.find("layer");
  if (layers == spec.end() || !layers->second.IsArray()) return changed ? out : spec;
  std::vector<Value> mappedLayers;
  bool layerChanged = false;
  for (const Value& layer : layers->second.Elements()) {
    std::optional<Value> enc = layer.IsObject() ? layer.Find("encoding") : std::nullopt;
    std::optional<Value> mapped = enc && enc->IsObject() ? fn(*enc) : std::nullopt;
    layerChanged = layerChanged || mapped.has_value();
    mappedLayers.push_back(mapped ? withMembers(layer, {{"encoding", *mapped}}) : layer);
  }
  if (!layerChanged) return changed ? out : spec;
  if (!changed) out = spec;
  out["layer"] = makeArray(mappedLayers);
  return out;
}

// ---- Fields the rows must carry ----

// The members of a field reference as the chart library's access path
// splits it: a dot, or a name in brackets (quoted or not), addresses a
// member of a member, and a backslash keeps the byte after it. What the
// library refuses as a path (an unclosed bracket or quote) gives what was
// read before; such a chart draws no rows at all.
std::vector<std::string> accessPath(std::string_view p) {
  std::vector<std::string> path;
  std::string pending;  // escaped bytes read before the current run
  size_t i = 0;         // start of the current run
  size_t j = 0;
  char quote = 0;
  // Inside brackets: one past the "[" (so never 0); 0 outside them; after a
  // quoted name, kClosed until its "]".
  constexpr size_t kClosed = static_cast<size_t>(-1);
  size_t bracket = 0;
  auto push = [&] {
    pending.append(p.substr(i, j - i));
    path.push_back(std::move(pending));
    pending.clear();
    i = j + 1;
  };
  for (; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '\\') {
      pending.append(p.substr(i, j - i));
      i = ++j;
    } else if (quote != 0 && c == quote) {
      push();
      quote = 0;
      bracket = kClosed;
    } else if (quote != 0) {
      continue;
    } else if (i == bracket && (c == '"' || c == '\'')) {
      i = j + 1;
      quote = c;
    } else if (c == '.' && bracket == 0) {
      if (j > i) {
        push();
      } else {
        i = j + 1;
      }
    } else if (c == '[') {
      if (j > i) push();
      bracket = i = j + 1;
    } else if (c == ']') {
      if (bracket != 0 && bracket != kClosed) push();
      bracket = 0;
      i = j + 1;
    }
  }
  // A backslash at the very end leaves j one past the end.
  if (j > i) push();
  return path;
}

bool identifierByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
  return i;
}

// Collects the members that a text read as an expression takes from the
// row it is evaluated on: datum.name, datum["name"] and datum['name'].
// False when it reads the row any other way (a computed member, the row
// itself), so that any member may be read.
bool datumMembers(std::string_view s, std::set<std::string, std::less<>>& names) {
  constexpr std::string_view kDatum = "datum";
  for (size_t at = s.find(kDatum); at != std::string_view::npos; at = s.find(kDatum, at + 1)) {
    const size_t end = at + kDatum.size();
    if ((at > 0 && identifierByte(s[at - 1])) || (end < s.size() && identifierByte(s[end]))) {
      continue;
    }
    size_t i = skipSpace(s, end);
    if (i < s.size() && s[i] == '.') {
      const size_t from = skipSpace(s, i + 1);
      size_t to = from;
      while (to < s.size() && identifierByte(s[to])) ++to;
      if (to == from) return false;
      names.emplace(s.substr(from, to - from));
      continue;
    }
    if (i >= s.size() || s[i] != '[') return false;
    i = skipSpace(s, i + 1);
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
    const char quote = s[i];
    std::string name;
    for (++i; i < s.size() && s[i] != quote; ++i) {
      // An escape other than of a plain byte may spell any name.
      if (s[i] == '\\') {
        if (++i >= s.size() || std::isalnum(static_cast<unsigned char>(s[i])) != 0) return false;
      }
      name += s[i];
    }
    if (i >= s.size()) return false;
    i = skipSpace(s, i + 1);
    if (i >= s.size() || s[i] != ']') return false;
    names.insert(std::move(name));
  }
  return true;
}

// The top-level members of a chart's rows that a text of its spec may name:
// as a field reference, the text itself, the text unescaped, the first
// member of its access path and the whole path joined flat (the library
// reads both ways); as an expression, the members it reads from the datum.
// False when the text may read any member: an expression that reads the
// row some other way, or names the rows' dataset (every way to the whole
// data set needs its name).
bool rowMembersOf(std::string_view s, std::set<std::string, std::less<>>& names) {
  const std::string quoted[] = {"'" + std::string(kRowsDataset) + "'",
                                "\"" + std::string(kRowsDataset) + "\""};
  for (const std::string& q : quoted) {
    if (s.find(q) != std::string_view::npos) return false;
  }
  if (!datumMembers(s, names)) return false;
  names.emplace(s);
  names.insert(vlfield::Unescape(s));
  const std::vector<std::string> path = accessPath(s);
  if (!path.empty()) names.insert(path.front());
  std::string flat;
  for (size_t k = 0; k < path.size(); ++k) {
    if (k > 0) flat += '.';
    flat += path[k];
  }
  names.insert(std::move(flat));
  return true;
}

}  // namespace

// ---- Per chart ----

plan::ChartSpec ensureTooltip(const plan::ChartSpec& spec, const Table& table) {
  std::optional<Value> enc = encodingOf(spec);
  if (!enc || hasMember(*enc, "tooltip")) return spec;
  std::vector<Value> entries;
  std::vector<std::string_view> taken;
  for (std::string_view name : {"theta", "x", "y", "color"}) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch || !(ch->IsObject() || ch->IsString())) continue;
    std::string_view field = channelField(*ch);
    if (field.empty() || std::find(taken.begin(), taken.end(), field) != taken.end()) continue;
    taken.push_back(field);
    std::string_view title = ch->IsObject() ? textMember(*ch, "title") : std::string_view();
    std::string_view type = ch->IsObject() ? textMember(*ch, "type") : std::string_view();
    if (title.empty()) title = columnNameOf(table, field);
    entries.push_back(type.empty()
                          ? makeObject({{"field", textValue(field)}, {"title", textValue(title)}})
                          : makeObject({{"field", textValue(field)},
                                        {"title", textValue(title)},
                                        {"type", textValue(type)}}));
  }
  if (entries.empty()) return spec;
  return withEncoding(spec, withMembers(*enc, {{"tooltip", makeArray(entries)}}));
}

plan::ChartSpec ensureRankedAxis(const plan::ChartSpec& spec, const transform::Spec& transform,
                                 const Table& table) {
  if (transform.Sort.empty()) return spec;
  const std::string mark = plan::MarkName(spec);
  std::vector<std::string_view> candidates;
  if (mark == "bar") {
    candidates = {"x", "y"};
  } else if (mark == "arc") {
    candidates = {"color"};
  } else {
    return spec;
  }
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return spec;
  for (std::string_view name : candidates) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch) continue;
    if (ch->IsObject()) {
      std::optional<Value> field = ch->Find("field");
      if (hasMember(*ch, "sort") || !field || !field->IsString()) continue;
      const parser::Column* col = columnNamed(table, vlfield::Unescape(field->String()));
      if (col == nullptr || col->Type == Type::kNumber) continue;
      return withEncoding(spec, withMembers(*enc, {{name, withMembers(*ch, {{"sort", Value()}})}}));
    }
    if (ch->IsString()) {
      const parser::Column* col = columnNamed(table, vlfield::Unescape(ch->String()));
      if (col == nullptr || col->Type == Type::kNumber) continue;
      Value def =
          makeObject({{"field", *ch},
                      {"type", textValue(col->Type == Type::kDate ? "temporal" : "nominal")},
                      {"sort", Value()}});
      return withEncoding(spec, withMembers(*enc, {{name, def}}));
    }
  }
  return spec;
}

plan::ChartSpec normalizeSinglePoint(const plan::ChartSpec& spec, const Table& table) {
  if (table.RowCount() != 1) return spec;
  const std::string mark = plan::MarkName(spec);
  if (mark != "line" && mark != "area") return spec;
  const Value& current = spec.at("mark");
  plan::ChartSpec out = spec;
  out["mark"] = current.IsString() ? textValue("point")
                                   : withMembers(current, {{"type", textValue("point")}});
  return out;
}

plan::ChartSpec EnsureAxisUnits(const plan::ChartSpec& spec,
                                const std::map<std::string, std::string>* units) {
  if (units == nullptr || units->empty()) return spec;
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return spec;
  std::vector<std::pair<std::string_view, Value>> replaced;
  for (std::string_view name : {"x", "y"}) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch || !ch->IsObject()) continue;
    std::string_view field = textMember(*ch, "field");
    if (field.empty()) continue;
    auto unit = units->find(std::string(field));
    if (unit == units->end() || unit->second.empty() || hasMember(*ch, "title")) continue;
    std::optional<Value> axis = ch->Find("axis");
    if (axis && (!axis->IsObject() || hasMember(*axis, "title"))) continue;
    std::string title(field);
    title += ", ";
    title += unit->second;
    Value newAxis = axis ? withMembers(*axis, {{"title", textValue(title)}})
                         : makeObject({{"title", textValue(title)}});
    replaced.emplace_back(name, withMembers(*ch, {{"axis", newAxis}}));
  }
  if (replaced.empty()) return spec;
  Value newEnc = *enc;
  for (auto& [name, def] : replaced) newEnc = withMembers(newEnc, {{name, def}});
  return withEncoding(spec, std::move(newEnc));
}

bool allMeasuresNull(const plan::ChartSpec& spec, const Table& table) {
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return false;
  bool examined = false;
  for (std::string_view name : {"x", "y", "theta"}) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch) continue;
    int col = -1;
    if (isQuantitativeField(*ch)) {
      col = measureColumn(table, textMember(*ch, "field"));
    } else if (ch->IsString()) {
      col = measureColumn(table, ch->String());
      if (col >= 0 && table.Columns()[static_cast<size_t>(col)].Type != Type::kNumber) col = -1;
    }
    if (col < 0) continue;
    examined = true;
    if (hasObservation(table, static_cast<size_t>(col))) return false;
  }
  return examined;
}

fieldFound discreteChannelField(const plan::ChartSpec& spec,
                                std::span<const std::string_view> channels, const Table& table) {
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return {};
  for (std::string_view name : channels) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch) continue;
    std::string_view field = channelField(*ch);
    if (field.empty()) continue;
    const parser::Column* col = columnNamed(table, field);
    if (col != nullptr && col->Type != Type::kNumber) return {std::string(field), true};
  }
  return {};
}

size_t maxColumnRunes(const Table& table, std::string_view column) {
  int col = table.ColumnIndex(column);
  if (col < 0) return 0;
  const parser::ColumnData& data = table.Data(static_cast<size_t>(col));
  size_t most = 0;
  for (size_t r = 0; r < data.Size(); ++r) {
    parser::Cell c = data.At(r);
    if (c.IsText()) most = std::max(most, base::RuneCount(c.Text()));
  }
  return most;
}

// ---- Page-wide ----

std::string domainKey(const parser::Cell& cell) {
  switch (cell.Kind()) {
    case parser::CellKind::kBool:
      return cell.Bool() ? "b:true" : "b:false";
    case parser::CellKind::kNumber:
      return "f:" + base::FormatFloatPlain(cell.Number());
    case parser::CellKind::kText:
      return "s:" + std::string(cell.Text());
    case parser::CellKind::kNull:
      break;
  }
  return "n:";
}

bool sameDomainValue(const parser::Cell& a, const parser::Cell& b) noexcept {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case parser::CellKind::kBool:
      return a.Bool() == b.Bool();
    case parser::CellKind::kNumber: {
      // Distinct doubles have distinct shortest digits, except that every
      // NaN reads "NaN"; 0 and -0 differ by their sign.
      const double x = a.Number();
      const double y = b.Number();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case parser::CellKind::kText:
      return a.Text() == b.Text();
    case parser::CellKind::kNull:
      break;
  }
  return true;
}

void harmonizeColors(std::span<std::optional<plan::ChartSpec>> specs,
                     std::span<const Table> tables) {
  struct group {
    std::string key;  // the colour field unescaped: a column name
    std::vector<size_t> charts;
  };
  std::vector<group> groups;
  const size_t sections = std::min(specs.size(), tables.size());
  for (size_t i = 0; i < sections; ++i) {
    if (!specs[i]) continue;
    std::optional<Value> enc = encodingOf(*specs[i]);
    if (!enc) continue;
    std::optional<Value> color = enc->Find("color");
    if (!color || !color->IsObject() || textMember(*color, "type") != "nominal" ||
        hasMember(*color, "scale")) {
      continue;
    }
    std::string_view field = textMember(*color, "field");
    if (field.empty()) continue;
    std::string key = vlfield::Unescape(field);
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const group& x) { return x.key == key; });
    if (g == groups.end()) {
      groups.push_back(group{std::move(key), {i}});
    } else {
      g->charts.push_back(i);
    }
  }

  for (const group& g : groups) {
    if (g.charts.size() < 2) continue;
    // At most kMaxHarmonizedDomain + 1 values are ever held, so a linear
    // search of them is the cheapest set.
    std::vector<parser::Cell> seen;
    for (const Table& t : tables) {
      int col = t.ColumnIndex(g.key);
      if (col < 0) continue;
      const parser::ColumnData& data = t.Data(static_cast<size_t>(col));
      for (size_t r = 0; r < data.Size() && seen.size() <= kMaxHarmonizedDomain; ++r) {
        const parser::Cell c = data.At(r);
        if (c.IsNull()) continue;
        if (std::none_of(seen.begin(), seen.end(),
                         [&](const parser::Cell& s) { return sameDomainValue(s, c); })) {
          seen.push_back(c);
        }
      }
      if (seen.size() > kMaxHarmonizedDomain) break;
    }
    std::vector<Value> domain;
    for (const parser::Cell& c : seen) domain.push_back(cellValue(c));
    if (domain.empty() || domain.size() > kMaxHarmonizedDomain) continue;
    std::vector<Value> range;
    for (size_t k = 0; k < domain.size(); ++k) range.push_back(textValue(chartPalette[k]));
    Value scale = makeObject({{"domain", makeArray(domain)}, {"range", makeArray(range)}});
    for (size_t i : g.charts) {
      const plan::ChartSpec& spec = *specs[i];
      Value enc = *encodingOf(spec);
      Value color = withMembers(*enc.Find("color"), {{"scale", scale}});
      specs[i] = withEncoding(spec, withMembers(enc, {{"color", color}}));
    }
  }
}

plan::ChartSpec canonicalizeSpec(const plan::ChartSpec& spec, const Table& table) {
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return spec;
  bool escaping = false;
  for (const parser::Column& c : table.Columns())
    escaping = escaping || vlfield::NeedsEscape(c.Name);
  if (!escaping) return spec;

  // The escaped form of a field text that is a column name needing it.
  std::optional<Value> rewritten =
      rewriteFields(*enc, [&](std::string_view field) -> std::optional<std::string> {
        if (!vlfield::NeedsEscape(field) || table.ColumnIndex(field) < 0) return std::nullopt;
        return vlfield::Escape(field);
      });
  if (!rewritten) return spec;
  return withEncoding(spec, std::move(*rewritten));
}

plan::ChartSpec titleFields(const plan::ChartSpec& spec, const Table& table) {
  const Retitled retitled = retitledColumns(table);
  return mapEncodings(spec, [&](const Value& enc) { return titledEncoding(enc, retitled); });
}

plan::ChartSpec fitLongTitles(const plan::ChartSpec& spec) {
  auto isLong = [](const std::optional<Value>& v) {
    return v && v->IsString() && base::RuneCount(v->String()) > kLongTitleRunes;
  };
  // An axis title that does not fit beside the plot shrinks the plot to
  // nothing; it is cut to the plot's side instead.
  auto fitAxes = [&](const Value& enc) -> std::optional<Value> {
    std::vector<std::pair<std::string_view, Value>> replaced;
    for (std::string_view name : {"x", "y"}) {
      std::optional<Value> ch = enc.Find(name);
      if (!ch || !ch->IsObject()) continue;
      std::optional<Value> axis = ch->Find("axis");
      if (axis && (!axis->IsObject() || hasMember(*axis, "titleLimit"))) continue;
      std::optional<Value> shown = axis ? axis->Find("title") : std::nullopt;
      if (!shown) shown = ch->Find("title");
      if (!shown) shown = ch->Find("field");
      if (!isLong(shown)) continue;
      Value limit = makeObject({{"expr", textValue(name == "x" ? "width" : "height")}});
      Value newAxis =
          axis ? withMembers(*axis, {{"titleLimit", limit}}) : makeObject({{"titleLimit", limit}});
      replaced.emplace_back(name, withMembers(*ch, {{"axis", newAxis}}));
    }
    if (replaced.empty()) return std::nullopt;
    Value out = enc;
    for (auto& [name, def] : replaced) out = withMembers(out, {{name, def}});
    return out;
  };
  plan::ChartSpec out = mapEncodings(spec, fitAxes);
  auto title = spec.find("title");
  if (title == spec.end() || !isLong(title->second)) return out;
  // The chart's own title likewise.
  Value limit = makeObject({{"limit", makeObject({{"expr", textValue("width")}})}});
  auto config = spec.find("config");
  if (config == spec.end() || !config->second.IsObject()) {
    out["config"] = makeObject({{"title", limit}});
  } else if (std::optional<Value> own = config->second.Find("title"); !own) {
    out["config"] = withMembers(config->second, {{"title", limit}});
  } else if (own->IsObject() && !hasMember(*own, "limit")) {
    out["config"] = withMembers(config->second,
                                {{"title", withMembers(*own, {{"limit", *limit.Find("limit")}})}});
  }
  return out;
}

std::vector<std::string> dataKeys(const Table& table) {
  std::vector<std::string> keys;
  keys.reserve(table.ColumnCount());
  bool aliased = false;
  for (const parser::Column& c : table.Columns()) {
    keys.push_back(c.Name);
    aliased = aliased || needsStandIn(c.Name);
  }
  if (!aliased) return keys;
  std::set<std::string, std::less<>> taken;
  for (const std::string& k : keys) {
    if (!needsStandIn(k)) taken.insert(k);
  }
  for (std::string& k : keys) {
    if (!needsStandIn(k)) continue;
    std::string alias;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i] == '\\') {
        alias += kBackslashStandIn;
      } else if (k[i] == '\n' || k[i] == '\r') {
        alias += kLineBreakStandIn;
      } else if (lineSeparatorAt(k, i)) {
        alias += kLineBreakStandIn;
        i += 2;
      } else {
        alias += k[i];
      }
    }
    while (taken.contains(alias)) alias += kBackslashStandIn;
    taken.insert(alias);
    k = std::move(alias);
  }
  return keys;
}

plan::ChartSpec keyFields(const plan::ChartSpec& spec, const Table& table) {
  const std::vector<std::string> keys = dataKeys(table);
  std::map<std::string, std::string, std::less<>> references;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& name = table.Columns()[i].Name;
    if (keys[i] != name) references.emplace(vlfield::Escape(name), vlfield::Escape(keys[i]));
  }
  if (references.empty()) return spec;
  return mapEncodings(spec, [&](const Value& enc) {
    return rewriteFields(enc, [&](std::string_view field) -> std::optional<std::string> {
      auto it = references.find(field);
      if (it == references.end()) return std::nullopt;
      return it->second;
    });
  });
}

std::vector<bool> rowFields(std::span<const plan::ChartSpec* const> specs, const Table& table) {
  std::set<std::string, std::less<>> names;
  bool everything = false;
  std::vector<Value> stack;
  for (const plan::ChartSpec* spec : specs) {
    if (spec == nullptr) continue;
    for (const auto& [key, value] : *spec) stack.push_back(value);
  }
  // Walked without recursion: specs come from model replies.
  while (!everything && !stack.empty()) {
    const Value v = std::move(stack.back());
    stack.pop_back();
    if (v.IsString()) {
      // The page writes every text, keys included, as valid UTF-8, and
      // the library compares what it reads.
      const std::string_view text = v.String();
      everything = !(base::ValidUTF8(text) ? rowMembersOf(text, names)
                                           : rowMembersOf(base::ToValidUTF8(text), names));
    } else if (v.IsArray()) {
      for (const Value& e : v.Elements()) stack.push_back(e);
    } else if (v.IsObject()) {
      for (const jsonx::Member& m : v.Members()) {
        // A tooltip of all the row's members, however it is placed.
        if (m.key == "content" && m.value.IsString() && m.value.String() == "data") {
          everything = true;
        }
        stack.push_back(m.value);
      }
    }
  }
  const std::vector<std::string> keys = dataKeys(table);
  std::vector<bool> used(keys.size(), true);
  if (everything) return used;
  // A column is also kept where a text names it by its name rather than by
  // a key that differs from it.
  auto named = [&](const std::string& n) {
    return names.contains(base::ValidUTF8(n) ? n : base::ToValidUTF8(n));
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    used[i] = named(keys[i]) || named(table.Columns()[i].Name);
  }
  return used;
}

plan::ChartSpec chooseRenderer(const plan::ChartSpec& spec, const Table& table) {
  if (table.RowCount() <= kCanvasRows) return spec;
  plan::ChartSpec out = spec;
  std::optional<Value> meta;
  if (auto it = spec.find("usermeta"); it != spec.end() && it->second.IsObject()) {
    meta = it->second;
  }
  std::optional<Value> embed = meta ? meta->Find("embedOptions") : std::nullopt;
  Value canvas = embed && embed->IsObject()
                     ? withMembers(*embed, {{"renderer", textValue("canvas")}})
                     : makeObject({{"renderer", textValue("canvas")}});
  out["usermeta"] = meta ? withMembers(*meta, {{"embedOptions", canvas}})
                         : makeObject({{"embedOptions", canvas}});
  // Mark descriptions are an SVG feature, yet the chart library would still
  // compose one text per mark.
  auto config = spec.find("config");
  if (config == spec.end() || !config->second.IsObject()) {
    out["config"] = makeObject({{"aria", Value::Bool(false)}});
  } else if (!hasMember(config->second, "aria")) {
    out["config"] = withMembers(config->second, {{"aria", Value::Bool(false)}});
  }
  return out;
}

std::optional<valueChannelDef> valueChannel(const Value& encoding, const Table& table) {
  for (std::string_view name : {"theta", "y", "x"}) {
    std::optional<Value> ch = encoding.Find(name);
    if (!ch) continue;
    if (isQuantitativeField(*ch)) return valueChannelDef{std::string(name), *ch};
    if (ch->IsString() && !ch->String().empty()) {
      int col = escapedColumn(table, ch->String());
      if (col >= 0 && table.Columns()[static_cast<size_t>(col)].Type == Type::kNumber) {
        return valueChannelDef{std::string(name), *ch};
      }
    }
  }
  return std::nullopt;
}

std::optional<plan::ChartSpec> labeledSpec(const plan::ChartSpec& spec, const Table& table) {
  std::optional<Value> enc = encodingOf(spec);
  if (!enc) return std::nullopt;
  std::optional<valueChannelDef> vc = valueChannel(*enc, table);
  if (!vc) return std::nullopt;
  const std::string field(channelField(vc->def));
  if (field.empty()) return std::nullopt;

  const std::string mark = plan::MarkName(spec);
  const std::optional<Value> group = groupChannel(*enc);
  const std::optional<Value> stack = stackOf(mark, vc->def, group.has_value());

  // The text layer: the position channels as the chart has them, the value
  // channel stacked like the chart's own, the grouping of its segments, and
  // no colour, so that the mark's label colour holds.
  jsonx::ValueBuilder b;
  b.BeginObject();
  for (std::string_view name : {"theta", "x", "y", "xOffset", "yOffset"}) {
    std::optional<Value> ch = enc->Find(name);
    if (!ch) continue;
    b.Key(name);
    if (stack && name == vc->name) {
      b.Append(vc->def.IsObject() ? withMembers(vc->def, {{"stack", *stack}})
                                  : makeObject({{"field", vc->def},
                                                {"type", textValue("quantitative")},
                                                {"stack", *stack}}));
    } else {
      b.Append(*ch);
    }
  }
  if (stack) {
    if (group) {
      b.Key("detail");
      b.Append(detailOf(*group));
    }
    if (std::optional<Value> order = stackOrder(*enc, vc->name, group)) {
      b.Key("order");
      b.Append(*order);
    }
  }
  b.Key("text");
  b.Append(makeObject({{"field", textValue(field)},
                       {"type", textValue("quantitative")},
                       {"format", textValue(labelNumberFormat(table, field))}}));
  b.EndObject();
  Value textEncoding = std::move(b).Finish();

  // Labels beside the end of a bar or above a point; on a stack, inside the
  // end of their own segment; on an arc, within the slice.
  Value textMark;
  if (vc->name == "theta") {
    textMark = makeObject({{"type", textValue("text")},
                           {"fontSize", Value::Int(kLabelFontSize)},
                           {"color", textValue(kLabelColor)},
                           {"radius", Value::Int(kArcLabelRadius)}});
  } else if (vc->name == "x") {
    textMark = makeObject({{"type", textValue("text")},
                           {"fontSize", Value::Int(kLabelFontSize)},
                           {"color", textValue(kLabelColor)},
                           {"dx", Value::Int(stack ? -kLabelOffset : kLabelOffset)},
                           {"align", textValue(stack ? "right" : "left")}});
  } else {
    textMark = makeObject({{"type", textValue("text")},
                           {"fontSize", Value::Int(kLabelFontSize)},
                           {"color", textValue(kLabelColor)},
                           {"dy", Value::Int(stack ? kLabelOffset : -kLabelOffset)},
                           {"baseline", textValue(stack ? "top" : "bottom")}});
  }

  auto markIt = spec.find("mark");
  Value chartLayer =
      makeObject({{"mark", markIt == spec.end() ? Value() : markIt->second}, {"encoding", *enc}});
  Value textLayer = makeObject({{"mark", textMark}, {"encoding", textEncoding}});

  plan::ChartSpec out;
  for (const auto& [key, value] : spec) {
    if (key != "mark" && key != "encoding") out.emplace(key, value);
  }
  out["layer"] = makeArray({chartLayer, textLayer});
  return out;
}

std::string labelNumberFormat(const Table& table, std::string_view field) {
  int col = escapedColumn(table, field);
  if (col < 0) return "";
  const parser::ColumnData& data = table.Data(static_cast<size_t>(col));
  bool any = false;
  bool whole = true;
  for (size_t r = 0; r < data.Size(); ++r) {
    parser::Cell c = data.At(r);
    if (c.IsNull()) continue;
    if (!c.IsNumber()) return "";
    any = true;
    const double v = c.Number();
    whole = whole && std::isfinite(v) && v == std::trunc(v);
  }
  if (!any) return "";
  return whole ? ",.0f" : ".4~g";
}

}  // namespace orvinta::render
