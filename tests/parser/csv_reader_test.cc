#include "parser/csv_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "base/file.h"
#include "base/parallel.h"
#include "base/text.h"
#include "parser/internal/csv.h"
#include "parser/parser.h"
#include "support/temp_dir.h"

namespace orvinta::parser {
namespace {

using Fields = std::vector<std::vector<std::string>>;

std::string show(const Fields& f) {
  std::string out;
  for (const auto& r : f) {
    out += "[";
    for (const auto& x : r) out += base::Quote(x) + " ";
    out += "]";
  }
  return out;
}

Fields fieldsOf(const std::vector<CSVRecord>& recs) {
  Fields out;
  for (const auto& r : recs) out.push_back(r.fields);
  return out;
}

TEST(CSVRecords, LenientQuotes) {
  struct Case {
    std::string_view text;
    Fields want;
  } cases[] = {
      {"\"a\"\"b\",c", {{"a\"b", "c"}}},
      {"\"a\"b\",c", {{"a\"b", "c"}}},
      {"\"a,b\nc", {{"a,b\nc"}}},                    // never closed: runs to the end
      {"\"a\r\nb\",c\r\n", {{"a\nb", "c"}}},         // CRLF inside quotes becomes LF
      {"\"a\rb\",c", {{"a\rb", "c"}}},               // a lone CR stays
      {"\"ab\r", {{"ab"}}},                          // CR before the end is dropped
      {"a,\"b\"\r\nc,d", {{"a", "b"}, {"c", "d"}}},  // a quote before CRLF closes
      {"a,\"b\"\r", {{"a", "b"}}},
      {"a,\"b\"\rx", {{"a", "b\"\rx"}}},
      {" \"a\",b", {{" \"a\"", "b"}}},  // a blank before the quote: ordinary quotes
      {"a\"b,c", {{"a\"b", "c"}}},
      {"\"\",\"\"\"\"", {{"", "\""}}},
      {"a,b\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},  // an empty line is skipped
      {"a\n \nb", {{"a"}, {" "}, {"b"}}},          // a line of blanks is a record
      {"a\r\n\r\nb\r", {{"a"}, {"b"}}},
      {"a\r\r\nb", {{"a\r"}, {"b"}}},
      {"a,", {{"a", ""}}},
      {"a,\"", {{"a", ""}}},
      {"\"a\"\"\",b", {{"a\"", "b"}}},
      {"\"a\"\",b\nc\",d", {{"a\",b\nc", "d"}}},
      {"", {}},
      {"\n\n", {}},
      {"\r", {}},
  };
  for (const auto& c : cases) {
    auto plain = readCSVRecords(c.text, ',');
    ASSERT_TRUE(plain) << c.text;
    EXPECT_EQ(fieldsOf(*plain), c.want) << base::Quote(c.text) << " got " << show(fieldsOf(*plain));
    auto fast = splitCSVRecords(c.text, ',');
    ASSERT_TRUE(fast) << c.text;
    EXPECT_EQ(fieldsOf(*fast), c.want) << base::Quote(c.text) << " fast " << show(fieldsOf(*fast));
  }
}

TEST(CSVRecords, LinesOfRecordsAndTheFieldCountError) {
  std::string_view text = "\na,b\n\"x\ny\",2\n\n1,2,3\n";
  auto plain = readCSVRecords(text, ',');
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "record on line 6: wrong number of fields");
  auto fast = splitCSVRecords(text, ',');
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().Message(), "record on line 6: wrong number of fields");

  auto ok = readCSVRecords("\na,b\n\"x\ny\",2\n\n1,2\n", ',');
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].line, 2);
  EXPECT_EQ((*ok)[1].line, 3);
  EXPECT_EQ((*ok)[2].line, 6);
}

TEST(DetectDelimiter, Rule) {
  std::string tenLines;
  for (int i = 0; i < 10; ++i) tenLines += i < 5 ? "a;b;c;d,e\n" : "a,b\n";
  std::string quotedBreaks = "\"x\ny;z;w\nv;u\",a\n1,2\n3,4\n";
  struct Case {
    std::string_view sample;
    char want;
  } cases[] = {
      {"name;note\nx;\"a,b,c\"\ny;\"d,e\"\n", ';'},
      {"a,b;c;d", ';'},  // one line: the largest count
      {"abc", ','},      // one line without any candidate
      {"a\tb;c", ';'},   // equal counts: the earlier candidate
      {tenLines, ','},   // semicolons in 5 of 10 lines are below 60 %
      {"a,b;c\nd,e;f\n", ','},
      {"a\tb\nc\td\n", '\t'},
      {"\n\n", ','},
      {quotedBreaks, ','},
      {"a;b\r\nc;d\r\n", ';'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectDelimiter(c.sample), c.want) << base::Quote(c.sample);
  }
}

