// Texts from the data, the model and the run that try to break out of their
// place in the page.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/utf8.h"
#include "fixture.h"
#include "html_dom.h"
#include "jsonx/jsonx.h"
#include "render/internal/vlspec.h"
#include "render/page.h"
#include "vlfield/vlfield.h"

namespace orvinta::render {
namespace {

using namespace testing;

TEST(HostileTexts, StayTextInEveryPlace) {
  // The hostile text must hold a NUL byte, or the later check that no NUL reaches the page would
  // prove nothing; the test stops here otherwise.
  ASSERT_NE(kHostile.find('\0'), std::string::npos);
  // The hostile text also names a column, so table headers, the chart's group-by, its x field and
  // the row keys in the charts JSON all meet it.
  const std::string column = kHostile;
  parser::TableBuilder b({{column, Type::kString}, {"sales", Type::kNumber}});
  {
    // Only the first row carries the hostile cell, and the value checks below read the first row;
    // the second row gives the chart a plain value beside it.
    Cell row1[] = {T(kHostile), N(1)};
    Cell row2[] = {T("plain"), N(2)};
    b.AppendRow(row1);
    b.AppendRow(row2);
  }
  const parser::Table t = b.Finish();

  plan::Section s;
  s.Heading = kHostile;
  s.Text = kHostile;
  transform::Spec cut;
  cut.GroupBy = {column};
  cut.Aggs = {transform::Agg{.Column = "sales", .Op = "sum"}};
  // The x field is escaped as a Vega-Lite field name and then marshalled as a JSON string before
  // being spliced in, so the spec text stays valid JSON whatever the name holds.
  s.Chart =
      plan::Plan{.Spec = S(R"({"mark":"bar","encoding":{"x":{"field":)" +
                           *jsonx::Marshal(vlfield::Escape(column)) +
                           R"(,"type":"nominal"},"y":{"field":"sales","type":"quantitative"}}})"),
                 .Transform = cut};
  s.Statements = {plan::Statement{
      .Text = kHostile, .Confidence = "fact", .Alternatives = kHostile, .Refutes = kHostile}};
  plan::Page page;
  page.Title = kHostile;
  page.Overview = kHostile;
  page.Sections = {s};

  std::vector<plan::NamedTable> tables(1);
  tables[0].Name = kHostile;
  tables[0].Table = t;

  PageOptions opts;
  // Track and Tool stay plain so the expected run-meta line below can spell them literally.
  opts.Meta = RunMeta{.Track = "visualization",
                      .Origin = kHostile,
                      .Model = kHostile,
                      .Tool = "orvinta",
                      .Notes = {kHostile}};
  ProvenanceDataset p;
  p.Name = kHostile;
  p.Quotes = {kHostile};
  p.RowsTotal = 1;
  p.RowsAnchored = 1;
  // Confirmed is false, which selects the unconfirmed form of the anchor line checked with its
  // cross mark below.
  p.Anchors = {{.Source = kHostile, .Kind = kHostile, .Confirmed = false}};
  opts.Provenance = {p};

  const std::vector<parser::Table> sectionTables = {t};
  auto html = RenderPage(page, sectionTables, tables, opts);
  ASSERT_TRUE(html) << html.error().Message();

  // Exactly the five script elements of the page (three libraries, the
  // charts block, the page script), one style element, no comment and no
  // character of the page that is not valid UTF-8.
  EXPECT_EQ(countFolded(*html, "<script"), 5u);
  // Opening and closing tags are counted apart, so a closing tag that slipped in from a text would
  // show up even if the opening count still held.
  EXPECT_EQ(countFolded(*html, "</script"), 5u);
  EXPECT_EQ(countFolded(*html, "<style"), 1u);
  EXPECT_EQ(countFolded(*html, "<!--"), 0u);
  EXPECT_TRUE(base::ValidUTF8(*html));
  EXPECT_EQ(html->find('\0'), std::string::npos);

  auto dom = ParseHTML(*html);
  ASSERT_TRUE(dom);
  auto scripts = dom->ByTag("script");
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts[0]->text, assets::VegaLibrary());
  EXPECT_EQ(scripts[1]->text, assets::VegaLiteLibrary());
  EXPECT_EQ(scripts[2]->text, assets::VegaEmbedLibrary());
  // No element may carry an event-handler attribute that a text could have opened.
  EXPECT_TRUE(dom->FindAll([](const Node& n) { return n.Has("onmouseover"); }).empty());

