// The provenance of extracted rows: every number found in the document, each
// row source a fragment of it, and the binding of each anchored row.

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/number.h"
#include "base/utf8.h"
#include "llm/internal/extract.h"

namespace orvinta::llm::internal {

namespace {

// The row index as stored, counting from zero.
std::string rowHead(size_t i, std::string_view name, size_t row) {
  return datasetWhere(i, name) + " rows[" + std::to_string(row) + "]";
}

// Reports the row counting from one; the message spells out which written forms are accepted and
// that three fraction digits read as thousands.
base::Error notInDocument(size_t i, std::string_view name, std::string_view column, size_t row,
                          double v) {
  return base::Error(
      datasetWhere(i, name) + ": " + std::string(column) + " row " + std::to_string(row + 1) +
      ": value " + base::FormatFloatG(v) +
      " is not present in the source document (as written, with a decimal comma like \"12,5\" "
      "or a scale word like \"120 тыс.\") \u2014 invented or misattributed numbers are "
      "rejected; a form with exactly three fraction digits (like \"1,234\") grounds as "
      "thousands: 1234, not 1.234");
}

base::Error sourceTooLong(size_t i, std::string_view name, size_t row, size_t runes) {
  return base::Error(rowHead(i, name, row) + ": source fragment is " + std::to_string(runes) +
                     " characters, max is " + std::to_string(kMaxRowSourceRunes) +
                     " \u2014 pick a shorter fragment containing the row values");
}

base::Error sourceNotVerbatim(size_t i, std::string_view name, size_t row) {
  return base::Error(rowHead(i, name, row) +
                     ": source is not a verbatim fragment of the source document \u2014 quote "
                     "the text exactly as written");
}

base::Error outsideFragment(size_t i, std::string_view name, size_t row, double v,
                            std::string_view column) {
  return base::Error(rowHead(i, name, row) + ": value " + base::FormatFloatG(v) + " (" +
                     std::string(column) +
                     ") is present in the document but outside the row source fragment \u2014 "
                     "the fragment must contain all values of its own row");
}

// The value as a key where -0 and 0 are one number.
uint64_t valueKey(double v) noexcept {
  // -0 == 0 is true, so both are stored as +0 and share a key; other values keep their exact bits.
  if (v == 0) v = 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The forms of each distinct number, built on first use.
class grounderCache {
 public:
  // Returns the grounder for v, building it the first time; later calls with the same key reuse
  // its tokenized forms.
  const numberGrounder& For(double v) {
    // The new entry's index is the current size, which emplace_back then fills.
    auto [it, inserted] = index_.try_emplace(valueKey(v), grounders_.size());
    if (inserted) grounders_.emplace_back(v);
    return grounders_[it->second];
  }

 private:
  std::unordered_map<uint64_t, size_t> index_;
  // A deque keeps the references returned by For valid when later values are appended.
  std::deque<numberGrounder> grounders_;
};

}  // namespace

// Gives, for example, "datasets[2] (x)" for index 2 and name x.
std::string datasetWhere(size_t i, std::string_view name) {
  return "datasets[" + std::to_string(i) + "] (" + std::string(name) + ")";
}

// Sets overlap on each anchor whose byte range [start, end) in the normalized document shares
// bytes with another anchor's range.
void markOverlaps(std::span<anchorInfo*> anchors) {
  std::vector<anchorInfo*> byStart(anchors.begin(), anchors.end());
  std::sort(byStart.begin(), byStart.end(),
            [](const anchorInfo* a, const anchorInfo* b) { return a->start < b->start; });
  // Ranges are never empty: a row meets an earlier-starting one exactly when
  // the latest end before it lies beyond its start, and a later-starting one
  // exactly when the next start lies before its end.
  size_t maxEnd = 0;
  // For [0,10), [5,12) and [20,30): the first overlaps because the next start, 5, lies before 10;
  // the second overlaps because the largest earlier end, 10, lies beyond 5; the third is
  // untouched.
  for (size_t k = 0; k < byStart.size(); ++k) {
    anchorInfo& a = *byStart[k];
    if (k > 0 && maxEnd > a.start) a.overlap = true;
    if (k + 1 < byStart.size() && byStart[k + 1]->start < a.end) a.overlap = true;
    maxEnd = std::max(maxEnd, a.end);
  }
}

namespace {

// What the provenance checks of one dataset share.
struct provenanceInput {
  // References into the caller's data; the struct lives only for one rowProvenance call.
  size_t i;
  std::string_view name;
  const sourceDoc& doc;
  const extractDataset& ds;
  const parser::Table& table;
  std::vector<size_t> numberCols;
};

// Sources live here, unmoved, while the fragment indexes view them.
struct rowAnchors {
  // Sized to the row count up front and never resized, so each tokenIndex in fragments keeps
  // viewing its own source string.
  std::vector<std::string> sources;
  std::vector<std::optional<anchorInfo>> anchors;
  std::vector<std::optional<tokenIndex>> fragments;
};

// Indexes of the number columns, in column order.
std::vector<size_t> numberColumns(const parser::Table& table) {
  const auto& columns = table.Columns();
  std::vector<size_t> numberCols;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].Type == parser::Type::kNumber) numberCols.push_back(c);
  }
  return numberCols;
}

