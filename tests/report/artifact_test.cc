// The run artifact of the table tracks, and whole runs without the model.

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/fs.h"
#include "base/parallel.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "jsonx/jsonx.h"
#include "model_run_test.h"
#include "report/internal/outfile.h"
#include "report/internal/pages.h"
#include "report/outfile.h"
#include "report/seams.h"
#include "runart/runart.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using testutil::exists;
using testutil::listDir;
using testutil::modelRun;
using testutil::readFile;
using testutil::recordingSink;
using testutil::TempDir;
using testutil::writeFile;
namespace t = testutil;

const std::string kSmallCSV =
    "date,region,revenue\n2024-01-05,North,10\n2024-01-20,South,4\n2024-02-03,North,7\n"
    "2024-02-10,East,2\n2024-03-01,South,5\n";

Request noModel(const TempDir& dir, std::string data = kSmallCSV, std::string name = "small.csv") {
  Request req;
  req.Data = std::move(data);
  req.Name = std::move(name);
  req.NoLLM = true;
  req.OutDir = dir.path();
  req.Version = "1.2.0";
  return req;
}

// "mark|title|aggregate ops" of each section of a stored page.
std::vector<std::string> charts(const plan::Page& page) {
  std::vector<std::string> out;
  for (const plan::Section& s : page.Sections) {
    std::string line = plan::MarkName(*s.Chart->Spec) + "|" + s.Heading + "|";
    for (const transform::Agg& a : s.Chart->Transform.Aggs) line += a.Op + " ";
    out.push_back(line);
  }
  return out;
}

