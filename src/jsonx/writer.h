#pragma once

// The JSON writer of the program.
//
// A Writer appends one JSON document to one growing buffer, in the form every
// JSON text of the system takes: strings with "<", ">", "&", U+2028 and U+2029
// written as \u003c, \u003e, \u0026, \u2028 and \u2029, the quote, the
// backslash, \n, \r and \t escaped with a backslash, other control characters
// as \u00XX, and each invalid UTF-8 byte as \ufffd; doubles in the shortest
// form that reads back as the same value (base::AppendJSONFloat). Layouts:
// compact, or indented by two spaces per level with one member or element
// per line, `"key": value`, and {} and [] for empty containers; no newline
// after the last closing bracket.
//
//   jsonx::Writer w({.layout = jsonx::Layout::kIndent});
//   w.BeginObject();
//   w.Key("format_version"); w.Int(1);
//   w.Key("spec"); w.Tree(spec);
//   w.EndObject();
//   ORVINTA_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
//
// A writer made with a Sink streams instead: whenever the buffer holds at
// least the chunk size at the start of a value or key, the buffered text is
// handed to the sink and the buffer starts over, so memory stays at about one
// chunk plus the largest single value whatever the document's size. The
// chunks together are exactly the text the same calls give without a sink.
//
// Declared records are written with jsonx::Encode (jsonx.h). Errors are
// recorded, not returned per call: the first one (a NaN or an infinity, an
// invalid number literal or raw text, a call out of place) sticks, later
// calls write nothing, and Finish returns it. Messages begin "json: ".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonx/value.h"

namespace orvinta::jsonx {

enum class Layout : uint8_t {
  kCompact,
  kIndent,  // two spaces per level
};

// The order in which Tree writes the members of objects.
enum class TreeKeys : uint8_t {
  kSorted,         // ascending byte order of the keys, as maps are written
  kDocumentOrder,  // as they stand in the tree, which reproduces compact input
};

struct WriteOptions {
  jsonx::Layout layout = jsonx::Layout::kCompact;
  jsonx::TreeKeys treeKeys = jsonx::TreeKeys::kSorted;
};

// Receives the text of a streaming writer, chunk by chunk in order. An error
// becomes the writer's error, and nothing more is handed over.
using Sink = std::function<base::Expected<void>(std::string_view chunk)>;

// The chunk size of a streaming writer unless told otherwise.
inline constexpr size_t kDefaultChunkBytes = size_t{1} << 20;

class Writer {
 public:
  explicit Writer(WriteOptions options = {});
  // A streaming writer into sink; chunkBytes 0 means kDefaultChunkBytes.
  Writer(WriteOptions options, Sink sink, size_t chunkBytes = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object, before each member's value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Fails with "json: unsupported value: NaN" (or +Inf, -Inf).
  void Double(double d);
  // A number literal written as it is; any text that is not a JSON number
  // literal fails.
  void NumberText(std::string_view literal);
  // One JSON value given as text (surrounding white space allowed), written
  // again token by token in this writer's layout and escaping; anything that
  // is not exactly one valid value fails.
  void Raw(std::string_view json);
  // A free-form value with its whole subtree, objects in the options' key
  // order. Without recursion, so any depth is fine.
  void Tree(const Value& v);

  // Records e as the writer's error unless one is recorded already; for
  // encoders of custom types.
  void Fail(base::Error e);
  // Makes room for at least bytes of text, so a document of about that size
  // is written into one allocation; without a sink the buffer becomes the
  // text Finish returns.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  bool Ok() const noexcept { return !error_.has_value(); }
  const WriteOptions& Options() const noexcept { return options_; }

  // The text so far; with a sink, what it has not been handed yet.
  std::string_view Text() const noexcept { return out_; }
  // The finished document, or the first error; an unfinished document (an
  // open container, no value at all) is an error too. With a sink the rest
  // of the text goes to the sink (unless there is an error) and the text
  // returned is empty.
  base::Expected<std::string> Finish() &&;

 private:
  struct Level {
    bool object;
    bool empty;
    bool awaitingValue;
  };
  bool beforeValue();
  void newline(size_t depth);
  void close(bool object);
  void misuse(std::string_view what);
  // With a sink: hands over the buffer once it holds a chunk.
  void maybeFlush() {
    if (sink_ && out_.size() >= chunkBytes_) flush();
  }
  void flush();
  void treeScalar(const internal::Storage& s, const internal::Node& n);
  void treeInDocumentOrder(const internal::Storage& s, uint64_t root);
  void treeSorted(const internal::Storage& s, uint64_t root);

  WriteOptions options_;
  Sink sink_;
  size_t chunkBytes_ = 0;
  std::string out_;
  std::vector<Level> levels_;
  bool rootDone_ = false;
  std::optional<base::Error> error_;
  std::vector<std::vector<uint64_t>> orderPool_;  // scratch of Tree, one per depth
};

// Appends s as a JSON string literal (quotes included) with the escaping
// above.
void AppendString(std::string& out, std::string_view s);

// The most bytes WriteString writes for a text of n bytes.
constexpr size_t MaxStringBytes(size_t n) noexcept { return 6 * n + 2; }

// Writes what AppendString appends at p, which has room for
// MaxStringBytes(s.size()); returns the end. For encoders that lay out many
// values into one buffer without growing it value by value.
char* WriteString(char* p, std::string_view s) noexcept;

// Escapes the text of one string literal that arrives in pieces, appending
// to out without the quotes: the pieces together come out exactly as
// AppendString escapes their concatenation, also where a piece ends inside a
// UTF-8 sequence (its bytes wait for the next piece). Finish writes what
// still waits; call it once after the last piece.
class StringPieces {
 public:
  explicit StringPieces(std::string& out) noexcept : out_(out) {}
  void Append(std::string_view piece);
  void Finish();

 private:
  // A UTF-8 sequence is at most 4 bytes, so at most 3 ever wait.
  static constexpr size_t kMaxHeld = 3;
  std::string& out_;
  char held_[kMaxHeld] = {};
  size_t heldLen_ = 0;
};

// True when s is a JSON number literal: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) noexcept;

}  // namespace orvinta::jsonx