// Every number of the dataset somewhere in the document.
base::Expected<void> groundInDocument(const provenanceInput& in, grounderCache& grounders,
                                      rowProvenanceResult& res) {
  // Stops at the first number found nowhere in the document; blank and non-number cells are
  // skipped, and ambiguity from any match is kept.
  const auto& columns = in.table.Columns();
  for (size_t r = 0; r < in.table.RowCount(); ++r) {
    for (size_t c : in.numberCols) {
      parser::Cell cell = in.table.At(r, c);
      if (!cell.IsNumber()) continue;
      grounding g = grounders.For(cell.Number()).In(*in.doc.index);
      if (!g.found) {
        return base::Unexpected(notInDocument(in.i, in.name, columns[c].Name, r, cell.Number()));
      }
      res.ambiguous = res.ambiguous || g.ambiguous;
    }
  }
  return {};
}

// Every number of row r inside the row's own fragment.
base::Expected<void> groundInFragment(const provenanceInput& in, size_t r,
                                      const tokenIndex& fragment, grounderCache& grounders,
                                      rowProvenanceResult& res) {
  // Same check against the row's own fragment; a failure here means the value was found in the
  // document, since groundInDocument ran first, but not in this fragment.
  const auto& columns = in.table.Columns();
  for (size_t c : in.numberCols) {
    parser::Cell cell = in.table.At(r, c);
    if (!cell.IsNumber()) continue;
    grounding g = grounders.For(cell.Number()).In(fragment);
    if (!g.found) {
      return base::Unexpected(outsideFragment(in.i, in.name, r, cell.Number(), columns[c].Name));
    }
    res.ambiguous = res.ambiguous || g.ambiguous;
  }
  return {};
}

// Where row r's fragment lies, and whether its other values and its kind
// agree with the fragment's words.
void describeAnchor(const provenanceInput& in, size_t r, const fragmentFinder::found& where,
                    const std::string& source, const std::string& kind, anchorInfo& a) {
  const auto& columns = in.table.Columns();
  // start and end are byte offsets in the normalized document, and source is normalized too, so
  // its size gives the end.
  a.start = where.start;
  a.end = where.start + source.size();
  a.unique = where.unique;
  // Lowercased tokens, which the kind markers and the value sequences are compared with.
  a.tokens = lowerTokens(source);
  a.valuesIn = true;
  // Each non-number column with value sequences must have at least one variant among the
  // fragment's tokens; the loop stops at the first that has none, and cells with no sequences are
  // not required.
  for (size_t c = 0; c < columns.size() && a.valuesIn; ++c) {
    if (columns[c].Type == parser::Type::kNumber) continue;
    auto seqs = valueTokenSeqs(columns[c].Type, in.table.At(r, c));
    if (seqs.empty()) continue;
    a.valuesIn = std::any_of(seqs.begin(), seqs.end(), [&](const std::vector<std::string>& q) {
      return tokensOccur(std::span<const std::string>(a.tokens), std::span<const std::string>(q));
    });
  }
  a.kindOK = kindConsistentWithAnchor(kind, a.tokens);
}

