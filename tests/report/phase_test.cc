// The phase runner, the run budget, the context checks and the observers,
// driven through the run's services with scripted phase calls.

#include "report/internal/phase.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "llm/llm.h"
#include "parser/parser.h"
#include "profile/profile.h"
#include "report/internal/model.h"
#include "report/phase.h"
#include "report/seams.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using namespace std::chrono_literals;
using testutil::listDir;
using testutil::readFile;
using testutil::recordingSink;
using testutil::TempDir;

// Progress label of the findings phase; events carry it after "start ", "update ", "done " or
// "fail ", and each repeat's update uses retryLabel of it.
const std::string kLabel = "LLM: findings";

// Holds one run's services on a temporary output folder. The members are initialized in
// declaration order and each constructor takes the ones above it (svc takes cfg, sink and seams;
// model takes svc), so reordering the fields would hand over members that are not yet built.
struct fixture {
  TempDir dir;
  recordingSink sink;
  Seams seams;
  runConfig cfg;
  runServices svc;
  modelAccess model;

  // A budget of zero means the run has no budget, so the preflight never refuses a phase.
  explicit fixture(bool debug = false, base::Duration budget = base::Duration(0))
      : seams(fixedClock()),
        cfg(config(dir, debug, budget)),
        svc(cfg, sink, &seams),
        model(cfg, svc, &seams) {
    // Without an open dump store the raw observer has nowhere to write, and the dump-file
    // expectations below would all be empty.
    svc.openRawDumps();
  }

  // A fixed local time of 2025-01-01 12:00:00 makes the dump stem "x-raw-20250101-120000" the same
  // on every run.
  static Seams fixedClock() {
    Seams s;
    s.LocalNow = [] { return base::Time::FromCivil(2025, 1, 1, 12, 0, 0, 0, 0, "UTC"); };
    return s;
  }
  // The budget source "env" is the text that budget messages quote as the source.
  static runConfig config(const TempDir& dir, bool debug, base::Duration budget) {
    Options opts;
    opts.OutDir = dir.path();
    opts.TotalBudget = budget;
    opts.BudgetSource = "env";
    return makeRunConfig(Runner{nullptr, debug}, std::move(opts), "x.csv");
  }

  // Names the phase under way, as the preflight of a phase does.
  void enterPhase(std::string_view name) {
    // A background context has no deadline for the preflight to measure, so this succeeds whatever
    // the budget; it is used only to set the current phase, which observers file their data under.
    ASSERT_TRUE(svc.phasePreflight(base::Context::Background(), name, base::Duration(0)));
  }

  // Falls back to a default-constructed Phase when the journal has no record of that name, so a
  // missing record shows up as mismatched fields rather than a crash.
  Phase record(std::string_view name) {
    for (const Phase& p : svc.journal().snapshot()) {
      if (p.Name == name) return p;
    }
    return Phase{};
  }
};

// Wraps the invalid-output sentinel so that err.Is matches it, and puts the attempt number in the
// text so that each attempt's error can be matched to the previous-errors list of the next
// attempt.
base::Error invalidOutput(int n) {
  return base::Error::Wrap("llm: model output failed validation: bad reply " + std::to_string(n),
                           llm::ErrInvalidOutput());
}
base::Error timeoutError() {
  return base::Error::Wrap("llm: timeout: context deadline exceeded", llm::ErrTimeout());
}

// One scripted attempt: 'o' a value, 'i' a reply that failed its checks
// (its raw text goes to the raw observer, as the client does), 't' a
// timeout, 'w' a wait of 150 ms and then a failed check.
struct scripted {
  // One character per attempt, consumed in order.
  std::string script;
  modelAccess* model = nullptr;
  // The previous-errors vector seen by each call, in call order; its sizes and last entries are
  // checked against the retry rules.
  std::vector<std::vector<std::string>> prevSeen;
  std::vector<bool> ctxHadDeadline;
  std::vector<bool> ctxDone;
  size_t at = 0;

