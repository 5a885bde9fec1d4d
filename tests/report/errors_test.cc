/*
 * Checks how a failed run's error is turned into an exit code, an exit reason and a JSON outcome.
 * An ExitError carries a code inside an error chain, MakeFailure and failureOf attach a
 * RunOutcome, and FailureOf finds it again through prefixes. runJournal records phases in order of
 * first use, with their durations, first outcome, scrubbed error text, token usage and payload
 * size. Those records, together with the compacted and joined warnings, end up in the outcome's
 * "phases", "usage" and "warnings" fields.
 */
#include "report/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "jsonx/jsonx.h"
#include "report/internal/journal.h"
#include "report/internal/services.h"

namespace orvinta::report {
namespace {

// A single static sentinel, so that Is can recognise the cause after it is wrapped.
const base::Error& errCause() {
  static const base::Error e = base::Error::Sentinel("llm: authentication failed");
  return e;
}

TEST(ExitCodeOf, CodesOutsideTheRangeCountAsGeneric) {
  struct Case {
    std::optional<base::Error> err;
    int want;
  };
  // Only codes 2 to 5 survive, together with 1 itself. Zero, negative and larger codes, and errors
  // with no exit code, become 1, and no error at all becomes 0. Prefixes and MakeFailure keep the
  // inner code. In a chain, the outermost exit error decides, so 2 wins over the inner 5.
  const Case cases[] = {
      {std::nullopt, 0},
      {Fail(7, "seven"), 1},
      {Fail(0, "zero"), 1},
      {Fail(-3, "negative"), 1},
      {base::Error("plain"), 1},
      {Fail(3, "three"), 3},
      {MakeFailure(Fail(5, "write x: full"), RunOutcome{}), 5},
      {base::WithPrefix("outer: ", Fail(4, "four")), 4},
      // The first exit error of the chain decides.
      {FailCause(2, Fail(5, "inner"), "outer"), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitCodeOf(c.err), c.want) << (c.err ? c.err->Message() : "absent");
  }
}

TEST(ExitReason, NamesTheFiveCodes) {
  // Codes 0 to 5 have names, and anything else, here 6 and -1, is called "generic".
  const std::pair<int, std::string_view> cases[] = {
      {0, "ok"},         {1, "generic"}, {2, "input"},   {3, "llm-config"},
      {4, "llm-failed"}, {5, "write"},   {6, "generic"}, {-1, "generic"}};
  for (auto [code, want] : cases) EXPECT_EQ(ExitReason(code), want) << code;
}

// FailCause shows only its own message, but Is still reaches the cause and As exposes the code.
// MakeFailure keeps both, and FailureOf finds the outcome through a prefix but not on a bare
// ExitError. A missing error becomes "run failed".
TEST(ExitError, ShowsItsOwnMessageAndKeepsTheCause) {
  base::Error e = FailCause(3, errCause(), "the key was refused");
  EXPECT_EQ(e.Message(), "the key was refused");
  EXPECT_TRUE(e.Is(errCause()));
  ASSERT_NE(e.As<ExitError>(), nullptr);
  EXPECT_EQ(e.As<ExitError>()->Code, 3);

  base::Error f = MakeFailure(e, RunOutcome{});
  EXPECT_EQ(f.Message(), "the key was refused");
  EXPECT_TRUE(f.Is(errCause()));
  ASSERT_NE(FailureOf(f), nullptr);
  EXPECT_EQ(FailureOf(base::WithPrefix("x: ", f)), FailureOf(f));
  EXPECT_EQ(FailureOf(e), nullptr);

  EXPECT_EQ(MakeFailure(std::nullopt, RunOutcome{}).Message(), "run failed");
}

// A clock that moves only when told.
struct fakeClock {
  std::chrono::steady_clock::time_point t{};
  SteadyNow fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::microseconds d) { t += d; }
};

// 1999 µs is truncated to 1 ms. The second finish, five seconds later and "ok", is ignored, so
// both the first duration and the first outcome stand. The URL in the error becomes "[url]".
TEST(Journal, FinishScrubsShortensAndKeepsTheFirstOutcome) {
  fakeClock clock;
  runJournal j(clock.fn());
  phaseRun& rec = j.phase("page");
  clock.advance(std::chrono::microseconds(1999));
  base::Error err(
      "llm page invalid after retry (see https://api.example.com/v1?key=x for details)\n"
      "line two\n"
      "finish_reason=length tokens=4096\n"
      "line four\n"
      "line five");
  j.finish(rec, "failed", err);
  clock.advance(std::chrono::seconds(5));
  j.finish(rec, "ok", std::nullopt);

  std::vector<Phase> snap = j.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].DurationMs, 1) << "truncated to whole milliseconds, first finish kept";
  EXPECT_EQ(snap[0].Outcome, "failed");
  // The finish-reason tail swallows the last three lines, so the shortening
  // has nothing left to drop.
  EXPECT_EQ(snap[0].Error,
            "llm page invalid after retry (see [url] for details)\nline two\n"
            "[raw output diagnosis omitted \u2014 see the .raw.txt dumps]");

  // Five lines without a finish reason keep three and count the rest.
  phaseRun& other = j.phase("findings");
  // The URL sits on a dropped line, so only the count of two extra lines remains.
  j.finish(other, "failed", base::Error("a\nb\nc\nd\ne http://x.y/z\"q"));
  EXPECT_EQ(j.snapshot()[1].Error, "a\nb\nc\n\u2026 (+2 more lines)");
}

