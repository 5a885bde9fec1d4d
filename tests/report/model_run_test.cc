// Whole runs through the model phases against the fake chat-completions
// service: one case per way out of a phase, on both table tracks and the
// text track.

#include "model_run_test.h"

#include <gtest/gtest.h>

#include <thread>

#include "report/phase.h"

namespace orvinta::report {
namespace {

using namespace std::chrono_literals;
using fakellm::Reply;
using testutil::modelRun;
using testutil::modeOf;
using testutil::readFile;
namespace t = testutil;

// Table-driven whole-run tests script the fake chat-completions server, run one report request
// through modelRun, and compare every observable trace of the run with a runCase row. cases()
// builds the rows. runOne plays each row: it installs the script, builds the request, applies the
// optional tweak, and runs. It then checks either the successful outcome (status, warnings, notes,
// origin, track, report file) or the failure (exit code, message, attached Failure record, nothing
// written). After that it checks the phase records, the text of chosen requests, the raw-response
// dumps and the single log line listing them. Two further tests cover the language of the causal
// caveat and cancellation from another thread while the fake server holds a reply.
struct modelPhaseWant {
  // Phase name, compared in order with the run's recorded phases.
  std::string name;
  // Recorded outcome; the table uses "ok", "retry-ok", "degraded" and "failed".
  std::string outcome;
  // Attempts the phase recorded; budget rows expect 0 for a phase that was never started, and
  // transport-level retries (429, 503) stay inside one attempt.
  int attempts = 0;
  // Whether the phase made a semantic retry, that is, a repair request after output that failed
  // parsing or validation; it stays false for transport failures, which are not repaired.
  bool semantic = false;
  std::string errPart;  // a part of the recorded error; empty: no error
};
// The index-th request of a phase carries part.
struct sentWant {
  // Match text passed to modelRun::requestsWith to pick the requests of one phase; the table
  // reuses the same sentence constants that the scripts match on.
  std::string_view phase;
  // Zero-based position among those requests: 1 is the first repair request, and 2 in the 429/503
  // row is the third HTTP request of a single attempt.
  size_t index = 0;
  std::string part;
};
// One raw-response dump the run must leave; the names are also compared, in order, with
// modelRun::dumps().
struct dumpWant {
  std::string name;  // without the raw stem
  // Prefix the dump file's contents must start with.
  std::string contentStart;
};

// One table row, filled by positional aggregate initialization, so the field order here fixes the
// meaning of each column in cases().
struct runCase {
  const char* name;
  char track;  // 'v' visualization, 'd' analysis, 't' text
  // Installs replies on the fake server before the run starts.
  std::function<void(fakellm::Server&)> script;
  // Optional; when set it edits the built request and the resolved LLM settings just before the
  // run.
  std::function<void(Request&, llm::Resolved&)> tweak;
  // Expected exit code; any nonzero value means the run must fail with exactly this code, and the
  // success-only columns are then ignored.
  int code;              // 0: the run succeeds
  // Prefix of the error message, checked only on failure.
  std::string msgStart;  // of the run's error
  // Substring the error message must contain; skipped when empty.
  std::string msgPart;
  // Outcome status, checked only on success.
  std::string status;                 // of the outcome
  std::vector<std::string> warnings;  // prefixes, in order
  std::vector<modelPhaseWant> phases;
  std::vector<std::string> notes;  // prefixes, in order (successful runs)
  // Expected Origin of a successful result; empty skips the check.
  std::string origin;
  // Request texts to look for after the run, each at a given index within a phase.
  std::vector<sentWant> sent;
  // Exact dumps expected; empty means no dump files and no diagnostic log line.
  std::vector<dumpWant> dumps;
};

// Registers a reply list for requests matching match. The table expects a one-reply list to answer
// every later matching attempt too: "viz brief invalid twice" lists one non-JSON reply yet expects
// two dumps of it.
void script(fakellm::Server& s, std::string_view match, std::vector<Reply> replies) {
  s.On(std::string(match), std::move(replies));
}

// The visualization track with a valid viz brief, page or both.
void vizOK(fakellm::Server& s) {
  script(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply)});
}
void pageOK(fakellm::Server& s) { script(s, t::kPageSentence, {Reply::Chat(t::kPageReply)}); }
// Scripts the analysis brief and plan; passing findings=false leaves the findings phase for the
// caller to script with its own replies.
void deepOK(fakellm::Server& s, bool findings = true) {
  script(s, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply)});
  script(s, t::kAnalysisPlanFirst, {Reply::Chat(t::kAnalysisPlanReply)});
  if (findings) script(s, t::kFindingsSentence, {Reply::Chat(t::kFindingsReply)});
}

// Validation error text shared by the invalid-output rows; later expectations build on it with
// prefixes and suffixes.
const std::string kInvalid = "llm: model output failed validation";
// Note expected whenever the viz brief degrades but the page phase still runs.
const std::string kLost = "viz-brief phase lost: the page was composed without it";
// Start of the note for a heuristic fallback page; each row appends the reason that the run
// reports.
const std::string kFallbackNote =
    "LLM page phase failed after retry: the report was composed by local heuristics \u2014 ";
