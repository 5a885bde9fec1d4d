// The last steps of a chart spec for the page: titles that show column names
// as written, data keys the chart library can find, long titles that leave
// room for the plot, and the renderer for charts of many rows.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "render/internal/vlspec.h"

namespace orvinta::render {
namespace {

using namespace testing;

// Tests the last rewrites of a chart spec before it reaches the page. titleFields, chooseRenderer,
// fitLongTitles and keyFields each rewrite a JSON spec, and dataKeys maps column names to data
// keys. Each test builds a parser::Table and lists StepCase entries, each holding a case name, an
// input spec and the spec it wants. It passes them to runStep with a lambda that binds the table,
// since every step but fitLongTitles needs the columns. The keys that keyFields writes into fields
// match the keys dataKeys gives for those columns, so the two tests agree on how backslashes and
// line breaks map.
const parser::Table& namesTable() {
  // This is a function-local static, so it is built on the first call and shared by every case
  // after that. Beside the plain "region" and "v", its names carry a dot, a backslash and a line
  // break, which are the characters titleFields must handle.
  static const parser::Table t = MakeTable({{"region", Type::kString},
                                            {"a.b", Type::kString},
                                            {"back\\slash", Type::kString},
                                            {"v", Type::kNumber},
                                            {"two\nlines", Type::kString}},
                                           {{T("North"), T("x"), T("y"), N(1), T("z")}});
  return t;
}

TEST(TitleFields, ShowNamesAsWrittenAndSafeInExpressions) {
  const parser::Table& t = namesTable();
  // In JSON text, "a\\.b" is the field a\.b, an escaped reference to column a.b, and
  // "back\\\\slash" is back\\slash, which refers to column back\slash. The channel title gets the
  // name escaped for expressions, such as back\\slash or two\nlines with a literal backslash-n. An
  // axis or legend gets the name as written. Theta and tooltip entries have no guide, so only
  // their title is set. An axis with its own title, or a null axis, is left as it was.
  const StepCase cases[] = {
      {"plain names and titles",
       R"({"mark":"bar","encoding":{"x":{"field":"region","type":"nominal"},
           "y":{"field":"v","title":"Sales, USD"},"tooltip":[{"field":"v","title":"v"}]}})",
       ""},
      {"an escaped field gets the column's name",
       R"({"mark":"bar","encoding":{"x":{"field":"a\\.b","type":"nominal"}}})",
       R"({"mark":"bar","encoding":{"x":{"field":"a\\.b","type":"nominal","title":"a.b"}}})"},
      {"a backslash: the title for expressions, the axis as written",
       R"({"encoding":{"x":{"field":"back\\\\slash","type":"nominal","axis":{"grid":false}}}})",
       R"({"encoding":{"x":{"field":"back\\\\slash","type":"nominal","title":"back\\\\slash",
           "axis":{"grid":false,"title":"back\\slash"}}}})"},
      {"a line break in a channel's own title, and its legend",
       R"({"encoding":{"color":{"field":"v","title":"two\nlines"}}})",
       R"({"encoding":{"color":{"field":"v","title":"two\\nlines",
           "legend":{"title":"two\nlines"}}}})"},
      {"a name with a line break, which its data key stands in for",
       R"({"encoding":{"x":{"field":"two\nlines"}}})",
       R"({"encoding":{"x":{"field":"two\nlines","title":"two\\nlines",
           "axis":{"title":"two\nlines"}}}})"},
      {"line and paragraph separators",
       R"({"encoding":{"y":{"field":"v","title":"a\u2028b\u2029c"}}})",
       R"({"encoding":{"y":{"field":"v","title":"a\\u2028b\\u2029c",
           "axis":{"title":"a\u2028b\u2029c"}}}})"},
      {"an axis with its own title, or none, keeps it",
       R"({"encoding":{"x":{"field":"back\\\\slash","axis":{"title":"X"}},
           "y":{"field":"back\\\\slash","axis":null}}})",
       R"({"encoding":{"x":{"field":"back\\\\slash","axis":{"title":"X"},"title":"back\\\\slash"},
           "y":{"field":"back\\\\slash","axis":null,"title":"back\\\\slash"}}})"},
      {"tooltip entries and channels without a guide",
       R"({"encoding":{"theta":{"field":"back\\\\slash"},
           "tooltip":[{"field":"a\\.b"},{"field":"v","title":"C:\\"},{"field":"region"}]}})",
       R"({"encoding":{"theta":{"field":"back\\\\slash","title":"back\\\\slash"},
           "tooltip":[{"field":"a\\.b","title":"a.b"},{"field":"v","title":"C:\\\\"},
                      {"field":"region"}]}})"},
      {"a title of several lines", R"({"encoding":{"y":{"field":"v","title":["a\\b","c"]}}})",
       R"({"encoding":{"y":{"field":"v","title":["a\\\\b","c"],"axis":{"title":["a\\b","c"]}}}})"},
      {"the layers of a labelled spec",
       R"({"layer":[{"mark":"bar","encoding":{"x":{"field":"a\\.b"}}},
                    {"mark":"text","encoding":{"text":{"field":"a\\.b"}}},{"mark":"rule"}]})",
       R"({"layer":[{"mark":"bar","encoding":{"x":{"field":"a\\.b","title":"a.b"}}},
                    {"mark":"text","encoding":{"text":{"field":"a\\.b","title":"a.b"}}},
                    {"mark":"rule"}]})"},
      {"a raw name, a shorthand and a null title stay",
       R"({"encoding":{"x":{"field":"a.b"},"y":"a\\.b","color":{"field":"a\\.b","title":null}}})",
       ""},
      {"no encoding", R"({"mark":"bar"})", ""},
  };
  // The lambda holds t by reference, which is sound because namesTable returns a static that
  // outlives the call.
  runStep([&](const plan::ChartSpec& s) { return titleFields(s, t); }, cases);
}

