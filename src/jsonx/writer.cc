/*
 * Writes JSON text in the escaping and layout that writer.h describes. appendEscaped, WriteString
 * and StringPieces share one escaping rule for a growable string, a presized buffer and a string
 * that arrives in pieces. Writer keeps a stack of Level records, and every value passes through
 * beforeValue, which checks key/value alternation and the single root, adds commas and newlines,
 * and hands full chunks to the sink. The first error sticks: each writing call returns early once
 * error_ is set. Raw and Tree both write by calling the public methods, so they get the same
 * checks: Raw from tokenizer tokens, Tree from node storage in a loop rather than by recursion.
 */
#include "jsonx/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/number.h"
#include "base/utf8.h"
#include "jsonx/internal/tree.h"
#include "jsonx/token.h"

namespace orvinta::jsonx {

using internal::Node;
using internal::NodeKind;
using internal::Storage;

namespace {

// ASCII bytes written as they are inside a string literal.
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  // Entries for control bytes below 0x20 stay false, so they take the escape path. 0x7F (DEL)
  // counts as plain.
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      return;
  }
}

// Appends the escaped body of s. Unless final, stops before a non-ASCII
// byte in the last 3 bytes that does not decode there, since more bytes may
// complete it, and returns where it stopped; else returns s.size().
size_t appendEscaped(std::string& out, std::string_view s, bool final) {
  // run marks the start of bytes not yet copied. Plain bytes are copied as one span when an escape
  // or the end is reached, not byte by byte.
  size_t i = 0;
  size_t run = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainASCII[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      appendEscape(out, c);
      run = ++i;
      continue;
    }
    // An undecodable byte is reported as the replacement rune with size 1. A real U+FFFD in the
    // input decodes with size 3 and is copied unchanged.
    base::DecodedRune d = base::DecodeRune(s, i);
    bool invalid = d.rune == base::kReplacementChar && d.size == 1;
    // This stops only within the last 3 bytes, where a sequence may be cut by the end of a piece.
    // For example, with the bytes E2 80 of U+2028 at the end, the loop breaks at size-2 and
    // returns that index.
    if (invalid && !final && s.size() - i < 4) break;
    if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += static_cast<size_t>(d.size);
      continue;
    }
    out.append(s.data() + run, i - run);
    out += invalid ? "\\ufffd" : (d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += static_cast<size_t>(d.size);
    run = i;
  }
  // i equals s.size() unless the loop broke early.
  out.append(s.data() + run, i - run);
  return i;
}

// Whether none of the 8 bytes of w needs escaping: all are ASCII at or above
// 0x20 and none is one of " \ < > &. Each test is exact for "any byte".
constexpr bool plainWord(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto anyZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 from each byte borrows into a clear high bit only for bytes below 0x20.
  // OR-ing w marks bytes at or above 0x80.
  uint64_t bad = w | ((w - kOnes * 0x20) & ~w);  // high bit: >= 0x80 or < 0x20
  // XOR with the repeated character turns each matching byte into zero, which anyZero flags
  // through its high bit.
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) bad |= anyZero(w ^ (kOnes * c));
  return (bad & kHigh) == 0;
}

char* writeEscape(char* p, unsigned char c) noexcept {
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 0xF];
      return p + 5;
  }
}

}  // namespace

// The caller must supply MaxStringBytes(s.size()) bytes at p, because nothing here checks for
// room.
char* WriteString(char* p, std::string_view s) noexcept {
  *p++ = '"';
  const char* in = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // When a word is not all plain, only one byte or rune is handled, and the word test is tried
    // again at the next index.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (plainWord(w)) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (kPlainASCII[c]) {
        *p++ = static_cast<char>(c);
      } else {
        p = writeEscape(p, c);
      }
      ++i;
      continue;
    }
    // Same decoding rules as appendEscaped with final true, so nothing is held back.
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar && d.size == 1) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      std::memcpy(p, d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
    } else {
      std::memcpy(p, in + i, static_cast<size_t>(d.size));
      p += d.size;
    }
    i += static_cast<size_t>(d.size);
  }
  *p++ = '"';
  return p;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
}

