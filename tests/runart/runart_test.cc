#include "runart/runart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "jsonx/jsonx.h"

namespace orvinta::runart {
namespace {

using parser::Cell;
using parser::Type;

parser::Table sampleTable() {
  parser::TableBuilder b(
      {{"n", Type::kNumber}, {"s", Type::kString}, {"b", Type::kBoolean}, {"d", Type::kDate}});
  const Cell r1[] = {Cell::Number(3), Cell::Text("Привет <&>"), Cell::Bool(true),
                     Cell::Text("2024-01-05")};
  const Cell r2[] = {Cell::Number(2.5), Cell::Null(), Cell::Bool(false), Cell::Null()};
  const Cell r3[] = {Cell::Number(-7)};  // a short row: the rest are nulls
  b.AppendRow(r1);
  b.AppendRow(r2);
  b.AppendRow(r3);
  return b.Finish();
}

jsonx::Value channel(std::string_view field) {
  jsonx::ValueBuilder b;
  b.BeginObject();
  b.Key("field");
  b.String(field);
  b.Key("type");
  b.String("nominal");
  b.EndObject();
  return std::move(b).Finish();
}

Artifact sampleArtifact() {
  Artifact a;
  a.CreatedAt = "2026-01-02T03:04:05Z";
  a.Tool = "Orvinta 1.2.0 (commit abc)";
  a.Version = "1.2.0";
  a.Commit = "abc";
  a.Track = "analysis";
  a.Lang = "ru";
  a.PromptVersions = std::map<std::string, std::string>{{"page", "v7"}, {"extract", "v2"}};
  a.Input = InputInfo{"sales.csv", "csv", std::string(64, 'a'), 42};
  DatasetRecord d;
  d.Name = "table";
  d.Table = sampleTable();
  d.Semantics = {semantics::ColumnSemantics{"n", "measure_additive", {"contract"}, "RUB", false}};
  d.ObservationUnit = "order";
  a.Datasets.push_back(std::move(d));

  plan::Page page;
  page.Title = "Sales";
  plan::Section s;
  s.Heading = "By s";
  plan::Plan chart;
  chart.Spec = plan::ChartSpec{};
  chart.Spec->emplace("mark", jsonx::Value::String("bar"));
  chart.Spec->emplace("width", jsonx::Value::NumberText("1.50"));
  chart.Spec->emplace("height", jsonx::Value::NumberText("1e3"));
  chart.Spec->emplace("encoding", channel("s"));
  chart.Transform.GroupBy = {"s"};
  chart.Transform.Aggs = {transform::Agg{"n", "sum", ""}};
  s.Chart = std::move(chart);
  page.Sections.push_back(std::move(s));
  a.Page = std::move(page);

  a.RunMeta = render::RunMeta{"analysis", "llm", "m", "Orvinta", {"a note"}};
  results::Result r;
  r.ID = "r1";
  r.Dataset = "table";
  r.Columns = {"n"};
  r.Op = "describe";
  r.NTotal = 3;
  r.Available = false;
  r.Reason = "too few rows";
  r.Method = "m";
  r.Limit = "l";
  a.Registry = std::vector<results::Result>{r};
  a.RegistrySHA256 = std::string(64, 'b');
  a.FindingsKind = "insufficient";
  render::ProvenanceDataset p;
  p.Name = "table";
  p.RowsTotal = 3;
  a.Provenance = {p};
  a.Title = "Custom";
  a.Phases = {Phase{.Name = "page", .DurationMs = 5, .Attempts = 1, .Outcome = "ok"}};
  a.Operations = {
      Operation{.ID = "r1", .Op = "describe", .Dataset = "table", .Status = "executed"}};
  return a;
}

TEST(Artifact, RoundTripsByteForByte) {
  const Artifact a = sampleArtifact();
  auto first = Marshal(a);
  ASSERT_TRUE(first) << first.error().Message();
  auto loaded = Load(*first);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto second = Marshal(*loaded);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // The stored text: indented, sorted maps, escapes, exact numbers, no final
  // newline.
  const std::string& text = *first;
  EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"created_at\": "));
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"Привет \\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("\"height\": 1e3"), std::string::npos);
  EXPECT_NE(text.find("\"width\": 1.50"), std::string::npos);
  EXPECT_NE(text.find("\"prompt_versions\": {\n    \"extract\": \"v2\",\n    \"page\": \"v7\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"rows\": [\n          [\n            3,"), std::string::npos);
  EXPECT_NE(
      text.find("[\n            -7,\n            null,\n            null,\n            null\n"),
      std::string::npos);
  EXPECT_EQ(text.find("\"value\""), std::string::npos) << "an absent optional stays out";
  EXPECT_LT(text.find("\"title\": \"Custom\""), text.find("\"phases\""));

  // Number cells read back as floats; the rest as stored.
  const parser::Table& t = loaded->Datasets[0].Table;
  ASSERT_EQ(t.RowCount(), 3u);
  EXPECT_TRUE(t.At(0, 0).IsNumber());
  EXPECT_EQ(t.At(0, 0).Number(), 3.0);
  EXPECT_EQ(t.At(2, 0).Number(), -7.0);
  EXPECT_TRUE(t.At(2, 3).IsNull());
  EXPECT_EQ(t.At(0, 1).Text(), "Привет <&>");
  EXPECT_TRUE(t == a.Datasets[0].Table);
  EXPECT_EQ(loaded->Page->Sections[0].Chart->Spec->at("width").NumberText(), "1.50");
  EXPECT_EQ(*loaded->RunMeta, *a.RunMeta);
  EXPECT_EQ(*loaded->Registry, *a.Registry);
  EXPECT_EQ(loaded->Phases, a.Phases);
  EXPECT_EQ(loaded->Operations, a.Operations);
}