std::string errorOrShape(const base::Expected<Table>& t) {
  if (!t) return "error: " + t.error().Message();
  std::string out;
  for (const auto& c : t->Columns()) out += c.Name + ":" + std::string(TypeName(c.Type)) + " ";
  return out + std::to_string(t->RowCount());
}

TEST(ParseCSV, TablesAndMessages) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "error: parser: csv: parser: input is empty"},
      {"\n\r\n", "error: parser: csv: parser: input is empty"},
      {"a,b\n1,2,3\n", "error: parser: csv: record on line 2: wrong number of fields"},
      {" \na,b\n", "error: parser: csv: record on line 2: wrong number of fields"},
      {"\na,b\n1,x\n", "a:number b:string 1"},
      {"a,b\n", "a:string b:string 0"},
      {"a,a\n1,2\n",
       "error: parser: csv: duplicate column name \"a\" (columns 1 and 2) — rename "
       "one of the columns in the source data"},
      {"a, \n1,2\n", "error: parser: csv: column 2 has an empty name"},
      // A line of NUL bytes is one long name.
      {std::string(kMaxColumnNameBytes + 1, '\0'),
       "error: parser: csv: column 1 has a name of 16385 bytes, over the limit of 16384 — "
       "shorten the name in the source data"},
      {"\xEF\xBB\xBFid;name\n1;x\n", "id:number name:string 1"},
      {"d\tb\n2024-01-05\ttrue\n2024-02-01\tfalse\n", "d:date b:boolean 2"},
      {"abc\n1\n", "abc:number 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOrShape(parseCSV(c.input)), c.want) << base::Quote(c.input);
    EXPECT_EQ(errorOrShape(parseCSVPlain(c.input)), c.want) << base::Quote(c.input);
  }
  auto empty = parseCSV("");
  EXPECT_TRUE(empty.error().Is(ErrEmptyInput()));
}

// The 64 KiB delimiter window includes a leading byte order mark: the same
// bytes after a mark end three bytes earlier, before the two commas that
// would otherwise outvote the semicolon. (Empty lines fill the window: they
// are neither records nor sampled lines, and a name may not be that long.)
TEST(ParseCSV, DelimiterWindowCountsTheByteOrderMark) {
  std::string body = std::string(65531, '\n') + "a;,,\nx;y,,\n";
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"\xEF\xBB\xBF" + body, "a:string ,,:string 1"},
      {body, "error: parser: csv: column 2 has an empty name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOrShape(parseCSV(c.input)), c.want) << c.input.size();
    EXPECT_EQ(errorOrShape(parseCSVPlain(c.input)), c.want) << c.input.size();
  }
}

// A file of at least a megabyte is mapped and read in place, and a column
// of numbers with a word among them is read a second time for its text
// cells. Bytes written into the file between the passes show through; where
// they change the records the second pass finds, the table is refused, in
// one piece and in chunks alike. Bytes that keep the records are read.
TEST(ParseCSV, InputChangedBetweenThePassesIsRefused) {
  testsupport::TempDir dir;
  const std::string path = dir / "mapped.csv";
  std::string csv = "a,b\n";
  while (csv.size() < base::kMapMinBytes + 4096) csv += "x,1\n";
  csv += "y,z\n";
  const size_t record = csv.size() / 2 / 4 * 4;  // the start of a record in the middle
  ASSERT_EQ(csv.substr(record, 4), "x,1\n");
  const std::string changed = "parser: csv: " + ErrInputChanged().Message();
  struct Case {
    const char* name;
    size_t at;
    std::string bytes;
    std::string want;  // an error, or the shape of the table
  } cases[] = {
      {"a record loses its second field", record + 1, ";", changed},
      {"a quote runs to the end", record + 2, "\"", changed},
      {"the same records", record + 2, "2", "a:string b:string "},
  };
  for (size_t chunk : {size_t{0}, size_t{64} << 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
      auto heap = base::ReadRegularFileShared(path);
      ASSERT_TRUE(heap);
      bool wrote = false;
      auto t = internal::parseCSVChunked(*heap, chunk, [&] {
        wrote = ::pwrite(fd, c.bytes.data(), c.bytes.size(), static_cast<off_t>(c.at)) ==
                static_cast<ssize_t>(c.bytes.size());
      });
      ::close(fd);
      ASSERT_TRUE(wrote);
      ASSERT_EQ((**heap).substr(c.at, c.bytes.size()), c.bytes) << "the mapping shows the write";
      std::string got = errorOrShape(t);
      if (t) got.resize(got.rfind(' ') + 1);
      EXPECT_EQ(got, c.want.starts_with("parser") ? "error: " + c.want : c.want);
      if (!t) {
        EXPECT_TRUE(t.error().Is(ErrInputChanged()));
      }
    }
  }
}