TEST(Journal, MarkDegraded) {
  struct Case {
    const char* name;
    bool finishFirst;
    const char* finishWith;
    const char* want;  // nullptr: no record
  };
  // Degraded replaces a failed outcome whether it is marked before or after the finish, while an
  // ok outcome stays ok either way.
  const Case cases[] = {
      {"marked before a failed finish", false, "failed", "degraded"},
      {"finished as failed, then marked", true, "failed", "degraded"},
      {"finished ok, then marked", true, "ok", "ok"},
      {"marked before an ok finish", false, "ok", "ok"},
  };
  for (const Case& c : cases) {
    runJournal j;
    phaseRun& rec = j.phase("viz-brief");
    if (c.finishFirst) j.finish(rec, c.finishWith, std::nullopt);
    j.markDegraded("viz-brief");
    if (!c.finishFirst) j.finish(rec, c.finishWith, std::nullopt);
    EXPECT_EQ(j.snapshot()[0].Outcome, c.want) << c.name;
  }
  runJournal j;
  // Unlike the usage and payload observers, markDegraded does not create a record for an unknown
  // phase.
  j.markDegraded("page");
  EXPECT_TRUE(j.snapshot().empty()) << "a phase without a record gets none";
}

// Usage adds up (10 + 5 prompt tokens, 2 + 1 completion tokens), and the payload keeps its largest
// value, 300. markContextRisk creates the second record. op goes to the operations list and adds
// no phase.
TEST(Journal, ObserversCreateRecordsInOrderOfFirstUse) {
  runJournal j;
  j.addUsage("extract", 10, 2);
  j.notePayload("extract", 300);
  j.notePayload("extract", 100);
  j.addUsage("extract", llm::Usage{5, 1});
  j.markContextRisk("page");
  Operation op;
  op.ID = "a1";
  op.Status = "executed";
  j.op(op);
  std::vector<Phase> snap = j.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Name, "extract");
  EXPECT_EQ(snap[0].PromptTokens, 15);
  EXPECT_EQ(snap[0].CompletionTokens, 3);
  EXPECT_EQ(snap[0].PayloadBytes, 300);
  EXPECT_EQ(snap[1].Name, "page");
  EXPECT_TRUE(snap[1].ContextRisk);
  ASSERT_EQ(j.operations().size(), 1u);
}

TEST(Warn, CompactAndJoin) {
  // Three lines pass unchanged. A trailing newline counts as a fourth, empty line, so it is
  // reported as one more line.
  const std::pair<std::string_view, std::string_view> compact[] = {
      {"", ""},
      {"a\nb\nc", "a\nb\nc"},
      {"a\nb\nc\n", "a\nb\nc\n\u2026 (+1 more lines)"},
      {"1\n2\n3\n4\n5\n6", "1\n2\n3\n\u2026 (+3 more lines)"},
  };
  for (auto [in, want] : compact) EXPECT_EQ(compactWarn(in), want) << in;
  // Joins with "; " and drops an empty side, so two empty sides give an empty string.
  EXPECT_EQ(joinWarn("a", "b"), "a; b");
  EXPECT_EQ(joinWarn("", "b"), "b");
  EXPECT_EQ(joinWarn("a", ""), "a");
  EXPECT_EQ(joinWarn("", ""), "");
  EXPECT_EQ(sanitizeNote("at http://h/p?q=1, 'https://h2/x' and <http://h3>; HTTP://up"),
            "at [url] '[url]' and <[url]>; HTTP://up");
}

// Returns the marshal error as text, so a failure shows up as a readable mismatch rather than a
// crash.
std::string json(const RunOutcome& o) {
  auto s = jsonx::Marshal(o);
  return s ? *s : "error: " + s.error().Message();
}

