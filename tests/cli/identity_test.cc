// The program's output does not depend on the number of threads it uses:
// every input of a corpus, run with ORVINTA_THREADS at 1, 2 and 8, gives the
// same page, run artifact, standard output, standard error and exit code,
// byte for byte. The artifact's creation time is the one text allowed to
// differ between two runs. Every artifact replays to its page.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "whole_runs.h"

namespace orvinta::cli {
namespace {

using testing::Input;
using testing::Outputs;

struct identityCase {
  Input input;
  std::vector<std::string> flags = {"--no-llm"};
  std::vector<std::string> threads = {"1", "2", "8"};
  bool mustSucceed = false;
};

void expectSameText(const std::string& what, const std::string& want, const std::string& got) {
  if (want != got) ADD_FAILURE() << what << " differs: " << testing::firstDifference(want, got);
}

void expectSameOptional(const std::string& what, const std::optional<std::string>& want,
                        const std::optional<std::string>& got) {
  if (want.has_value() != got.has_value()) {
    ADD_FAILURE() << what << (want ? " was written only at the first count" : " appeared");
    return;
  }
  if (want) expectSameText(what, *want, *got);
}

// The outputs of one input at the first count against another count.
void expectSame(const std::string& what, const Outputs& want, const Outputs& got) {
  EXPECT_EQ(got.code, want.code) << what << ": exit code; standard error:\n" << got.err;
  expectSameText(what + ": standard output", want.out, got.out);
  expectSameText(what + ": standard error", want.err, got.err);
  expectSameOptional(what + ": page", want.page, got.page);
  std::optional<std::string> wantArtifact, gotArtifact;
  if (want.artifact) wantArtifact = testing::maskCreatedAt(*want.artifact);
  if (got.artifact) gotArtifact = testing::maskCreatedAt(*got.artifact);
  expectSameOptional(what + ": run artifact", wantArtifact, gotArtifact);
}

std::vector<identityCase> corpus() {
  std::vector<identityCase> cases;
  for (Input& in : testing::seedInputs()) cases.push_back({.input = std::move(in)});
  const std::vector<Input> fixtures = testing::fixtureInputs();
  for (const Input& in : fixtures) cases.push_back({.input = in, .mustSucceed = true});
  Input sample = fixtures.front();
  sample.name += " (--json)";
  cases.push_back({.input = sample, .flags = {"--no-llm", "--json"}, .mustSucceed = true});
  // Big enough that a reader cutting its input into pieces of about a
  // megabyte cuts this one into several, inside quoted line breaks and
  // Cyrillic letters too; the slowest input, so at two counts only.
  cases.push_back({.input = {"generated/mixed.csv", "mixed.csv", testing::mixedCSV(200000, 1)},
                   .flags = {"--no-llm", "--json"},
                   .threads = {"1", "8"},
                   .mustSucceed = true});
  cases.push_back(
      {.input = {"generated/records.json", "records.json", testing::recordsJSON(20000, 2)},
       .mustSucceed = true});
  cases.push_back(
      {.input = {"generated/records.yaml", "records.yaml", testing::recordsYAML(12000, 3)},
       .mustSucceed = true});
  cases.push_back({.input = {"generated/wide.csv", "wide.csv", testing::wideCSV(48, 400, 4)},
                   .mustSucceed = true});
  cases.push_back({.input = {"generated/dated.csv", "dated.csv", testing::datedCSV(2000, 5)},
                   .mustSucceed = true});
  cases.push_back({.input = {"generated/russian.csv", "продажи.csv", testing::russianCSV(600, 6)},
                   .mustSucceed = true});
  return cases;
}

TEST(Identity, EveryInputAtEveryThreadCount) {
  // The counts below are the only ones the runs may see.
  ::unsetenv("ORVINTA_THREADS");
  const std::vector<identityCase> cases = corpus();
  // Every seed folder took part, and the big table is big.
  for (const char* folder : {"parser_csv/", "parser_md/", "parser_parse/", "parser_decode/"}) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const identityCase& c) {
      return c.input.name.starts_with(folder);
    })) << folder;
  }
  for (const identityCase& c : cases) {
    if (c.input.name == "generated/mixed.csv") {
      EXPECT_GT(c.input.content.size(), size_t{6} << 20);
    }
  }

  for (const identityCase& c : cases) {
    SCOPED_TRACE(c.input.name);
    std::vector<std::unique_ptr<testing::Run>> runs;
    for (const std::string& n : c.threads) {
      runs.push_back(std::make_unique<testing::Run>(
          c.input, c.flags, std::map<std::string, std::string>{{"ORVINTA_THREADS", n}}));
    }
    std::vector<Outputs> outs;
    for (auto& r : runs) outs.push_back(r->Collect());
    if (c.mustSucceed) {
      EXPECT_EQ(outs[0].code, 0) << outs[0].err;
      EXPECT_TRUE(outs[0].page && outs[0].artifact);
    }
    // The others are compared with the first, byte for byte.
    if (outs[0].page && outs[0].artifact) EXPECT_TRUE(runs[0]->ReplayGivesPage());
    for (size_t i = 1; i < outs.size(); ++i) {
      expectSame(c.input.name + " at " + c.threads[i] + " threads against " + c.threads[0], outs[0],
                 outs[i]);
    }
  }
}

}  // namespace
}  // namespace orvinta::cli