  // Every visible place below must parse back to this one expected text, whichever element or
  // attribute context it was written into.
  const std::string want = shown(kHostile);
  // A missing node turns into a marker string instead of a null dereference, so an absent element
  // fails the comparison with a readable value.
  auto textOf = [&](const Node* n) { return n == nullptr ? std::string("<missing>") : n->Text(); };
  EXPECT_EQ(textOf(dom->ByTag("title")[0]), want);
  EXPECT_EQ(textOf(dom->ByTag("h1")[0]), want);
  EXPECT_EQ(textOf(dom->ByClass("overview")[0]), want);
  // The first section's card is found by its id, sec-0.
  const Node* card = dom->ByID("sec-0");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(textOf(card->ByTag("h2")[0]), want);
  EXPECT_EQ(textOf(card->ByTag("p")[0]), want);
  EXPECT_EQ(textOf(card->ByClass("st-text")[0]), want);
  EXPECT_EQ(textOf(card->ByClass("st-note")[0]), "Alternatives: " + want);
  EXPECT_EQ(textOf(card->ByClass("st-note")[1]), "Would be refuted by: " + want);
  // The card's second meta element describes the chart's data: the dataset name, the group-by
  // column and the aggregation.
  EXPECT_EQ(textOf(card->ByClass("meta")[1]),
            "Dataset: " + want + " · grouped by " + want + " · sum(sales)");
  const Node* values = card->ByClass("values")[0];
  EXPECT_EQ(textOf(values->ByTag("th")[0]), want);
  EXPECT_EQ(textOf(values->ByTag("td")[0]), want);
  const Node* meta = dom->ByClass("runmeta")[0];
  // The run-meta line joins track, origin, model and tool with middle dots.
  EXPECT_EQ(textOf(meta->ByTag("p")[0]),
            "Track: visualization · Result source: " + want + " · Model: " + want + " · orvinta");
  EXPECT_EQ(textOf(meta->ByTag("li")[0]), want);
  const Node* prov = dom->ByClass("provenance")[0];
  EXPECT_EQ(textOf(prov->ByTag("li")[0]), want);
  // The second provenance item is the anchor line: the cross for an unconfirmed anchor, then its
  // two texts around an em dash.
  EXPECT_EQ(textOf(prov->ByTag("li")[1]), "✗ " + want + " — " + want);
  EXPECT_EQ(textOf(prov->ByTag("b")[0]), want);
  const Node* quality = dom->ByID("quality");
  EXPECT_EQ(textOf(quality->ByTag("b")[0]), want);
  EXPECT_EQ(textOf(quality->ByTag("td")[0]), want);

  // The charts JSON holds the name and the cell as data, escaped for its place.
  EXPECT_EQ(scripts[3]->Attr("type"), "application/json");
  // The page script is a fixed call, so no page text reaches it.
  EXPECT_EQ(scripts[4]->text, PageScriptCall());
  const std::string& charts = scripts[3]->text;
  // The UTF-8 bytes of U+2028 must not appear raw in the charts block, and no '<' may appear at
  // all, so nothing inside can end the script element.
  EXPECT_EQ(charts.find("\xE2\x80\xA8"), std::string::npos) << "a raw line separator";
  EXPECT_EQ(charts.find('<'), std::string::npos);
  auto parsed = jsonx::Parse(charts);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The first chart's data array, first row, which is the row holding the hostile cell.
  const jsonx::Value row = (*parsed)[0].Find("data")->operator[](0);
  // Keyed by the name with its line separator stood in for.
  const std::string key = base::ToValidUTF8(dataKeys(t)[0]);
  EXPECT_NE(key.find(kLineBreakStandIn), std::string::npos);
  auto cell = row.Find(key);
  ASSERT_TRUE(cell) << "no member " << key;
  EXPECT_EQ(cell->String(), base::ToValidUTF8(kHostile));
}

}  // namespace
}  // namespace orvinta::render