TEST(Artifact, StreamedChunksAreMarshalsBytes) {
  const Artifact a = sampleArtifact();
  const std::string whole = *Marshal(a);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{0}}) {
    std::string got;
    size_t calls = 0;
    auto ok = Encode(
        a,
        [&](std::string_view c) -> base::Expected<void> {
          got.append(c);
          ++calls;
          return {};
        },
        chunk);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(got, whole) << chunk;
    if (chunk == 100) {
      EXPECT_GT(calls, whole.size() / 200);
    }
  }
  // The sink's error comes back as it is.
  auto failed = Encode(a, [](std::string_view) -> base::Expected<void> {
    return base::Unexpected("write x: no space left on device");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "write x: no space left on device");
}

TEST(Artifact, WrittenForms) {
  Artifact a = sampleArtifact();
  a.FormatVersion = 0;
  a.Registry = std::vector<results::Result>{};
  const std::string text = *Marshal(a);
  EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,"));
  EXPECT_EQ(text.find("\"registry\""), std::string::npos);

  a.Page.reset();
  a.Brief = plan::Brief{.BriefVersion = 1, .Question = "q"};
  const std::string brief = *Marshal(a);
  EXPECT_NE(brief.find("\"page\": null,"), std::string::npos);
  EXPECT_TRUE(Load(brief)) << "a brief without a page loads";

  a.Datasets[0].Table = parser::TableBuilder({{"x", Type::kNumber}}).Finish();
  a.Page = sampleArtifact().Page;
  a.Page->Sections[0].Chart->Spec->insert_or_assign(
      "width", jsonx::Value::Number(std::numeric_limits<double>::quiet_NaN()));
  auto bad = Marshal(a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "runart: marshal: json: unsupported value: NaN");
  EXPECT_FALSE(Encode(a, [](std::string_view) -> base::Expected<void> { return {}; }));
}

// Numbers whose texts take every branch of the number layout: zeros, the
// edges of exact integers, exponents at both ends, shortest digits that are
// not the exact expansion.
const double kNumbers[] = {0.0,
                           -0.0,
                           1,
                           -1,
                           7,
                           0x1p53 - 1,
                           -(0x1p53 - 1),
                           0x1p53,
                           0x1p53 + 2,
                           0x1p60,
                           1e15,
                           1e20,
                           1e21,
                           -1e21,
                           1e22,
                           123456789012345678.0,
                           0.1,
                           -2.5,
                           1e-6,
                           1e-7,
                           9.999999e-7,
                           5e-324,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           1.0 / 3,
                           4503599627370495.5,
                           123456.789};

