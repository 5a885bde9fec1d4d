// Writes the pages of whole runs without the model into a folder, with
// fixtures.json describing what each page must show, for the browser test
// of the report pages (tests/render/browser/check.mjs):
//
//   orvinta_run_fixtures <folder>
//
// Each page is what `orvinta --no-llm` writes for its input; the rows each
// chart must hold come from its run artifact, aggregated again.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "plan/plan.h"
#include "render/render.h"
#include "report/render_inputs.h"
#include "report/report.h"
#include "runart/runart.h"

namespace {

namespace report = orvinta::report;
namespace runart = orvinta::runart;

struct input {
  std::string name;  // the page's file name without ".html"
  std::string data;
  // When given, every chart of the page shows these texts as its axis
  // titles and as the keys of its tooltips.
  std::vector<std::string> shown = {};
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvinta_run_fixtures <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const input inputs[] = {
      {"run-no-llm",
       "date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n2024-02-03,North,7\n"
       "2024-02-10,East,2\n2024-03-01,South,5\n"},
      {"run-no-llm-ru",
       "дата,регион,выручка,оплачен\n2024-01-05,Север,10,да\n2024-01-20,Юг,4,нет\n"
       "2024-02-03,Север,7,да\n2024-02-10,Восток,2,да\n2024-03-01,Юг,5,нет\n"},
      // A text column named like the row count's output: its rows are
      // counted under a value axis of its own.
      {"run-no-llm-count", "count,region\nred,a\ngreen,b\nred,a\n", {"count", "count of rows"}},
  };
  orvinta::jsonx::Writer manifest({.layout = orvinta::jsonx::Layout::kIndent});
  manifest.BeginArray();
  for (const input& in : inputs) {
    report::Request req;
    req.Data = in.data;
    req.Name = in.name + ".csv";
    req.NoLLM = true;
    req.Out = dir + "/" + in.name + ".html";
    auto res = report::Runner{}.Run(orvinta::base::Context::Background(), std::move(req));
    if (!res) {
      std::fprintf(stderr, "run_fixtures: %s: %s\n", in.name.c_str(),
                   res.error().Message().c_str());
      return 1;
    }
    auto artifact = runart::Load(readAll(res->ArtifactPath));
    if (!artifact) {
      std::fprintf(stderr, "run_fixtures: %s: %s\n", in.name.c_str(),
                   artifact.error().Message().c_str());
      return 1;
    }
    std::vector<orvinta::parser::Table> tables;
    std::vector<orvinta::llm::DatasetRef> refs;
    for (const runart::DatasetRecord& d : artifact->Datasets) {
      tables.push_back(d.Table);
      orvinta::llm::DatasetRef r;
      r.Name = d.Name;
      refs.push_back(std::move(r));
    }
    orvinta::plan::Page page = *artifact->Page;
    auto aggs = report::SectionAggs(page, tables, refs);
    if (!aggs) {
      std::fprintf(stderr, "run_fixtures: %s: %s\n", in.name.c_str(),
                   aggs.error().Message().c_str());
      return 1;
    }
    manifest.BeginObject();
    manifest.Key("file");
    manifest.String(in.name + ".html");
    manifest.Key("lang");
    manifest.String(orvinta::render::CanonicalLang(artifact->Lang));
    manifest.Key("charts");
    manifest.BeginArray();
    for (size_t i = 0; i < page.Sections.size(); ++i) {
      manifest.BeginObject();
      manifest.Key("id");
      manifest.String("vis-" + std::to_string(i));
      manifest.Key("section");
      manifest.String("sec-" + std::to_string(i));
      manifest.Key("rows");
      manifest.Int(static_cast<int64_t>((*aggs)[i].RowCount()));
      if (!in.shown.empty()) {
        manifest.Key("kind");
        manifest.String("titled");
        for (const char* key : {"axes", "tooltip"}) {
          manifest.Key(key);
          manifest.BeginArray();
          for (const std::string& t : in.shown) manifest.String(t);
          manifest.EndArray();
        }
        manifest.Key("legends");
        manifest.BeginArray();
        manifest.EndArray();
        manifest.EndObject();
        continue;
      }
      manifest.Key("kind");
      manifest.String(orvinta::plan::MarkName(*page.Sections[i].Chart->Spec) == "arc" ? "pie"
                                                                                      : "plain");
      manifest.EndObject();
    }
    manifest.EndArray();
    manifest.Key("dropped");
    manifest.Int(0);
    manifest.EndObject();
  }
  manifest.EndArray();
  auto text = std::move(manifest).Finish();
  if (!text) {
    std::fprintf(stderr, "run_fixtures: manifest: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::ofstream out(dir + "/fixtures.json", std::ios::binary);
  out << *text << "\n";
  out.close();
  return out ? 0 : 1;
}