  // Records what the runner handed in before acting, so even a failing or refused attempt leaves
  // its trace. n is the 1-based attempt number.
  base::Expected<int> operator()(const base::Context& ctx, const std::vector<std::string>& prev) {
    prevSeen.push_back(prev);
    ctxHadDeadline.push_back(ctx.Deadline().has_value());
    ctxDone.push_back(ctx.Done());
    // Once the script runs out, every further call succeeds.
    const char c = at < script.size() ? script[at] : 'o';
    const int n = static_cast<int>(++at);
    switch (c) {
      case 'o':
        // A success returns ten times the attempt number, so a success on attempt 2 yields 20,
        // which the test checks as attempts * 10.
        return n * 10;
      case 'w':
        // The sleep uses up run budget: with a 5100 ms deadline about 4950 ms are left after it,
        // under the five-second floor, so the runner refuses the repeat.
        std::this_thread::sleep_for(150ms);
        [[fallthrough]];
      case 'i':
        // Goes through the model's raw observer, which writes the dump file for this attempt under
        // the current phase.
        model->observers().raw("raw reply " + std::to_string(n));
        return base::Unexpected(invalidOutput(n));
      // Every other character, 't' in the cases, gives a timeout.
      default:
        return base::Unexpected(timeoutError());
    }
  }
};