// Texts that need every kind of escape, and invalid UTF-8.
const std::string_view kTexts[] = {"",
                                   "plain",
                                   "Привет",
                                   "quote \" backslash \\ slash /",
                                   "<script>&amp;</script>",
                                   "\n\r\t\b\f\x01\x1f\x7f",
                                   "line\xe2\x80\xa8sep\xe2\x80\xa9",
                                   "emoji \xf0\x9f\x98\x80",
                                   "bad \xff\xfe bytes",
                                   "cut \xd0",
                                   "\xe2\x82",
                                   "overlong \xc0\xaf"};

// A table of rows rows over the given column types whose cells are drawn
// from every kind: nulls, numbers, booleans, texts, dates, and in the
// columns whose type is given twice, cells of other kinds too (the general
// layout of a column).
parser::Table drawnTable(const std::vector<Type>& types, size_t rows, uint64_t seed,
                         std::vector<parser::ColumnDiag> inference = {}) {
  std::vector<parser::Column> cols;
  for (size_t c = 0; c < types.size(); ++c) {
    cols.push_back({"c" + std::to_string(c), types[c]});
  }
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> exact(-(int64_t{1} << 53), int64_t{1} << 53);
  parser::TableBuilder b(cols);
  std::vector<Cell> row(types.size());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < types.size(); ++c) {
      const uint64_t pick = rng() % 8;
      const bool mixed = c > 0 && types[c] == types[c - 1];
      if (pick == 0) {
        row[c] = Cell::Null();
        continue;
      }
      Type kind = types[c];
      if (mixed && pick == 1) kind = static_cast<Type>(rng() % 4);
      switch (kind) {
        case Type::kNumber:
          row[c] = pick < 4   ? Cell::Number(kNumbers[rng() % std::size(kNumbers)])
                   : pick < 6 ? Cell::Number(static_cast<double>(exact(rng)))
                              : Cell::Number(std::ldexp(static_cast<double>(rng() >> 11),
                                                        static_cast<int>(rng() % 200) - 100));
          break;
        case Type::kBoolean:
          row[c] = Cell::Bool(pick % 2 == 0);
          break;
        case Type::kDate:
          row[c] = Cell::Text(pick % 2 == 0 ? "2024-02-29" : "2024-02-29T10:00:00+03:00");
          break;
        case Type::kString:
          row[c] = Cell::Text(kTexts[rng() % std::size(kTexts)]);
          break;
      }
    }
    b.AppendRow(row);
  }
  return b.Finish(std::move(inference));
}

// A table of one number column of values with a few decimals, the
// neighbouring doubles of each (which have no short form), and values at the
// edges of the plain layout and of exactly representable integers: the
// cells that the encoder formats without the general formatter, and those
// just outside its reach.
parser::Table decimalsTable(size_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  parser::TableBuilder b({{"x", Type::kNumber}});
  const double edges[] = {1e-6,       9.99e-7, 1.5e-6,    0.1,        0.30000000000000004,
                          0.5,        2.5,     1e15 + .5, 0x1p50 - 1, 0x1p50 - 0.5,
                          0x1p50 / 3, 1e8 / 3, 0.001,     123.456,    1e-5 + 1e-13};
  auto add = [&b](double v) {
    const Cell row[] = {Cell::Number(v)};
    b.AppendRow(row);
  };
  for (double v : edges) {
    add(v);
    add(-v);
  }
  for (size_t r = 0; r < rows; ++r) {
    const int digits = static_cast<int>(rng() % 12);
    const double v = static_cast<double>(rng() % (uint64_t{1} << (rng() % 54))) /
                     std::pow(10.0, digits) * (rng() % 2 == 0 ? 1 : -1);
    add(v);
    add(std::nextafter(v, HUGE_VAL));
    add(std::nextafter(v, -HUGE_VAL));
  }
  return b.Finish();
}

// The sample artifact with the given tables as its datasets.
Artifact withTables(std::vector<parser::Table> tables) {
  Artifact a = sampleArtifact();
  a.Datasets.clear();
  for (size_t i = 0; i < tables.size(); ++i) {
    DatasetRecord d;
    d.Name = "t" + std::to_string(i);
    d.Table = std::move(tables[i]);
    a.Datasets.push_back(std::move(d));
  }
  return a;
}

