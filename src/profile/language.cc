#include "base/utf8.h"
#include "profile/profile.h"

namespace orvinta::profile {

namespace {

struct ScriptCounts {
  uint64_t cyrillic = 0;
  uint64_t latin = 0;

  void add(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        latin += static_cast<uint64_t>((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
        ++i;
        continue;
      }
      base::DecodedRune d = base::DecodeRune(s, i);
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

std::string_view DataLanguage(std::span<const parser::Table> tables) {
  ScriptCounts n;
  for (const parser::Table& t : tables) {
    for (const parser::Column& c : t.Columns()) n.add(c.Name);
    for (size_t c = 0; c < t.ColumnCount(); ++c) {
      const parser::ColumnData& col = t.Data(c);
      if (col.Numbers() != nullptr) continue;  // numbers and nulls only
      for (size_t r = 0; r < col.Size(); ++r) {
        parser::Cell cell = col.At(r);
        if (cell.IsText()) n.add(cell.Text());
      }
    }
  }
  if (n.cyrillic == 0 && n.latin == 0) return "en";
  // Cyrillic / (Cyrillic + Latin) >= 0.2, in integers.
  const unsigned __int128 cyr = n.cyrillic;
  const unsigned __int128 lat = n.latin;
  return lat <= 4 * cyr ? "ru" : "en";
}

}  // namespace orvinta::profile