// Each case runs one phase through runPhaseN on fresh services and checks every trace it leaves:
// the journal record, the progress events, the previous errors handed to each attempt, the dump
// files left in the folder, the returned error and the diagnosis listing. The budget cases pair a
// 60 s run budget with a short run deadline, so the preflight's five-second floor decides whether
// an attempt starts.
TEST(PhaseRunner, WaysOut) {
  const std::string dumpStem = "x-raw-20250101-120000.findings.attempt";
  struct Case {
    const char* name;
    std::string script;
    int retries;
    base::Duration budget;      // of the run; 0: none
    base::Duration deadlineIn;  // run deadline from now; 0: none
    // Expected.
    bool ok;
    std::string outcome;
    int attempts;
    bool semantic;
    std::vector<std::string> events;
    std::vector<size_t> prevSizes;  // previous errors handed to each call
    std::string errStarts;          // the returned error
    bool budgetSentinel;
    std::vector<std::string> dumps;  // left in the folder
  };
  // Labels of the first and second repeat, which appear in the update events.
  const std::string r1 = kLabel + " (повтор 1)";
  const std::string r2 = kLabel + " (повтор 2)";
  // The two retries of "failed checks three times" allow three attempts in all, and their errors
  // are joined one per line. After a success, the attempt-1 dump is removed. A timeout ends the
  // phase even with retries left and counts as no semantic retry. A 4500 ms deadline is reported
  // as "only 4s left" and refused with zero attempts and no events.
  const Case cases[] = {
      {"first attempt succeeds",
       "o",
       1,
       {},
       {},
       true,
       "ok",
       1,
       false,
       {"start " + kLabel, "done " + kLabel},
       {0},
       "",
       false,
       {}},
      {"a repeat succeeds and its dumps go",
       "io",
       1,
       {},
       {},
       true,
       "retry-ok",
       2,
       true,
       {"start " + kLabel, "update " + r1, "done " + kLabel},
       {0, 1},
       "",
       false,
       {}},
      {"failed checks three times with two retries",
       "iii",
       2,
       {},
       {},
       false,
       "failed",
       3,
       true,
       {"start " + kLabel, "update " + r1, "update " + r2, "fail " + kLabel},
       {0, 1, 2},
       "llm: model output failed validation: bad reply 1\n"
       "llm: model output failed validation: bad reply 2\n"
       "llm: model output failed validation: bad reply 3",
       false,
       {dumpStem + "1.raw.txt", dumpStem + "2.raw.txt", dumpStem + "3.raw.txt"}},
      {"retries used up",
       "ii",
       1,
       {},
       {},
       false,
       "failed",
       2,
       true,
       {"start " + kLabel, "update " + r1, "fail " + kLabel},
       {0, 1},
       "llm: model output failed validation: bad reply 1\n"
       "llm: model output failed validation: bad reply 2",
       false,
       {dumpStem + "1.raw.txt", dumpStem + "2.raw.txt"}},
      {"a timeout is not repeated",
       "t",
       2,
       {},
       {},
       false,
       "failed",
       1,
       false,
       {"start " + kLabel, "fail " + kLabel},
       {0},
       "llm: timeout: context deadline exceeded",
       false,
       {}},
      {"a timeout after a failed check",
       "it",
       1,
       {},
       {},
       false,
       "failed",
       2,
       true,
       {"start " + kLabel, "update " + r1, "fail " + kLabel},
       {0, 1},
       "llm: model output failed validation: bad reply 1\nllm: timeout",
       false,
       {dumpStem + "1.raw.txt"}},
      {"refused before the first attempt",
       "o",
       1,
       60s,
       4500ms,
       false,
       "failed",
       0,
       false,
       {},
       {},
       "run budget exhausted: only 4s left before phase \"findings\" \u2014 not starting it",
       true,
       {}},
      {"refused before the repeat",
       "w",
       1,
       60s,
       5100ms,
       false,
       "failed",
       1,
       true,
       {"start " + kLabel, "fail " + kLabel},
       {0},
       "run budget exhausted: only 4s left before phase \"findings\" \u2014 not starting it",
       true,
       {dumpStem + "1.raw.txt"}},
  };
  for (const Case& c : cases) {
    fixture f(false, c.budget);
    base::Context ctx = base::Context::Background();
    // A zero deadline means the run context stays without one.
    if (c.deadlineIn > base::Duration(0)) ctx = ctx.WithTimeout(c.deadlineIn);
    scripted call{.script = c.script, .model = &f.model};
    // std::ref makes the runner invoke this very object, so its recorded vectors can be read after
    // the run.
    auto got = runPhaseN<int>(ctx, f.svc, "findings", kLabel, 30s, c.retries, std::ref(call));
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    Phase rec = f.record("findings");
    EXPECT_EQ(rec.Outcome, c.outcome) << c.name;
    EXPECT_EQ(rec.Attempts, c.attempts) << c.name;
    EXPECT_EQ(rec.SemanticRetry, c.semantic) << c.name;
    EXPECT_EQ(f.sink.events, c.events) << c.name;
    std::vector<size_t> sizes;
    // Attempt k receives the errors of the k-1 attempts before it, so the sizes run 0, 1, 2 and so
    // on.
    for (const auto& p : call.prevSeen) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.prevSizes) << c.name;
    // Attempt i+1's list ends with attempt i's failure message, which holds for the timeout case
    // too because its second attempt follows a failed check.
    for (size_t i = 1; i < call.prevSeen.size(); ++i) {
      EXPECT_EQ(call.prevSeen[i].back(), invalidOutput(static_cast<int>(i)).Message()) << c.name;
    }
    // The runner gives every call a deadline, even when the run context has none.
    for (bool d : call.ctxHadDeadline) EXPECT_TRUE(d) << c.name << ": each attempt has a deadline";
    EXPECT_EQ(listDir(f.dir.path()), c.dumps) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.attempts * 10) << c.name;
      EXPECT_TRUE(rec.Error.empty()) << c.name;
      continue;
    }
    const base::Error& err = got.error();
    // Only a prefix is compared, so the last line of a joined error may carry more text than the
    // case names.
    EXPECT_TRUE(err.Message().starts_with(c.errStarts)) << c.name << ": " << err.Message();
    EXPECT_EQ(err.Is(ErrRunBudgetExhausted()), c.budgetSentinel) << c.name;
    EXPECT_FALSE(rec.Error.empty()) << c.name;
    // Only the "iii" case matches: its joined error still carries the invalid-output sentinel.
    if (c.script.find('i') != std::string::npos && c.script.size() == 3) {
      EXPECT_TRUE(err.Is(llm::ErrInvalidOutput())) << c.name;
    }
    // A failed phase that still has dumps prints one line listing them, and a phase without dumps
    // prints none.
    const auto listing = testutil::messagesWith(f.sink, "raw responses of the failed phase");
    if (c.dumps.empty()) {
      EXPECT_TRUE(listing.empty()) << c.name;
    } else {
      std::string want = "orvinta: raw responses of the failed phase saved for diagnosis: ";
      for (size_t i = 0; i < c.dumps.size(); ++i) {
        if (i > 0) want += ", ";
        // The paths are listed in attempt order, separated by ", ".
        want += f.dir / c.dumps[i];
      }
      EXPECT_EQ(listing, std::vector<std::string>{want + "\n"}) << c.name;
      EXPECT_EQ(readFile(f.dir / c.dumps[0]), "raw reply 1") << c.name;
    }
  }
}