// Encoded rows cut at any place, on any number of threads, give the bytes
// of the reference writer.
TEST(Encode, ParallelRowsAreTheReferenceBytes) {
  const std::vector<Type> mixed = {Type::kNumber, Type::kNumber,  Type::kString,
                                   Type::kString, Type::kBoolean, Type::kDate};
  std::vector<Type> wide(300, Type::kNumber);
  wide[7] = Type::kString;
  struct Case {
    std::string name;
    Artifact artifact;
  } cases[] = {
      {"the sample", sampleArtifact()},
      {"no columns, no rows", withTables({parser::Table()})},
      {"columns, no rows", withTables({drawnTable(mixed, 0, 1)})},
      {"rows of no cells", withTables({*parser::Table::Make({}, {}, {}, 3)})},
      {"one row", withTables({drawnTable(mixed, 1, 2)})},
      {"many rows",
       withTables({drawnTable(
           mixed, 3000, 3,
           {parser::ColumnDiag{
               "c2", Type::kString, "number", 2, 3, 1, {"why <"}, {parser::CellRef{2, "x"}}}})})},
      {"wide rows", withTables({drawnTable(wide, 40, 4)})},
      {"numbers of a few decimals", withTables({decimalsTable(3000, 9)})},
      {"several tables", withTables({drawnTable(mixed, 700, 5), parser::Table(),
                                     drawnTable({Type::kString}, 90, 6), drawnTable(mixed, 1, 7)})},
  };
  for (const Case& c : cases) {
    auto want = internal::MarshalReference(c.artifact);
    ASSERT_TRUE(want) << c.name << ": " << want.error().Message();
    for (size_t threads : {1, 2, 8}) {
      base::ScopedThreadCount scoped(threads);
      auto whole = Marshal(c.artifact);
      ASSERT_TRUE(whole) << c.name;
      EXPECT_TRUE(*whole == *want) << c.name << ", " << threads << " threads";
      for (size_t cells : {size_t{1}, size_t{7}, size_t{500}}) {
        for (size_t writerChunk : {size_t{1}, size_t{0}}) {
          std::string got;
          auto ok = internal::EncodeChunked(
              c.artifact,
              [&](std::string_view chunk) -> base::Expected<void> {
                got.append(chunk);
                return {};
              },
              writerChunk, cells);
          ASSERT_TRUE(ok) << c.name << ": " << ok.error().Message();
          EXPECT_TRUE(got == *want) << c.name << ", " << threads << " threads, " << cells
                                    << " cells a chunk, writer chunk " << writerChunk;
        }
      }
    }
  }
}

// The rows reach the sink chunk by chunk, never as one text.
TEST(Encode, RowsReachTheSinkInChunks) {
  const Artifact a = withTables({drawnTable({Type::kNumber, Type::kString}, 5000, 8)});
  const size_t total = internal::MarshalReference(a)->size();
  base::ScopedThreadCount scoped(8);
  size_t calls = 0;
  size_t largest = 0;
  auto ok = internal::EncodeChunked(
      a,
      [&](std::string_view chunk) -> base::Expected<void> {
        ++calls;
        largest = std::max(largest, chunk.size());
        return {};
      },
      0, 200);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_GE(calls, 5000u / 100);
  EXPECT_LT(largest, total / 20);
}

