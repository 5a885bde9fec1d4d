/*
 * Builds a YamlTree from libyaml's parse events, one document per ReadDocument call. Every node is
 * appended to the tree's flat node array as its event arrives, and each open collection's children
 * wait on a pending stack until its end event, when they move as one block into the children
 * array. Scalar bytes are appended to the tree's shared text buffer, tags are interned into its
 * tag table, and anchors map names to node ids within the current document only. After any failure
 * the reader refuses further reads; after the stream end it keeps returning false.
 */
#include "parser/internal/yaml_tree.h"

#include <yaml.h>

#include <string>
#include <utility>

#include "base/text.h"

namespace orvinta::parser::internal {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// libyaml's scanner does work in proportion to the open flow collections for
// every token, so deep nesting is stopped here before it turns quadratic.
constexpr size_t kMaxDepth = 1000;

std::string position(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Reader errors concern the input bytes, so they name a byte offset rather than a line; the others
// give the problem's position, plus libyaml's context and its position when there is one.
std::string parserProblem(const yaml_parser_t& p) {
  const char* problem = p.problem != nullptr ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR: {
      std::string msg = std::string(problem) + " at byte " + std::to_string(p.problem_offset);
      if (p.problem_value != -1) msg += " (value " + std::to_string(p.problem_value) + ")";
      return msg;
    }
    default: {
      std::string msg = position(p.problem_mark) + ": " + problem;
      if (p.context != nullptr) {
        msg += ", ";
        msg += p.context;
        msg += " (" + position(p.context_mark) + ")";
      }
      return msg;
    }
  }
}

// Frees an event on every path out of the loop body.
struct EventGuard {
  yaml_event_t ev{};
  ~EventGuard() { yaml_event_delete(&ev); }
};

YamlStyle styleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlStyle::kFolded;
    default:
      return YamlStyle::kPlain;
  }
}

}  // namespace

// tags_ starts with the empty string so that tag index 0 means no explicit tag.
YamlTree::YamlTree() : texts_(std::make_shared<std::string>()), tags_{std::string()} {}

// texts_ gets a new buffer instead of being cleared, because a table built from the previous
// tree's Texts() may still view the old one.
void YamlTree::clear() {
  nodes_.clear();
  children_.clear();
  texts_ = std::make_shared<std::string>();
  tags_.assign(1, std::string());
  tagIndex_.clear();
}

// On a failed initialisation failed_ is set, so every ReadDocument call reports an error.
YamlReader::YamlReader(std::string_view input) : parser_(std::make_unique<yaml_parser_t>()) {
  if (yaml_parser_initialize(parser_.get()) == 0) {
    failed_ = true;
    return;
  }
  yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
}

YamlReader::~YamlReader() { yaml_parser_delete(parser_.get()); }

base::Expected<bool> YamlReader::ReadDocument(YamlTree& tree) {
  tree.clear();
  if (ended_) return false;
  if (failed_) return base::Unexpected("cannot read the YAML stream");

  // Open collections: the node and where its children begin in pending.
  struct Open {
    size_t node;
    size_t start;
  };
  std::vector<Open> open;
  std::vector<size_t> pending;
  std::unordered_map<std::string, size_t> anchors;
  bool inDocument = false;

  // Setting failed_ makes every later call fail with the generic message instead of reading on
  // from a broken parser state.
  auto fail = [this](std::string msg) -> base::Expected<bool> {
    failed_ = true;
    return base::Unexpected(std::move(msg));
  };
  // Example: "tag:yaml.org,2002:int" becomes "!!int"; a repeated tag reuses its index, and a null,
  // empty or "!" tag gives 0.
  auto tagOf = [&tree](const yaml_char_t* raw) -> uint32_t {
    if (raw == nullptr) return 0;
    std::string_view t(reinterpret_cast<const char*>(raw));
    if (t.empty() || t == "!") return 0;
    std::string shortTag = t.starts_with(kCoreTagPrefix)
                               ? "!!" + std::string(t.substr(kCoreTagPrefix.size()))
                               : std::string(t);
    auto [it, inserted] =
        tree.tagIndex_.try_emplace(shortTag, static_cast<uint32_t>(tree.tags_.size()));
    if (inserted) tree.tags_.push_back(std::move(shortTag));
    return it->second;
  };
  // A later anchor with the same name replaces the earlier one, so aliases after it resolve to the
  // newer node.
  auto addNode = [&](const YamlNode& n, const yaml_char_t* anchor) {
    size_t id = tree.nodes_.size();
    tree.nodes_.push_back(n);
    pending.push_back(id);
    if (anchor != nullptr) anchors[reinterpret_cast<const char*>(anchor)] = id;
    return id;
  };

  for (;;) {
    EventGuard g;
    if (yaml_parser_parse(parser_.get(), &g.ev) == 0) return fail(parserProblem(*parser_));
    yaml_event_t& ev = g.ev;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        ended_ = true;
        return false;
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        break;
      // A document end outside a started document is skipped rather than returned as a document.
      case YAML_DOCUMENT_END_EVENT:
        if (inDocument) return true;
        break;
      case YAML_ALIAS_EVENT: {
        const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return fail(position(ev.start_mark) + ": unknown anchor " + base::Quote(name) +
                      " referenced");
        }
        YamlNode n;
        n.kind = YamlKind::kAlias;
        n.a = it->second;
        addNode(n, nullptr);
        break;
      }
      case YAML_SCALAR_EVENT: {
        YamlNode n;
        n.kind = YamlKind::kScalar;
        n.style = styleOf(ev.data.scalar.style);
        n.tag = tagOf(ev.data.scalar.tag);
        // Scalar nodes hold the offset and length of their text in texts_.
        n.a = tree.texts_->size();
        n.b = ev.data.scalar.length;
        tree.texts_->append(reinterpret_cast<const char*>(ev.data.scalar.value),
                            ev.data.scalar.length);
        addNode(n, ev.data.scalar.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        YamlNode n;
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        n.kind = seq ? YamlKind::kSequence : YamlKind::kMapping;
        n.tag = tagOf(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        // Checked before addNode, so a refused collection is never added to the tree.
        if (open.size() >= kMaxDepth) {
          return fail(position(ev.start_mark) + ": collections nested deeper than " +
                      std::to_string(kMaxDepth) + " levels");
        }
        size_t id = addNode(n, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        // start is taken after the collection's own id was pushed, so that id never counts among
        // its children.
        open.push_back(Open{id, pending.size()});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) return fail("unbalanced collection events");
        Open o = open.back();
        open.pop_back();
        YamlNode& n = tree.nodes_[o.node];
        // Example: mapping 0 opens with start 1 (pending [0]); scalars 1 and 2 arrive (pending
        // [0,1,2]); at the end a is the children size, b is 2, children gains [1,2] and pending
        // shrinks back to [0].
        n.a = tree.children_.size();
        n.b = pending.size() - o.start;
        tree.children_.insert(tree.children_.end(),
                              pending.begin() + static_cast<ptrdiff_t>(o.start), pending.end());
        pending.resize(o.start);
        break;
      }
    }
  }
}

}  // namespace orvinta::parser::internal