// Without a run budget nothing is refused: a cancelled run still starts its
// phase, whose call then meets the cancelled context.
TEST(PhaseRunner, WithoutABudgetACancelledRunStillCalls) {
  fixture f;
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  scripted call{.script = "t", .model = &f.model};
  auto got = runPhase<int>(ctx, f.svc, "viz-brief", "LLM: визуальный брифинг", 30s, std::ref(call));
  ASSERT_FALSE(got);
  ASSERT_EQ(call.ctxDone.size(), 1u);
  // The call itself received the cancelled context.
  EXPECT_TRUE(call.ctxDone[0]);
  EXPECT_EQ(f.record("viz-brief").Attempts, 1);
}

// The fixture enters phase "before" first, so each case also shows that the preflight switches the
// current phase to "page" whether or not it refuses. 30500 ms left against a 15-minute per-call
// budget only gives a debug note and lets the phase start; 4900 ms is under the five-second floor
// and is refused. A cancellation is reported as the cancel error, without the budget sentinel.
TEST(Preflight, Cases) {
  struct Case {
    const char* name;
    base::Duration budget;
    std::function<base::Context()> ctx;
    base::Duration perCall;
    std::string err;  // empty: the phase may start
    bool sentinel;
    bool cancelled;
    std::vector<std::string> debug;
  };
  const auto background = [] { return base::Context::Background(); };
  const Case cases[] = {
      {"no budget, a deadline",
       {},
       [] { return base::Context::Background().WithTimeout(1s); },
       30s,
       "",
       false,
       false,
       {}},
      {"a budget without a deadline", 60s, background, 30s, "", false, false, {}},
      {"plenty left",
       60s,
       [] { return base::Context::Background().WithTimeout(50s); },
       30s,
       "",
       false,
       false,
       {}},
      {"less left than the per-call budget",
       60s,
       [] { return base::Context::Background().WithTimeout(30500ms); },
       15min,
       "",
       false,
       false,
       {"orvinta: run budget: 30s left, phase \"page\" may not fit its per-call budget 15m0s "
        "\u2014 attempting anyway\n"}},
      {"under five seconds",
       60s,
       [] { return base::Context::Background().WithTimeout(4900ms); },
       30s,
       "run budget exhausted: only 4s left before phase \"page\" \u2014 not starting it",
       true,
       false,
       {}},
      {"the deadline passed",
       60s,
       [] { return base::Context::Background().WithDeadline(base::Clock::now() - 1s); },
       30s,
       "run budget exhausted: deadline already passed before phase \"page\"",
       true,
       false,
       {}},
      {"the run was cancelled",
       60s,
       [] {
         base::Context c = base::Context::Background().WithTimeout(50s);
         c.Cancel();
         return c;
       },
       30s,
       "context canceled",
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    // Debug mode is on so that the "run budget:" notes reach the sink.
    fixture f(/*debug=*/true, c.budget);
    f.enterPhase("before");
    base::Context ctx = c.ctx();
    auto ok = f.svc.phasePreflight(ctx, "page", c.perCall);
    EXPECT_EQ(f.svc.currentPhase(), "page") << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().Message(), c.err) << c.name;
      EXPECT_EQ(ok.error().Is(ErrRunBudgetExhausted()), c.sentinel) << c.name;
      EXPECT_EQ(ok.error().Is(base::ErrCanceled()), c.cancelled) << c.name;
      // budgetFailure agrees with the sentinel here: a refused phase counts as a budget failure,
      // and a cancelled run does not.
      EXPECT_EQ(f.svc.budgetFailure(ctx, ok.error()), c.sentinel) << c.name;
    }
    EXPECT_EQ(testutil::messagesWith(f.sink, "run budget:"), c.debug) << c.name;
  }
}