TEST(ChooseRenderer, CanvasAboveTheRowLimit) {
  // Builds a table with one number column x holding the values 0 to n-1, so the two tables below
  // differ only in row count.
  auto rows = [](size_t n) {
    parser::TableBuilder b({{"x", Type::kNumber}});
    for (size_t i = 0; i < n; ++i) {
      Cell row[] = {N(static_cast<double>(i))};
      b.AppendRow(row);
    }
    return b.Finish();
  };
  const parser::Table many = rows(kCanvasRows + 1);
  // Above the limit, the step adds usermeta.embedOptions.renderer "canvas" and config.aria false,
  // merging them into objects the spec already has. An aria value the spec sets itself is kept,
  // and a usermeta that is not an object, here [], becomes a new object.
  const StepCase cases[] = {
      {"a new usermeta and config", R"({"mark":"point"})",
       R"({"mark":"point","usermeta":{"embedOptions":{"renderer":"canvas"}},
           "config":{"aria":false}})"},
      {"members of the spec's own kept",
       R"({"mark":"point","usermeta":{"note":1,"embedOptions":{"actions":false}},
           "config":{"view":{"stroke":null}}})",
       R"({"mark":"point","usermeta":{"note":1,"embedOptions":{"actions":false,"renderer":"canvas"}},
           "config":{"view":{"stroke":null},"aria":false}})"},
      {"an aria setting of the spec's own",
       R"({"mark":"point","config":{"aria":true},"usermeta":[]})",
       R"({"mark":"point","config":{"aria":true},
           "usermeta":{"embedOptions":{"renderer":"canvas"}}})"},
  };
  runStep([&](const plan::ChartSpec& s) { return chooseRenderer(s, many); }, cases);

  // Exactly kCanvasRows rows is the case named as at the limit, so only a count strictly above it
  // picks the canvas renderer.
  const parser::Table few = rows(kCanvasRows);
  const StepCase small[] = {{"at the limit", R"({"mark":"point"})", ""}};
  runStep([&](const plan::ChartSpec& s) { return chooseRenderer(s, few); }, small);
}

