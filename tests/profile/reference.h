/*
 * Computes a table profile directly, so that tests can compare Build against it. build records the
 * row count, calls column for each column, counts rows whose encoded key was already seen, then
 * groups rows by the sorted names of their null columns. column walks one column once. It keeps
 * distinct keys with counts in first-appearance order, finite numbers for statistics, and the
 * earliest and latest date texts. quantile7 supplies the quartiles and MAD from sorted data, and
 * truncateValue shortens the top-value texts.
 */
#pragma once

// The plain profile: text keys for distinct values, whole-row keys and
// missing patterns, full sorts for quantiles, one step after another as the
// profile is defined. Build must give the same profile on every table.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "transform/transform.h"

namespace orvinta::profile::reference {

// Interpolates between sorted neighbours, so x must be ascending and an empty x gives NaN. For
// x={1,2,4,8} and p=0.25: h=0.75, i=0, f=0.75, giving 0.75*2+0.25*1=1.75.
inline double quantile7(const std::vector<double>& x, double p) {
  const size_t n = x.size();
  if (n == 0) return std::nan("");
  if (n == 1) return x[0];
  double h = p * static_cast<double>(n - 1);
  size_t i = static_cast<size_t>(std::floor(h));
  // At p=1, h equals n-1, and reading x[i+1] would run past the end.
  if (i >= n - 1) return x[n - 1];
  double f = h - static_cast<double>(i);
  return f * x[i + 1] + (1 - f) * x[i];
}

// Texts are compared as instants only when both parse; otherwise they are compared by bytes.
inline bool dateLess(const std::string& a, const std::string& b) {
  auto ta = parser::TryParseDate(a);
  auto tb = parser::TryParseDate(b);
  if (ta && tb) return *ta < *tb;
  return a < b;
}

// A text over 24 code points keeps 23 and gains an ellipsis, so a run of 30 'a's becomes 23 'a's
// plus the ellipsis.
inline std::string truncateValue(const std::string& v) {
  if (base::RuneCount(v) <= 24) return v;
  std::string out;
  size_t n = 0;
  base::ForEachRune(v, [&](char32_t r, size_t, int) {
    if (n++ < 23) base::AppendRune(out, r);
  });
  return out + "\u2026";
}

inline ColumnProf column(const parser::Table& t, size_t c) {
  ColumnProf p;
  p.Name = t.Columns()[c].Name;
  p.Type = t.Columns()[c].Type;
  std::map<std::string, size_t> index;
  std::vector<std::pair<std::string, int64_t>> keys;  // first-appearance order
  std::vector<double> values;
  std::string earliest, latest;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    parser::Cell cell = t.At(r, c);
    std::string key;
    // Nulls add no key and are not part of Count.
    if (cell.IsNull()) {
      ++p.Nulls;
      continue;
    } else if (cell.IsBool()) {
      key = cell.Bool() ? "true" : "false";
    } else if (cell.IsNumber()) {
      double v = cell.Number();
      // NaN and infinities are dropped from Count, the keys and every statistic.
      if (!std::isfinite(v)) continue;
      values.push_back(v);
      if (!p.Min || v < *p.Min) p.Min = v;
      if (!p.Max || v > *p.Max) p.Max = v;
      // Numbers that format alike share one distinct key.
      key = transform::FormatValue(cell);
    } else {
      key = std::string(cell.Text());
      if (p.Type == parser::Type::kDate) {
        // An empty earliest or latest counts as unset, so an empty text is replaced by the next
        // one seen.
        if (earliest.empty() || dateLess(key, earliest)) earliest = key;
        if (latest.empty() || dateLess(latest, key)) latest = key;
      }
    }
    ++p.Count;
    // The index is stored only for a new key, which keeps first-appearance order in keys.
    auto [it, isNew] = index.try_emplace(key, keys.size());
    if (isNew) keys.emplace_back(key, 0);
    ++keys[it->second].second;
  }
  p.Card = static_cast<int64_t>(keys.size());
  // Min and Max are dropped for non-number columns, even though foreign numbers set them above.
  if (p.Type != parser::Type::kNumber) {
    p.Min.reset();
    p.Max.reset();
  } else if (!values.empty()) {
    const size_t n = values.size();
    p.Mean = transform::MeanOf(values);
    if (n == 1) {
      p.Median = p.Q1 = p.Q3 = values[0];
      p.StdDev = p.IQR = p.MAD = 0.0;
    } else {
      // Ascending, and -0 before 0: "ascending" alone leaves the two in any
      // order, which shows in a quantile that falls among them.
      std::vector<double> s = values;
      std::sort(s.begin(), s.end(), [](double a, double b) {
        return a < b || (a == b && std::signbit(a) && !std::signbit(b));
      });
      p.Q1 = quantile7(s, 0.25);
      p.Median = quantile7(s, 0.5);
      p.Q3 = quantile7(s, 0.75);
      // IQR, StdDev and MAD stay unset when they overflow, for example with values near ±1e308.
      if (std::isfinite(*p.Q3 - *p.Q1)) p.IQR = *p.Q3 - *p.Q1;
      double ss = 0;
      for (double x : values) ss += (x - *p.Mean) * (x - *p.Mean);
      if (std::isfinite(ss) && std::isfinite(std::sqrt(ss / n))) p.StdDev = std::sqrt(ss / n);
      std::vector<double> dev;
      for (double x : s) dev.push_back(std::fabs(x - *p.Median));
      std::sort(dev.begin(), dev.end());
      double mad = quantile7(dev, 0.5);
      if (std::isfinite(mad)) p.MAD = mad;
    }
  }
  if (p.Type == parser::Type::kString || p.Type == parser::Type::kBoolean) {
    std::vector<size_t> list;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Keeps at most 8 indices, with counts descending. A later key enters a full list only with
      // a strictly greater count than the last, and it goes after equal counts, so ties favour
      // first appearance. Counts 5,3,5 give [0,2,1].
      if (list.size() < 8 || keys[i].second > keys[list.back()].second) {
        if (list.size() == 8) list.pop_back();
        size_t at = 0;
        while (at < list.size() && keys[list[at]].second >= keys[i].second) ++at;
        list.insert(list.begin() + static_cast<long>(at), i);
      }
    }
    for (size_t i : list) p.Top.push_back({truncateValue(keys[i].first), keys[i].second});
    // The list is complete only when every distinct key fits in it.
    p.TopComplete = keys.size() <= 8;
  }
  if (p.Type == parser::Type::kDate && p.Count > 0) {
    p.Dates.push_back(earliest);
    // A single instant gives one date.
    if (latest != earliest) p.Dates.push_back(latest);
  }
  return p;
}