// A journal whose clock stands still.
runJournal stillJournal() {
  // With the clock standing still, every duration is 0 and the expected JSON stays fixed.
  return runJournal([] { return std::chrono::steady_clock::time_point{}; });
}

TEST(Outcome, SuccessShapes) {
  Result vis;
  vis.ReportPath = "out/r.html";
  vis.ReportBytes = 12;
  vis.Track = "visualization";
  vis.Origin = "heuristics (--no-llm)";
  // Without a journal or registry, the outcome has no phases, usage or warnings.
  EXPECT_EQ(json(successOutcomeOf(vis, nullptr, nullptr)),
            R"j({"schema_version":1,"status":"ok","track":"visualization",)j"
            R"j("report":{"path":"out/r.html","bytes":12},"exit":{"code":0,"reason":"ok"}})j");

  Result deep = vis;
  deep.Track = "analysis";
  deep.Origin = "llm";
  deep.ArtifactPath = "out/r.run.json";
  std::vector<results::Result> none;
  // An artifact path adds "run_artifact", and a registry list, even an empty one, adds counts of
  // total and available results.
  EXPECT_EQ(
      json(successOutcomeOf(deep, nullptr, &none)),
      R"j({"schema_version":1,"status":"ok","track":"analysis",)j"
      R"j("report":{"path":"out/r.html","bytes":12},"run_artifact":{"path":"out/r.run.json"},)j"
      R"j("registry":{"total":0,"available":0},"exit":{"code":0,"reason":"ok"}})j");

  // A page phase marked degraded, and a fallback origin.
  runJournal fb = stillJournal();
  phaseRun& page = fb.phase("page");
  fb.addUsage("page", 100, 20);
  fb.markDegraded("page");
  fb.finish(page, "failed", base::Error("llm call failed (llm: timeout)"));
  Result fallback = vis;
  fallback.Origin = "llm \u2192 heuristics (fallback)";
  // The phase marked degraded turns the status to "degraded" and adds a warning with its error.
  // This fallback origin adds the heuristics warning, and the usage sums the journal's tokens.
  EXPECT_EQ(
      json(successOutcomeOf(fallback, &fb, nullptr)),
      R"j({"schema_version":1,"status":"degraded","track":"visualization",)j"
      R"j("report":{"path":"out/r.html","bytes":12},)j"
      R"j("phases":[{"name":"page","duration_ms":0,"attempts":0,"outcome":"degraded",)j"
      R"j("error":"llm call failed (llm: timeout)","prompt_tokens":100,"completion_tokens":20}],)j"
      R"j("usage":{"prompt_tokens":100,"completion_tokens":20,"llm_ms":0},)j"
      R"j("exit":{"code":0,"reason":"ok"},"warnings":["phase page degraded: llm call failed )j"
      R"j((llm: timeout)","page built from heuristics: the LLM page plan failed after its )j"
      R"j(retries"]})j");

  // A fallback alone degrades the outcome too.
  EXPECT_EQ(successOutcomeOf(fallback, nullptr, nullptr).Status, "degraded");
}

TEST(Outcome, FailureIsWrappedOnce) {
  // The text error becomes an outcome with status "failed", its track, and exit code 2, reason
  // "input".
  base::Error f = failureOf(Fail(2, "text input requires the LLM"), "visualization", nullptr);
  ASSERT_NE(FailureOf(f), nullptr);
  EXPECT_EQ(json(FailureOf(f)->Outcome),
            R"j({"schema_version":1,"status":"failed","track":"visualization",)j"
            R"j("exit":{"code":2,"reason":"input"}})j");
  // Wrapping a failure again returns the same error, and the new track "analysis" is ignored.
  EXPECT_TRUE(failureOf(f, "analysis", nullptr).SameAs(f));

  runJournal deep = stillJournal();
  deep.addUsage("analysis-brief", 7, 3);
  base::Error g = failureOf(base::Error("plain"), "analysis", &deep);
  // A phase that only saw usage has an empty outcome and no "error" key, and the plain error exits
  // as generic.
  EXPECT_EQ(json(FailureOf(g)->Outcome),
            R"j({"schema_version":1,"status":"failed","track":"analysis",)j"
            R"j("phases":[{"name":"analysis-brief","duration_ms":0,"attempts":0,"outcome":"",)j"
            R"j("prompt_tokens":7,"completion_tokens":3}],)j"
            R"j("usage":{"prompt_tokens":7,"completion_tokens":3,"llm_ms":0},)j"
            R"j("exit":{"code":1,"reason":"generic"}})j");
}

}  // namespace
}  // namespace orvinta::report
