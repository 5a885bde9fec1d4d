/*
 * Reads JSON text into C++ objects described by TypeInfo tables, and also builds the short type
 * names and the resolved member lists those tables use. Unmarshal first walks the whole input with
 * checkDuplicates, catching tokenizer errors and keys repeated in one object. It then hands the
 * first token to a Decoder, which fills the target without recursion: it keeps a stack of the open
 * records, lists and maps and looks up each member's address and type as it goes. Last, Unmarshal
 * refuses anything after the root value. UnmarshalLenient skips the duplicate pass and the
 * trailing check, and passes over unknown record keys instead of failing; every error from either
 * reader is prefixed with "invalid JSON: ".
 */
#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/internal/tree.h"
#include "jsonx/internal/typeinfo.h"
#include "jsonx/token.h"

namespace orvinta::jsonx::internal {
namespace {

// A number literal as a message shows it; very long ones are cut.
constexpr size_t kShownLiteral = 40;

// Objects with more keys than this are checked for repeats through a hash set.
constexpr size_t kLinearKeys = 16;

struct PathStep {
  bool object;
  int64_t idx;
  std::string_view key;
};

// Adds one step to a path such as "$.a[1].b": an object step is "." and the key as it stands,
// unquoted, and an array step is the element index in brackets. idx is ignored for object steps
// and key for array steps.
void appendStep(std::string& out, bool object, int64_t idx, std::string_view key) {
  if (object) {
    out += '.';
    out += key;
  } else {
    out += '[';
    out += std::to_string(idx);
    out += ']';
  }
}

// Gives tokenizer and decoding errors the same prefix that the messages built by hand below spell
// out.
base::Error invalid(const base::Error& cause) { return base::WithPrefix("invalid JSON: ", cause); }

// The whole input as tokens: syntax, balance and keys repeated in one object.
base::Expected<void> checkDuplicates(std::string_view data) {
  // One open container. idx starts at -1, so the increment made when an element begins gives 0 for
  // the first element. key is the object's latest key, the member whose value is being read.
  // keysBegin is where this object's keys start in keys, and set replaces the linear scan once the
  // object has more than kLinearKeys keys.
  struct Frame {
    bool object;
    int64_t idx;
    std::string_view key;
    size_t keysBegin;
    std::unique_ptr<std::unordered_set<std::string_view>> set;
  };
  Tokenizer tz(data);
  std::vector<Frame> frames;
  std::vector<std::string_view> keys;  // keys of the open objects, innermost last
  // A deque keeps its elements in place as it grows, so the string_views into these decoded keys,
  // held by keys and by the sets, stay valid.
  std::deque<std::string> decoded;     // keys that needed decoding, stable
  // The decoding pass reads the bytes again: a large mapped document is not
  // held whole in between.
  base::PassedPages passed(data);

  for (;;) {
    auto t = tz.Next();
    if (!t) return base::Unexpected(invalid(t.error()));
    switch (t->kind) {
      case TokenKind::kEnd:
        return {};
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        // A container that is an array element counts as one element of its parent, like the
        // scalars in the default case.
        if (!frames.empty() && !frames.back().object) ++frames.back().idx;
        frames.push_back(Frame{t->kind == TokenKind::kBeginObject, -1, {}, keys.size(), nullptr});
        break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        // Drops the closed object's keys, so the keys of a finished sibling object are never
        // compared with those of the next one.
        keys.resize(frames.back().keysBegin);
        frames.pop_back();
        passed.Passed(tz.Position());
        break;
      case TokenKind::kKey: {
        std::string_view k = t->raw;
        if (t->escaped) {
          std::string& s = decoded.emplace_back();
          Tokenizer::AppendText(s, *t);
          k = s;
        }
        Frame& f = frames.back();
        bool repeated = false;
        if (f.set) {
          repeated = !f.set->insert(k).second;
        } else {
          for (size_t i = f.keysBegin; i < keys.size() && !repeated; ++i) repeated = keys[i] == k;
          if (!repeated) {
            keys.push_back(k);
            // At the 17th distinct key this object switches to a hash set seeded with its keys so
            // far. From then on its keys go only into the set, and the vector keeps the first 17
            // until the object closes.
            if (keys.size() - f.keysBegin > kLinearKeys) {
              f.set = std::make_unique<std::unordered_set<std::string_view>>(
                  keys.begin() + static_cast<std::ptrdiff_t>(f.keysBegin), keys.end());
            }
          }
        }
        if (repeated) {
          std::string path = "$";
          // The path runs through the enclosing frames and ends with the repeated key. For
          // {"a":[1,{"b":1,"b":2}]} the array's idx is 1 when the inner object opens, giving
          // "$.a[1].b".
          for (size_t i = 0; i + 1 < frames.size(); ++i) {
            appendStep(path, frames[i].object, frames[i].idx, frames[i].key);
          }
          appendStep(path, true, 0, k);
          return base::Unexpected("invalid JSON: duplicate key " + base::Quote(k) + " at " + path);
        }
        // Recorded so that a duplicate found deeper down names this member in its path.
        f.key = k;
        break;
      }
      default:
        // Only an array counts scalars; in an object a value follows its key and changes nothing
        // here.
        if (!frames.empty() && !frames.back().object) ++frames.back().idx;
        break;
    }
  }
}

// Two passes: an exact byte match anywhere in the record wins over a case-insensitive one, and
// within each pass the first declared field wins. Returns null when neither pass matches.
const FieldInfo* matchField(const TypeInfo& record, std::string_view key) {
  for (const FieldInfo& f : record.fields) {
    if (f.key == key) return &f;
  }
  for (const FieldInfo& f : record.fields) {
    if (base::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Fills a typed object from the tokens without recursion. frames_ holds the open records, lists
// and maps from the root down, and each frame's key or idx is what path() and the messages report.
class Decoder {
 public:
  Decoder(std::string_view input, bool strict) : input_(input), tz_(input), strict_(strict) {}

  Tokenizer& tokens() { return tz_; }

  // Decodes the value that begins with first into (type, obj).
  base::Expected<void> run(const TypeInfo* type, void* obj, Token tok);

 private:
  struct Frame {
    const TypeInfo* type;  // a record, list or map
    void* obj;
    std::string key;  // record, map: the key of the member being read
    int64_t idx;      // list: the element being read
  };

  std::string path() const;
  base::Error mismatch(const Token& t, const TypeInfo& want, std::string_view detail = {}) const;
  base::Error unknownField(const Frame& f) const;
  base::Expected<void> scalar(const TypeInfo& type, void* obj, const Token& tok);

  std::string_view input_;
  Tokenizer tz_;
  bool strict_;
  std::string scratch_;
  std::vector<Frame> frames_;
};

// Record and map frames add a key step and list frames an index step, so a field of the third
// element of a list under "sections" reads "$.sections[2].heading".
std::string Decoder::path() const {
  std::string out = "$";
  for (const Frame& f : frames_) appendStep(out, f.type->cls != TypeClass::kList, f.idx, f.key);
  return out;
}

// Builds a message naming the JSON kind found and the place it was meant to go: a record field by
// its type name and the document's key, a list element, or a map value. It then adds the wanted
// type name and the path, with detail after a colon.
base::Error Decoder::mismatch(const Token& t, const TypeInfo& want, std::string_view detail) const {
  std::string found;
  switch (t.kind) {
    case TokenKind::kBeginObject:
      found = "object";
      break;
    case TokenKind::kBeginArray:
      found = "array";
      break;
    case TokenKind::kString:
      found = "string";
      break;
    case TokenKind::kNumber:
      // Numbers show their literal, cut after kShownLiteral bytes with "..." appended, so a
      // 100-digit literal shows only its first 40 digits.
      found = "number ";
      if (t.raw.size() > kShownLiteral) {
        found += t.raw.substr(0, kShownLiteral);
        found += "...";
      } else {
        found += t.raw;
      }
      break;
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      found = "boolean";
      break;
    default:
      found = "null";
      break;
  }
  std::string m = "json: cannot unmarshal " + found + " into ";
  if (frames_.empty()) {
    m += "value";
  } else {
    const Frame& f = frames_.back();
    switch (f.type->cls) {
      case TypeClass::kRecord:
        m += "field " + f.type->name + "." + f.key;
        break;
      case TypeClass::kList:
        m += "array element";
        break;
      default:
        m += "map value";
        break;
    }
  }
  m += " of type " + want.name + " at " + path();
  if (!detail.empty()) {
    m += ": ";
    m += detail;
  }
  return base::Error(std::move(m));
}

base::Error Decoder::unknownField(const Frame& f) const {
  std::string m = "json: unknown field " + base::Quote(f.key);
  // A record with no declared fields gets the bare message, without the path or a list of allowed
  // keys.
  if (f.type->fields.empty()) return base::Error(std::move(m));
  m += " at " + path() + " (allowed keys here: ";
  for (size_t i = 0; i < f.type->fields.size(); ++i) {
    if (i > 0) m += ", ";
    m += f.type->fields[i].key;
  }
  m += ')';
  return base::Error(std::move(m));
}

// Integer members take only literals without fraction or exponent: "3.0" and "1e2" are refused as
// mismatches even though their values are whole.
bool hasFractionOrExponent(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

// Decodes a value that is not a container into obj. null reaches here only for Value, RawJSON and
// custom types, since run leaves other members untouched on null.
base::Expected<void> Decoder::scalar(const TypeInfo& type, void* obj, const Token& tok) {
  switch (type.cls) {
    case TypeClass::kString:
      if (tok.kind != TokenKind::kString) return base::Unexpected(mismatch(tok, type));
      static_cast<std::string*>(obj)->assign(Tokenizer::Text(tok, scratch_));
      return {};
    case TypeClass::kBool:
      if (tok.kind != TokenKind::kTrue && tok.kind != TokenKind::kFalse) {
        return base::Unexpected(mismatch(tok, type));
      }
      *static_cast<bool*>(obj) = tok.kind == TokenKind::kTrue;
      return {};
    case TypeClass::kSigned: {
      if (tok.kind != TokenKind::kNumber || hasFractionOrExponent(tok.raw)) {
        return base::Unexpected(mismatch(tok, type));
      }
      auto v = base::ParseInt64(tok.raw);
      // The lower test uses minSigned. The upper test compares against maxUnsigned, with a
      // negative value raised to 0 first so it always passes. A literal beyond int64, which
      // ParseInt64 refuses, is reported as out of range like one outside these bounds.
      if (!v || *v < type.minSigned ||
          static_cast<uint64_t>(std::max<int64_t>(*v, 0)) > type.maxUnsigned) {
        return base::Unexpected(mismatch(tok, type, "out of range"));
      }
      type.storeSigned(obj, *v);
      return {};
    }
    case TypeClass::kUnsigned: {
      if (tok.kind != TokenKind::kNumber || hasFractionOrExponent(tok.raw)) {
        return base::Unexpected(mismatch(tok, type));
      }
      auto v = base::ParseUint64(tok.raw);
      if (!v || *v > type.maxUnsigned) return base::Unexpected(mismatch(tok, type, "out of range"));
      type.storeUnsigned(obj, *v);
      return {};
    }
    case TypeClass::kFloat: {
      if (tok.kind != TokenKind::kNumber) return base::Unexpected(mismatch(tok, type));
      auto v = base::ParseFloat(tok.raw);
      // A literal that ParseFloat refuses, such as one beyond the double range, is reported as out
      // of range.
      if (!v) return base::Unexpected(mismatch(tok, type, "out of range"));
      *static_cast<double*>(obj) = *v;
      return {};
    }
    case TypeClass::kValue: {
      ORVINTA_ASSIGN_OR_RETURN(Value v, ReadTree(tz_, tok, true, nullptr));
      *static_cast<Value*>(obj) = std::move(v);
      return {};
    }
    case TypeClass::kRaw: {
      // Keeps the exact bytes from the value's first token to where the tokenizer stops after
      // skipping it, inner whitespace included.
      size_t start = tok.offset;
      ORVINTA_RETURN_IF_ERROR(SkipValue(tz_, tok));
      static_cast<RawJSON*>(obj)->text.assign(input_.substr(start, tz_.Position() - start));
      return {};
    }
    case TypeClass::kCustom: {
      if (type.decodeTokens != nullptr) {
        // A copy of the tokenizer is the way back to the value's first token
        // when the type declines to read it from the tokens.
        Tokenizer mark = tz_;
        // On false, the tokenizer is put back to just after the first token, discarding whatever
        // the token reader consumed, and the value is read again as a tree for decode.
        if (type.decodeTokens(tz_, tok, obj)) return {};
        tz_ = std::move(mark);
      }
      ORVINTA_ASSIGN_OR_RETURN(Value v, ReadTree(tz_, tok, true, nullptr));
      auto ok = type.decode(v, obj);
      // The type's own error text becomes the detail of a mismatch message at this place.
      if (!ok) return base::Unexpected(mismatch(tok, type, ok.error().Message()));
      return {};
    }
    default:
      return base::Unexpected(mismatch(tok, type));
  }
}

base::Expected<void> Decoder::run(const TypeInfo* type, void* obj, Token tok) {
  for (;;) {
    // The value that begins with tok goes into (type, obj).
    while (type != nullptr && type->cls == TypeClass::kOptional) {
      // null on an optional resets it and ends the value. Otherwise emplace makes it hold a value
      // and decoding goes on into that, so nested optionals unwrap one layer per turn.
      if (tok.kind == TokenKind::kNull) {
        type->reset(obj);
        type = nullptr;
        break;
      }
      obj = type->emplace(obj);
      type = &type->elem();
    }
    if (type == nullptr) {
      // An optional set absent by null.
    } else if (tok.kind == TokenKind::kNull && type->cls != TypeClass::kValue &&
               type->cls != TypeClass::kRaw && type->cls != TypeClass::kCustom) {
      // null leaves the member as it is.
    } else if (type->cls == TypeClass::kRecord || type->cls == TypeClass::kMap) {
      if (tok.kind != TokenKind::kBeginObject) return base::Unexpected(mismatch(tok, *type));
      frames_.push_back(Frame{type, obj, {}, -1});
    } else if (type->cls == TypeClass::kList) {
      if (tok.kind != TokenKind::kBeginArray) return base::Unexpected(mismatch(tok, *type));
      // A list is emptied before its elements are appended. Decoding into a filled object
      // therefore replaces its lists, while records and maps keep the members and entries the
      // document does not mention.
      type->clear(obj);
      if (type->markGiven != nullptr) type->markGiven(obj);
      frames_.push_back(Frame{type, obj, {}, -1});
    } else {
      ORVINTA_RETURN_IF_ERROR(scalar(*type, obj, tok));
    }

    // Find where the next value goes.
    for (;;) {
      // No open container is left: the root value is complete, whether it was a scalar or its last
      // closing token was just read.
      if (frames_.empty()) return {};
      ORVINTA_ASSIGN_OR_RETURN(tok, tz_.Next());
      Frame& f = frames_.back();
      // A closing token ends the innermost container, and the loop then reads on in the parent.
      if (tok.kind == TokenKind::kEndObject || tok.kind == TokenKind::kEndArray) {
        frames_.pop_back();
        continue;
      }
      // In a list, tok is already the element's first token, and append creates the slot it is
      // decoded into.
      if (f.type->cls == TypeClass::kList) {
        ++f.idx;
        obj = f.type->append(f.obj);
        type = &f.type->elem();
        break;
      }
      // In a record or map, tok is a key. Its decoded text is kept in the frame for the map slot,
      // field matching and messages, and the next token begins the member's value.
      f.key.clear();
      Tokenizer::AppendText(f.key, tok);
      if (f.type->cls == TypeClass::kMap) {
        obj = f.type->slot(f.obj, f.key);
        type = &f.type->elem();
        ORVINTA_ASSIGN_OR_RETURN(tok, tz_.Next());
        break;
      }
      const FieldInfo* field = matchField(*f.type, f.key);
      if (field == nullptr) {
        // The strict reader stops at the first unknown key; the lenient one reads and skips its
        // whole value, then goes on to the next key or the closing brace.
        if (strict_) return base::Unexpected(unknownField(f));
        ORVINTA_ASSIGN_OR_RETURN(Token skipped, tz_.Next());
        ORVINTA_RETURN_IF_ERROR(SkipValue(tz_, skipped));
        continue;
      }
      obj = field->Address(f.obj);
      type = &field->type();
      ORVINTA_ASSIGN_OR_RETURN(tok, tz_.Next());
      break;
    }
  }
}

// Reads the root's first token and decodes from it; input without any token fails as "EOF".
base::Expected<void> decodeFirst(Decoder& d, const TypeInfo& type, void* target) {
  auto first = d.tokens().Next();
  if (!first) return base::Unexpected(invalid(first.error()));
  if (first->kind == TokenKind::kEnd) return base::Unexpected("invalid JSON: EOF");
  auto ok = d.run(&type, target, *first);
  if (!ok) return base::Unexpected(invalid(ok.error()));
  return {};
}

}  // namespace

// The duplicate pass covers the whole input before any member is written, so a repeated key or a
// tokenizer error anywhere leaves target unchanged. One value must then fill the whole input.
base::Expected<void> Unmarshal(std::string_view data, const TypeInfo& type, void* target) {
  ORVINTA_RETURN_IF_ERROR(checkDuplicates(data));
  Decoder d(data, true);
  ORVINTA_RETURN_IF_ERROR(decodeFirst(d, type, target));
  auto next = d.tokens().Next();
  if (!next) return base::Unexpected(invalid(next.error()));
  if (next->kind != TokenKind::kEnd) {
    return base::Unexpected("invalid JSON: unexpected trailing value " + TrailingText(*next) +
                            " after the root value");
  }
  return {};
}

// Repeated keys are not checked, unknown record keys are skipped, and nothing after the root value
// is read.
base::Expected<void> UnmarshalLenient(std::string_view data, const TypeInfo& type, void* target) {
  Decoder d(data, false);
  return decodeFirst(d, type, target);
}

// Turns a mangled type name into the short name shown in messages. It demangles when
// __cxa_demangle succeeds and otherwise keeps the input as it is. It then cuts to the component
// after the last "::" outside template brackets, so "ns::Box<ns::Item>" gives "Box<ns::Item>".
std::string TypeNameOf(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // The last component outside template arguments.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

// Keeps, for each key, only the field embedded least deep, the earliest among equals, and leaves
// the survivors in declaration order. With "id" at depth 1 listed before "id" at depth 0, only the
// second stays.
void ResolveFieldConflicts(std::vector<FieldInfo>& fields) {
  std::vector<FieldInfo> kept;
  kept.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    bool dominated = false;
    for (size_t j = 0; j < fields.size() && !dominated; ++j) {
      if (j == i || fields[j].key != fields[i].key) continue;
      dominated =
          fields[j].depth < fields[i].depth || (fields[j].depth == fields[i].depth && j < i);
    }
    if (!dominated) kept.push_back(fields[i]);
  }
  fields = std::move(kept);
}

}  // namespace orvinta::jsonx::internal