// Warning that follows a degraded page phase on the visualization track.
const std::string kFallbackWarning =
    "page built from heuristics: the LLM page plan failed after its retries";
// Result Origin when the page came from local heuristics instead of the model.
const std::string kOriginFallback = "llm \u2192 heuristics (fallback)";

// Pages whose chart carries a label expression that does not parse (a quote
// left open), which the chart library would refuse to draw, for the sales
// table and for the dataset extracted from the sales sentence.
std::string withLabel(std::string_view page, std::string_view field) {
  // The page must contain this exact x-channel text for field; the axis object is inserted right
  // after "type":"nominal", inside the x encoding. For field region, the text
  // "x":{"field":"region","type":"nominal" gains ,"axis":{"labelExpr":"datum.label + ' k"}.
  std::string out(page);
  const std::string channel = R"("x":{"field":")" + std::string(field) + R"(","type":"nominal")";
  const size_t at = out.find(channel);
  out.insert(at + channel.size(), R"(,"axis":{"labelExpr":"datum.label + ' k"})");
  return out;
}
// Each broken page is derived from the matching valid reply; the text-track page charts the
// extracted month field, not region.
const std::string kBrokenLabelPage = withLabel(t::kPageReply, "region");
const std::string kBrokenLabelDeepPage = withLabel(t::kDeepPageReply, "region");
const std::string kBrokenLabelTextPage = withLabel(t::kTextPageReply, "month");
// Expected violation for those pages: in "datum.label + ' k" the unclosed quote is the 15th
// character, which is where the reported position comes from.
const std::string kBrokenLabel =
    "plan: unsupported-form: $.sections[0].chart.encoding.x.axis.labelExpr: \"labelExpr\" is not "
    "an expression the chart library can compile (at character 15: the string is not closed)";

std::vector<runCase> cases() {
  // Three-second total budget tagged as coming from the environment; the rows using it expect the
  // viz brief never to start ("not starting it", 0 attempts) and the page phase to degrade before
  // it runs.
  auto budget3s = [](Request& r, llm::Resolved&) {
    r.TotalBudget = 3s;
    r.BudgetSource = "env";
  };
  // One-second per-call timeout; rows using it delay a reply by 1500ms so that the call times out.
  auto timeout1s = [](Request&, llm::Resolved& s) { s.Timeout = 1s; };
  return {
      // ---- The visualization track: the viz brief ----
      {"valid",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "ok", 1, false, ""}},
       {},
       "llm",
       {},
       {}},
      {"viz brief invalid, then valid",
       'v',
       [](fakellm::Server& s) {
         // The non-JSON first reply forces a semantic retry, and the second request of the phase
         // must quote the rejection.
         script(s, t::kVizBriefSentence,
                {Reply::Chat(t::kNotJSON), Reply::Chat(t::kVizBriefReply)});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "retry-ok", 2, true, ""}, {"page", "ok", 1, false, ""}},
       {},
       "llm",
       {{t::kVizBriefSentence, 1, "Your previous brief was rejected:\n- " + kInvalid}},
       {}},
      {"viz brief invalid twice",
       'v',
       [](fakellm::Server& s) {
         // Both attempts get non-JSON, so the brief degrades, a dump is written per attempt, and
         // the page is still composed without the brief.
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kNotJSON)});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: " + kInvalid},
       {{"viz-brief", "degraded", 2, true, kInvalid}, {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {{t::kVizBriefSentence, 1, "Your previous brief was rejected:"}},
       {{"viz-brief.attempt1.raw.txt", std::string(t::kNotJSON)},
        {"viz-brief.attempt2.raw.txt", std::string(t::kNotJSON)}}},
      {"prose around the JSON",
       'v',
       [](fakellm::Server& s) {
         // The brief is wrapped in prose and the page in a markdown fence; both must still be
         // accepted on the first attempt.
         script(
             s, t::kVizBriefSentence,
             {Reply::Chat("Here is the brief:\n" + std::string(t::kVizBriefReply) + "\nThanks.")});
         script(s, t::kPageSentence,
                {Reply::Chat("```json\n" + std::string(t::kPageReply) + "\n```")});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "ok", 1, false, ""}},
       {},
       "llm",
       {},
       {}},
      {"viz brief truncated by the token limit",
       'v',
       [](fakellm::Server& s) {
         // The second argument is the finish reason. The expected warning names token-limit
         // truncation, and the phase error points to the dumps instead of quoting the raw output.
         script(s, t::kVizBriefSentence, {Reply::Chat(R"({"domain":"regional sa)", "length")});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: " + kInvalid + ": output truncated by token limit"},
       {{"viz-brief", "degraded", 2, true,
         "[raw output diagnosis omitted \u2014 see the .raw.txt dumps]"},
        {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {{t::kVizBriefSentence, 1, "output truncated by token limit"}},
       {{"viz-brief.attempt1.raw.txt", R"({"domain":"regional sa)"},
        {"viz-brief.attempt2.raw.txt", R"({"domain":"regional sa)"}}},
      {"no choices",
       'v',
       [](fakellm::Server& s) {
         // A reply with no choices counts as a failed call, not as invalid output, so the phase is
         // not repaired and records one attempt.
         script(s, t::kVizBriefSentence, {Reply::NoChoices()});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: llm: empty response"},
       {{"viz-brief", "degraded", 1, false, "llm: empty response"}, {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {},
       {}},
      {"401 on the viz brief",
       'v',
       [](fakellm::Server& s) {
         // A 401 ends the whole run with exit code 3; the page reply is scripted but no page phase
         // is recorded.
         script(s, t::kVizBriefSentence, {Reply::Status(401, R"({"error":"bad key"})")});
         pageOK(s);
       },
       {},
       3,
       "llm: authentication failed",
       "",
       "failed",
       {},
       {{"viz-brief", "failed", 1, false, "llm: authentication failed"}},
       {},
       "",
       {},
       {}},
      {"429 and 503, then a reply, in one attempt",
       'v',
       [](fakellm::Server& s) {
         // The 429 and 503 are retried inside one attempt, and the third HTTP request still
         // carries the original prompt rather than a repair prompt.
         script(s, t::kVizBriefSentence,
                {Reply::Status(429), Reply::Status(503), Reply::Chat(t::kVizBriefReply)});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "ok", 1, false, ""}},
       {},
       "llm",
       {{t::kVizBriefSentence, 2, "Prepare the visualization brief"}},
       {}},
      {"503 on every transport attempt",
       'v',
       [](fakellm::Server& s) {
         // The single 503 answers every transport retry, so the call fails; the message says
         // "unexpected HTTP status" while the phase error keeps "HTTP 503".
         script(s, t::kVizBriefSentence, {Reply::Status(503)});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: llm: unexpected HTTP status"},
       {{"viz-brief", "degraded", 1, false, "HTTP 503"}, {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {},
       {}},
      {"a viz brief slower than LLM_TIMEOUT",
       'v',
       [](fakellm::Server& s) {
         // The 1500ms delay exceeds the 1s call timeout set by timeout1s.
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply).After(1500ms)});
         pageOK(s);
       },
       timeout1s,
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: llm: timeout"},
       {{"viz-brief", "degraded", 1, false, "llm: timeout"}, {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {},
       {}},
      {"a dropped connection",
       'v',
       [](fakellm::Server& s) {
         // A dropped connection degrades the brief like the other call failures, with one attempt
         // and no dumps.
         script(s, t::kVizBriefSentence, {Reply::DropConnection()});
         pageOK(s);
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: llm: network error"},
       {{"viz-brief", "degraded", 1, false, "llm: network error"}, {"page", "ok", 1, false, ""}},
       {kLost},
       "llm",
       {},
       {}},
      {"a budget under five seconds",
       'v',
       [](fakellm::Server& s) {
         // Both replies are valid, so only the three-second budget decides the outcome, and the
         // page falls back to heuristics.
         vizOK(s);
         pageOK(s);
       },
       budget3s,
       0,
       "",
       "",
       "degraded",
       {"phase viz-brief degraded: run budget exhausted: only ",
        "phase page degraded: run budget exhausted: only ", kFallbackWarning},
       {{"viz-brief", "degraded", 0, false, "not starting it"},
        {"page", "degraded", 1, false, "before phase \"page\""}},
       {kLost,
        "Run budget exhausted (3s, source: env): this is a partial result \u2014 not every LLM "
        "phase completed.",
        kFallbackNote + "llm page phase: run budget exhausted after 3s (source: env) \u2014 raise "
                        "--total-budget"},
       kOriginFallback,
       {},
       {}},

      // ---- The visualization track: the page ----
      {"page unparseable, then valid",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // The repair request (index 1) asks for a single complete JSON page object.
         script(s, t::kPageSentence, {Reply::Chat(t::kNotJSON), Reply::Chat(t::kPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "retry-ok", 2, true, ""}},
       {},
       "llm",
       {{t::kPageSentence, 1, "; answer with a single complete JSON page object only"}},
       {}},
      {"page unparseable twice",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // Two unparseable pages degrade the phase, and the page is then composed by heuristics.
         script(s, t::kPageSentence, {Reply::Chat(t::kNotJSON)});
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase page degraded: " + kInvalid, kFallbackWarning},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "degraded", 2, true, kInvalid}},
       {kFallbackNote + "llm output invalid after retry (" + kInvalid},
       kOriginFallback,
       {{t::kPageSentence, 1, "; answer with a single complete JSON page object only"}},
       {{"page.attempt1.raw.txt", std::string(t::kNotJSON)},
        {"page.attempt2.raw.txt", std::string(t::kNotJSON)}}},
      {"page rejected, then valid",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // The validator rejects the first page, so the repair request quotes the whole rejected
         // page and lists the violations.
         script(s, t::kPageSentence,
                {Reply::Chat(t::kRejectedPageReply), Reply::Chat(t::kPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "retry-ok", 2, true, ""}},
       {},
       "llm",
       {{t::kPageSentence, 1,
         "Your previous page was rejected by the validator. The full page you sent (JSON):\n"
         R"({"title":"Sales by region")"},
        {t::kPageSentence, 1, "Violations to fix:\n- plan: "}},
       {}},
      {"page rejected twice",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // A page rejected twice degrades with a "plan: " error, and both dumps start with the
         // rejected page's title.
         script(s, t::kPageSentence, {Reply::Chat(t::kRejectedPageReply)});
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase page degraded: plan: ", kFallbackWarning},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "degraded", 2, true, "plan: "}},
       {kFallbackNote + "llm page invalid after retry (plan: "},
       kOriginFallback,
       {},
       {{"page.attempt1.raw.txt", R"({"title":"Sales by region")"},
        {"page.attempt2.raw.txt", R"({"title":"Sales by region")"}}},
      {"a label expression that does not parse, then a valid page",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // A page whose label expression does not parse is rejected like any other validator
         // violation, and the repair request lists kBrokenLabel.
         script(s, t::kPageSentence, {Reply::Chat(kBrokenLabelPage), Reply::Chat(t::kPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "retry-ok", 2, true, ""}},
       {},
       "llm",
       {{t::kPageSentence, 1, "Violations to fix:\n- " + kBrokenLabel}},
       {}},
      {"a label expression that does not parse, twice",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         script(s, t::kPageSentence, {Reply::Chat(kBrokenLabelPage)});
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase page degraded: " + kBrokenLabel, kFallbackWarning},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "degraded", 2, true, kBrokenLabel}},
       {kFallbackNote + "llm page invalid after retry (" + kBrokenLabel},
       kOriginFallback,
       {{t::kPageSentence, 1, "Violations to fix:\n- " + kBrokenLabel}},
       {{"page.attempt1.raw.txt", R"({"title":"Sales by region")"},
        {"page.attempt2.raw.txt", R"({"title":"Sales by region")"}}},
      {"401 at the page's repair",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // A 401 on the repair request fails the run with code 3, and only the first attempt's
         // dump is left.
         script(s, t::kPageSentence, {Reply::Chat(t::kNotJSON), Reply::Status(401)});
       },
       {},
       3,
       "llm: authentication failed",
       "",
       "failed",
       {},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "failed", 2, true, "authentication failed"}},
       {},
       "",
       {},
       {{"page.attempt1.raw.txt", std::string(t::kNotJSON)}}},
      {"a page call that fails is not repaired",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // A transport failure on the page phase goes straight to the heuristic fallback, with one
         // attempt and no semantic retry.
         script(s, t::kPageSentence, {Reply::DropConnection()});
       },
       {},
       0,
       "",
       "",
       "degraded",
       {"phase page degraded: llm: network error", kFallbackWarning},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "degraded", 1, false, "llm: network error"}},
       {kFallbackNote + "llm call failed (llm: network error"},
       kOriginFallback,
       {},
       {}},
      {"a page slower than LLM_TIMEOUT",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         // A timed-out page call is not repaired either; the fallback note carries "llm call
         // failed (llm: timeout".
         script(s, t::kPageSentence, {Reply::Chat(t::kPageReply).After(1500ms)});
       },
       timeout1s,
       0,
       "",
       "",
       "degraded",
       {"phase page degraded: llm: timeout", kFallbackWarning},
       {{"viz-brief", "ok", 1, false, ""}, {"page", "degraded", 1, false, "llm: timeout"}},
       {kFallbackNote + "llm call failed (llm: timeout"},
       kOriginFallback,
       {},
       {}},

      // ---- The analysis track ----
      {"deep: valid",
       'd',
       [](fakellm::Server& s) {
         // The first findings request must carry the id a1, taken from the scripted plan reply.
         deepOK(s);
         script(s, t::kPageSentence, {Reply::Chat(t::kDeepPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"analysis-brief", "ok", 1, false, ""},
        {"analysis-plan", "ok", 1, false, ""},
        {"findings", "ok", 1, false, ""},
        {"page", "ok", 1, false, ""}},
       {},
       "llm",
       {{t::kFindingsSentence, 0, R"("id":"a1")"}},
       {}},
      {"deep: a backed causal fact is downgraded, and the run says so",
       'd',
       [](fakellm::Server& s) {
         deepOK(s);
         // The page states a backed causal fact; the run still succeeds, with a note counting the
         // downgraded statements.
         script(s, t::kPageSentence, {Reply::Chat(t::kDeepCausalPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"analysis-brief", "ok", 1, false, ""},
        {"analysis-plan", "ok", 1, false, ""},
        {"findings", "ok", 1, false, ""},
        {"page", "ok", 1, false, ""}},
       {"1 causal fact statement(s) downgraded to interpretations by the validator"},
       "llm",
       {},
       {}},
      {"deep: findings fail their checks three times",
       'd',
       [](fakellm::Server& s) {
         // Findings are scripted here with one non-JSON reply, which answers all three attempts;
         // the failure ends the run with code 4.
         deepOK(s, false);
         script(s, t::kFindingsSentence, {Reply::Chat(t::kNotJSON)});
       },
       {},
       4,
       "deep track: findings failed after retry (" + kInvalid,
       "",
       "failed",
       {},
       {{"analysis-brief", "ok", 1, false, ""},
        {"analysis-plan", "ok", 1, false, ""},
        {"findings", "failed", 3, true, kInvalid}},
       {},
       "",
       {{t::kFindingsSentence, 2, kInvalid}},
       {{"findings.attempt1.raw.txt", std::string(t::kNotJSON)},
        {"findings.attempt2.raw.txt", std::string(t::kNotJSON)},
        {"findings.attempt3.raw.txt", std::string(t::kNotJSON)}}},
      {"deep: a page that fails twice ends the run",
       'd',
       [](fakellm::Server& s) {
         deepOK(s);
         // On the analysis track a page that fails twice ends the run with code 4 instead of
         // falling back to heuristics.
         script(s, t::kPageSentence, {Reply::Chat(t::kNotJSON)});
       },
       {},
       4,
       "deep track: page phase failed after retry (llm output invalid after retry (",
       "",
       "failed",
       {},
       {{"analysis-brief", "ok", 1, false, ""},
        {"analysis-plan", "ok", 1, false, ""},
        {"findings", "ok", 1, false, ""},
        {"page", "failed", 2, true, kInvalid}},
       {},
       "",
       {},
       {{"page.attempt1.raw.txt", std::string(t::kNotJSON)},
        {"page.attempt2.raw.txt", std::string(t::kNotJSON)}}},
      {"deep: a label expression that does not parse, twice",
       'd',
       [](fakellm::Server& s) {
         deepOK(s);
         // The analysis track carries the label-expression violation into its failure message
         // instead of falling back.
         script(s, t::kPageSentence, {Reply::Chat(kBrokenLabelDeepPage)});
       },
       {},
       4,
       "deep track: page phase failed after retry (llm page invalid after retry (" + kBrokenLabel,
       "",
       "failed",
       {},
       {{"analysis-brief", "ok", 1, false, ""},
        {"analysis-plan", "ok", 1, false, ""},
        {"findings", "ok", 1, false, ""},
        {"page", "failed", 2, true, kBrokenLabel}},
       {},
       "",
       {{t::kPageSentence, 1, "Violations to fix:\n- " + kBrokenLabel}},
       {{"page.attempt1.raw.txt", R"({"title":"Sales by region")"},
        {"page.attempt2.raw.txt", R"({"title":"Sales by region")"}}},
      {"deep: a budget under five seconds",
       'd',
       [](fakellm::Server& s) { deepOK(s); },
       budget3s,
       4,
       "deep track: analysis brief: run budget exhausted after 3s (source: env) \u2014 raise "
       "--total-budget",
       "",
       "failed",
       {},
       {{"analysis-brief", "failed", 0, false, "not starting it"}},
       {},
       "",
       {},
       {}},
      {"deep: 403 in the analysis plan",
       'd',
       [](fakellm::Server& s) {
         // No findings or page replies are scripted, because the 403 at the plan ends the run with
         // code 3.
         script(s, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply)});
         script(s, t::kAnalysisPlanFirst, {Reply::Status(403)});
       },
       {},
       3,
       "llm: authentication failed",
       "",
       "failed",
       {},
       {{"analysis-brief", "ok", 1, false, ""}, {"analysis-plan", "failed", 1, false, "HTTP 403"}},
       {},
       "",
       {},
       {}},

      // ---- The text track ----
      {"text: valid",
       't',
       [](fakellm::Server& s) {
         // The text track runs extraction before the viz brief and page, and its note reports how
         // well the extraction is grounded in the source.
         script(s, t::kExtractSentence, {Reply::Chat(t::kExtractReply)});
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kTextVizBriefReply)});
         script(s, t::kPageSentence, {Reply::Chat(t::kTextPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"extract", "ok", 1, false, ""},
        {"viz-brief", "ok", 1, false, ""},
        {"page", "ok", 1, false, ""}},
       {"Extraction grounding: every number of every dataset is present in the source document; "
        "1 of 1 datasets carry verified quotes;"},
       "llm",
       {},
       {}},
      {"text: a label expression that does not parse, then a valid page",
       't',
       [](fakellm::Server& s) {
         // The text-track page is repaired exactly like the table-track page.
         script(s, t::kExtractSentence, {Reply::Chat(t::kExtractReply)});
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kTextVizBriefReply)});
         script(s, t::kPageSentence,
                {Reply::Chat(kBrokenLabelTextPage), Reply::Chat(t::kTextPageReply)});
       },
       {},
       0,
       "",
       "",
       "ok",
       {},
       {{"extract", "ok", 1, false, ""},
        {"viz-brief", "ok", 1, false, ""},
        {"page", "retry-ok", 2, true, ""}},
       {"Extraction grounding: every number of every dataset is present in the source document; "
        "1 of 1 datasets carry verified quotes;"},
       "llm",
       {{t::kPageSentence, 1, "Violations to fix:\n- " + kBrokenLabel}},
       {}},
      {"text: extraction invalid twice",
       't',
       [](fakellm::Server& s) { script(s, t::kExtractSentence, {Reply::Chat(t::kNotJSON)}); },
       {},
       4,
       "llm extraction invalid after retry (" + kInvalid,
       "",
       "failed",
       {},
       {{"extract", "failed", 2, true, kInvalid}},
       {},
       "",
       {{t::kExtractSentence, 1, "Your previous extraction was rejected:"}},
       {{"extract.attempt1.raw.txt", std::string(t::kNotJSON)},
        {"extract.attempt2.raw.txt", std::string(t::kNotJSON)}}},
      {"text: extraction slower than LLM_TIMEOUT",
       't',
       [](fakellm::Server& s) {
         // An extraction timeout fails the run; the message part names the 1s call budget, its env
         // source and LLM_TIMEOUT.
         script(s, t::kExtractSentence, {Reply::Chat(t::kExtractReply).After(1500ms)});
       },
       timeout1s,
       4,
       "llm extraction failed (llm: timeout",
       "; call budget 1s (env) \u2014 raise LLM_TIMEOUT",
       "failed",
       {},
       {{"extract", "failed", 1, false, "llm: timeout"}},
       {},
       "",
       {},
       {}},
      {"text: 401",
       't',
       [](fakellm::Server& s) { script(s, t::kExtractSentence, {Reply::Status(401)}); },
       {},
       3,
       "llm: authentication failed",
       "",
       "failed",
       {},
       {{"extract", "failed", 1, false, "authentication failed"}},
       {},
       "",
       {},
       {}},
  };
}

// Renders phases one per line, such as "viz-brief retry-ok 2 sem []", so that a count mismatch
// prints what was actually recorded.
std::string phasesText(const std::vector<Phase>& phases) {
  std::string out;
  for (const Phase& p : phases) {
    out += p.Name + " " + p.Outcome + " " + std::to_string(p.Attempts) +
           (p.SemanticRetry ? " sem" : "") + " [" + p.Error + "]\n";
  }
  return out;
}

void checkPhases(const std::vector<Phase>& got, const std::vector<modelPhaseWant>& want,
                 const char* name) {
  // On a size mismatch the assert returns from this helper before the loop, so got is never
  // indexed past its end.
  ASSERT_EQ(got.size(), want.size()) << name << "\n" << phasesText(got);
  for (size_t i = 0; i < want.size(); ++i) {
    const Phase& p = got[i];
    const modelPhaseWant& w = want[i];
    EXPECT_EQ(p.Name, w.name) << name;
    EXPECT_EQ(p.Outcome, w.outcome) << name << ": " << p.Name;
    EXPECT_EQ(p.Attempts, w.attempts) << name << ": " << p.Name;
    EXPECT_EQ(p.SemanticRetry, w.semantic) << name << ": " << p.Name;
    // With no expected error part, only an "ok" phase must have an empty error; the error of any
    // other outcome goes unchecked.
    if (w.errPart.empty()) {
      EXPECT_TRUE(p.Error.empty() || w.outcome != "ok") << name << ": " << p.Name;
    } else {
      EXPECT_NE(p.Error.find(w.errPart), std::string::npos) << name << ": " << p.Error;
    }
    // No phase error may expose the raw "finish_reason=" text, whatever the row.
    EXPECT_EQ(p.Error.find("finish_reason="), std::string::npos) << name << ": " << p.Error;
  }
}

void expectPrefixes(const std::vector<std::string>& got, const std::vector<std::string>& want,
                    const char* name, const char* what) {
  // The counts must match first; on a mismatch only the first element received is printed.
  ASSERT_EQ(got.size(), want.size()) << name << ": " << what << "\n" << (got.empty() ? "" : got[0]);
  for (size_t i = 0; i < want.size(); ++i) {
    // Each element must start with the wanted prefix at the same position, so the order matters.
    EXPECT_TRUE(got[i].starts_with(want[i]))
        << name << ": " << what << " " << i << "\n  " << got[i] << "\nwanted\n  " << want[i];
  }
}

// One case; a failed assertion ends the case, not the table.
void runOne(const runCase& c) {
  // The asserts below return from runOne, which is what stops only this case while WaysOut goes on
  // to the next row.
  SCOPED_TRACE(c.name);
  modelRun m;
  c.script(m.llm);
  // true asks modelRun for the text-track request; both table tracks share the other one.
  Request req = m.request(c.track == 't');
  req.Deep = c.track == 'd';
  // The tweak runs after the request is built and before the run, so it overrides modelRun's
  // defaults.
  if (c.tweak) c.tweak(req, m.settings);
  auto res = m.run(std::move(req));

  std::vector<Phase> phases;
  if (c.code == 0) {
    // A nonzero code selects the failure branch instead, so success here is required.
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    const RunOutcome& o = res->Outcome;
    EXPECT_EQ(o.Status, c.status) << c.name;
    expectPrefixes(o.Warnings, c.warnings, c.name, "warnings");
    phases = o.Phases;
    if (!c.origin.empty()) {
      EXPECT_EQ(res->Origin, c.origin) << c.name;
    }
    // The text track also reports "visualization"; only 'd' rows expect "analysis".
    EXPECT_EQ(res->Track, c.track == 'd' ? "analysis" : "visualization") << c.name;
    EXPECT_TRUE(t::exists(res->ReportPath)) << c.name;
    expectPrefixes(m.notes, c.notes, c.name, "notes");
    // Every analysis-track success must carry a registry holding exactly one entry.
    if (c.track == 'd') {
      ASSERT_TRUE(o.Registry) << c.name;
      EXPECT_EQ(o.Registry->Total, 1) << c.name;
    }
  } else {
    ASSERT_FALSE(res) << c.name;
    const base::Error& err = res.error();
    EXPECT_EQ(ExitCodeOf(err), c.code) << c.name << ": " << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.msgStart)) << c.name << ": " << err.Message();
    if (!c.msgPart.empty()) {
      EXPECT_NE(err.Message().find(c.msgPart), std::string::npos)
          << c.name << ": " << err.Message();
    }
    // The failed run must carry a Failure record whose outcome mirrors the exit code.
    const Failure* f = FailureOf(err);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Outcome.Status, "failed") << c.name;
    EXPECT_EQ(f->Outcome.Exit.Code, c.code) << c.name;
    phases = f->Outcome.Phases;
    // A failed run leaves neither a page nor any other artifact.
    EXPECT_TRUE(m.written().empty()) << c.name << ": no page and no artifact";
    // Only authentication failures use this code in the table, so its error must match
    // llm::ErrAuth().
    if (c.code == kExitLLMConfig) {
      EXPECT_TRUE(err.Is(llm::ErrAuth())) << c.name;
    }
  }
  // Phase records are checked from whichever branch supplied them.
  checkPhases(phases, c.phases, c.name);

  for (const sentWant& s : c.sent) {
    auto reqs = m.requestsWith(s.phase);
    // The assert guards the indexing below, so a missing request reports the shortfall instead of
    // reading past the end.
    ASSERT_GT(reqs.size(), s.index) << c.name << ": requests of " << s.phase;
    EXPECT_NE(t::messageText(reqs[s.index]).find(s.part), std::string::npos)
        << c.name << ": request " << s.index << " of " << s.phase << " lacks\n  " << s.part;
  }

  std::vector<std::string> wantNames;
  std::string listing;
  for (const dumpWant& d : c.dumps) {
    wantNames.push_back(d.name);
    const std::string path = m.dumpPath(d.name);
    // Dumps must be readable by the owner only.
    EXPECT_EQ(modeOf(path), 0600u) << c.name << ": " << d.name;
    EXPECT_TRUE(readFile(path).starts_with(d.contentStart)) << c.name << ": " << d.name;
    // Builds the comma-separated path list the diagnostic log line must reproduce.
    listing += (listing.empty() ? "" : ", ") + path;
  }
  // Exact names in exact order: no unexpected dump may appear.
  EXPECT_EQ(m.dumps(), wantNames) << c.name;
  auto lines =
      testutil::messagesWith(m.sink, "raw responses of the failed phase saved for diagnosis");
  // Without dumps the line must be absent; with dumps it must appear exactly once and list every
  // path.
  if (c.dumps.empty()) {
    EXPECT_TRUE(lines.empty()) << c.name;
  } else {
    EXPECT_EQ(
        lines,
        std::vector<std::string>{
            "orvinta: raw responses of the failed phase saved for diagnosis: " + listing + "\n"})
        << c.name;
  }
}