void StringPieces::Append(std::string_view piece) {
  if (heldLen_ > 0) {
    // The waiting bytes with up to 3 more: every waiting byte then sees 4
    // bytes, enough to decide, unless the piece is shorter than that.
    char joined[2 * kMaxHeld];
    // joined has room for 3 held bytes plus 3 from the piece.
    const size_t take = std::min(piece.size(), kMaxHeld);
    std::copy_n(held_, heldLen_, joined);
    std::copy_n(piece.data(), take, joined + heldLen_);
    const std::string_view both(joined, heldLen_ + take);
    const size_t done = appendEscaped(out_, both, false);
    // With take equal to 3, a stop before heldLen_ would leave at least 4 bytes after it, which
    // appendEscaped never does. So this happens only for pieces shorter than 3 bytes, and at most
    // 3 bytes remain held.
    if (done < heldLen_) {  // the whole piece is in both
      heldLen_ = both.size() - done;
      std::copy_n(both.data() + done, heldLen_, held_);
      return;
    }
    // Bytes of the piece already written through joined are dropped. Example: held E2, piece 80 A8
    // 'x' 'y' 'z'. joined is E2 80 A8 'x', and U+2028 plus 'x' are written with done 4. The piece
    // is then cut by 3 to "yz".
    piece.remove_prefix(done - heldLen_);
    heldLen_ = 0;
  }
  const size_t done = appendEscaped(out_, piece, false);
  // appendEscaped stops only within the last 3 bytes, so heldLen_ never exceeds kMaxHeld.
  heldLen_ = piece.size() - done;
  std::copy_n(piece.data() + done, heldLen_, held_);
}

void StringPieces::Finish() {
  appendEscaped(out_, std::string_view(held_, heldLen_), true);
  heldLen_ = 0;
}

