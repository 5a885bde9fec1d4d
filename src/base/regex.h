#pragma once

// A thin wrapper over RE2 (UTF-8, leftmost-first matching, `\d` ASCII).
//
// Build each pattern once per process, for example as a function-local static:
//   static const base::Regex kDate(R"(^\d{4}-\d{2}-\d{2}$)");
// A Regex is immutable after construction and safe to share between threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace orvinta::base {

// Byte span [begin, end) of a match or a group; a group that did not take
// part in the match has begin == end == npos.
struct Span {
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t begin = npos;
  size_t end = npos;
  bool Matched() const noexcept { return begin != npos; }
  std::string_view In(std::string_view text) const noexcept {
    return Matched() ? text.substr(begin, end - begin) : std::string_view();
  }
};

// A match: groups[0] is the whole match, groups[i] the i-th capture group.
struct Match {
  std::vector<Span> groups;
  size_t Begin() const noexcept { return groups[0].begin; }
  size_t End() const noexcept { return groups[0].end; }
};

class Regex {
 public:
  // Compiles a pattern the program itself holds; an invalid one is a
  // programming error and aborts with the pattern and RE2's message.
  explicit Regex(std::string_view pattern);
  // Compiles a pattern that may be invalid.
  static Expected<std::unique_ptr<Regex>> Compile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in text.
  bool Match(std::string_view text) const;
  // True when the pattern matches the whole text.
  bool FullMatch(std::string_view text) const;

  // The leftmost match that starts at or after byte from (text before from is
  // context for ^ and \b), with its groups; false when there is none.
  bool Find(std::string_view text, size_t from, base::Match& out) const;

  // Every successive non-overlapping match, left to right; an empty match
  // right after the previous match is skipped, and after an empty match the
  // search moves on by one character. Calls f(const base::Match&) for each;
  // stops early when f returns false (f may also return void).
  template <class F>
  void ForEach(std::string_view text, F&& f) const {
    base::Match m;
    size_t pos = 0;
    size_t prevEnd = Span::npos;
    while (pos <= text.size() && Find(text, pos, m)) {
      bool accept = true;
      if (m.End() == m.Begin()) {
        if (m.Begin() == prevEnd) accept = false;
        pos = m.End() + nextRuneSize(text, m.End());
      } else {
        pos = m.End();
      }
      prevEnd = m.End();
      if (accept) {
        if constexpr (std::is_same_v<decltype(f(m)), bool>) {
          if (!f(m)) return;
        } else {
          f(m);
        }
      }
    }
  }

  // All matches as ForEach finds them.
  std::vector<base::Match> FindAll(std::string_view text) const;

  // text with every match replaced by the result of repl(text, match).
  template <class F>
  std::string ReplaceAllFunc(std::string_view text, F&& repl) const {
    std::string out;
    size_t last = 0;
    ForEach(text, [&](const base::Match& m) {
      out.append(text.substr(last, m.Begin() - last));
      out.append(repl(text, m));
      last = m.End();
    });
    out.append(text.substr(last));
    return out;
  }

  int GroupCount() const;
  const std::string& Pattern() const noexcept { return pattern_; }

 private:
  Regex() = default;
  static size_t nextRuneSize(std::string_view text, size_t pos);

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace orvinta::base