TEST(Budget, TextsAndClassification) {
  // 90700 ms prints as 1m30s, since the sub-second part is dropped; the flag selects the Russian
  // text.
  EXPECT_EQ(budgetNote(90700ms, "env", false),
            "Run budget exhausted (1m30s, source: env): this is a partial result \u2014 not every "
            "LLM phase completed.");
  EXPECT_EQ(budgetNote(90700ms, "file", true),
            "Общий бюджет прогона исчерпан (1m30s, источник: file): показан частичный результат "
            "\u2014 не все LLM-фазы завершились.");
  EXPECT_EQ(budgetFailureMessage(3s, "env", "text extract"),
            "text extract: run budget exhausted after 3s (source: env) \u2014 raise --total-budget "
            "/ LLM_TOTAL_BUDGET / config total_budget_seconds for this input");
  EXPECT_EQ(retryLabel("LLM: план анализа", 2), "LLM: план анализа (повтор 2)");

  fixture withBudget(false, 60s);
  fixture without;
  base::Context expired = base::Context::Background().WithDeadline(base::Clock::now() - 1s);
  base::Context cancelled = base::Context::Background().WithTimeout(60s);
  cancelled.Cancel();
  const base::Error plain("llm: network error");
  const base::Error joined = base::Join(
      {plain, base::Error::Wrap("run budget exhausted: only 2s left", ErrRunBudgetExhausted())});
  // With a budget set, an expired run deadline counts as exhaustion; without one, or for a
  // cancellation, it does not.
  EXPECT_TRUE(withBudget.svc.budgetExhausted(expired));
  EXPECT_FALSE(without.svc.budgetExhausted(expired)) << "no budget, no exhaustion";
  EXPECT_FALSE(withBudget.svc.budgetExhausted(cancelled)) << "a cancellation is not the budget";
  // An expired deadline under a budget makes even a plain error a budget failure, and without a
  // budget the sentinel inside a joined error is enough.
  EXPECT_TRUE(withBudget.svc.budgetFailure(expired, plain));
  EXPECT_TRUE(without.svc.budgetFailure(base::Context::Background(), joined));
  EXPECT_FALSE(withBudget.svc.budgetFailure(cancelled, plain));
  // runCancelled is true for an explicit cancellation and false for a passed deadline.
  EXPECT_TRUE(runCancelled(cancelled));
  EXPECT_FALSE(runCancelled(expired));

  // Authentication ends the run with code 3 and keeps the sentinel.
  const base::Error auth =
      base::Error::Wrap("llm: authentication failed: HTTP 401", llm::ErrAuth());
  // The auth error is found inside a join; the result keeps the whole joined message and the auth
  // sentinel, and it maps to the LLM-config exit code.
  auto exit = authFailure(base::Join({invalidOutput(1), auth}));
  ASSERT_TRUE(exit);
  EXPECT_EQ(ExitCodeOf(*exit), kExitLLMConfig);
  EXPECT_TRUE(exit->Is(llm::ErrAuth()));
  EXPECT_EQ(exit->Message(),
            "llm: model output failed validation: bad reply 1\nllm: authentication failed: HTTP "
            "401");
  EXPECT_FALSE(authFailure(plain));

  // An aborted phase keeps its error and the cancellation.
  base::Error aborted = abortedFailure(cancelled, timeoutError(), "viz brief");
  EXPECT_EQ(ExitCodeOf(aborted), kExitLLMFailed);
  EXPECT_EQ(aborted.Message(), "viz brief aborted (llm: timeout: context deadline exceeded)");
  EXPECT_TRUE(aborted.Is(llm::ErrTimeout()));
  EXPECT_TRUE(aborted.Is(base::ErrCanceled()));
}