TEST(Encode, FailuresAreTheReferencesAndStopTheSink) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto withCell = [&](size_t row, double v) {
    parser::Table t = drawnTable({Type::kNumber, Type::kString}, 2000, 9);
    parser::TableBuilder b(t.Columns());
    for (size_t r = 0; r < t.RowCount(); ++r) {
      const Cell cells[] = {r == row ? Cell::Number(v) : t.At(r, 0), t.At(r, 1)};
      b.AppendRow(cells);
    }
    return withTables({b.Finish()});
  };
  Artifact late = withCell(1500, -inf);
  Artifact both = withCell(1999, inf);
  both.Page->Sections[0].Chart->Spec->insert_or_assign("width", jsonx::Value::Number(nan));
  struct Case {
    std::string name;
    Artifact artifact;
    std::string error;
  } cases[] = {
      {"a NaN in the first row", withCell(0, nan), "runart: marshal: json: unsupported value: NaN"},
      {"an infinity far down", late, "runart: marshal: json: unsupported value: -Inf"},
      {"a cell before a NaN in the page", both, "runart: marshal: json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    auto ref = internal::MarshalReference(c.artifact);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().Message(), c.error) << c.name;
    for (size_t threads : {1, 8}) {
      base::ScopedThreadCount scoped(threads);
      auto got = internal::EncodeChunked(
          c.artifact, [](std::string_view) -> base::Expected<void> { return {}; }, 0, 64);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name << ", " << threads << " threads";
    }
  }

  // A sink that fails (a full disk) gets no more text after its error, which
  // comes back unchanged.
  const Artifact a = withTables({drawnTable({Type::kNumber, Type::kString}, 4000, 10)});
  for (size_t threads : {1, 8}) {
    base::ScopedThreadCount scoped(threads);
    size_t calls = 0;
    auto got = internal::EncodeChunked(
        a,
        [&](std::string_view) -> base::Expected<void> {
          if (++calls < 5) return {};
          return base::Unexpected("write x: no space left on device");
        },
        0, 50);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "write x: no space left on device");
    EXPECT_EQ(calls, 5u) << threads << " threads";
  }

  // A sink that throws (out of memory) fails the encoding with its
  // exception, and no chunk is left waiting for its turn.
  for (size_t threads : {1, 2, 8}) {
    base::ScopedThreadCount scoped(threads);
    size_t calls = 0;
    auto encode = [&] {
      (void)internal::EncodeChunked(
          a,
          [&](std::string_view) -> base::Expected<void> {
            if (++calls == 20) throw std::bad_alloc();
            return {};
          },
          0, 50);
    };
    EXPECT_THROW(encode(), std::bad_alloc) << threads << " threads";
    EXPECT_EQ(calls, 20u) << threads << " threads";
  }
}

// The smallest artifact that loads, with text inserted at its places.
std::string doc(const std::string& top = "", const std::string& input = "",
                const std::string& runMeta = "", const std::string& cells = "[1,\"x\"]",
                const std::string& version = "1") {
  return R"({"format_version":)" + version +
         R"(,"created_at":"2026-01-02T03:04:05Z","tool":"Orvinta","track":"visualization",)"
         R"("input":{"name":"a.csv","sha256":"00","bytes":1)" +
         input +
         R"(},"datasets":[{"name":"sales","table":{"columns":[{"name":"amount","type":"number"},)"
         R"({"name":"city","type":"string"}],"rows":[[2,"y"],)" +
         cells +
         R"(]}}],"page":{"title":"T","sections":[{"heading":"H","chart":{"spec":{"mark":"bar",)"
         R"("x-custom":{"any":1}},"transform":{"groupBy":["city"],"aggs":[{"op":"count"}]}}}]},)"
         R"x("run_meta":{"track":"visualization","origin":"heuristics (--no-llm)")x" +
         runMeta + "}" + top + "}";
}

