#pragma once

// A small reader of the pages this program writes, for the tests: elements
// with their attributes and children, text with its character references
// decoded, and the raw text of script and style elements. It reads
// well-formed markup only and reports anything else as a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace orvinta::render::testing {

struct Node {
  std::string tag;  // empty for a text node
  std::map<std::string, std::string> attrs;
  std::vector<std::unique_ptr<Node>> children;
  std::string text;  // a text node's decoded text; the raw text of script and style

  std::string Attr(const std::string& name) const {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return attrs.count(name) > 0; }
  bool HasClass(std::string_view cls) const {
    std::string_view all = attrs.count("class") ? std::string_view(attrs.at("class")) : "";
    while (!all.empty()) {
      size_t sp = all.find(' ');
      if (all.substr(0, sp) == cls) return true;
      if (sp == std::string_view::npos) break;
      all.remove_prefix(sp + 1);
    }
    return false;
  }
  // The text of every descendant text node, in order.
  std::string Text() const {
    if (tag.empty()) return text;
    std::string out;
    for (const auto& c : children) out += c->Text();
    return out;
  }
  // Every element below this one (itself included) for which pred holds,
  // in document order.
  std::vector<const Node*> FindAll(const std::function<bool(const Node&)>& pred) const {
    std::vector<const Node*> out;
    std::vector<const Node*> stack = {this};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (!n->tag.empty() && pred(*n)) out.push_back(n);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
        stack.push_back(it->get());
    }
    return out;
  }
  std::vector<const Node*> ByTag(std::string_view t) const {
    return FindAll([t](const Node& n) { return n.tag == t; });
  }
  std::vector<const Node*> ByClass(std::string_view cls) const {
    return FindAll([cls](const Node& n) { return n.HasClass(cls); });
  }
  const Node* ByID(std::string_view id) const {
    auto found = FindAll([id](const Node& n) { return n.Attr("id") == id; });
    return found.empty() ? nullptr : found.front();
  }
  // The element children only.
  std::vector<const Node*> Elements() const {
    std::vector<const Node*> out;
    for (const auto& c : children) {
      if (!c->tag.empty()) out.push_back(c.get());
    }
    return out;
  }
};

namespace internal {

inline bool IsVoid(std::string_view tag) { return tag == "meta" || tag == "br" || tag == "input"; }

inline std::string Decode(std::string_view s, bool& ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      ok = false;
      return out;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (!ref.empty() && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      for (char c : ref.substr(hex ? 2 : 1)) {
        cp = cp * (hex ? 16 : 10) +
             static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      base::AppendRune(out, static_cast<char32_t>(cp));
    } else {
      ok = false;
      return out;
    }
    i = semi;
  }
  return out;
}

}  // namespace internal

// The document of a page, or null (with a test failure) when the markup is
// not what this program writes: an unclosed or mismatched element, a stray
// "<", an attribute without quotes.
inline std::unique_ptr<Node> ParseHTML(std::string_view html) {
  auto root = std::make_unique<Node>();
  root->tag = "#document";
  std::vector<Node*> open = {root.get()};
  size_t i = 0;
  auto fail = [&](const std::string& what) {
    ADD_FAILURE() << "markup: " << what << " at byte " << i << ": "
                  << html.substr(i, std::min<size_t>(80, html.size() - i));
    return nullptr;
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      size_t lt = html.find('<', i);
      if (lt == std::string_view::npos) lt = html.size();
      bool ok = true;
      auto text = std::make_unique<Node>();
      text->text = internal::Decode(html.substr(i, lt - i), ok);
      if (!ok) return fail("bad character reference");
      if (html.substr(i, lt - i).find('>') != std::string_view::npos) {
        return fail("raw '>' in text");
      }
      open.back()->children.push_back(std::move(text));
      i = lt;
      continue;
    }
    if (html.substr(i, 2) == "<!") {
      size_t gt = html.find('>', i);
      if (gt == std::string_view::npos) return fail("unclosed declaration");
      i = gt + 1;
      continue;
    }
    if (html.substr(i, 2) == "</") {
      size_t gt = html.find('>', i);
      if (gt == std::string_view::npos) return fail("unclosed end tag");
      std::string tag(html.substr(i + 2, gt - i - 2));
      if (open.size() < 2 || open.back()->tag != tag) return fail("mismatched </" + tag + ">");
      open.pop_back();
      i = gt + 1;
      continue;
    }
    // A start tag.
    size_t j = i + 1;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) != 0)) ++j;
    if (j == i + 1) return fail("stray '<'");
    auto el = std::make_unique<Node>();
    el->tag = std::string(html.substr(i + 1, j - i - 1));
    while (true) {
      while (j < html.size() && html[j] == ' ') ++j;
      if (j >= html.size()) return fail("unclosed start tag");
      if (html[j] == '>') {
        ++j;
        break;
      }
      size_t k = j;
      while (k < html.size() && html[k] != '=' && html[k] != ' ' && html[k] != '>') ++k;
      std::string name(html.substr(j, k - j));
      if (name.empty()) return fail("empty attribute name");
      if (k < html.size() && html[k] == '=') {
        if (k + 1 >= html.size() || html[k + 1] != '"') return fail("unquoted attribute");
        size_t end = html.find('"', k + 2);
        if (end == std::string_view::npos) return fail("unclosed attribute");
        bool ok = true;
        std::string_view raw = html.substr(k + 2, end - k - 2);
        if (raw.find('<') != std::string_view::npos || raw.find('>') != std::string_view::npos) {
          return fail("raw '<' or '>' in attribute");
        }
        el->attrs[name] = internal::Decode(raw, ok);
        if (!ok) return fail("bad character reference in attribute");
        j = end + 1;
      } else {
        el->attrs[name] = "";
        j = k;
      }
    }
    i = j;
    Node* added = el.get();
    open.back()->children.push_back(std::move(el));
    if (added->tag == "script" || added->tag == "style") {
      const std::string close = "</" + added->tag + ">";
      size_t end = html.find(close, i);
      if (end == std::string_view::npos) return fail("unclosed " + added->tag);
      added->text = std::string(html.substr(i, end - i));
      i = end + close.size();
      continue;
    }
    if (!internal::IsVoid(added->tag)) open.push_back(added);
  }
  if (open.size() != 1) {
    ADD_FAILURE() << "markup: <" << open.back()->tag << "> left open";
    return nullptr;
  }
  return root;
}

}  // namespace orvinta::render::testing
