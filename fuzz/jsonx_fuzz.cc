// The JSON readers and writer: none may crash, hang or leak; what the strict
// reader accepts must survive writing and reading again unchanged, and every
// tree must write back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"

namespace {

using orvinta::jsonx::Embed;
using orvinta::jsonx::Field;
using orvinta::jsonx::Fields;
using orvinta::jsonx::kOmitEmpty;
using orvinta::jsonx::Tag;

struct Leaf {
  std::string Name;
  bool On = false;
};
constexpr auto JSONFields(Tag<Leaf>) {
  return Fields(Field("name", &Leaf::Name, kOmitEmpty), Field("on", &Leaf::On));
}

struct Node {
  std::string Title;
  int64_t Count = 0;
  uint16_t Small = 0;
  double Ratio = 0;
  std::optional<std::string> Note;
  std::vector<Node> Kids;
  std::map<std::string, std::vector<int32_t>> Series;
  std::map<std::string, Node> Named;
  orvinta::jsonx::Value Spec;
  orvinta::jsonx::RawJSON Raw;
  Leaf Inner;
};
constexpr auto JSONFields(Tag<Node>) {
  return Fields(Field("title", &Node::Title), Field("count", &Node::Count, kOmitEmpty),
                Field("small", &Node::Small, kOmitEmpty), Field("ratio", &Node::Ratio),
                Field("note", &Node::Note, kOmitEmpty), Field("kids", &Node::Kids, kOmitEmpty),
                Field("series", &Node::Series), Field("named", &Node::Named, kOmitEmpty),
                Field("spec", &Node::Spec), Field("raw", &Node::Raw, kOmitEmpty),
                Embed(&Node::Inner));
}

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::string marshal(const T& v, orvinta::jsonx::WriteOptions options = {}) {
  auto text = orvinta::jsonx::Marshal(v, options);
  require(text.has_value());
  return *text;
}

void checkRecord(std::string_view input) {
  Node lenient;
  (void)orvinta::jsonx::UnmarshalLenient(input, lenient);

  Node n;
  if (!orvinta::jsonx::Unmarshal(input, n)) return;
  std::string compact = marshal(n);
  for (const std::string& text :
       {compact, marshal(n, {.layout = orvinta::jsonx::Layout::kIndent})}) {
    Node again;
    auto ok = orvinta::jsonx::Unmarshal(text, again);
    require(ok.has_value());
    require(marshal(again) == compact);
  }
}

void checkTree(std::string_view input) {
  auto v = orvinta::jsonx::ParseView(input);
  if (!v) return;
  using orvinta::jsonx::TreeKeys;
  std::string kept = marshal(*v, {.treeKeys = TreeKeys::kDocumentOrder});
  auto again = orvinta::jsonx::Parse(kept);
  require(again.has_value() && *again == *v);
  require(marshal(*again, {.treeKeys = TreeKeys::kDocumentOrder}) == kept);

  std::string sorted = marshal(*v, {.layout = orvinta::jsonx::Layout::kIndent});
  auto resorted = orvinta::jsonx::Parse(sorted);
  require(resorted.has_value());
  require(marshal(*resorted, {.layout = orvinta::jsonx::Layout::kIndent}) == sorted);
  (void)orvinta::jsonx::AsFloat(*v);
}

// The string writer that lays text into room made for it escapes as the
// appending one does.
void checkString(std::string_view input) {
  std::string want;
  orvinta::jsonx::AppendString(want, input);
  std::string got(orvinta::jsonx::MaxStringBytes(input.size()), '\0');
  got.resize(static_cast<size_t>(orvinta::jsonx::WriteString(got.data(), input) - got.data()));
  require(got == want);
}

void checkTokens(std::string_view input) {
  orvinta::jsonx::Tokenizer tz(input);
  std::string scratch;
  for (;;) {
    auto t = tz.Next();
    if (!t || t->kind == orvinta::jsonx::TokenKind::kEnd) return;
    require(t->offset < input.size() && tz.Position() <= input.size());
    require(t->raw.data() >= input.data() &&
            t->raw.data() + t->raw.size() <= input.data() + input.size());
    (void)orvinta::jsonx::Tokenizer::Text(*t, scratch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkTokens(s);
  checkString(s);
  checkTree(s);
  checkRecord(s);
  return 0;
}
