// The page over any texts a data file, a model or a run might hand it: the
// input is cut at 0x1f into a title, a heading, a text, a column name, a
// cell, a statement, a run note, a quote, a model name and a chart spec.
// Whatever they hold, the markup keeps them as text (no script element, one
// style element, no comment, valid UTF-8 without NUL), the three libraries
// follow it unchanged, the charts JSON stands in its data block without "<"
// or a raw line separator, and the page script and its call end the page.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "parser/table.h"
#include "plan/plan.h"
#include "render/internal/page.h"
#include "render/page.h"

namespace {

size_t countFolded(const std::string& text, std::string_view needle) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t n = 0;
  for (size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1))
    ++n;
  return n;
}

constexpr std::string_view kDefaultSpec =
    R"({"mark":"bar","encoding":{"x":{"field":"c","type":"nominal"},"y":{"field":"v","type":"quantitative"}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(10);
  size_t part = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1f && part + 1 < parts.size()) {
      ++part;
      continue;
    }
    parts[part] += static_cast<char>(data[i]);
  }
  const std::string& column = parts[3].empty() || parts[3] == "v" ? std::string("c") : parts[3];

  orvinta::parser::TableBuilder b(
      {{column, orvinta::parser::Type::kString}, {"v", orvinta::parser::Type::kNumber}});
  orvinta::parser::Cell row[] = {orvinta::parser::Cell::Text(parts[4]),
                                 orvinta::parser::Cell::Number(1)};
  b.AppendRow(row);
  const orvinta::parser::Table t = b.Finish();

  orvinta::plan::ChartSpec spec;
  auto parsed = orvinta::jsonx::Parse(parts[9]);
  if (!parsed || !parsed->IsObject()) parsed = orvinta::jsonx::Parse(std::string(kDefaultSpec));
  for (const auto& m : parsed->Members()) spec[std::string(m.key)] = m.value;

  orvinta::plan::Section s;
  s.Heading = parts[1];
  s.Text = parts[2];
  s.Chart = orvinta::plan::Plan{.Spec = spec, .Transform = {}};
  orvinta::plan::Statement st;
  st.Text = parts[5];
  st.Confidence = parts[5];
  s.Statements = {st};
  orvinta::plan::Section plain;
  plain.Heading = parts[2];
  plain.Text = parts[1];
  orvinta::plan::Page page;
  page.Title = parts[0];
  page.Sections = {s, plain};

  std::vector<orvinta::plan::NamedTable> tables(1);
  tables[0].Name = parts[1];
  tables[0].Table = t;
  orvinta::render::PageOptions opts;
  opts.Lang = parts[8];
  opts.Meta = orvinta::render::RunMeta{.Track = parts[0],
                                       .Origin = parts[7],
                                       .Model = parts[8],
                                       .Tool = parts[2],
                                       .Notes = {parts[6]}};
  orvinta::render::ProvenanceDataset p;
  p.Name = parts[3];
  p.Quotes = {parts[7]};
  p.Anchors = {{.Source = parts[7], .Kind = parts[6], .Confirmed = true}};
  opts.Provenance = {p};

  const std::vector<orvinta::parser::Table> sectionTables = {t, orvinta::parser::Table()};
  auto html = orvinta::render::RenderPage(page, sectionTables, tables, opts);
  if (!html) {
    if (html.error().Message().rfind("render: ", 0) != 0) std::abort();
    return 0;
  }
  // The markup before the libraries holds every text of the input; the
  // libraries follow unchanged, then the charts JSON in its data block, then
  // the page script and its call.
  const std::string& page_ = *html;
  const size_t first = page_.find("<script>");
  if (first == std::string::npos) std::abort();
  const std::string markup = page_.substr(0, first);
  if (countFolded(markup, "<script") != 0 || countFolded(markup, "<style") != 1 ||
      countFolded(markup, "</style") != 1 || countFolded(markup, "<!--") != 0 ||
      !orvinta::base::ValidUTF8(markup) || markup.find('\0') != std::string::npos) {
    std::abort();
  }
  const std::string block(orvinta::render::kChartsBlockID);
  std::string scripts;
  for (std::string_view lib : {orvinta::assets::VegaLibrary(), orvinta::assets::VegaLiteLibrary(),
                               orvinta::assets::VegaEmbedLibrary()}) {
    scripts += "<script>";
    scripts += lib;
    scripts += "</script>\n";
  }
  scripts += "<script type=\"application/json\" id=\"" + block + "\">";
  const std::string end = "</script>\n<script>\n" + std::string(orvinta::assets::PageScript()) +
                          "(JSON.parse(document.getElementById(\"" + block +
                          "\").textContent));\n</script>\n</body>\n</html>\n";
  if (page_.compare(first, scripts.size(), scripts) != 0 ||
      page_.size() < first + scripts.size() + end.size() ||
      page_.compare(page_.size() - end.size(), end.size(), end) != 0) {
    std::abort();
  }
  const std::string charts =
      page_.substr(first + scripts.size(), page_.size() - end.size() - first - scripts.size());
  if (charts.find('<') != std::string::npos || !orvinta::base::ValidUTF8(charts) ||
      charts.find("\xE2\x80\xA8") != std::string::npos || !orvinta::jsonx::Parse(charts)) {
    std::abort();
  }
  return 0;
}
