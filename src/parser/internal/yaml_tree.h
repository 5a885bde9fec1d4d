#pragma once

// The node tree of one YAML document, read from libyaml's event stream.
//
// The tree keeps what the table reader needs and a converting reader would
// lose: aliases stay nodes of their own that point at their anchor's node
// (nothing is expanded), mappings keep every key in document order with
// repeats, and scalars keep their text as written, their style and their
// explicit tag. Nodes live in one flat array, so neither building nor
// destroying a tree recurses, however deeply the input nests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "parser/table.h"

struct yaml_parser_s;

namespace orvinta::parser::internal {

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping, kAlias };

// How a scalar was written. Only plain scalars are resolved by content.
enum class YamlStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  YamlStyle style = YamlStyle::kPlain;
  uint32_t tag = 0;  // 0: no explicit tag; else YamlTree::Tag
  // Scalar: text offset and length. Sequence, mapping: position of the first
  // child in the children array and the number of children (a mapping's
  // children alternate key and value). Alias: the target node and 0.
  size_t a = 0;
  size_t b = 0;
};

class YamlTree {
 public:
  YamlTree();

  // Number of nodes; the root is node 0 when there is one. Every node of the
  // document lies in the root's tree, so this is also the root's node count
  // with each alias counted once.
  size_t Size() const noexcept { return nodes_.size(); }
  const YamlNode& Node(size_t i) const noexcept { return nodes_[i]; }

  std::string_view Text(const YamlNode& n) const noexcept {
    return std::string_view(texts_->data() + n.a, n.b);
  }
  // The explicit tag in short form ("!!int" for tag:yaml.org,2002:int,
  // others as written); empty when there is none or it is the non-specific "!".
  std::string_view Tag(const YamlNode& n) const noexcept { return tags_[n.tag]; }
  std::span<const size_t> Children(const YamlNode& n) const noexcept {
    return std::span<const size_t>(children_.data() + n.a, n.b);
  }
  // The alias's target for an alias node, else i itself. Aliases never point
  // at aliases, so one step suffices.
  size_t Follow(size_t i) const noexcept {
    return nodes_[i].kind == YamlKind::kAlias ? nodes_[i].a : i;
  }

  // The memory every Text view lies in, for tables whose cells point into it.
  TextHeap Texts() const { return base::ShareView(texts_, *texts_); }

 private:
  friend class YamlReader;
  void clear();

  std::vector<YamlNode> nodes_;
  std::vector<size_t> children_;
  std::shared_ptr<std::string> texts_;
  std::vector<std::string> tags_;  // tags_[0] is the empty tag
  std::unordered_map<std::string, uint32_t> tagIndex_;
};

// Reads the documents of one YAML stream in order. A leading byte order mark
// is skipped. The input must outlive the reader.
class YamlReader {
 public:
  explicit YamlReader(std::string_view input);
  ~YamlReader();
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // Reads the next document into tree (replacing what it held): true when a
  // document was read, false at the end of the stream. Fails on a syntax
  // error, an alias to an anchor not defined before it in the document, or
  // collections nested more than 1000 deep, with a message that names the
  // line and column; the stream is unusable afterwards.
  base::Expected<bool> ReadDocument(YamlTree& tree);

 private:
  std::unique_ptr<yaml_parser_s> parser_;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace orvinta::parser::internal