TEST(Load, Refusals) {
  ASSERT_TRUE(Load(doc())) << Load(doc()).error().Message();
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the whole message, or its beginning when it ends in "…"
  } cases[] = {
      {"version 0", doc("", "", "", "[1,\"x\"]", "0"),
       "runart: unsupported format version 0 (this binary writes and reads 1)"},
      {"version 2", doc("", "", "", "[1,\"x\"]", "2"),
       "runart: unsupported format version 2 (this binary writes and reads 1)"},
      {"unknown key in input", doc("", R"(,"size":3)"),
       "runart: invalid JSON: json: unknown field \"size\" at $.input.size (allowed keys here: "
       "name, "
       "format, sha256, bytes)"},
      {"unknown key in run_meta", doc("", "", R"(,"extra":true)"),
       "runart: invalid JSON: json: unknown field \"extra\" at $.run_meta…"},
      {"unknown key in a result",
       doc(R"(,"registry":[{"id":"r","dataset":"d","op":"describe",)"
           R"("available":true,"method":"m","limitation":"l","oops":1}])"),
       "runart: invalid JSON: json: unknown field \"oops\" at $.registry[0]…"},
      {"unknown key in a phase",
       doc(R"(,"phases":[{"name":"page","duration_ms":1,"attempts":1,"outcome":"ok","x":1}])"),
       "runart: invalid JSON: json: unknown field \"x\" at $.phases[0]…"},
      {"unknown top-level key", doc(R"(,"extra":1)"),
       "runart: invalid JSON: json: unknown field \"extra\" at $…"},
      {"a repeated key", doc(R"(,"title":"a","title":"b")"),
       "runart: invalid JSON: duplicate key \"title\"…"},
      {"trailing data", doc() + " {}", "runart: invalid JSON: unexpected trailing value…"},
      {"a number beyond the float range", doc("", "", "", "[1e400,\"x\"]"),
       "runart: dataset \"sales\": column \"amount\", row 2: number 1e400 does not fit a 64-bit "
       "float"},
      {"a text in a number column", doc("", "", "", "[\"1\",\"x\"]"),
       "runart: dataset \"sales\": table: rows[1][0]: string does not fit column \"amount\" of "
       "type "
       "\"number\""},
      {"too many cells", doc("", "", "", "[1,\"x\",3]"),
       "runart: dataset \"sales\": table: rows[1]: 3 cells for 2 columns"},
      {"not JSON", "{", "runart: invalid JSON: …"},
  };
  for (const Case& c : cases) {
    auto got = Load(c.text);
    ASSERT_FALSE(got) << c.name;
    const std::string& m = got.error().Message();
    if (c.error.ends_with("…")) {
      const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(m.starts_with(head)) << c.name << "\n  got: " << m;
    } else {
      EXPECT_EQ(m, c.error) << c.name;
    }
  }

  // No page: neither "page" nor "brief", even with datasets.
  std::string noPage = doc();
  noPage.replace(noPage.find(R"("page":{)"), 0, R"("brief":null,)");
  const size_t at = noPage.find(R"("page":{)");
  const size_t end = noPage.find(R"(,"run_meta")");
  noPage.replace(at, end - at, R"("page":null)");
  auto np = Load(noPage);
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().Message(), "runart: artifact has no page");

  std::string noData = doc();
  const size_t ds = noData.find(R"("datasets":[)") + 12;
  noData.replace(ds, noData.find(R"(],"page")") - ds, "");
  auto nd = Load(noData);
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Message(), "runart: artifact has no datasets");
}

// doc() with its table replaced by table.
std::string docWithTable(const std::string& table, const std::string& top = "",
                         const std::string& version = "1") {
  std::string d = doc(top, "", "", "[1,\"x\"]", version);
  const size_t start = d.find(R"("table":)") + 8;
  const size_t end = d.find(R"(}],"page")");
  return d.replace(start, end - start, table);
}