TEST(ParseCSV, CellsViewTheDecodedInput) {
  auto t = parseCSV("n,s,e\n 12 ,\" x \",\n3,\"a\"\"b\",\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->At(0, 0), Cell::Number(12));
  EXPECT_EQ(t->At(0, 1), Cell::Text("x"));
  EXPECT_EQ(t->At(1, 1), Cell::Text("a\"b"));
  EXPECT_TRUE(t->At(0, 2).IsNull());
  EXPECT_EQ(t->Columns()[2].Type, Type::kString);
  // Copies of the table keep the input alive.
  Table copy = *t;
  t = base::Unexpected(base::Error("gone"));
  EXPECT_EQ(copy.At(0, 1).Text(), "x");
}

TEST(ParseCSV, LegacyBytesAreDecoded) {
  // "имя,город\nОля,Тверь\n" in Windows-1251.
  std::string cp = "\xE8\xEC\xFF,\xE3\xEE\xF0\xEE\xE4\n\xCE\xEB\xFF,\xD2\xE2\xE5\xF0\xFC\n";
  auto t = parseCSV(cp);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Columns()[0].Name, "имя");
  EXPECT_EQ(t->At(0, 1), Cell::Text("Тверь"));
}

// Random texts over the characters that matter to the quote rules: the plain
// record reader and the fast splitter agree on every one.
TEST(ParseCSV, SplitterAgreesWithThePlainReader) {
  const std::string_view pieces[] = {"a",  "1",    "\"", "\"\"", ",",  ";", "\t",  "\n",
                                     "\r", "\r\n", " ",  "x\"y", "bc", "2", "\"\n"};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    for (char d : {',', ';', '\t'}) {
      auto plain = readCSVRecords(text, d);
      auto fast = splitCSVRecords(text, d);
      ASSERT_EQ(plain.has_value(), fast.has_value()) << base::Quote(text);
      if (!plain) {
        ASSERT_EQ(plain.error().Message(), fast.error().Message()) << base::Quote(text);
        continue;
      }
      ASSERT_EQ(plain->size(), fast->size()) << base::Quote(text);
      for (size_t r = 0; r < plain->size(); ++r) {
        ASSERT_EQ((*plain)[r].fields, (*fast)[r].fields) << base::Quote(text);
        ASSERT_EQ((*plain)[r].line, (*fast)[r].line) << base::Quote(text);
      }
    }
  }
}

void PrintDiffs(const Table& a, const Table& b, std::string& out) {
  if (a.Columns() != b.Columns()) out += "columns differ; ";
  if (a.RowCount() != b.RowCount()) out += "rows differ; ";
  if (a.Inference() != b.Inference()) out += "inference differs; ";
}

// Generated tables with mixed kinds, quotes, blanks and deviating cells: the
// fast reader builds exactly the table and diagnostics of the plain route.
TEST(ParseCSV, FastReaderAgreesWithThePlainRoute) {
  std::mt19937 rng(11);
  const std::vector<std::vector<std::string_view>> kinds = {
      {"1", "-2.5", "3e2", "0.125", "1e400", "007", "1,5", "12%", "NA"},
      {"true", "false", "TRUE"},
      {"2024-01-05", "2024-02-29T10:00:00Z", "2023-02-29", "01/02/2026"},
      {"north", "south", "x\"y", "a,b", " pad ", "n/a", "1 234,50"},
  };
  for (int iter = 0; iter < 3000; ++iter) {
    const int cols = 1 + static_cast<int>(rng() % 5);
    const int rows = static_cast<int>(rng() % 12);
    std::vector<int> kind(cols);
    for (int& k : kind) k = static_cast<int>(rng() % kinds.size());
    char d = ",;\t"[rng() % 3];
    std::string eol = rng() % 3 == 0 ? "\r\n" : "\n";
    std::string text;
    for (int c = 0; c < cols; ++c) {
      if (c) text += d;
      text += "c" + std::to_string(c);
    }
    text += eol;
    for (int r = 0; r < rows; ++r) {
      int width = cols;
      if (rng() % 40 == 0) width += rng() % 2 ? 1 : -1;
      for (int c = 0; c < width; ++c) {
        if (c) text += d;
        if (rng() % 6 == 0) continue;  // blank
        const auto& pool = kinds[(rng() % 8 == 0) ? rng() % kinds.size() : kind[c % cols]];
        // Mostly the column's first value kind, sometimes any.
        std::string_view v = pool[rng() % 4 == 0 ? rng() % pool.size() : 0];
        bool quote = rng() % 4 == 0 || v.find_first_of(",;\t\"") != std::string_view::npos;
        if (quote) {
          text += '"';
          for (char ch : v) text += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          text += '"';
        } else {
          text += v;
        }
      }
      text += eol;
      if (rng() % 10 == 0) text += eol;  // an empty line
    }
    auto fast = parseCSV(text);
    auto plain = parseCSVPlain(text);
    ASSERT_EQ(fast.has_value(), plain.has_value()) << base::Quote(text);
    if (!fast) {
      ASSERT_EQ(fast.error().Message(), plain.error().Message());
      continue;
    }
    std::string diffs;
    PrintDiffs(*fast, *plain, diffs);
    ASSERT_TRUE(*fast == *plain) << base::Quote(text) << " " << diffs;
  }
}