TEST(FitLongTitles, LimitsTitlesLongerThanThePlot) {
  // A title of exactly kLongTitleRunes letters is not long, and one more letter makes it long.
  const std::string atLimit(kLongTitleRunes, 'n');
  const std::string longer = atLimit + "n";
  // Two bytes a letter: long in bytes, not in letters.
  std::string cyrillic;
  // The loop yields kLongTitleRunes letters but twice that many bytes, so this title counts as not
  // long only if the step counts code points.
  for (size_t i = 0; i < kLongTitleRunes; ++i) cyrillic += "ж";
  // Wraps a string in JSON quotes; the titles used here contain only n and ж, so nothing needs
  // escaping.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // A long field with no title of its own serves as the title, so x gets an axis titleLimit bound
  // to the width expression; y gets height instead.
  const std::string xField = R"({"encoding":{"x":{"field":)" + q(longer) + "}}}";
  const std::string xFieldWant =
      R"({"encoding":{"x":{"field":)" + q(longer) + R"(,"axis":{"titleLimit":{"expr":"width"}}}}})";
  const std::string yTitle =
      R"({"encoding":{"y":{"field":"v","title":)" + q(longer) + R"(,"axis":{"grid":false}}}})";
  const std::string yTitleWant = R"({"encoding":{"y":{"field":"v","title":)" + q(longer) +
                                 R"(,"axis":{"grid":false,"titleLimit":{"expr":"height"}}}}})";
  const std::string axisTitle =
      R"({"encoding":{"x":{"field":)" + q(longer) + R"(,"axis":{"title":"short"}}}})";
  // Each layer is checked on its own; the text channel has no axis, so only the y layer gains a
  // limit.
  const std::string layered = R"({"layer":[{"encoding":{"y":{"field":)" + q(longer) +
                              R"(}}},{"encoding":{"text":{"field":)" + q(longer) + "}}}]}";
  const std::string layeredWant = R"({"layer":[{"encoding":{"y":{"field":)" + q(longer) +
                                  R"(,"axis":{"titleLimit":{"expr":"height"}}}}},)" +
                                  R"({"encoding":{"text":{"field":)" + q(longer) + "}}}]}";
  // Every channel here keeps its spec: x already has a titleLimit, y's axis is null, and theta has
  // no axis.
  const std::string kept = R"({"encoding":{"x":{"field":)" + q(longer) +
                           R"(,"axis":{"titleLimit":100}},"y":{"field":)" + q(longer) +
                           R"(,"axis":null},"theta":{"field":)" + q(longer) + "}}}";
  const std::string notLong =
      R"({"title":)" + q(atLimit) + R"(,"encoding":{"x":{"field":)" + q(cyrillic) + "}}}";
  // A long top-level title gets config.title.limit bound to width rather than an axis limit.
  const std::string chartTitle = R"({"mark":"bar","title":)" + q(longer) + "}";
  const std::string chartTitleWant = R"({"mark":"bar","title":)" + q(longer) +
                                     R"(,"config":{"title":{"limit":{"expr":"width"}}}})";
  // The existing config.title object gains the limit, and its fontSize and config.view keep their
  // values.
  const std::string ownConfig =
      R"({"title":)" + q(longer) + R"(,"config":{"view":{"stroke":null},"title":{"fontSize":12}}})";
  const std::string ownConfigWant = R"({"title":)" + q(longer) +
                                    R"(,"config":{"view":{"stroke":null},)" +
                                    R"("title":{"fontSize":12,"limit":{"expr":"width"}}}})";
  // A config.title.limit that the spec sets itself is kept as it is.
  const std::string ownLimit = R"({"title":)" + q(longer) + R"(,"config":{"title":{"limit":90}}})";
  const StepCase cases[] = {
      {"a long field on x", xField, xFieldWant},
      {"a long channel title on y", yTitle, yTitleWant},
      {"the axis's own title decides", axisTitle, ""},
      {"in each layer", layered, layeredWant},
      {"a limit of its own, no axis, no axis channel", kept, ""},
      {"at the limit, and counted in letters", notLong, ""},
      {"a long chart title", chartTitle, chartTitleWant},
      {"a title config of the spec's own", ownConfig, ownConfigWant},
      {"a title limit of the spec's own", ownLimit, ""},
  };
  // fitLongTitles is passed as it is because it needs only the spec, not a table.
  runStep(fitLongTitles, cases);
}