// The caveat the validator adds to a downgraded causal fact is in the
// language the page is drawn in, whatever form the language was given in.
TEST(ModelRun, CausalCaveatLanguage) {
  // Expected caveat texts; each case wants one language present and the other absent.
  const std::string ru = "причинность этими данными не доказана";
  const std::string en = "causality is not established by this data";
  const struct {
    const char* lang;
    const std::string& want;
    const std::string& notWanted;
  } cases[] = {{"ru", ru, en}, {"RU", ru, en}, {"ru_RU", ru, en}, {"en", en, ru}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    modelRun m;
    deepOK(m.llm);
    // This page reply carries the causal fact that the validator downgrades.
    script(m.llm, t::kPageSentence, {Reply::Chat(t::kDeepCausalPageReply)});
    Request req = m.request(false);
    req.Deep = true;
    req.Lang = c.lang;
    auto res = m.run(std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_NE(res->HTML.find(c.want), std::string::npos);
    EXPECT_EQ(res->HTML.find(c.notWanted), std::string::npos);
  }
}

// Runs every row in turn; a failed assert inside runOne ends only that row.
TEST(ModelRun, WaysOut) {
  for (const runCase& c : cases()) runOne(c);
}

// A caller that cancels while the service holds a reply gets the
// cancellation back at once: no fallback page, no artifact, exit code 4.
TEST(ModelRun, CancelledWhileAReplyIsHeld) {
  // One cancellation scenario: the script holds exactly one reply, and the run is cancelled while
  // the fake server keeps it waiting.
  struct Case {
    const char* name;
    char track;
    std::function<void(fakellm::Server&)> script;  // holds one reply
    // Left empty ({}) in most rows; two rows set 60s to cover cancellation under a run budget.
    base::Duration budget;
    std::string msgStart;
    std::string phase;  // its record ends "failed"
  };
  const Case cases[] = {
      {"viz brief",
       'v',
       [](fakellm::Server& s) {
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply).Held()});
         pageOK(s);
       },
       {},
       "viz brief aborted (llm: timeout",
       "viz-brief"},
      {"viz brief under a run budget", 'v',
       [](fakellm::Server& s) {
         script(s, t::kVizBriefSentence, {Reply::Chat(t::kVizBriefReply).Held()});
         pageOK(s);
       },
       60s, "viz brief aborted (llm: timeout", "viz-brief"},
      {"page",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         script(s, t::kPageSentence, {Reply::Chat(t::kPageReply).Held()});
       },
       {},
       "llm page phase aborted (llm: timeout",
       "page"},
      {"page repair",
       'v',
       [](fakellm::Server& s) {
         vizOK(s);
         script(s, t::kPageSentence, {Reply::Chat(t::kNotJSON), Reply::Chat(t::kPageReply).Held()});
       },
       {},
       "llm page phase aborted (llm: timeout",
       "page"},
      {"analysis brief",
       'd',
       [](fakellm::Server& s) {
         script(s, t::kAnalysisBriefFirst, {Reply::Chat(t::kAnalysisBriefReply).Held()});
       },
       {},
       "deep track: analysis brief failed after retry (llm: timeout",
       "analysis-brief"},
      {"extract", 't',
       [](fakellm::Server& s) {
         script(s, t::kExtractSentence, {Reply::Chat(t::kExtractReply).Held()});
       },
       60s, "text extract aborted (llm: timeout", "extract"},
      {"brief plan of a question",
       'q',
       [](fakellm::Server& s) {
         // The 'q' rows add a prompt, which makes the brief-plan phase run first; its reply is the
         // one held.
         script(s, t::kBriefPlanSentence, {Reply::Chat("{}").Held()});
         vizOK(s);
         pageOK(s);
       },
       {},
       "brief plan phase aborted (llm: timeout",
       "brief-plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelRun m;
    c.script(m.llm);
    Request req = m.request(c.track == 't');
    req.Deep = c.track == 'd';
    // The prompt question is what turns a visualization request into the 'q' scenario.
    if (c.track == 'q') req.Prompt = "Which region sells most?";
    req.TotalBudget = c.budget;
    req.BudgetSource = "env";
    // A cancellable context, so this thread can stop the run running on the other thread.
    base::Context ctx = base::Context::Background().WithCancel();
    std::optional<base::Expected<Result>> res;
    std::chrono::steady_clock::time_point cancelledAt;
    // The run goes to a second thread because m.run blocks on the held reply.
    std::thread runner([&] { res = m.run(std::move(req), ctx); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls every 5ms until the server holds a request, the run has already ended, or five seconds
    // pass.
    while (m.llm.Waiting() == 0 && !res && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Read before cancelling, so a run that never reached the held reply is reported as such.
    const bool held = m.llm.Waiting() > 0;
    cancelledAt = std::chrono::steady_clock::now();
    ctx.Cancel();
    runner.join();
    // Measured from the cancel to the return of join, that is, how long the run took to notice the
    // cancellation.
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    // Releases the held reply only after join, so the run cannot have been finished by the reply
    // itself.
    m.llm.ReleaseAll();
    // Without a held reply nothing tested cancellation, so the row is failed and skipped.
    if (!held) {
      ADD_FAILURE() << c.name << ": no reply was held: "
                    << (res && !*res ? res->error().Message() : std::string("the run ended"));
      continue;
    }
    ASSERT_TRUE(res && !*res) << c.name;
    const base::Error& err = res->error();
    // The run must return within a second of the cancel, even though the reply is still held.
    EXPECT_LT(took, 1s) << c.name;
    // Cancellation exits with the LLM-failed code (4), not the configuration code used for
    // authentication.
    EXPECT_EQ(ExitCodeOf(err), kExitLLMFailed) << c.name << ": " << err.Message();
    EXPECT_TRUE(err.Message().starts_with(c.msgStart)) << c.name << ": " << err.Message();
    EXPECT_TRUE(err.Is(base::ErrCanceled())) << c.name;
    const Failure* f = FailureOf(err);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Outcome.Status, "failed") << c.name;
    ASSERT_FALSE(f->Outcome.Phases.empty()) << c.name;
    // The last recorded phase is the one whose reply was held, and it must be marked failed.
    const Phase& last = f->Outcome.Phases.back();
    EXPECT_EQ(last.Name, c.phase) << c.name;
    EXPECT_EQ(last.Outcome, "failed") << c.name;
    EXPECT_TRUE(m.written().empty()) << c.name << ": no page and no artifact";
  }
}

}  // namespace
}  // namespace orvinta::report