TEST(Load, TablesAsTheTreeReaderReadsThem) {
  const std::string cols =
      R"("columns":[{"name":"amount","type":"number"},{"name":"city","type":"string"}])";
  struct Case {
    std::string table;
    std::string unfit;  // the message when a number does not fit; else the tree reader's
  } cases[] = {
      {"{" + cols + R"(,"rows":[[2,"y"],[null,"\u00e9"],[-0]]})", ""},
      {R"({"rows":[[2,"y"],[3]],)" + cols + "}", ""},
      {"{" + cols + R"(,"Columns":[{"name":"n","type":"boolean"}],"rows":[[true]]})", ""},
      {"null", ""},
      {"{}", ""},
      {"{" + cols + R"(,"rows":[[2,"y"],[3,"z"],[4,5]]})", ""},
      {"{" + cols + R"(,"rows":[[2,"y"],[3,"z"],[4,"w",null]]})", ""},
      {"{" + cols + R"(,"rows":[[2,"y"],[3,"z"],[1e400,"w"]]})",
       "runart: dataset \"sales\": column \"amount\", row 3: number 1e400 does not fit a 64-bit "
       "float"},
      {R"({"rows":[[2,"y"],[-1e999]],)" + cols + "}",
       "runart: dataset \"sales\": column \"amount\", row 2: number -1e999 does not fit a 64-bit "
       "float"},
      {"[1]", ""},
      {"{" + cols + R"(,"rows":[],"extra":1})", ""},
      {R"({"columns":[{"name":"a"},{"name":"A "},{"name":"a"}],"rows":[]})", ""},
      {R"({"columns":[{"name":"s"}],"inference":[{"name":"t","type":"string"}]})", ""},
  };
  for (const Case& c : cases) {
    auto tree = jsonx::Parse(c.table);
    ASSERT_TRUE(tree) << c.table;
    parser::Table want;
    auto treeOk = parser::JSONDecode(jsonx::Tag<parser::Table>{}, *tree, want);
    auto got = Load(docWithTable(c.table));
    if (treeOk) {
      ASSERT_TRUE(got) << c.table << ": " << got.error().Message();
      EXPECT_TRUE(got->Datasets[0].Table == want) << c.table;
      EXPECT_EQ(*jsonx::Marshal(got->Datasets[0].Table), *jsonx::Marshal(want)) << c.table;
      continue;
    }
    ASSERT_FALSE(got) << c.table;
    EXPECT_EQ(
        got.error().Message(),
        c.unfit.empty() ? "runart: dataset \"sales\": table: " + treeOk.error().Message() : c.unfit)
        << c.table;
  }

  // A refused table is reported only after the artifact as a whole passed.
  const std::string bad = "{" + cols + R"(,"rows":[[2,"y"],["3"]]})";
  struct Order {
    std::string text;
    std::string error;
  } order[] = {
      {docWithTable(bad, R"(,"extra":1)"),
       "runart: invalid JSON: json: unknown field \"extra\" at $.extra (allowed keys here: "},
      {docWithTable(bad, "", "2"), "runart: unsupported format version 2 "},
      {docWithTable("{" + cols + R"(,"rows":[[2,"y"]],"rows":[]})"),
       "runart: invalid JSON: duplicate key \"rows\" at $.datasets[0].table.rows"},
      {docWithTable(bad), "runart: dataset \"sales\": table: rows[1][0]: string does not fit "},
  };
  for (const Order& o : order) {
    auto got = Load(o.text);
    ASSERT_FALSE(got) << o.text;
    EXPECT_TRUE(got.error().Message().starts_with(o.error)) << got.error().Message();
  }
}

TEST(Load, KeysInsideSpecsAndShortRows) {
  auto a = Load(doc("", "", "", "[5]"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->Page->Sections[0].Chart->Spec->contains("x-custom"));
  const parser::Table& t = a->Datasets[0].Table;
  ASSERT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(t.At(1, 0).Number(), 5);
  EXPECT_TRUE(t.At(1, 1).IsNull());
}

TEST(Artifact, PageRules) {
  results::Result r1{.ID = "a", .Method = "first"};
  results::Result r2{.ID = "a", .Method = "second"};
  struct Case {
    std::string name;
    std::string track;
    std::optional<std::vector<results::Result>> registry;
    bool vizOnly;
    std::string findings;
    std::optional<size_t> evidence;  // the map's size, absent for none
  } cases[] = {
      {"visualization", "visualization", std::vector<results::Result>{r1}, true, "", std::nullopt},
      {"brief", "brief", std::nullopt, true, "", std::nullopt},
      {"unknown track", "Analysis", std::vector<results::Result>{r1}, true, "", std::nullopt},
      {"analysis without registry", "analysis", std::nullopt, false, "conclusion", 0},
      {"analysis, empty registry", "analysis", std::vector<results::Result>{}, false, "conclusion",
       0},
      {"analysis, repeated id", "analysis", std::vector<results::Result>{r1, r2}, false,
       "conclusion", 1},
  };
  for (const Case& c : cases) {
    Artifact a;
    a.Track = c.track;
    a.Lang = "ru";
    a.FindingsKind = "conclusion";
    a.Registry = c.registry;
    plan::PageRules rules = a.PageRules();
    EXPECT_EQ(rules.VisualizationOnly, c.vizOnly) << c.name;
    EXPECT_EQ(rules.Lang, "ru") << c.name;
    EXPECT_EQ(rules.FindingsKind, c.findings) << c.name;
    ASSERT_EQ(rules.Evidence.has_value(), c.evidence.has_value()) << c.name;
    if (c.evidence) {
      EXPECT_EQ(rules.Evidence->size(), *c.evidence) << c.name;
      if (*c.evidence == 1) {
        EXPECT_EQ(rules.Evidence->at("a").Method, "second");
      }
    }
  }
}

}  // namespace
}  // namespace orvinta::runart
