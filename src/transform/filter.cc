#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "base/number.h"
#include "base/text.h"
#include "transform/internal/filter_eval.h"
#include "transform/internal/kernels.h"
#include "transform/transform.h"

namespace orvinta::transform {

using parser::Cell;
using parser::Type;

namespace {

// Match and Describe require a validated tree, which is at most
// kMaxFilterDepth deep; this bound only keeps an unvalidated tree from
// exhausting the stack.
constexpr int kMaxWalkDepth = 64;

void appendNumber(std::string& out, const jsonx::Value& v) {
  std::string_view lit = v.NumberText();
  if (!lit.empty()) {
    out.append(lit);
    return;
  }
  if (std::optional<double> d = jsonx::AsFloat(v)) base::AppendFloatG(out, *d);
}

}  // namespace

std::string FormatValue(const jsonx::Value& root) {
  std::string out;
  struct Frame {
    bool object = false;
    bool first = true;
    jsonx::Value::ElementRange elems;
    jsonx::Value::ElementIterator eit;
    jsonx::Value::MemberRange members;
    jsonx::Value::MemberIterator mit;
  };
  // A deque keeps the frames, whose iterators point into their ranges, in
  // place while the stack grows.
  std::deque<Frame> stack;
  auto visit = [&](const jsonx::Value& v) {
    switch (v.Kind()) {
      case jsonx::Kind::kNull:
        out.append("null");
        return;
      case jsonx::Kind::kBool:
        out.append(v.Bool() ? "true" : "false");
        return;
      case jsonx::Kind::kNumber:
        appendNumber(out, v);
        return;
      case jsonx::Kind::kString:
        out.append(v.String());
        return;
      case jsonx::Kind::kArray: {
        out.push_back('[');
        Frame& f = stack.emplace_back();
        f.elems = v.Elements();
        f.eit = f.elems.begin();
        return;
      }
      case jsonx::Kind::kObject: {
        out.push_back('{');
        Frame& f = stack.emplace_back();
        f.object = true;
        f.members = v.Members();
        f.mit = f.members.begin();
        return;
      }
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.object ? f.mit == f.members.end() : f.eit == f.elems.end()) {
      out.push_back(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(' ');
    f.first = false;
    if (f.object) {
      jsonx::Member m = *f.mit;
      ++f.mit;
      out.append(m.key);
      out.push_back(':');
      visit(m.value);
    } else {
      jsonx::Value e = *f.eit;
      ++f.eit;
      visit(e);
    }
  }
  return out;
}

// ---- The tree as a value type ----

Filter::Filter(const Filter& o)
    : All(o.All),
      Any(o.Any),
      Not(o.Not ? std::make_unique<Filter>(*o.Not) : nullptr),
      Column(o.Column),
      Op(o.Op),
      Value(o.Value) {}

Filter& Filter::operator=(const Filter& o) {
  if (this != &o) {
    Filter copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Filter::~Filter() {
  if (All.empty() && Any.empty() && !Not) return;
  // Children are moved onto a list and taken apart one level at a time, so
  // each destructor that runs sees a node without children.
  std::vector<Filter> pending;
  auto detach = [&pending](Filter& f) {
    for (Filter& c : f.All) pending.push_back(std::move(c));
    for (Filter& c : f.Any) pending.push_back(std::move(c));
    f.All.clear();
    f.Any.clear();
    if (f.Not) {
      pending.push_back(std::move(*f.Not));
      f.Not.reset();
    }
  };
  detach(*this);
  while (!pending.empty()) {
    Filter f = std::move(pending.back());
    pending.pop_back();
    detach(f);
  }
}

// ---- Normalisation ----

void NormalizeFilterNumbers(Filter& root) {
  auto normalize = [](jsonx::Value& v) {
    if (v.IsNumber()) {
      if (std::optional<double> d = jsonx::AsFloat(v)) v = jsonx::Value::Number(*d);
      return;
    }
    if (!v.IsArray()) return;
    bool any = false;
    for (const jsonx::Value& e : v.Elements()) {
      if (e.IsNumber() && jsonx::AsFloat(e)) {
        any = true;
        break;
      }
    }
    if (!any) return;
    jsonx::ValueBuilder b;
    b.BeginArray();
    for (const jsonx::Value& e : v.Elements()) {
      std::optional<double> d = e.IsNumber() ? jsonx::AsFloat(e) : std::nullopt;
      if (d) {
        b.Number(*d);
      } else {
        b.Append(e);
      }
    }
    b.EndArray();
    v = std::move(b).Finish();
  };
  std::vector<Filter*> stack = {&root};
  while (!stack.empty()) {
    Filter* f = stack.back();
    stack.pop_back();
    normalize(f->Value);
    for (Filter& c : f->All) stack.push_back(&c);
    for (Filter& c : f->Any) stack.push_back(&c);
    if (f->Not) stack.push_back(f->Not.get());
  }
}

// ---- Validation ----

namespace {

base::Error errorf(std::string s) { return base::Error(std::move(s)); }

std::string quoted(std::string_view s) { return base::Quote(s); }

base::Expected<void> checkScalar(const std::string& path, const std::string& column, Type type,
                                 const jsonx::Value& v) {
  switch (type) {
    case Type::kNumber:
      if (v.IsNumber() && jsonx::AsFloat(v)) return {};
      return base::Unexpected(errorf(path + ".value: " + FormatValue(v) +
                                     " is not a number (column " + quoted(column) +
                                     " is number) — a number is required"));
    case Type::kString:
    case Type::kDate:
      if (v.IsString()) return {};
      return base::Unexpected(errorf(path + ".value: " + quoted(FormatValue(v)) +
                                     " is not a string (column " + quoted(column) + ")"));
    case Type::kBoolean:
      if (v.IsBool()) return {};
      return base::Unexpected(errorf(path + ".value: " + quoted(FormatValue(v)) +
                                     " is not a boolean (column " + quoted(column) + ")"));
  }
  return {};
}

base::Expected<void> validateFilterValue(const std::string& column, Type type,
                                         const std::string& path, const std::string& op,
                                         const jsonx::Value& v) {
  if (op == "in" || op == "not_in") {
    if (!v.IsArray()) {
      return base::Unexpected(errorf(path + ".value: " + op + " requires an array of values"));
    }
    if (v.Size() == 0) {
      return base::Unexpected(errorf(path + ".value: " + op + " requires a non-empty array"));
    }
    if (v.Size() > kMaxFilterInItems) {
      return base::Unexpected(errorf(path + ".value: " + op + " array has " +
                                     std::to_string(v.Size()) + " items, max " +
                                     std::to_string(kMaxFilterInItems)));
    }
    for (const jsonx::Value& e : v.Elements()) {
      ORVINTA_RETURN_IF_ERROR(checkScalar(path, column, type, e));
    }
    return {};
  }
  if (op == "between") {
    if (!v.IsArray() || v.Size() != 2) {
      return base::Unexpected(errorf(path + ".value: between requires a pair [lo, hi]"));
    }
    jsonx::Value lo = v[0];
    jsonx::Value hi = v[1];
    ORVINTA_RETURN_IF_ERROR(checkScalar(path, column, type, lo));
    ORVINTA_RETURN_IF_ERROR(checkScalar(path, column, type, hi));
    if (type == Type::kNumber) {
      std::optional<double> a = jsonx::AsFloat(lo);
      std::optional<double> b = jsonx::AsFloat(hi);
      if (a && b && *a > *b) {
        return base::Unexpected(errorf(path + ".value: between pair is inverted (" +
                                       FormatValue(lo) + " > " + FormatValue(hi) + ")"));
      }
    }
    return {};
  }
  if (v.IsNull()) {
    return base::Unexpected(
        errorf(path + ".value: null is not a comparable value — use is_null/not_null"));
  }
  return checkScalar(path, column, type, v);
}

base::Expected<void> validateFilterRec(const parser::Table& t, const Filter& f,
                                       const std::string& path, int level, int& leaves) {
  if (level > kMaxFilterDepth) {
    return base::Unexpected(errorf(path + ": filter nesting deeper than " +
                                   std::to_string(kMaxFilterDepth) + " levels"));
  }
  int set = (f.All.empty() ? 0 : 1) + (f.Any.empty() ? 0 : 1) + (f.Not ? 1 : 0) +
            (f.Column.empty() && f.Op.empty() ? 0 : 1);
  if (set != 1) {
    return base::Unexpected(
        errorf(path + ": a filter node must set exactly one of all/any/not or column+op"));
  }
  if (!f.All.empty()) {
    for (size_t i = 0; i < f.All.size(); ++i) {
      ORVINTA_RETURN_IF_ERROR(validateFilterRec(
          t, f.All[i], path + ".all[" + std::to_string(i) + "]", level + 1, leaves));
    }
    return {};
  }
  if (!f.Any.empty()) {
    for (size_t i = 0; i < f.Any.size(); ++i) {
      ORVINTA_RETURN_IF_ERROR(validateFilterRec(
          t, f.Any[i], path + ".any[" + std::to_string(i) + "]", level + 1, leaves));
    }
    return {};
  }
  if (f.Not) return validateFilterRec(t, *f.Not, path + ".not", level + 1, leaves);

  if (++leaves > kMaxFilterLeaves) {
    return base::Unexpected(errorf(path + ": filter has more than " +
                                   std::to_string(kMaxFilterLeaves) + " conditions"));
  }
  int col = t.ColumnIndex(f.Column);
  if (col < 0) {
    return base::Unexpected(errorf(path + ".column: unknown filter column " + quoted(f.Column)));
  }
  Type type = t.Columns()[static_cast<size_t>(col)].Type;
  switch (internal::filterOp(f.Op)) {
    case internal::FilterOp::kLt:
    case internal::FilterOp::kLe:
    case internal::FilterOp::kGt:
    case internal::FilterOp::kGe:
    case internal::FilterOp::kBetween:
      if (type != Type::kNumber && type != Type::kDate) {
        return base::Unexpected(errorf(path + ".op: " + f.Op +
                                       " requires a number or date column, " + quoted(f.Column) +
                                       " is " + std::string(parser::TypeName(type))));
      }
      return validateFilterValue(f.Column, type, path, f.Op, f.Value);
    case internal::FilterOp::kEq:
    case internal::FilterOp::kNe:
    case internal::FilterOp::kIn:
    case internal::FilterOp::kNotIn:
      return validateFilterValue(f.Column, type, path, f.Op, f.Value);
    case internal::FilterOp::kIsNull:
    case internal::FilterOp::kNotNull:
      if (!f.Value.IsNull()) {
        return base::Unexpected(errorf(path + ".value: " + f.Op + " takes no value"));
      }
      return {};
    case internal::FilterOp::kUnknown:
      break;
  }
  return base::Unexpected(errorf(path + ".op: unknown filter op " + quoted(f.Op) +
                                 " (use eq/ne/in/not_in/lt/le/gt/ge/between/is_null/not_null)"));
}

}  // namespace

base::Expected<void> ValidateFilter(const Filter& f, const parser::Table& t) {
  int leaves = 0;
  return validateFilterRec(t, f, "filter", 0, leaves);
}

// ---- Matching ----

namespace internal {

FilterOp filterOp(std::string_view op) noexcept {
  static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
      {"eq", FilterOp::kEq},
      {"ne", FilterOp::kNe},
      {"in", FilterOp::kIn},
      {"not_in", FilterOp::kNotIn},
      {"lt", FilterOp::kLt},
      {"le", FilterOp::kLe},
      {"gt", FilterOp::kGt},
      {"ge", FilterOp::kGe},
      {"between", FilterOp::kBetween},
      {"is_null", FilterOp::kIsNull},
      {"not_null", FilterOp::kNotNull},
  };
  for (const auto& [name, code] : kOps) {
    if (name == op) return code;
  }
  return FilterOp::kUnknown;
}

Scalar toScalar(const jsonx::Value& v) {
  Scalar s;
  switch (v.Kind()) {
    case jsonx::Kind::kNumber:
      if (std::optional<double> d = jsonx::AsFloat(v)) {
        s.kind = Scalar::Kind::kNumber;
        s.num = *d;
      }
      break;
    case jsonx::Kind::kString:
      s.kind = Scalar::Kind::kText;
      s.text = v.String();
      s.isDate = dateInstant(s.text, s.at);
      break;
    case jsonx::Kind::kBool:
      s.kind = Scalar::Kind::kBool;
      s.b = v.Bool();
      break;
    default:
      break;
  }
  return s;
}

Leaf makeLeaf(const Filter& f, const parser::Table& t) {
  Leaf l;
  l.op = filterOp(f.Op);
  l.col = t.ColumnIndex(f.Column);
  switch (l.op) {
    case FilterOp::kIn:
    case FilterOp::kNotIn:
      l.shaped = f.Value.IsArray();
      if (l.shaped) {
        for (const jsonx::Value& e : f.Value.Elements()) l.items.push_back(toScalar(e));
      }
      break;
    case FilterOp::kBetween:
      l.shaped = f.Value.IsArray() && f.Value.Size() == 2;
      if (l.shaped) {
        l.items.push_back(toScalar(f.Value[0]));
        l.items.push_back(toScalar(f.Value[1]));
      }
      break;
    default:
      l.shaped = true;
      l.items.push_back(toScalar(f.Value));
      break;
  }
  return l;
}

namespace {

// Same kind and equal: numbers by ==, texts by bytes.
inline bool scalarEq(const Cell& c, const Scalar& s) {
  switch (c.Kind()) {
    case parser::CellKind::kNumber:
      return s.kind == Scalar::Kind::kNumber && c.Number() == s.num;
    case parser::CellKind::kText:
      return s.kind == Scalar::Kind::kText && c.Text() == s.text;
    case parser::CellKind::kBool:
      return s.kind == Scalar::Kind::kBool && c.Bool() == s.b;
    case parser::CellKind::kNull:
      return false;
  }
  return false;
}

// The order of a cell against a constant; false when they do not compare.
inline bool compareScalar(const Cell& c, const Scalar& s, int& order) {
  if (c.IsNumber() && s.kind == Scalar::Kind::kNumber) {
    double a = c.Number();
    order = a < s.num ? -1 : (a > s.num ? 1 : 0);
    return true;
  }
  if (c.IsText() && s.kind == Scalar::Kind::kText) {
    Instant at;
    if (s.isDate && dateInstant(c.Text(), at)) {
      order = at < s.at ? -1 : (at > s.at ? 1 : 0);
    } else {
      order = internal::compareStrings(c.Text(), s.text);
    }
    return true;
  }
  return false;
}

}  // namespace

bool leafMatches(const Leaf& l, const Cell& c) {
  if (l.op == FilterOp::kIsNull) return c.IsNull();
  if (l.op == FilterOp::kNotNull) return !c.IsNull();
  if (c.IsNull() || !l.shaped) return false;
  int order = 0;
  switch (l.op) {
    case FilterOp::kEq:
      return scalarEq(c, l.items[0]);
    case FilterOp::kNe:
      // Cells of another kind than the constant are never equal to it.
      return !scalarEq(c, l.items[0]);
    case FilterOp::kIn:
    case FilterOp::kNotIn: {
      bool found = false;
      for (const Scalar& s : l.items) {
        if (scalarEq(c, s)) {
          found = true;
          break;
        }
      }
      return l.op == FilterOp::kIn ? found : !found;
    }
    case FilterOp::kLt:
      return compareScalar(c, l.items[0], order) && order < 0;
    case FilterOp::kLe:
      return compareScalar(c, l.items[0], order) && order <= 0;
    case FilterOp::kGt:
      return compareScalar(c, l.items[0], order) && order > 0;
    case FilterOp::kGe:
      return compareScalar(c, l.items[0], order) && order >= 0;
    case FilterOp::kBetween: {
      int hiOrder = 0;
      return compareScalar(c, l.items[0], order) && compareScalar(c, l.items[1], hiOrder) &&
             order >= 0 && hiOrder <= 0;
    }
    default:
      return false;
  }
}

CompiledFilter::CompiledFilter(const Filter& f, const parser::Table& t) {
  compile(f, t, 0);
  if (nodes_[0].kind != Kind::kLeaf || numbers_[0] == nullptr) return;
  const Leaf& l = leaves_[0];
  if (!l.shaped) return;
  switch (l.op) {
    case FilterOp::kEq:
    case FilterOp::kNe:
    case FilterOp::kLt:
    case FilterOp::kLe:
    case FilterOp::kGt:
    case FilterOp::kGe:
    case FilterOp::kBetween:
      break;
    default:
      return;
  }
  for (const Scalar& s : l.items) {
    if (s.kind != Scalar::Kind::kNumber) return;
  }
  fast_ = true;
  fastOp_ = l.op;
  fastNums_ = numbers_[0];
  lo_ = l.items[0].num;
  hi_ = l.items.size() > 1 ? l.items[1].num : 0;
}

uint32_t CompiledFilter::compile(const Filter& f, const parser::Table& t, int depth) {
  uint32_t at = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  if (depth > kMaxWalkDepth) return at;
  const std::vector<Filter>* kids = nullptr;
  Kind kind = Kind::kLeaf;
  if (!f.All.empty()) {
    kids = &f.All;
    kind = Kind::kAll;
  } else if (!f.Any.empty()) {
    kids = &f.Any;
    kind = Kind::kAny;
  }
  if (kids != nullptr || f.Not) {
    std::vector<uint32_t> idx;
    if (kids != nullptr) {
      for (const Filter& c : *kids) idx.push_back(compile(c, t, depth + 1));
    } else {
      kind = Kind::kNot;
      idx.push_back(compile(*f.Not, t, depth + 1));
    }
    nodes_[at] = Node{kind, static_cast<uint32_t>(kids_.size()), static_cast<uint32_t>(idx.size())};
    kids_.insert(kids_.end(), idx.begin(), idx.end());
    return at;
  }
  Leaf l = makeLeaf(f, t);
  const parser::ColumnData* data = l.col >= 0 ? &t.Data(static_cast<size_t>(l.col)) : nullptr;
  nodes_[at] = Node{Kind::kLeaf, static_cast<uint32_t>(leaves_.size()), 1};
  leaves_.push_back(std::move(l));
  data_.push_back(data);
  numbers_.push_back(data != nullptr ? data->Numbers() : nullptr);
  return at;
}

bool CompiledFilter::eval(uint32_t node, size_t row) const {
  const Node& n = nodes_[node];
  switch (n.kind) {
    case Kind::kAll:
      for (uint32_t i = 0; i < n.count; ++i) {
        if (!eval(kids_[n.first + i], row)) return false;
      }
      return true;
    case Kind::kAny:
      for (uint32_t i = 0; i < n.count; ++i) {
        if (eval(kids_[n.first + i], row)) return true;
      }
      return false;
    case Kind::kNot:
      return !eval(kids_[n.first], row);
    case Kind::kLeaf: {
      const parser::ColumnData* d = data_[n.first];
      if (d == nullptr) return false;
      const double* nums = numbers_[n.first];
      Cell c;
      if (nums != nullptr) {
        double v = nums[row];
        if (!internal::isNullNumber(v)) c = Cell::Number(v);
      } else {
        c = d->At(row);
      }
      return leafMatches(leaves_[n.first], c);
    }
    case Kind::kFalse:
      return false;
  }
  return false;
}

}  // namespace internal

namespace {

bool matchRec(const Filter& f, const parser::Table& t, size_t row, int depth) {
  if (depth > kMaxWalkDepth) return false;
  if (!f.All.empty()) {
    for (const Filter& c : f.All) {
      if (!matchRec(c, t, row, depth + 1)) return false;
    }
    return true;
  }
  if (!f.Any.empty()) {
    for (const Filter& c : f.Any) {
      if (matchRec(c, t, row, depth + 1)) return true;
    }
    return false;
  }
  if (f.Not) return !matchRec(*f.Not, t, row, depth + 1);
  internal::Leaf l = internal::makeLeaf(f, t);
  if (l.col < 0 || row >= t.RowCount()) return false;
  return internal::leafMatches(l, t.At(row, static_cast<size_t>(l.col)));
}

void describeRec(const Filter& f, std::string& out, int depth) {
  if (depth > kMaxWalkDepth) {
    out.append("...");
    return;
  }
  auto joined = [&](const std::vector<Filter>& kids, std::string_view sep) {
    out.push_back('(');
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i > 0) out.append(sep);
      describeRec(kids[i], out, depth + 1);
    }
    out.push_back(')');
  };
  if (!f.All.empty()) return joined(f.All, " AND ");
  if (!f.Any.empty()) return joined(f.Any, " OR ");
  if (f.Not) {
    out.append("NOT ");
    describeRec(*f.Not, out, depth + 1);
    return;
  }
  if (f.Op == "between" && f.Value.IsArray() && f.Value.Size() == 2) {
    out.append(f.Column).append(" between ").append(FormatValue(f.Value[0]));
    out.append(" and ").append(FormatValue(f.Value[1]));
  } else if (f.Op == "is_null") {
    out.append(f.Column).append(" is null");
  } else if (f.Op == "not_null") {
    out.append(f.Column).append(" is not null");
  } else {
    out.append(f.Column).append(" ").append(f.Op).append(" ").append(FormatValue(f.Value));
  }
}

}  // namespace

bool Filter::Match(const parser::Table& t, size_t row) const { return matchRec(*this, t, row, 0); }

std::vector<size_t> MatchingRows(const Filter& f, const parser::Table& t) {
  internal::CompiledFilter compiled(f, t);
  std::vector<size_t> rows;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    if (compiled.Match(r)) rows.push_back(r);
  }
  return rows;
}

std::string Filter::Describe() const {
  std::string out;
  describeRec(*this, out, 0);
  return out;
}

}  // namespace orvinta::transform