// Each row's kind, and for a row with a source its verbatim fragment of the
// document and its anchor there.
base::Expected<void> anchorRows(const provenanceInput& in, grounderCache& grounders, rowAnchors& ra,
                                rowProvenanceResult& res) {
  const size_t rows = in.table.RowCount();
  res.kinds.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    // ds.Rows is indexed by table row, so it needs at least RowCount entries.
    const extractRow& row = in.ds.Rows[r];
    std::string kind(base::TrimSpace(row.Kind));
    // A blank kind counts as "fact"; a kind is kept for every row, anchored or not, so kinds stays
    // row-aligned.
    res.kinds.push_back(kind.empty() ? "fact" : kind);
    std::string_view source = base::TrimSpace(row.Source);
    if (source.empty()) continue;
    // Collapsing white space lets a fragment copied across line breaks match the normalized
    // document.
    std::string s = normalizeSourceText(source);
    // Counted in runes after normalization, so collapsed white space does not count against the
    // limit.
    if (size_t runes = base::RuneCount(s); runes > kMaxRowSourceRunes) {
      return base::Unexpected(sourceTooLong(in.i, in.name, r, runes));
    }
    const fragmentFinder::found where = in.doc.fragments->Find(s);
    if (where.start == std::string_view::npos) {
      return base::Unexpected(sourceNotVerbatim(in.i, in.name, r));
    }
    // The source is stored before the index is built because the index views the stored string,
    // not the local one.
    ra.sources[r] = std::move(s);
    const tokenIndex& fragment = ra.fragments[r].emplace(ra.sources[r]);
    // Any row number outside the row's own fragment rejects the whole dataset before its anchor is
    // recorded.
    ORVINTA_RETURN_IF_ERROR(groundInFragment(in, r, fragment, grounders, res));
    describeAnchor(in, r, where, ra.sources[r], res.kinds[r], ra.anchors[r].emplace());
  }
  return {};
}

// Numbers of other rows inside a row's fragment.
void markForeign(const provenanceInput& in, grounderCache& grounders, rowAnchors& ra) {
  const size_t rows = in.table.RowCount();
  // Distinct numbers of the whole table; collection stops once their count passes
  // kMaxForeignCheckValues, and then no row is checked.
  std::vector<double> distinct;
  {
    std::unordered_set<uint64_t> seen;
    for (size_t r = 0; r < rows && distinct.size() <= kMaxForeignCheckValues; ++r) {
      for (size_t c : in.numberCols) {
        parser::Cell cell = in.table.At(r, c);
        if (cell.IsNumber() && seen.insert(valueKey(cell.Number())).second) {
          distinct.push_back(cell.Number());
        }
      }
    }
  }
  // Over the limit the check is skipped, leaving every foreign flag false.
  if (distinct.size() > kMaxForeignCheckValues) return;
  // A row is foreign when its fragment holds a number of another row that is not also one of its
  // own: with row A holding 10 and 20 and row B holding 30, a fragment of A that mentions 30 marks
  // A.
  for (size_t r = 0; r < rows; ++r) {
    if (!ra.anchors[r]) continue;
    std::unordered_set<uint64_t> own;
    for (size_t c : in.numberCols) {
      parser::Cell cell = in.table.At(r, c);
      if (cell.IsNumber()) own.insert(valueKey(cell.Number()));
    }
    for (double v : distinct) {
      if (own.contains(valueKey(v))) continue;
      if (grounders.For(v).In(*ra.fragments[r]).found) {
        ra.anchors[r]->foreign = true;
        break;
      }
    }
  }
}

// The columns that name a row's entity and period: the declared ones, or
// else every text and date column.
std::vector<size_t> keyColumns(const provenanceInput& in) {
  const auto& columns = in.table.Columns();
  std::vector<size_t> keyCols;
  // Declared columns are resolved by name; a name with no column is ignored, and sort plus unique
  // keeps one entry when both name the same column; declared names that all fail to resolve leave
  // the list empty, so no row is grouped.
  if (!in.ds.EntityColumn.empty() || !in.ds.PeriodColumn.empty()) {
    for (const std::string* col : {&in.ds.EntityColumn, &in.ds.PeriodColumn}) {
      if (col->empty()) continue;
      int c = in.table.ColumnIndex(*col);
      if (c >= 0) keyCols.push_back(static_cast<size_t>(c));
    }
    std::sort(keyCols.begin(), keyCols.end());
    keyCols.erase(std::unique(keyCols.begin(), keyCols.end()), keyCols.end());
  } else {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].Type == parser::Type::kString || columns[c].Type == parser::Type::kDate) {
        keyCols.push_back(c);
      }
    }
  }
  return keyCols;
}