// Texts rich in what makes a chunk start a wrong guess: quoted fields that
// span lines and hold what looks like records, kinds that change late,
// blank lines, "\r\n" line ends and rows of the wrong width.
std::string quoteHeavyCSV(std::mt19937& rng) {
  const std::string_view values[] = {"1",   "2.5",        "true",  "2024-01-05",  "north",
                                     "n/a", "\"a\nb,1\"", "\"\"",  "\"x\"\"\n\"", "\"\n1,2\n\"",
                                     "12%", "\"3\"",      "false", " pad ",       "\"q\r\nr\""};
  const int cols = 1 + static_cast<int>(rng() % 4);
  std::string eol = rng() % 3 == 0 ? "\r\n" : "\n";
  std::string text;
  for (int c = 0; c < cols; ++c) text += (c ? "," : "") + std::string("h") + std::to_string(c);
  text += eol;
  const int rows = static_cast<int>(rng() % 40);
  for (int r = 0; r < rows; ++r) {
    int width = cols;
    if (rng() % 60 == 0) width += rng() % 2 ? 1 : -1;
    for (int c = 0; c < width; ++c) {
      if (c) text += ',';
      // Mostly one kind per column, so that a late value of another kind
      // changes its type.
      text += values[rng() % 5 == 0 ? rng() % std::size(values) : (c * 3) % std::size(values)];
    }
    text += eol;
    if (rng() % 8 == 0) text += eol;
  }
  if (rng() % 10 == 0) text += "\"never closed\n1,2\n";
  return text;
}

// A body cut into chunks of any size, read on four threads, gives the table
// (or the error) of the body read in one piece on one thread, and that of
// the plain route.
TEST(ParseCSV, ChunksGiveTheTableOfOnePiece) {
  std::mt19937 rng(23);
  const size_t sizes[] = {1, 2, 3, 5, 8, 13, 32, 100};
  for (int iter = 0; iter < 600; ++iter) {
    const std::string text = quoteHeavyCSV(rng);
    auto heap = base::ShareString(text);
    base::Expected<Table> whole = [&] {
      base::ScopedThreadCount one(1);
      return internal::parseCSVChunked(heap, 0);
    }();
    auto plain = parseCSVPlain(text);
    ASSERT_EQ(whole.has_value(), plain.has_value()) << base::Quote(text);
    if (whole) {
      ASSERT_TRUE(*whole == *plain) << base::Quote(text);
    } else {
      ASSERT_EQ(whole.error().Message(), plain.error().Message()) << base::Quote(text);
    }
    base::ScopedThreadCount four(4);
    for (size_t chunk : sizes) {
      auto cut = internal::parseCSVChunked(heap, chunk);
      ASSERT_EQ(cut.has_value(), whole.has_value()) << chunk << " " << base::Quote(text);
      if (!cut) {
        ASSERT_EQ(cut.error().Message(), whole.error().Message())
            << chunk << " " << base::Quote(text);
        continue;
      }
      std::string diffs;
      PrintDiffs(*cut, *whole, diffs);
      ASSERT_TRUE(*cut == *whole) << chunk << " " << base::Quote(text) << " " << diffs;
    }
  }
}