TEST(DataKeys, StandInsForBackslashes) {
  // A dot or a quote does not change a key; these names serve as their own keys.
  const parser::Table plain = MakeTable({{"a.b", Type::kString}, {"it's", Type::kNumber}}, {});
  EXPECT_EQ(dataKeys(plain), (std::vector<std::string>{"a.b", "it's"}));
  // The stand-in is repeated until the key is no other column's.
  const parser::Table t = MakeTable({{"a", Type::kString},
                                     {"b\\c", Type::kString},
                                     {"b\u29F5c", Type::kString},
                                     {"d\\", Type::kNumber},
                                     {"\\\\", Type::kNumber}},
                                    {});
  EXPECT_EQ(dataKeys(t), (std::vector<std::string>{"a", "b\u29F5c\u29F5", "b\u29F5c", "d\u29F5",
                                                   "\u29F5\u29F5"}));
  const parser::Table breaks = MakeTable(
      {{"a\nb\r", Type::kString}, {"c\u2028d\u2029", Type::kString}, {"e\u2027", Type::kString}},
      {});
  // \n, \r, U+2028 and U+2029 each become U+2424, while U+2027 is not a line break and stays.
  EXPECT_EQ(dataKeys(breaks),
            (std::vector<std::string>{"a\u2424b\u2424", "c\u2424d\u2424", "e\u2027"}));
}

TEST(KeyFields, ReferToTheDataKeys) {
  const parser::Table t =
      MakeTable({{"b\\c", Type::kString}, {"a.b", Type::kNumber}, {"e\nf", Type::kString}}, {});
  const StepCase cases[] = {
      {"every reference in the encoding and its layers",
       R"({"encoding":{"x":{"field":"b\\\\c","sort":{"field":"b\\\\c"},"title":"b\\\\c"},
           "y":"b\\\\c","tooltip":[{"field":"b\\\\c"},{"field":"a\\.b"}]},
           "layer":[{"encoding":{"detail":{"field":"b\\\\c"}}}]})",
       R"({"encoding":{"x":{"field":"b⧵c","sort":{"field":"b⧵c"},"title":"b\\\\c"},
           "y":"b⧵c","tooltip":[{"field":"b⧵c"},{"field":"a\\.b"}]},
           "layer":[{"encoding":{"detail":{"field":"b⧵c"}}}]})"},
      {"the raw name and other columns",
       R"({"encoding":{"x":{"field":"b\\c"},"y":{"field":"a\\.b"}}})", ""},
      {"a name with a line break is its own reference", R"({"encoding":{"x":{"field":"e\nf"}}})",
       R"({"encoding":{"x":{"field":"e\u2424f"}}})"},
  };
  // The lambda binds this table, so the keys written come from these three columns.
  runStep([&](const plan::ChartSpec& s) { return keyFields(s, t); }, cases);

  const parser::Table plain = MakeTable({{"a.b", Type::kString}}, {});
  const StepCase none[] = {
      {"no backslash in any name", R"({"encoding":{"x":{"field":"b\\\\c"}}})", ""}};
  // This table has no name with a backslash, so the escaped b\\c names no column here and the case
  // expects no key.
  runStep([&](const plan::ChartSpec& s) { return keyFields(s, plain); }, none);
}

}  // namespace
}  // namespace orvinta::render