// A zero may only stand alone in the integer part. "012" stops after the 0 and fails the final
// length check, while "-0.5e+3" passes. "1." and "1e" fail on the missing digit.
bool IsNumberLiteral(std::string_view s) noexcept {
  size_t i = 0;
  auto digit = [&s](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // Safe to index, because digit(i) has just confirmed that i is in range.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

Writer::Writer(WriteOptions options) : options_(options) {}

Writer::Writer(WriteOptions options, Sink sink, size_t chunkBytes)
    : options_(options),
      sink_(std::move(sink)),
      chunkBytes_(chunkBytes == 0 ? kDefaultChunkBytes : chunkBytes) {
  // The buffer is checked only before a value or key, so it can grow past one chunk. With the
  // default 1 MiB, this reserves 1,179,648 bytes.
  out_.reserve(chunkBytes_ + chunkBytes_ / 8);
}

void Writer::flush() {
  if (error_ || out_.empty()) return;
  // On a sink error, the buffer is kept and the error recorded. Every later flush then returns at
  // once.
  if (auto ok = sink_(out_); !ok) {
    Fail(ok.error());
    return;
  }
  out_.clear();
}

void Writer::Fail(base::Error e) {
  // Only the first error is kept; later ones are dropped.
  if (!error_) error_ = std::move(e);
}

void Writer::misuse(std::string_view what) {
  Fail(base::Error("json: writer: " + std::string(what)));
}

void Writer::newline(size_t depth) {
  if (options_.layout != Layout::kIndent) return;
  out_.push_back('\n');
  // Example: at depth 2, a newline is followed by 4 spaces.
  out_.append(2 * depth, ' ');
}

bool Writer::beforeValue() {
  if (error_) return false;
  // Flushing here puts every chunk boundary between values or keys, never inside one.
  maybeFlush();
  if (levels_.empty()) {
    if (rootDone_) {
      misuse("a second value after the root");
      return false;
    }
    rootDone_ = true;
    return true;
  }
  Level& top = levels_.back();
  if (top.object) {
    if (!top.awaitingValue) {
      misuse("a value without a key inside an object");
      return false;
    }
    // Key has already written the comma and newline for this member, so the value only clears the
    // flag.
    top.awaitingValue = false;
    return true;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline(levels_.size());
  return true;
}

void Writer::BeginObject() {
  if (!beforeValue()) return;
  out_.push_back('{');
  // Fields in order: object, empty, awaitingValue.
  levels_.push_back(Level{true, true, false});
}

void Writer::BeginArray() {
  if (!beforeValue()) return;
  out_.push_back('[');
  levels_.push_back(Level{false, true, false});
}

void Writer::close(bool object) {
  if (error_) return;
  if (levels_.empty() || levels_.back().object != object ||
      (object && levels_.back().awaitingValue)) {
    misuse(object ? "a close of an object that is not open"
                  : "a close of an array that is not open");
    return;
  }
  bool empty = levels_.back().empty;
  levels_.pop_back();
  // Empty containers get no newline, so they print as {} and []. The newline uses the parent
  // depth. For example, an array inside the root object has elements at 4 spaces and its ] at 2.
  if (!empty) newline(levels_.size());
  out_.push_back(object ? '}' : ']');
}

void Writer::EndObject() { close(true); }
void Writer::EndArray() { close(false); }

void Writer::Key(std::string_view key) {
  if (error_) return;
  if (levels_.empty() || !levels_.back().object || levels_.back().awaitingValue) {
    misuse("a key outside an object or in place of a value");
    return;
  }
  maybeFlush();
  Level& top = levels_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  top.awaitingValue = true;
  newline(levels_.size());
  // Keys are escaped exactly like string values.
  AppendString(out_, key);
  out_.push_back(':');
  if (options_.layout == Layout::kIndent) out_.push_back(' ');
}

void Writer::String(std::string_view s) {
  if (beforeValue()) AppendString(out_, s);
}

void Writer::Bool(bool b) {
  if (beforeValue()) out_ += b ? "true" : "false";
}

void Writer::Null() {
  if (beforeValue()) out_ += "null";
}

void Writer::Int(int64_t i) {
  if (!beforeValue()) return;
  // 24 bytes hold any int64 or uint64, whose longest form is 20 characters, so to_chars cannot
  // fail here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  if (!beforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  if (error_) return;
  // Checked before beforeValue, so a rejected double takes no slot and sets no state other than
  // the error.
  if (!std::isfinite(d)) {
    Fail(base::Error("json: unsupported value: " + base::FormatFloatG(d)));
    return;
  }
  if (beforeValue()) base::AppendJSONFloat(out_, d);
}

void Writer::NumberText(std::string_view literal) {
  if (error_) return;
  // Validated before beforeValue for the same reason as Double.
  if (!IsNumberLiteral(literal)) {
    Fail(base::Error("json: invalid number literal " + std::string(literal)));
    return;
  }
  if (beforeValue()) out_.append(literal);
}

// Each token is replayed through the public methods. Nesting errors surface as misuse, strings are
// escaped again from their decoded text, and numbers keep their raw text.
void Writer::Raw(std::string_view json) {
  if (error_) return;
  Tokenizer tz(json);
  std::string scratch;
  auto fail = [this](const base::Error& e) {
    Fail(base::WithPrefix("json: invalid raw value: ", e));
  };
  for (;;) {
    auto t = tz.Next();
    // A tokenizer error can come after part of the value was written. The sticky error then makes
    // Finish fail anyway.
    if (!t) return fail(t.error());
    switch (t->kind) {
      case TokenKind::kEnd:
        // kEnd before any token means the text held no value, only white space.
        return fail(base::Error("empty"));
      case TokenKind::kBeginObject:
        BeginObject();
        break;
      case TokenKind::kEndObject:
        EndObject();
        break;
      case TokenKind::kBeginArray:
        BeginArray();
        break;
      case TokenKind::kEndArray:
        EndArray();
        break;
      case TokenKind::kKey:
        Key(Tokenizer::Text(*t, scratch));
        break;
      case TokenKind::kString:
        String(Tokenizer::Text(*t, scratch));
        break;
      case TokenKind::kNumber:
        NumberText(t->raw);
        break;
      case TokenKind::kTrue:
        Bool(true);
        break;
      case TokenKind::kFalse:
        Bool(false);
        break;
      case TokenKind::kNull:
        Null();
        break;
    }
    // A scalar reaches depth 0 at once; a container does so after its closing token.
    if (tz.Depth() == 0) {  // the value is complete; only white space may follow
      auto rest = tz.Next();
      if (!rest) return fail(rest.error());
      if (rest->kind != TokenKind::kEnd) return fail(base::Error("more than one value"));
      return;
    }
  }
}

// Writes a scalar node completely; containers are left to the callers,
// which write their brackets and children themselves.
void Writer::treeScalar(const Storage& s, const Node& n) {
  switch (n.kind) {
    case NodeKind::kNull:
      Null();
      break;
    case NodeKind::kFalse:
      Bool(false);
      break;
    case NodeKind::kTrue:
      Bool(true);
      break;
    case NodeKind::kNumberText:
      // Text numbers are validated again through NumberText.
      NumberText(s.Text(n));
      break;
    case NodeKind::kInt:
      Int(std::bit_cast<int64_t>(n.data));
      break;
    case NodeKind::kFloat:
      // A stored NaN or infinity fails here like a direct Double call.
      Double(std::bit_cast<double>(n.data));
      break;
    case NodeKind::kString:
      String(s.Text(n));
      break;
    default:
      break;
  }
}

// Document order is the node order: one linear pass, with the ends of the
// open containers on a stack.
void Writer::treeInDocumentOrder(const Storage& s, uint64_t root) {
  // Each entry pairs a container's end index (its node data) with whether it is an object.
  std::vector<std::pair<uint64_t, bool>> ends;
  uint64_t last = s.Skip(root);
  size_t base = levels_.size();
  for (uint64_t k = root; k < last && !error_; ++k) {
    // Several containers can end at the same index, and the innermost closes first.
    while (!ends.empty() && ends.back().first == k) {
      close(ends.back().second);
      ends.pop_back();
    }
    const Node& n = s.nodes[k];
    // Only containers opened by this call are checked, not the caller's levels below base. Inside
    // an object waiting for a key, node k is the key node.
    if (levels_.size() > base && levels_.back().object && !levels_.back().awaitingValue) {
      Key(s.Text(n));
      continue;
    }
    if (n.kind == NodeKind::kObject || n.kind == NodeKind::kArray) {
      bool object = n.kind == NodeKind::kObject;
      if (object) {
        BeginObject();
      } else {
        BeginArray();
      }
      ends.emplace_back(n.data, object);
      continue;
    }
    treeScalar(s, n);
  }
  // Containers that end at last are never reached inside the loop, so they are closed here.
  while (!ends.empty() && !error_) {
    close(ends.back().second);
    ends.pop_back();
  }
}

// Sorted keys: each open container keeps the order of its children.
void Writer::treeSorted(const Storage& s, uint64_t root) {
  struct Frame {
    bool object;
    size_t pos;
  };
  std::vector<Frame> frames;
  // Writes the node at i: a scalar completely, a container by its opening
  // bracket (its children follow through the frames).
  auto open = [&](uint64_t i) {
    const Node& n = s.nodes[i];
    if (n.kind != NodeKind::kObject && n.kind != NodeKind::kArray) {
      treeScalar(s, n);
      return;
    }
    bool object = n.kind == NodeKind::kObject;
    if (object) {
      BeginObject();
    } else {
      BeginArray();
    }
    // One order vector per depth is reused across calls. frames.size() is the depth of the
    // container being opened.
    if (orderPool_.size() <= frames.size()) orderPool_.resize(frames.size() + 1);
    std::vector<uint64_t>& order = orderPool_[frames.size()];
    order.clear();
    // For objects, c is a key node and its value sits at c+1, so the next key comes after the
    // value's subtree. For arrays, c is the element itself.
    for (uint64_t c = i + 1; c < n.data; c = s.Skip(object ? c + 1 : c)) order.push_back(c);
    if (object) {
      // Equal keys keep their order: indices break ties.
      std::sort(order.begin(), order.end(), [&s](uint64_t a, uint64_t b) {
        // string_view compare works by bytes. The index tiebreak makes std::sort act stably, so
        // duplicate keys are all written in their tree order.
        int c = s.Text(s.nodes[a]).compare(s.Text(s.nodes[b]));
        return c < 0 || (c == 0 && a < b);
      });
    }
    frames.push_back(Frame{object, 0});
  };
  open(root);
  while (!frames.empty() && !error_) {
    Frame& f = frames.back();
    const std::vector<uint64_t>& order = orderPool_[frames.size() - 1];
    bool object = f.object;
    // All children are written, so the container closes and its frame goes.
    if (f.pos == order.size()) {
      close(object);
      frames.pop_back();
      continue;
    }
    // pos is advanced before open is called.
    uint64_t c = order[f.pos++];
    // open may grow frames and the pool: f and order are not used after it.
    if (object) {
      Key(s.Text(s.nodes[c]));
      open(c + 1);
    } else {
      open(c);
    }
  }
}

void Writer::Tree(const Value& v) {
  if (error_) return;
  const Storage* s = internal::TreeAccess::storage(v);
  // A Value without storage is written as null.
  if (s == nullptr) {
    Null();
    return;
  }
  uint64_t root = internal::TreeAccess::index(v);
  if (options_.treeKeys == TreeKeys::kDocumentOrder) {
    treeInDocumentOrder(*s, root);
  } else {
    treeSorted(*s, root);
  }
}

base::Expected<std::string> Writer::Finish() && {
  if (error_) return base::Unexpected(*error_);
  // This catches both an open container and a document where nothing was written.
  if (!levels_.empty() || !rootDone_) return base::Unexpected("json: writer: incomplete document");
  if (sink_) {
    // On error, flush hands nothing over, so the error is returned instead.
    flush();
    if (error_) return base::Unexpected(*error_);
    return std::string();
  }
  return std::move(out_);
}

}  // namespace orvinta::jsonx
