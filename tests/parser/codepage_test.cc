#include <gtest/gtest.h>

#include "base/utf8.h"
#include "parser/internal/detect.h"
#include "parser/parser.h"

namespace orvinta::parser {
namespace {

// UTF-8 text encoded in a code page (every character must exist there).
std::string encode(CodePage cp, std::string_view utf8) {
  std::string out;
  base::ForEachRune(utf8, [&](char32_t r, size_t, int) {
    for (int b = 0; b < 256; ++b) {
      if (decodeByte(cp, static_cast<unsigned char>(b)) == r) {
        out.push_back(static_cast<char>(b));
        return;
      }
    }
    ADD_FAILURE() << "no byte for U+" << std::hex << static_cast<uint32_t>(r);
  });
  return out;
}

const std::string kProse =
    "Съешь же ещё этих мягких французских булок, да выпей чаю. В лесу родилась ёлочка, в "
    "лесу она росла. Отчёт о продажах за первый квартал показывает рост выручки.";

TEST(CodePages, KnownBytes) {
  struct Case {
    CodePage cp;
    unsigned char byte;
    char32_t want;
  } cases[] = {
      {CodePage::kCP1251, 0xC0, U'А'},        {CodePage::kCP1251, 0xFF, U'я'},
      {CodePage::kCP1251, 0xA8, U'Ё'},        {CodePage::kCP1251, 0xB8, U'ё'},
      {CodePage::kCP1251, 0x88, U'€'},        {CodePage::kCP1251, 0x98, 0x0098},
      {CodePage::kKOI8R, 0xC1, U'а'},         {CodePage::kKOI8R, 0xE1, U'А'},
      {CodePage::kKOI8R, 0xA3, U'ё'},         {CodePage::kKOI8R, 0xB3, U'Ё'},
      {CodePage::kCP866, 0x80, U'А'},         {CodePage::kCP866, 0xEF, U'я'},
      {CodePage::kCP866, 0xF1, U'ё'},         {CodePage::kISO88595, 0xB0, U'А'},
      {CodePage::kISO88595, 0xF1, U'ё'},      {CodePage::kISO88595, 0x80, 0x0080},
      {CodePage::kMacCyrillic, 0x80, U'А'},   {CodePage::kMacCyrillic, 0xDF, U'я'},
      {CodePage::kMacCyrillic, 0xDE, U'ё'},   {CodePage::kMacCyrillic, 0xFF, U'€'},
      {CodePage::kMacCyrillic, 0xA2, 0x0490}, {CodePage::kCP1251, 'A', U'A'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(decodeByte(c.cp, c.byte)), static_cast<uint32_t>(c.want))
        << static_cast<int>(c.cp) << " byte " << static_cast<int>(c.byte);
  }
  // The unassigned Windows-1251 byte decodes instead of spoiling the input.
  auto d = DecodeWith("cp1251", std::string("a\x98\xC0"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "a\u0098А");
  auto mac = DecodeWith("mac-cyrillic", std::string("\x80\xFF"));
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, "А€");
}

TEST(CodePages, WeightsFoldCase) {
  EXPECT_EQ(byteWeight(CodePage::kCP1251, 0xEE), 7);  // о
  EXPECT_EQ(byteWeight(CodePage::kCP1251, 0xCE), 7);  // О
  EXPECT_EQ(byteWeight(CodePage::kKOI8R, 0xB3), -3);  // Ё
  EXPECT_EQ(byteWeight(CodePage::kCP866, 'o'), 0);
  EXPECT_EQ(byteWeight(CodePage::kCP1251, 0x98), 0);
}

TEST(DetectLegacy, GuessesAndConfidence) {
  EXPECT_EQ(DetectLegacy("plain ascii").Name, "utf-8");
  EXPECT_TRUE(DetectLegacy("").Confident);
  EXPECT_EQ(DetectLegacy(kProse).Name, "utf-8");
  const CodePage pages[] = {CodePage::kCP1251, CodePage::kKOI8R, CodePage::kCP866,
                            CodePage::kISO88595, CodePage::kMacCyrillic};
  const std::string_view names[] = {"cp1251", "koi8-r", "cp866", "iso-8859-5", "mac-cyrillic"};
  for (int i = 0; i < 5; ++i) {
    std::string bytes = encode(pages[i], kProse);
    LegacyGuess g = DetectLegacy(bytes);
    if (pages[i] == CodePage::kMacCyrillic) {
      // Upper-case letters and я, ё tell Macintosh Cyrillic from Windows-1251.
      EXPECT_TRUE(g.Name == "mac-cyrillic" || g.Name == "cp1251") << g.Name;
    } else {
      EXPECT_EQ(g.Name, names[i]);
      EXPECT_TRUE(g.Confident) << names[i];
    }
    auto decoded = DecodeWith(names[i], bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, kProse) << names[i];
  }
  std::string koi = encode(CodePage::kKOI8R, kProse);
  EXPECT_EQ(DecodeLegacy(koi), kProse);
  // Three high bytes are never confident.
  EXPECT_FALSE(DetectLegacy(encode(CodePage::kKOI8R, "оно")).Confident);
  // Lower-case text without я and ё has the same bytes in Windows-1251 and
  // Macintosh Cyrillic; the earlier candidate wins.
  std::string plain = "отчет о продажах и выручке за квартал";
  ASSERT_EQ(encode(CodePage::kCP1251, plain), encode(CodePage::kMacCyrillic, plain));
  EXPECT_EQ(DetectLegacy(encode(CodePage::kCP1251, plain)).Name, "cp1251");
}

TEST(DecodeWith, Names) {
  std::string cp = encode(CodePage::kCP1251, "тест");
  EXPECT_EQ(*DecodeWith("utf-8", cp), cp);  // unchanged, valid or not
  EXPECT_EQ(*DecodeWith("cp1251", kProse), kProse);
  auto autoName = DecodeWith("auto", cp);
  ASSERT_FALSE(autoName);
  EXPECT_EQ(autoName.error().Message(), "parser: encoding \"auto\" is not an explicit value");
  auto upper = DecodeWith("UTF-8", cp);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "parser: unknown encoding \"UTF-8\"");
  EXPECT_FALSE(ValidEncoding("UTF-8"));
  EXPECT_TRUE(ValidEncoding("auto"));
  for (std::string_view e : Encodings()) EXPECT_TRUE(ValidEncoding(e)) << e;
  ASSERT_EQ(Encodings().size(), 6u);
  EXPECT_EQ(Encodings()[0], "utf-8");
  EXPECT_EQ(Encodings()[5], "mac-cyrillic");
}

std::string detectName(std::string_view name, std::string_view content) {
  auto f = Detect(name, content);
  return f ? std::string(FormatName(*f)) : "error: " + f.error().Message();
}

TEST(Detect, ByNameAndContent) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::string want;
  } cases[] = {
      {"data.CSV", "", "csv"},
      {"notes.tsv", "{", "csv"},
      {"a.Markdown", "", "md"},
      {"x.txt", "a,b\n1,2", "text"},
      {"x.yml", "", "yaml"},
      {"x.json", "", "json"},
      {"x.toml", "", "toml"},
      {"report.final/data", "a,b\n1,2\n", "csv"},
      {"table.dat", "[1]", "json"},
      {"", "# c\n\n  [[rows]]\na = 1", "toml"},
      {"", "[section]\na = 1", "json"},
      {"", "\xEF\xBB\xBF {\"a\":1}", "json"},
      {"", "| a | b |\n|---|---|", "md"},
      {"", "Intro text\n| a | b |\n|---|---|", "text"},
      {"", "name: x", "text"},
      {"", "a: 1\nb: 2", "yaml"},
      {"", "---\n# c\n- a: 1\n  b: 2\n", "yaml"},
      {"", "ERROR: x\nWARN: y", "text"},
      {"", "INFO: a\nINFO: b\nINFO: c\nkey: v", "text"},
      {"", "x;y;z\n1;2;3\n4;5;6\n7;8;9\n1;1;1\n2;2;2\n3;3;3\n4;4;4\n5;5;5\n6,6;6;6", "csv"},
      {"", "x;y;z\n1;2;3\n4;5;6\n7;8;9\n1;1;1\n2;2;2\n3;3;3\n4;4;4\n5,5;5;5\n6,6;6;6", "text"},
      {"", "a,b", "text"},
      {"", "a\tb\nc\td\n", "csv"},
      {"", "\"x,y\";z\n\"1,2\";3\n", "csv"},
      {"", "a b\u00a0c", "error: parser: detect: cannot determine input format"},
      {"", "a\x01z", "error: parser: detect: cannot determine input format"},
      {"", "\xC0\xC1", "error: parser: detect: cannot determine input format"},
      {"", " \n\t\xEF\xBB\xBF", "error: parser: detect: cannot determine input format"},
      {"", "\xEF\xBB\xBF \n\t", "error: parser: detect: parser: input is empty"},
      {"data", "", "error: parser: detect: parser: input is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectName(c.name, c.content), c.want) << c.name << " | " << c.content;
  }
  auto empty = Detect("", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyInput()));
}

}  // namespace
}  // namespace orvinta::parser