TEST(AnnotateTimeout, OnlyTimeouts) {
  llm::Resolved settings;
  settings.Timeout = 90s;
  settings.Sources.Timeout = "file";
  // The 90 s call budget prints as 1m30s, next to the source it came from.
  base::Error annotated = AnnotateTimeout(timeoutError(), settings);
  EXPECT_EQ(annotated.Message(),
            "llm: timeout: context deadline exceeded; call budget 1m30s (file) \u2014 raise "
            "LLM_TIMEOUT or timeout_seconds in config.json if the model needs more time");
  EXPECT_TRUE(annotated.Is(llm::ErrTimeout()));
  base::Error other = invalidOutput(1);
  // An error that is not a timeout comes back as the very same error, unannotated.
  EXPECT_TRUE(AnnotateTimeout(other, settings).SameAs(other));
}

// Token estimates in these texts are the byte count divided by three and rounded up: 30000 bytes
// give 10000 and 100000 give 33334. A known window is exceeded when the estimate plus the answer
// reserve is larger; the reserve is 16384 unless a maximum output replaces it, so 10000 + 16384
// exceeds 20000 while 10000 + 8000 fits. An unlisted model gets a debug note for 100000 bytes but
// none for 60000.
TEST(ContextChecks, PayloadFit) {
  struct Case {
    const char* name;
    std::string model;
    int64_t contextTokens;
    int64_t maxOutput;
    int64_t bytes;
    std::vector<std::string> warnings;  // "context risk" lines, always shown
    std::vector<std::string> debug;     // "known-context map" lines
    bool risk;
  };
  const Case cases[] = {
      {"unknown model, a large payload",
       "acme-1",
       0,
       0,
       100000,
       {},
       {"orvinta: model \"acme-1\" is not in the known-context map \u2014 cannot pre-check fit; "
        "phase \"page\" payload estimates ~33334 tokens (\u00b130%); set context_tokens "
        "(config.json / LLM_CONTEXT_TOKENS) to enable the check\n"},
       false},
      {"unknown model, a moderate payload", "acme-1", 0, 0, 60000, {}, {}, false},
      {"an explicit window too small",
       "acme-1",
       20000,
       0,
       30000,
       {"orvinta: context risk: phase \"page\" payload ~10000 tokens (+16384 answer reserve, "
        "\u00b130% estimate) exceeds the 20000-token context (explicit context_tokens) \u2014 "
        "the call will likely fail or truncate\n"},
       {},
       true},
      {"the maximum output is the reserve", "acme-1", 20000, 8000, 30000, {}, {}, false},
      {"a family window too small",
       "openai/gpt-4",
       0,
       0,
       30000,
       {"orvinta: context risk: phase \"page\" payload ~10000 tokens (+16384 answer reserve, "
        "\u00b130% estimate) exceeds the 8000-token context of model \"openai/gpt-4\" \u2014 "
        "the call will likely fail or truncate\n"},
       {},
       true},
      {"nothing for an empty payload", "openai/gpt-4", 0, 0, 0, {}, {}, false},
  };
  for (const Case& c : cases) {
    fixture f(/*debug=*/true);
    // The fit settings are set directly on the model access, and payloadFitWarn takes the phase
    // name, so the risk flag lands on record "page" without entering that phase.
    f.model.fit.model = c.model;
    f.model.fit.contextTokens = c.contextTokens;
    f.model.fit.maxOutput = c.maxOutput;
    f.model.payloadFitWarn("page", c.bytes);
    EXPECT_EQ(testutil::messagesWith(f.sink, "context risk"), c.warnings) << c.name;
    EXPECT_EQ(testutil::messagesWith(f.sink, "known-context map"), c.debug) << c.name;
    EXPECT_EQ(f.record("page").ContextRisk, c.risk) << c.name;
  }
}

// Builds a single parsed and profiled dataset of the given row count, big enough to drive token
// estimates past a known window.
std::vector<llm::DatasetRef> refsOfRows(int rows) {
  std::string csv = "name,amount\n";
  for (int i = 0; i < rows; ++i)
    csv += "row number " + std::to_string(i) + "," + std::to_string(i) + "\n";
  llm::DatasetRef r;
  r.Name = "table";
  r.Table = *parser::Parse(csv, "csv");
  r.Profile = profile::Build(r.Table);
  return {r};
}