// The rows of each entity and period, groups in the order they first appear;
// rows with no key text belong to none.
std::vector<std::vector<size_t>> keyGroups(const provenanceInput& in,
                                           const std::vector<size_t>& keyCols) {
  // Cells are lowercased and joined with a NUL byte, so "ab"+"c" and "a"+"bc" give different keys;
  // only non-empty text cells take part.
  std::unordered_map<std::string, size_t> groupOf;
  std::vector<std::vector<size_t>> groups;
  for (size_t r = 0; r < in.table.RowCount(); ++r) {
    std::string key;
    bool any = false;
    for (size_t c : keyCols) {
      parser::Cell cell = in.table.At(r, c);
      if (!cell.IsText() || cell.Text().empty()) continue;
      if (any) key.push_back('\0');
      key += base::ToLowerText(cell.Text());
      any = true;
    }
    // A row with no text in any key column is left out of all groups.
    if (key.empty()) continue;
    auto [it, inserted] = groupOf.try_emplace(std::move(key), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  return groups;
}

// Row r's numbers by column, with a blank cell told apart from any number.
std::string numberSignature(const provenanceInput& in, size_t r) {
  // Each number column contributes its index and then '=' with the eight raw bytes of valueKey, or
  // '~' when blank, so only rows with equal numbers give equal signatures.
  std::string sig;
  for (size_t c : in.numberCols) {
    parser::Cell cell = in.table.At(r, c);
    sig.append(std::to_string(c));
    if (cell.IsNumber()) {
      uint64_t k = valueKey(cell.Number());
      sig.push_back('=');
      sig.append(reinterpret_cast<const char*>(&k), sizeof k);
    } else {
      sig.push_back('~');
    }
  }
  return sig;
}

// Rows of one entity and period whose numbers disagree; a correction anchored
// last in the document stands.
std::vector<bool> conflictedRows(const provenanceInput& in, const rowAnchors& ra,
                                 const std::vector<std::string>& kinds) {
  // A group of two or more rows with at least two distinct signatures is in conflict.
  std::vector<bool> conflicted(in.table.RowCount(), false);
  for (const std::vector<size_t>& members : keyGroups(in, keyColumns(in))) {
    if (members.size() < 2) continue;
    std::unordered_set<std::string> sigs;
    for (size_t r : members) sigs.insert(numberSignature(in, r));
    if (sigs.size() < 2) continue;
    // The candidate is the member whose anchor starts latest; an unanchored member never is, and a
    // tie keeps the earlier member.
    std::optional<size_t> candidate;
    for (size_t r : members) {
      if (ra.anchors[r] && (!candidate || ra.anchors[r]->start > ra.anchors[*candidate]->start)) {
        candidate = r;
      }
    }
    // Every member is marked except the candidate when its kind is "correction": if rows 3 and 7
    // differ and row 7 is anchored later as a correction, only row 3 is conflicted; were row 7 a
    // fact, both would be.
    for (size_t r : members) {
      if (candidate && r == *candidate && kinds[r] == "correction") continue;
      conflicted[r] = true;
    }
  }
  return conflicted;
}

}  // namespace

// Document grounding and row anchoring can reject the whole dataset; the later marks can only take
// away a row's binding.
base::Expected<rowProvenanceResult> rowProvenance(size_t i, std::string_view name,
                                                  const sourceDoc& doc, const extractDataset& ds,
                                                  const parser::Table& table) {
  const size_t rows = table.RowCount();
  const provenanceInput in{.i = i,
                           .name = name,
                           .doc = doc,
                           .ds = ds,
                           .table = table,
                           .numberCols = numberColumns(table)};
  grounderCache grounders;
  rowProvenanceResult res;
  // Whole-document grounding runs first, so an invented number is reported as such rather than as
  // a fragment mismatch.
  ORVINTA_RETURN_IF_ERROR(groundInDocument(in, grounders, res));

  rowAnchors ra{.sources = std::vector<std::string>(rows),
                .anchors = std::vector<std::optional<anchorInfo>>(rows),
                .fragments = std::vector<std::optional<tokenIndex>>(rows)};
  ORVINTA_RETURN_IF_ERROR(anchorRows(in, grounders, ra, res));
  // Pointers into ra.anchors stay valid because that vector is not resized after this.
  std::vector<anchorInfo*> anchored;
  for (auto& a : ra.anchors) {
    if (a) anchored.push_back(&*a);
  }
  markOverlaps(anchored);
  markForeign(in, grounders, ra);
  std::vector<bool> conflicted = conflictedRows(in, ra, res.kinds);

  // A row without an anchor keeps false.
  res.binding.assign(rows, false);
  for (size_t r = 0; r < rows; ++r) {
    if (!ra.anchors[r]) continue;
    anchorInfo& a = *ra.anchors[r];
    a.conflicted = conflicted[r];
    // Binding needs the fragment to occur once in the document, hold the row's other values, agree
    // with its kind, overlap no other fragment, carry no other row's number and lie outside any
    // conflict.
    res.binding[r] =
        a.unique && a.valuesIn && a.kindOK && !a.overlap && !a.foreign && !a.conflicted;
  }
  // Moved only after the last use of the fragment indexes that view these strings; unanchored rows
  // keep an empty source.
  res.sources = std::move(ra.sources);
  return res;
}

}  // namespace orvinta::llm::internal