TEST(RunWithoutModel, ASmallCSVEndToEnd) {
  TempDir dir;
  recordingSink sink;
  auto res = Runner{&sink, false}.Run(base::Context::Background(), noModel(dir));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(exists(res->ReportPath));
  EXPECT_EQ(readFile(res->ReportPath), res->HTML);
  EXPECT_EQ(res->Track, "visualization");
  EXPECT_EQ(res->Origin, "heuristics (--no-llm)");
  EXPECT_EQ(res->ArtifactPath, SidecarPath(res->ReportPath));
  EXPECT_EQ(listDir(dir.path()).size(), 2u) << "the page and its artifact, no temporary file";
  EXPECT_EQ(testutil::modeOf(res->ArtifactPath), 0644u & ~base::ProcessUmask());
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{
                "start Чтение и разбор входа", "done Чтение и разбор входа",
                "start Профилирование данных", "done Профилирование данных",
                "start Подбор диаграмм (эвристики)", "done Подбор диаграмм (эвристики)",
                "start Трансформация данных", "done Трансформация данных",
                "start Рендеринг и запись HTML", "done Рендеринг и запись HTML"}));
  EXPECT_TRUE(sink.messages.empty());

  // The outcome: ok, no phases.
  EXPECT_EQ(res->Outcome.Status, "ok");
  const std::string outcome = *jsonx::Marshal(res->Outcome);
  EXPECT_EQ(outcome.find("\"phases\""), std::string::npos) << outcome;

  // The artifact: the heuristics' run meta, no model, all prompt versions.
  const std::string text = readFile(res->ArtifactPath);
  auto a = runart::Load(text);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Track, "visualization");
  ASSERT_TRUE(a->RunMeta);
  EXPECT_EQ(a->RunMeta->Origin, "heuristics (--no-llm)");
  EXPECT_EQ(a->RunMeta->Tool, "Orvinta 1.2.0");
  EXPECT_EQ(a->RunMeta->Model, "");
  EXPECT_EQ(a->Tool, "Orvinta 1.2.0");
  EXPECT_EQ(a->Lang, "en");
  for (const char* key : {"\"model\"", "\"base_url\"", "\"phases\"", "\"registry_sha256\"",
                          "\"registry\"", "\"operations\"", "\"title\": \"\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  ASSERT_TRUE(a->PromptVersions);
  EXPECT_EQ(*a->PromptVersions, promptVersions());
  EXPECT_EQ(a->PromptVersions->size(), 7u);
  EXPECT_EQ(a->Input, (runart::InputInfo{"small.csv", "csv", base::Sha256Hex(kSmallCSV),
                                         static_cast<int64_t>(kSmallCSV.size())}));
  EXPECT_EQ(a->CreatedAt.size(), 20u);
  EXPECT_EQ(a->CreatedAt.back(), 'Z');
  ASSERT_EQ(a->Datasets.size(), 1u);
  EXPECT_EQ(a->Datasets[0].Name, "table");
  EXPECT_EQ(a->Datasets[0].Table.RowCount(), 5u);
  EXPECT_TRUE(a->Datasets[0].Semantics.empty());
  ASSERT_TRUE(a->Page);
  EXPECT_EQ(charts(*a->Page), (std::vector<std::string>{"line|Sum of revenue by date|sum ",
                                                        "line|sum of revenue by month (date)|sum ",
                                                        "arc|Sum of revenue by region|sum "}));
  EXPECT_EQ(a->Page->Title, "Sum of revenue by date");
  // The stored page renders the same page again.
  EXPECT_EQ(*runart::Marshal(*a), text);
}

TEST(RunWithoutModel, ASnapshotMeasureIsNeverSummed) {
  TempDir dir;
  Request req = noModel(dir);
  req.MetaData = R"({"datasets":{"table":{"columns":{"revenue":{"role":"measure_snapshot",)"
                 R"("unit":"RUB"}}}}})";
  auto res = Runner{}.Run(base::Context::Background(), std::move(req));
  ASSERT_TRUE(res) << res.error().Message();
  auto a = runart::Load(readFile(res->ArtifactPath));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(charts(*a->Page), (std::vector<std::string>{"line|Count by date|count ",
                                                        "line|Count by month (date)|count ",
                                                        "bar|Count by region|count "}));
  ASSERT_EQ(a->Datasets[0].Semantics.size(), 3u);
  EXPECT_EQ(a->Datasets[0].Semantics[2].Role, "measure_snapshot");
  EXPECT_EQ(a->Datasets[0].Semantics[2].Unit, "RUB");
}

TEST(RunWithoutModel, DeepNeedsTheModel) {
  TempDir dir;
  Request req = noModel(dir);
  req.Deep = true;
  auto res = Runner{}.Run(base::Context::Background(), std::move(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(ExitCodeOf(res.error()), 2);
  EXPECT_EQ(res.error().Message(),
            "--deep requires the LLM: autonomous analysis cannot run with --no-llm heuristics");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// s in code page 1251 (Russian letters only; ASCII as it is).
std::string toCP1251(std::string_view s) {
  std::string out;
  base::ForEachRune(s, [&](char32_t r, size_t, int) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r == U'ё') {
      out.push_back(static_cast<char>(0xB8));
    } else {
      out.push_back(static_cast<char>(0xC0 + (r - 0x410)));
    }
  });
  return out;
}

TEST(RunWithoutModel, TheInputRecordDescribesTheDecodedBytes) {
  const std::string text =
      "дата,регион,выручка\n2024-01-05,Север,10\n2024-01-20,Юг,4\n2024-02-03,Север,7\n";
  for (const char* encoding : {"cp1251", ""}) {
    // The digest is taken beside the parse: alone, or on a second thread.
    base::ScopedThreadCount threads(encoding[0] == '\0' ? 1 : 4);
    TempDir dir;
    Request req = noModel(dir, toCP1251(text), "");
    req.Encoding = encoding;
    auto res = Runner{}.Run(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(base::PathDir(res->ReportPath) == dir.path());
    EXPECT_TRUE(listDir(dir.path())[0].starts_with("orvinta-report-"));
    auto a = runart::Load(readFile(res->ArtifactPath));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Input.Name, "orvinta") << "standard input";
    EXPECT_EQ(a->Input.SHA256, base::Sha256Hex(text)) << encoding;
    EXPECT_EQ(a->Input.Bytes, static_cast<int64_t>(text.size()));
    EXPECT_EQ(a->Lang, "ru");
  }
}

TEST(ArtifactInputName, StandardInputAndBaseNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "orvinta"},
      {"-", "orvinta"},
      {"sales.csv", "sales.csv"},
      {"data/q1/sales.csv", "sales.csv"},
      {"C:\\data\\sales.csv", "sales.csv"},
      {"dir/", "dir"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(artifactInputName(in), want) << in;
}

// The run artifact of an analysis run against the model: the tool, the
// model and where it was reached (without the user information), the
// registry and its digest, the journal and what the data contract told.
TEST(BuildRunArtifact, ModelRegistryAndJournal) {
  struct Case {
    const char* name;
    std::string_view plan;
    std::string_view findings;
    bool registry;
  };
  const Case cases[] = {
      {"a result", t::kAnalysisPlanReply, t::kFindingsReply, true},
      // No registry results: no digest and no registry.
      {"nothing to compute", R"({"analyses":[]})",
       R"({"observations":[{"lens":"composition","fact":"Four regions were sold to."}],)"
       R"("conclusion":{"kind":"insufficient","text":"Nothing was computed."}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    m.settings.Model = "gpt-x";
    m.settings.BaseURL = "http://user:secret@127.0.0.1:" + std::to_string(m.llm.Port()) + "/v1";
    m.llm.On(std::string(t::kAnalysisBriefFirst), {fakellm::Reply::Chat(t::kAnalysisBriefReply)});
    m.llm.On(std::string(t::kAnalysisPlanFirst), {fakellm::Reply::Chat(c.plan)});
    m.llm.On(std::string(t::kFindingsSentence), {fakellm::Reply::Chat(c.findings)});
    m.llm.On(std::string(t::kPageSentence), {fakellm::Reply::Chat(t::kDeepPageReply)});
    Request req = m.request();
    req.Name = "in/sales.csv";
    req.Deep = true;
    req.Title = "Q1";
    req.Version = "1.2.0";
    req.Commit = "abc";
    req.MetaData = R"({"datasets":{"table":{"observation_unit":"order"}}})";
    auto res = m.run(std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    auto loaded = runart::Load(readFile(res->ArtifactPath));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const runart::Artifact& a = *loaded;
    EXPECT_EQ(a.Tool, "Orvinta 1.2.0 (commit abc)");
    EXPECT_EQ(a.Version, "1.2.0");
    EXPECT_EQ(a.Commit, "abc");
    EXPECT_EQ(a.Model, "gpt-x");
    EXPECT_EQ(a.BaseURL, m.llm.BaseURL());
    EXPECT_EQ(a.Track, "analysis");
    EXPECT_EQ(a.Title, "Q1");
    EXPECT_EQ(a.FindingsKind, "insufficient");
    EXPECT_EQ(a.Input.Name, "sales.csv");
    std::vector<std::string> phases;
    for (const Phase& p : a.Phases) phases.push_back(p.Name);
    EXPECT_EQ(phases,
              (std::vector<std::string>{"analysis-brief", "analysis-plan", "findings", "page"}));
    ASSERT_EQ(a.Operations.size(), c.registry ? 1u : 0u);
    ASSERT_EQ(a.Datasets.size(), 1u);
    EXPECT_EQ(a.Datasets[0].Name, "table");
    EXPECT_EQ(a.Datasets[0].ObservationUnit, "order");
    EXPECT_EQ(a.Datasets[0].Semantics.size(), 2u);
    ASSERT_TRUE(a.Page);
    EXPECT_EQ(a.Page->Title, "Sales by region");
    if (c.registry) {
      ASSERT_TRUE(a.Registry);
      EXPECT_EQ(a.Registry->size(), 1u);
      EXPECT_EQ(a.Operations[0].ID, "a1");
      EXPECT_EQ(a.RegistrySHA256, base::Sha256Hex(*jsonx::Marshal(*a.Registry)));
      EXPECT_EQ(a.PageRules().Evidence->size(), 1u);
    } else {
      EXPECT_EQ(a.RegistrySHA256, "");
      EXPECT_FALSE(a.Registry);
    }
  }
}

// A CSV of rows rows whose artifact takes many row chunks.
std::string longCSV(size_t rows) {
  std::string csv = "date,region,revenue,note\n";
  for (size_t r = 0; r < rows; ++r) {
    csv += "2024-01-" + std::to_string(10 + r % 20) + "," + (r % 3 == 0 ? "North" : "Юг") + "," +
           std::to_string(r * 7 % 1000) + ".5,\"say \"\"hi\"\" <b>\"\n";
  }
  return csv;
}

TEST(WriteRunArtifact, AFailedWriteLeavesNoArtifact) {
  // The page's file is the first; the writes into the second (the
  // artifact's) fail from the given one on, while its rows are encoded on
  // several threads.
  base::ScopedThreadCount threads(8);
  for (int okWrites : {0, 3}) {
    SCOPED_TRACE(okWrites);
    TempDir dir;
    FileOps ops = systemFileOps();
    std::atomic<int> files{0};
    std::atomic<int> failingFd{-1};
    std::atomic<int> writes{0};
    ops.openUnnamed = [&](const char* folder, mode_t mode) {
      int fd = systemFileOps().openUnnamed(folder, mode);
      if (++files == 2) failingFd = fd;
      return fd;
    };
    ops.write = [&](int fd, const void* b, size_t n) -> ssize_t {
      if (fd == failingFd && ++writes > okWrites) {
        errno = ENOSPC;
        return -1;
      }
      return systemFileOps().write(fd, b, n);
    };
    Request req = noModel(dir, longCSV(20000), "long.csv");
    req.Out = dir / "r.html";
    writeFile(dir / "r.run.json", "stale");
    recordingSink sink;
    base::Expected<Result> res;
    {
      ScopedFileOps guard(ops);
      res = Runner{&sink, false}.Run(base::Context::Background(), std::move(req));
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(writes, okWrites + 1) << "nothing is written after the failure";
    EXPECT_EQ(res->ArtifactPath, "");
    EXPECT_FALSE(res->Outcome.RunArtifact);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"r.html"});
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], "orvinta: run artifact not written: write " + dir.path() +
                                    "/.orvinta-*: no space left on device\n");
  }
}

TEST(WriteRunArtifact, TheSameBytesOnAnyNumberOfThreads) {
  const std::string csv = longCSV(30000);
  std::string first;
  for (size_t n : {1, 2, 8}) {
    base::ScopedThreadCount threads(n);
    TempDir dir;
    Request req = noModel(dir, csv, "long.csv");
    req.Out = dir / "r.html";
    auto res = Runner{}.Run(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    std::string text = readFile(res->ArtifactPath);
    auto a = runart::Load(text);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Input.SHA256, base::Sha256Hex(csv));
    EXPECT_EQ(a->Datasets[0].Table.RowCount(), 30000u);
    // The creation time is the one part that may differ between runs.
    a->CreatedAt = "2026-01-02T03:04:05Z";
    auto want = runart::internal::MarshalReference(*a);
    ASSERT_TRUE(want);
    const size_t at = text.find("\"created_at\": \"") + 15;
    text.replace(at, 20, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(text == *want) << n << " threads";
    if (first.empty()) first = text;
    EXPECT_TRUE(text == first) << n << " threads";
  }
}

// The inputs that write the most artifact per input byte, as its row layout
// has it: no CSV or Markdown table takes more than 30 bytes a byte for its
// rows, and what stands beside them is a few kilobytes, so an input at the
// bound of the report command writes an artifact that replay reads. Records
// that spell out their keys take far less.
TEST(RunArtifact, NoShapeOfTableTakesMoreThanTheRowsAllow) {
  constexpr size_t kRows = 6000;
  auto rows = [](std::string head, std::string_view row) {
    for (size_t i = 0; i < kRows; ++i) head += row;
    return head;
  };
  std::string records = "[";
  for (size_t i = 0; i < kRows; ++i) records += i == 0 ? "{\"a\":0}" : ",{\"a\":0}";
  records += "]";
  std::string toml;
  for (size_t i = 0; i < kRows; ++i) toml += "[[rows]]\na=1\n";
  struct shape {
    std::string name;
    std::string file;
    std::string data;
  };
  const std::vector<shape> shapes = {
      {"two empty cells a row", "e.csv", rows("a,b\n", ",\n")},
      {"one character a row", "c.csv", rows("a\n", "x\n")},
      {"one escaped character a row", "l.csv", rows("a\n", "<\n")},
      {"one NUL a row", "z.csv", rows("a\n", std::string_view("\0\n", 2))},
      {"one code-page byte of three UTF-8 bytes a row", "p.csv", rows("a\n", "\x88\n")},
      {"numbers written longer than read", "n.csv", rows("a,b\n", "9e15,\n")},
      {"Markdown of empty cells", "m.md", rows("|a|b|\n|-|-|\n", "|||\n")},
      {"JSON records", "r.json", records},
      {"YAML records", "y.yaml", rows("", "- a:\n")},
      {"TOML records", "t.toml", toml},
  };
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Request req = noModel(dir, c.data, c.file);
    req.Out = dir / "r.html";
    auto res = Runner{}.Run(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    const size_t bytes = readFile(res->ArtifactPath).size();
    EXPECT_LE(bytes, 30 * c.data.size() + (16 << 10)) << bytes << " bytes of " << c.data.size();
    EXPECT_LE(bytes, runart::kArtifactBytesPerInputByte * c.data.size());
  }
}

// A run whose artifact is larger than replay reads says so, on its sink and
// in its outcome; one at the limit is replayed, and the run is ok.
TEST(WriteRunArtifact, AnArtifactOverTheReplayLimitIsAWarning) {
  TempDir dir;
  Request first = noModel(dir);
  first.Out = dir / "first.html";
  auto sized = Runner{}.Run(base::Context::Background(), std::move(first));
  ASSERT_TRUE(sized) << sized.error().Message();
  const size_t size = readFile(sized->ArtifactPath).size();
  for (size_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    Seams seams;
    seams.ArtifactLimit = limit;
    recordingSink sink;
    Request req = noModel(dir);
    req.Out = dir / "r.html";
    auto res = Runner{&sink, false, &seams}.Run(base::Context::Background(), std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(readFile(res->ArtifactPath).size(), size);
    EXPECT_EQ(res->ArtifactPath, dir / "r.run.json") << "the artifact is written all the same";
    if (limit == size) {
      EXPECT_TRUE(sink.messages.empty());
      EXPECT_EQ(res->Outcome.Status, "ok");
      EXPECT_TRUE(res->Outcome.Warnings.empty());
      continue;
    }
    const std::string warning = "run artifact " + res->ArtifactPath + " is " +
                                std::to_string(size) + " bytes, over the " + std::to_string(limit) +
                                "-byte limit of replay: replay will refuse it";
    EXPECT_EQ(sink.messages, std::vector<std::string>{"orvinta: " + warning + "\n"});
    EXPECT_EQ(res->Outcome.Status, "degraded");
    EXPECT_EQ(res->Outcome.Warnings, std::vector<std::string>{warning});
    ASSERT_TRUE(res->Outcome.RunArtifact);
    EXPECT_EQ(res->Outcome.RunArtifact->Path, res->ArtifactPath);
  }
}

// Long content is sent on to the disk range by range as it is written; a
// layer without the call, or one whose call fails, writes the same file.
TEST(WriteAtomicStream, StartsWritebackOfWrittenRanges) {
  const std::string piece(1 << 20, 'x');
  auto produce = [&](const ChunkWriter& w) -> base::Expected<void> {
    for (int i = 0; i < 20; ++i) ORVINTA_RETURN_IF_ERROR(w(piece));
    return {};
  };
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    TempDir dir;
    std::vector<std::pair<off_t, off_t>> ranges;
    FileOps ops = systemFileOps();
    if (variant == 0) {
      ops.startWriteback = [&](int fd, off_t offset, off_t bytes) {
        ranges.emplace_back(offset, bytes);
        return systemFileOps().startWriteback(fd, offset, bytes);
      };
    } else if (variant == 1) {
      ops.startWriteback = [&](int, off_t offset, off_t bytes) {
        ranges.emplace_back(offset, bytes);
        errno = EIO;
        return -1;
      };
    } else {
      ops.startWriteback = nullptr;
    }
    {
      ScopedFileOps guard(ops);
      ASSERT_TRUE(WriteAtomicStream(dir / "a.json", kPageMode, produce));
    }
    EXPECT_EQ(readFile(dir / "a.json").size(), 20u * piece.size());
    const off_t mib = 1 << 20;
    if (variant < 2) {
      EXPECT_EQ(ranges, (std::vector<std::pair<off_t, off_t>>{{0, 8 * mib}, {8 * mib, 8 * mib}}));
    }
  }
}

TEST(WriteAtomicStream, ChunksAndFailures) {
  TempDir dir;
  const std::string path = dir / "a.json";
  ASSERT_TRUE(WriteAtomicStream(path, kPageMode, [](const ChunkWriter& w) -> base::Expected<void> {
    for (std::string_view c : {"{", "\"a\"", ":1}"}) ORVINTA_RETURN_IF_ERROR(w(c));
    return {};
  }));
  EXPECT_EQ(readFile(path), "{\"a\":1}");
  auto failed =
      WriteAtomicStream(path, kPageMode, [](const ChunkWriter& w) -> base::Expected<void> {
        ORVINTA_RETURN_IF_ERROR(w("partial"));
        return base::Unexpected("runart: marshal: json: unsupported value: NaN");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "runart: marshal: json: unsupported value: NaN");
  EXPECT_EQ(readFile(path), "{\"a\":1}") << "the old content stays";
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"a.json"});
}

}  // namespace
}  // namespace orvinta::report