TEST(ContextChecks, WholeRunEstimateIsDebugOutputOnly) {
  const auto refs = refsOfRows(4000);
  const int64_t size = *llm::PromptDataSize(refs);
  const int64_t tokens = llm::EstimateTokens(size);
  // These guards keep the test meaningful: the data must overflow the 8000-token window even
  // before the reserve is added.
  ASSERT_GT(tokens + 16384, 8000);
  ASSERT_GT(tokens, 30000);
  {
    // Without debug output the whole-run estimate prints nothing, even when it overflows.
    fixture f(/*debug=*/false);
    f.model.contextFitWarn("gpt-4", refs);
    EXPECT_TRUE(f.sink.messages.empty());
  }
  fixture f(/*debug=*/true);
  f.model.contextFitWarn("gpt-4", refs);
  f.model.contextFitWarn("acme-1", refs);
  // An empty dataset list adds no line, so only two messages are expected.
  f.model.contextFitWarn("gpt-4", {});
  EXPECT_EQ(f.sink.messages,
            (std::vector<std::string>{
                "orvinta: context risk: model \"gpt-4\" has ~8000 tokens of context; this run's "
                "payloads estimate ~" +
                    std::to_string(tokens) +
                    " tokens (+16384 answer reserve, \u00b130%) \u2014 phases may fail or "
                    "truncate; tabular input is sent in full (ADR-0007)\n",
                "orvinta: model \"acme-1\" is not in the known-context map \u2014 cannot "
                "pre-check fit; payloads estimate ~" +
                    std::to_string(tokens) + " tokens (\u00b130%)\n"}));
}

// The observers are taken before any phase is entered, yet each call files its data under
// whichever phase is current at the time of the call.
TEST(Observers, FileUnderTheCurrentPhase) {
  fixture f(/*debug=*/true);
  f.model.fit.model = "acme-1";
  modelObservers obs = f.model.observers();
  f.enterPhase("viz-brief");
  // Payload keeps the largest request body of the phase. 100000 bytes print as 97 KiB, rounded
  // down from 97.66, and only that payload is large enough for the unknown-model note.
  obs.payload(100000);
  obs.payload(2048);
  obs.usage(llm::Usage{.PromptTokens = 10, .CompletionTokens = 3});
  obs.raw("  not json  ");
  f.enterPhase("page");
  // Usage adds up within a phase: 5 + 7 prompt tokens and 1 + 2 completion tokens give 12 and 3.
  obs.usage(llm::Usage{.PromptTokens = 5, .CompletionTokens = 1});
  obs.usage(llm::Usage{.PromptTokens = 7, .CompletionTokens = 2});

  Phase viz = f.record("viz-brief");
  EXPECT_EQ(viz.PayloadBytes, 100000) << "the largest request body";
  EXPECT_EQ(viz.PromptTokens, 10);
  EXPECT_EQ(viz.CompletionTokens, 3);
  Phase page = f.record("page");
  EXPECT_EQ(page.PromptTokens, 12);
  EXPECT_EQ(page.CompletionTokens, 3);
  EXPECT_EQ(testutil::messagesWith(f.sink, "payload"),
            (std::vector<std::string>{
                "orvinta: LLM viz-brief: payload 97 KiB (~33334 tokens, \u00b130% estimate)\n",
                "orvinta: model \"acme-1\" is not in the known-context map \u2014 cannot pre-check "
                "fit; phase \"viz-brief\" payload estimates ~33334 tokens (\u00b130%); set "
                "context_tokens (config.json / LLM_CONTEXT_TOKENS) to enable the check\n",
                "orvinta: LLM viz-brief: payload 2 KiB (~683 tokens, \u00b130% estimate)\n"}));
  EXPECT_EQ(f.svc.rawDumps()->kept("viz-brief"),
            std::vector<std::string>{f.dir / "x-raw-20250101-120000.viz-brief.attempt1.raw.txt"});
  // The raw reply is stored as received, surrounding spaces included.
  EXPECT_EQ(readFile(f.svc.rawDumps()->kept("viz-brief")[0]), "  not json  ");
}

}  // namespace
}  // namespace orvinta::report
