#include "base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace orvinta::base {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_longest_match(false);
  return o;
}

}  // namespace

Regex::Regex(std::string_view pattern)
    : pattern_(pattern), re_(std::make_unique<re2::RE2>(pattern, options())) {
  if (!re_->ok()) {
    std::fprintf(stderr, "orvinta: invalid built-in pattern %s: %s\n", pattern_.c_str(),
                 re_->error().c_str());
    std::abort();
  }
}

Expected<std::unique_ptr<Regex>> Regex::Compile(std::string_view pattern) {
  std::unique_ptr<Regex> r(new Regex());
  r->pattern_ = std::string(pattern);
  r->re_ = std::make_unique<re2::RE2>(pattern, options());
  if (!r->re_->ok()) return Unexpected("invalid regular expression: " + r->re_->error());
  return r;
}

Regex::~Regex() = default;

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

int Regex::GroupCount() const { return re_->NumberOfCapturingGroups(); }

bool Regex::Find(std::string_view text, size_t from, base::Match& out) const {
  if (from > text.size()) return false;
  // Group spans are told apart from absent groups by a null data pointer, so
  // the text itself must never have one.
  if (text.data() == nullptr) text = std::string_view("", 0);
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  groups.data(), n))
    return false;
  out.groups.assign(static_cast<size_t>(n), Span{});
  for (int i = 0; i < n; ++i) {
    const auto& g = groups[static_cast<size_t>(i)];
    if (g.data() == nullptr) continue;
    size_t b = static_cast<size_t>(g.data() - text.data());
    out.groups[static_cast<size_t>(i)] = Span{b, b + g.size()};
  }
  return true;
}

std::vector<base::Match> Regex::FindAll(std::string_view text) const {
  std::vector<base::Match> all;
  ForEach(text, [&all](const base::Match& m) { all.push_back(m); });
  return all;
}

size_t Regex::nextRuneSize(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 1;
  return static_cast<size_t>(DecodeRune(text, pos).size);
}

}  // namespace orvinta::base
