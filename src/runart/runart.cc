#include "runart/runart.h"

#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "transform/spec_json.h"

namespace orvinta::runart {

namespace {

// A stored table as read. The table reader takes the written form straight
// from the tokens into columns; whatever it declines stays a document, which
// the tree decoder turns into the table or the message once the checks of
// the artifact as a whole have passed.
struct tableDoc {
  std::optional<parser::Table> table;
  jsonx::Value doc;  // when table is absent
};

bool JSONDecodeTokens(jsonx::Tag<tableDoc>, jsonx::Tokenizer& tz, const jsonx::Token& first,
                      tableDoc& out) {
  parser::Table t;
  if (!parser::ReadTableTokens(tz, first, t)) return false;
  out.table = std::move(t);
  out.doc = jsonx::Value();
  return true;
}

base::Expected<void> JSONDecode(jsonx::Tag<tableDoc>, const jsonx::Value& v, tableDoc& out) {
  out.table.reset();
  out.doc = v;
  return {};
}

void JSONEncode(jsonx::Writer& w, const tableDoc& t) {
  if (t.table) {
    parser::JSONEncode(w, *t.table);
  } else {
    w.Tree(t.doc);
  }
}

// A dataset record as read.
struct datasetDoc {
  std::string Name;
  std::string Description;
  tableDoc Table;
  std::vector<semantics::ColumnSemantics> Semantics;
  std::string ObservationUnit;
};
constexpr auto JSONFields(jsonx::Tag<datasetDoc>) {
  using jsonx::Field;
  using jsonx::kOmitEmpty;
  return jsonx::Fields(
      Field("name", &datasetDoc::Name), Field("description", &datasetDoc::Description, kOmitEmpty),
      Field("table", &datasetDoc::Table), Field("semantics", &datasetDoc::Semantics, kOmitEmpty),
      Field("observation_unit", &datasetDoc::ObservationUnit, kOmitEmpty));
}

// The artifact as read: Artifact's members, with datasetDoc records.
struct artifactDoc {
  int64_t FormatVersion = 0;
  std::string CreatedAt;
  std::string Tool;
  std::string Version;
  std::string Commit;
  std::string Model;
  std::string BaseURL;
  std::string Track;
  std::string Lang;
  std::optional<std::map<std::string, std::string>> PromptVersions;
  InputInfo Input;
  std::string RegistrySHA256;
  std::vector<datasetDoc> Datasets;
  std::optional<plan::Page> Page;
  std::optional<render::RunMeta> RunMeta;
  std::optional<std::vector<results::Result>> Registry;
  std::string FindingsKind;
  std::vector<render::ProvenanceDataset> Provenance;
  std::string Title;
  std::optional<plan::Brief> Brief;
  std::vector<Phase> Phases;
  std::vector<Operation> Operations;
};
constexpr auto JSONFields(jsonx::Tag<artifactDoc>) {
  return internal::ArtifactFields<artifactDoc>();
}

// The last member of an object whose key is name, matched as the table
// reader matches it (exactly or without regard to letter case).
std::optional<jsonx::Value> member(const jsonx::Value& obj, std::string_view name) {
  std::optional<jsonx::Value> found;
  for (const jsonx::Member& m : obj.Members()) {
    if (base::EqualFold(m.key, name)) found = m.value;
  }
  return found;
}

// The first number cell of a stored table document that does not fit a
// 64-bit float, as the loader's message; nothing when there is none.
std::optional<base::Error> unfitNumber(std::string_view dataset, const jsonx::Value& doc) {
  if (!doc.IsObject()) return std::nullopt;
  std::vector<std::string_view> names;
  if (auto cols = member(doc, "columns"); cols && cols->IsArray()) {
    for (const jsonx::Value& c : cols->Elements()) {
      std::optional<jsonx::Value> name = c.IsObject() ? member(c, "name") : std::nullopt;
      names.push_back(name ? name->String() : std::string_view());
    }
  }
  if (auto rows = member(doc, "rows"); rows && rows->IsArray()) {
    size_t r = 0;
    for (const jsonx::Value& row : rows->Elements()) {
      ++r;
      size_t c = 0;
      for (const jsonx::Value& cell : row.Elements()) {
        if (c < names.size() && cell.IsNumber() && !jsonx::AsFloat(cell)) {
          return base::Error("runart: dataset " + base::Quote(dataset) + ": column " +
                             base::Quote(names[c]) + ", row " + std::to_string(r) + ": number " +
                             std::string(cell.NumberText()) + " does not fit a 64-bit float");
        }
        ++c;
      }
    }
  }
  return std::nullopt;
}

// Turns a stored table document into a table whose number cells are 64-bit
// floats. A number that does not convert is refused with the dataset, the
// column and the row (from 1) named: the table model has no place for it.
// A table that decodes holds no such number, so the documents are searched
// for one only when decoding fails.
base::Expected<parser::Table> normalizeTableCells(std::string_view dataset,
                                                  const jsonx::Value& doc) {
  parser::Table table;
  if (auto ok = parser::JSONDecode(jsonx::Tag<parser::Table>{}, doc, table); !ok) {
    if (std::optional<base::Error> unfit = unfitNumber(dataset, doc)) {
      return base::Unexpected(std::move(*unfit));
    }
    return base::Unexpected(
        base::WithPrefix("runart: dataset " + base::Quote(dataset) + ": table: ", ok.error()));
  }
  return table;
}

}  // namespace

plan::PageRules Artifact::PageRules() const {
  plan::PageRules rules;
  rules.Lang = Lang;
  rules.VisualizationOnly = Track != "analysis";
  if (Track != "analysis") return rules;
  rules.FindingsKind = FindingsKind;
  // The writer leaves an empty registry out, so a missing one is the empty
  // registry the run validated against: no fact can be backed.
  std::map<std::string, results::Result> evidence;
  if (Registry) {
    for (const results::Result& r : *Registry) evidence.insert_or_assign(r.ID, r);
  }
  rules.Evidence = std::move(evidence);
  return rules;
}

namespace {

// The artifact as it is written: version 0 as 1, an empty registry as none.
// Copies only when something changes.
template <class F>
auto withWrittenForm(const Artifact& a, F&& encode) {
  if (a.FormatVersion != 0 && !(a.Registry && a.Registry->empty())) return encode(a);
  Artifact copy = a;
  if (copy.FormatVersion == 0) copy.FormatVersion = kFormatVersion;
  if (copy.Registry && copy.Registry->empty()) copy.Registry.reset();
  return encode(copy);
}

constexpr jsonx::WriteOptions kLayout{.layout = jsonx::Layout::kIndent};

}  // namespace

base::Expected<void> Encode(const Artifact& artifact, const jsonx::Sink& sink, size_t chunkBytes) {
  return withWrittenForm(artifact, [&](const Artifact& a) -> base::Expected<void> {
    std::optional<base::Error> sinkErr;
    jsonx::Writer w(
        kLayout,
        [&](std::string_view chunk) -> base::Expected<void> {
          auto ok = sink(chunk);
          if (!ok) sinkErr = ok.error();
          return ok;
        },
        chunkBytes);
    jsonx::Encode(w, a);
    auto done = std::move(w).Finish();
    if (sinkErr) return base::Unexpected(*sinkErr);
    if (!done) return base::Unexpected(base::WithPrefix("runart: marshal: ", done.error()));
    return {};
  });
}

base::Expected<std::string> Marshal(const Artifact& artifact) {
  return withWrittenForm(artifact, [](const Artifact& a) -> base::Expected<std::string> {
    jsonx::Writer w(kLayout);
    jsonx::Encode(w, a);
    auto text = std::move(w).Finish();
    if (!text) return base::Unexpected(base::WithPrefix("runart: marshal: ", text.error()));
    return text;
  });
}

base::Expected<Artifact> Load(std::string_view data) {
  artifactDoc doc;
  if (auto ok = jsonx::Unmarshal(data, doc); !ok) {
    return base::Unexpected(base::WithPrefix("runart: ", ok.error()));
  }
  if (doc.FormatVersion != kFormatVersion) {
    return base::Unexpected("runart: unsupported format version " +
                            std::to_string(doc.FormatVersion) + " (this binary writes and reads " +
                            std::to_string(kFormatVersion) + ")");
  }
  if (!doc.Page && !doc.Brief) return base::Unexpected("runart: artifact has no page");
  if (doc.Datasets.empty()) return base::Unexpected("runart: artifact has no datasets");

  Artifact a;
  a.Datasets.reserve(doc.Datasets.size());
  for (datasetDoc& d : doc.Datasets) {
    parser::Table table;
    if (d.Table.table) {
      table = std::move(*d.Table.table);
    } else {
      ORVINTA_ASSIGN_OR_RETURN(table, normalizeTableCells(d.Name, d.Table.doc));
    }
    d.Table = tableDoc();  // a document's tree goes as soon as it is read
    a.Datasets.push_back(DatasetRecord{std::move(d.Name), std::move(d.Description),
                                       std::move(table), std::move(d.Semantics),
                                       std::move(d.ObservationUnit)});
  }
  a.FormatVersion = doc.FormatVersion;
  a.CreatedAt = std::move(doc.CreatedAt);
  a.Tool = std::move(doc.Tool);
  a.Version = std::move(doc.Version);
  a.Commit = std::move(doc.Commit);
  a.Model = std::move(doc.Model);
  a.BaseURL = std::move(doc.BaseURL);
  a.Track = std::move(doc.Track);
  a.Lang = std::move(doc.Lang);
  a.PromptVersions = std::move(doc.PromptVersions);
  a.Input = std::move(doc.Input);
  a.RegistrySHA256 = std::move(doc.RegistrySHA256);
  a.Page = std::move(doc.Page);
  a.RunMeta = std::move(doc.RunMeta);
  a.Registry = std::move(doc.Registry);
  a.FindingsKind = std::move(doc.FindingsKind);
  a.Provenance = std::move(doc.Provenance);
  a.Title = std::move(doc.Title);
  a.Brief = std::move(doc.Brief);
  a.Phases = std::move(doc.Phases);
  a.Operations = std::move(doc.Operations);
  return a;
}

}  // namespace orvinta::runart
