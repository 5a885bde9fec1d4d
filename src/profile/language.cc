#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "base/utf8.h"
#include "profile/profile.h"

namespace orvinta::profile {

namespace {

enum Script : uint8_t { kOther = 0, kLatin = 1, kCyrillic = 2 };

// A thread takes parts of columns in batches of about
// 1/kLanguageBatchesPerLane of its share.
constexpr size_t kLanguageBatchesPerLane = 64;
// The rows of the parts that a long column is cut into.
constexpr size_t kLanguagePartRows = size_t{1} << 16;

// The scripts of U+0000 to U+07FF, the one- and two-byte UTF-8 range where
// Latin and Cyrillic texts spend nearly all their characters.
const std::array<uint8_t, 0x800>& lowScripts() {
  static const std::array<uint8_t, 0x800> table = [] {
    std::array<uint8_t, 0x800> t{};
    for (char32_t r = 0; r < 0x800; ++r) {
      t[r] = base::IsCyrillic(r) ? kCyrillic : base::IsLatin(r) ? kLatin : kOther;
    }
    return t;
  }();
  return table;
}

struct ScriptCounts {
  uint64_t cyrillic = 0;
  uint64_t latin = 0;

  void add(std::string_view s, const std::array<uint8_t, 0x800>& low) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
      // Eight ASCII bytes at once: the letters are the bytes that, with the
      // case bit set, lie from 'a' to 'z'.
      if (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) == 0) {
          const uint64_t x = w | 0x2020202020202020ULL;
          const uint64_t atLeastA = x + 0x1F1F1F1F1F1F1F1FULL;  // 0x80 - 'a'
          const uint64_t aboveZ = x + 0x0505050505050505ULL;    // 0x80 - ('z' + 1)
          // The letters' high bits, one per byte, summed by a multiply:
          // the machine baseline has no population-count instruction.
          const uint64_t letters = (atLeastA & ~aboveZ & 0x8080808080808080ULL) >> 7;
          latin += (letters * 0x0101010101010101ULL) >> 56;
          i += 8;
          continue;
        }
      }
      const unsigned char b = p[i];
      if (b < 0x80) {
        latin += low[b] == kLatin;
        ++i;
        continue;
      }
      if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        const uint8_t sc = low[(static_cast<char32_t>(b & 0x1F) << 6) | (p[i + 1] & 0x3F)];
        cyrillic += sc == kCyrillic;
        latin += sc == kLatin;
        i += 2;
        continue;
      }
      const base::DecodedRune d = base::DecodeRune(s, i);
      if (base::IsCyrillic(d.rune)) {
        ++cyrillic;
      } else if (base::IsLatin(d.rune)) {
        ++latin;
      }
      i += static_cast<size_t>(d.size);
    }
  }
};

}  // namespace

// The counts of the texts met last, by where their bytes lie: a column that
// keeps one copy of each distinct value hands out the same bytes for equal
// cells, whose counts are then added without reading them again. Bytes of a
// table do not change while it lives, so the same place and length are the
// same text, in any column of any table.
class textCache {
 public:
  void add(std::string_view s, const std::array<uint8_t, 0x800>& low, ScriptCounts& n) {
    const auto at = reinterpret_cast<uintptr_t>(s.data());
    entry& e = entries_[((at ^ s.size()) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits)];
    if (e.data != s.data() || e.size != s.size()) {
      ScriptCounts one;
      one.add(s, low);
      e = entry{s.data(), s.size(), one.cyrillic, one.latin};
    }
    n.cyrillic += e.cyrillic;
    n.latin += e.latin;
  }

 private:
  static constexpr int kBits = 8;
  struct entry {
    const char* data = nullptr;
    size_t size = 0;
    uint64_t cyrillic = 0;
    uint64_t latin = 0;
  };
  std::array<entry, size_t{1} << kBits> entries_{};
};

std::string_view DataLanguage(std::span<const parser::Table> tables) {
  const auto& low = lowScripts();
  ScriptCounts n;
  std::vector<const parser::ColumnData*> textColumns;
  for (const parser::Table& t : tables) {
    for (const parser::Column& c : t.Columns()) n.add(c.Name, low);
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      const parser::ColumnData& col = t.Data(c);
      // A column of numbers and nulls only holds no text.
      if (col.Size() > 0 && col.Numbers() == nullptr) textColumns.push_back(&col);
    }
  }
  // The cells are counted in parallel, each thread into its own counts,
  // which add up to the same totals however the work was shared out. A long
  // column is cut into parts of rows, so that a table of a few long text
  // columns keeps every thread busy; a thread takes parts in batches, so
  // that a table of very many short columns costs no more per column than
  // one thread would.
  struct part {
    const parser::ColumnData* col;
    size_t begin, end;
  };
  std::vector<part> parts;
  for (const parser::ColumnData* col : textColumns) {
    for (size_t r = 0; r < col->Size(); r += kLanguagePartRows) {
      parts.push_back({col, r, std::min(col->Size(), r + kLanguagePartRows)});
    }
  }
  const size_t lanes = std::min(base::ThreadCount(), parts.size());
  const size_t batch =
      std::max<size_t>(1, parts.size() / (std::max<size_t>(lanes, 1) * kLanguageBatchesPerLane));
  std::vector<ScriptCounts> counts(lanes);
  std::atomic<size_t> next{0};
  base::ParallelFor(lanes, [&](size_t lane) {
    textCache cache;
    ScriptCounts& mine = counts[lane];
    for (;;) {
      const size_t begin = next.fetch_add(batch, std::memory_order_relaxed);
      if (begin >= parts.size()) break;
      for (size_t i = begin; i < std::min(parts.size(), begin + batch); ++i) {
        const part& p = parts[i];
        for (size_t r = p.begin; r < p.end; ++r) {
          parser::Cell cell = p.col->At(r);
          if (cell.IsText()) cache.add(cell.Text(), low, mine);
        }
      }
    }
  });
  for (const ScriptCounts& c : counts) {
    n.cyrillic += c.cyrillic;
    n.latin += c.latin;
  }
  if (n.cyrillic == 0 && n.latin == 0) return "en";
  // Cyrillic / (Cyrillic + Latin) >= 0.2, in integers.
  const unsigned __int128 cyr = n.cyrillic;
  const unsigned __int128 lat = n.latin;
  return lat <= 4 * cyr ? "ru" : "en";
}

}  // namespace orvinta::profile