// Cases where a chunk's guess is wrong or its slice is cut short, at chunks
// of a few bytes: the table and errors are those of one piece.
TEST(ParseCSV, ChunkGuessesThatFail) {
  std::string longQuote = "a,b\n1,\"";
  for (int i = 0; i < 50; ++i) longQuote += "x,1\n";
  longQuote += "\"\n2,y\n";
  std::string manySamples = "n,v\n";
  for (int i = 0; i < 200; ++i) manySamples += std::to_string(i) + (i % 3 ? ",12%\n" : ",7\n");
  // Wider than the bodies whose columns the chunks fill side by side.
  std::string wide;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 1500; ++c) {
      if (c > 0) wide += ',';
      wide += r == 0             ? "c" + std::to_string(c)
              : r == 3 && c == 7 ? "\"x\n\n\""
                                 : std::to_string(r * c % 7);
    }
    wide += r == 2 ? "\n\n" : "\n";
  }
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"a quoted field longer than two chunks", longQuote},
      {"records inside quotes", "a,b\n\"1\n2,3\n4,5\",6\n7,8\n"},
      {"a wrong width inside quotes only", "a,b\n\"x\n1,2,3\n\",4\n5,6\n"},
      {"a wrong width late", "a,b\n1,2\n3,4\n5,6\n7\n8,9\n"},
      {"the kind changes in the last chunk", "a,b\n1,2\n3,4\n5,6\n7,x\n"},
      {"many deviating samples", manySamples},
      {"blank lines at the cuts", "a\n\n\n1\n\r\n\n2\n\n"},
      {"a quote never closed", "a,b\n1,2\n\"3\n4,5\n6,7\n"},
      {"a wide body", wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heap = base::ShareString(c.input);
    auto plain = parseCSVPlain(c.input);
    base::ScopedThreadCount four(4);
    for (size_t chunk : {1, 2, 4, 7, 16}) {
      auto cut = internal::parseCSVChunked(heap, chunk);
      ASSERT_EQ(cut.has_value(), plain.has_value()) << chunk;
      if (!cut) {
        EXPECT_EQ(cut.error().Message(), plain.error().Message()) << chunk;
        continue;
      }
      std::string diffs;
      PrintDiffs(*cut, *plain, diffs);
      EXPECT_TRUE(*cut == *plain) << chunk << " " << diffs;
    }
  }
}

// A table whose text columns hold few distinct values copies them and lets
// the input go; one with more distinct texts than a column interns keeps it.
// Read in chunks, it lets the input go as well, even where a chunk holds
// more distinct texts than its share of the bound. Every table equals the
// plain route's.
TEST(ParseCSV, FewDistinctTextsLetTheInputGo) {
  std::string many = "id,code\n";
  for (size_t i = 0; i <= ColumnBuilder::kMaxInternedTexts; ++i) {
    many += std::to_string(i) + ",c" + std::to_string(i) + "\n";
  }
  // More bytes of distinct texts in each chunk than its share of the bound,
  // fewer in the whole column than the bound.
  std::string spread = "id,note\n";
  for (size_t i = 0; i < 5200; ++i) {
    spread += std::to_string(i) + "," + std::string(990, 'x') + std::to_string(i % 70) + "\n";
  }
  struct Case {
    const char* name;
    std::string input;
    bool keepsInput;
  };
  const Case cases[] = {
      {"categories and dates",
       "n,region,day,note\n1,North,2024-01-01,\"a \"\"b\"\"\"\n2,South,2024-01-02,\n"
       "3,North,2024-01-01,\"a \"\"b\"\"\"\n",
       false},
      {"numbers only", "a,b\n1,2\n3,4\n", false},
      {"a text column past the bound", many, true},
      {"texts spread over every chunk", spread, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heap = base::ShareString(c.input);
    auto plain = parseCSVPlain(c.input);
    ASSERT_TRUE(plain);
    base::Expected<Table> fast = [&] {
      base::ScopedThreadCount one(1);
      return parseCSV(heap);
    }();
    ASSERT_TRUE(fast) << fast.error().Message();
    EXPECT_EQ(heap.use_count() > 1, c.keepsInput);
    std::string diffs;
    PrintDiffs(*fast, *plain, diffs);
    EXPECT_TRUE(*fast == *plain) << diffs;
    fast = Table();
    // About 64 chunks, as a large input is cut.
    base::ScopedThreadCount four(4);
    auto cut = internal::parseCSVChunked(heap, c.input.size() / 64 + 1);
    ASSERT_TRUE(cut) << cut.error().Message();
    if (!c.keepsInput) {
      EXPECT_EQ(heap.use_count(), 1);
    }
    PrintDiffs(*cut, *plain, diffs);
    EXPECT_TRUE(*cut == *plain) << diffs;
  }
}

}  // namespace
}  // namespace orvinta::parser