inline Profile build(const parser::Table& t) {
  Profile p;
  p.Rows = static_cast<int64_t>(t.RowCount());
  for (size_t c = 0; c < t.ColumnCount(); ++c) p.Columns.push_back(column(t, c));
  std::set<std::string> seen;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    // Each row whose key was already seen counts once, so three equal rows give 2.
    if (!seen.insert(transform::EncodeRowKey(t.Row(r))).second) ++p.FullDuplicates;
  }
  // With no columns there are no missing patterns.
  if (t.ColumnCount() == 0) return p;
  std::map<std::string, size_t> index;
  std::vector<std::pair<std::vector<std::string>, int64_t>> pats;
  for (size_t r = 0; r < t.RowCount(); ++r) {
    std::vector<std::string> names;
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      if (t.At(r, c).IsNull()) names.push_back(t.Columns()[c].Name);
    }
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    std::string key;
    // Sorting first maps the same set of null columns to one key, with names joined by 0x1f.
    for (size_t i = 0; i < names.size(); ++i) key += (i ? "\x1f" : "") + names[i];
    auto [it, isNew] = index.try_emplace(key, pats.size());
    if (isNew) pats.emplace_back(names, 0);
    ++pats[it->second].second;
  }
  // The stable sort keeps first-appearance order among equal counts; the first 8 patterns are
  // listed and the remaining counts are summed.
  std::stable_sort(pats.begin(), pats.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < pats.size(); ++i) {
    if (i < 8) {
      p.MissingPatterns.push_back({pats[i].first, pats[i].second});
    } else {
      p.MissingPatternsOther += pats[i].second;
    }
  }
  return p;
}

}  // namespace orvinta::profile::reference
