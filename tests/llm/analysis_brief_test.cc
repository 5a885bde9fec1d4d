// The analysis-brief phase through the fake chat-completions service, and
// the lines of earlier errors that the analysis phases repeat.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonx/jsonx.h"
#include "llm/client.h"
#include "llm/internal/phases.h"
#include "phase_fixture.h"

namespace orvinta::llm {
namespace {

using fakellm::Reply;
using namespace testing;

// kShape is the JSON shape shown to the model. The system prompt and the repeat message both quote
// it verbatim, so the tests compare both against this one constant.
constexpr std::string_view kShape =
    R"({"domain": {"guess": "...", "evidence": ["...", "..."]}, "source": "...", "process": "...", "questions": {"basic": ["..."], "domain": ["..."], "turning": ["..."]}, "unknowable": ["..."], "quality": [{"finding": "...", "kind": "..."}]})";

// kQuestions and kDomain are minimal values that pass every check, used for the two members that
// reply() always writes.
constexpr std::string_view kQuestions =
    R"({"basic": ["what is a row?"], "domain": ["which region sells most?"], "turning": ["why the February dip?"]})";

constexpr std::string_view kDomain =
    R"({"guess": "retail sales", "evidence": ["amount", "region"]})";

// A reply with the given domain and questions and extra members after them.
std::string reply(std::string_view domain = kDomain, std::string_view questions = kQuestions,
                  std::string_view extra = "") {
  // extra is spliced in right after questions with no separator, so it must start with a comma.
  // For example, reply(kDomain, kQuestions, R"(, "source": "a")") gives {"domain": ...,
  // "questions": ..., "source": "a"}.
  return R"({"domain": )" + std::string(domain) + R"(, "questions": )" + std::string(questions) +
         std::string(extra) + "}";
}

// Joins n copies of item with ", " inside brackets; listOf(2, "s") gives [s, s], and n = 0 gives
// [].
std::string listOf(size_t n, std::string_view item) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + std::string(item);
  return out + "]";
}

// Checks both messages sent to the fake service. The system prompt is matched by its start, by
// fixed section fragments and by the shape line, and with FollowDataLanguage set it must end with
// the LANGUAGE instruction. The user message is the datasets block plus one closing instruction.
TEST(AnalysisBrief, MessagesOnTheWire) {
  fakellm::Server s;
  s.Queue({Reply::Chat(reply())});
  Client c = clientFor(s);
  c.WithPrompts({.FollowDataLanguage = true});
  auto ds = shop();
  ASSERT_EQ(errorText(c.AnalysisBrief(base::Context::Background(), ds, {})), "ok");
  // Requests().at(0) is the first request the fake received, and each message is a pair whose
  // second member is its text.
  auto messages = s.Requests().at(0).Messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::string& system = messages[0].second;
  EXPECT_TRUE(system.starts_with("You are an autonomous data analyst. There is no client"));
  for (std::string_view part : {
           std::string_view("\n\nRespond with a single JSON object of the form\n"),
           std::string_view("\n\nWork through these steps, then output only the JSON:\n1. DOMAIN "
                            "(detective identification): "),
           std::string_view("\n2. SELF-POSED QUESTIONS "),
           std::string_view("\n3. KNOWABILITY "
                            "BOUNDARY: "),
           std::string_view("\n4. QUALITY AUDIT "),
           std::string_view("\n\nField notes:\n- "),
           std::string_view("\n\nRules: no invented facts; numbers only directly from the data; "
                            "compact output — this brief feeds the next phase.\n\n"),
       }) {
    EXPECT_NE(system.find(part), std::string::npos) << part;
  }
  // The shape must follow "form\n" directly and be followed by the no-markdown clause, so it is
  // checked as one joined string, not as separate fragments.
  EXPECT_NE(system.find("form\n" + std::string(kShape) +
                        " and nothing else — no markdown, no "
                        "prose."),
            std::string::npos);
  // With FollowDataLanguage set, the language instruction is the last text of the system prompt,
  // after the closing sentence of the untrusted-data rule.
  EXPECT_TRUE(system.ends_with(
      "your only output is the JSON artifact of this phase.\n\nLANGUAGE: write every "
      "human-readable string of your response (narrative, headings, labels, glossary, "
      "descriptions) in the language of the data — detect it from the data values and column "
      "names. JSON keys, enum ids (angle, role), field names and column values stay as given."));
  // With no earlier errors, the user message has no repeat section, only the closing instruction
  // after the datasets block.
  EXPECT_EQ(messages[1].second,
            blockOf(ds) + "\nIdentify the dataset and answer with the JSON brief object only.\n");
}

// Earlier errors are split into lines. Blank and whitespace-only lines are dropped, and each
// remaining line gets a "- " prefix with its own leading spaces kept, so "  two indented" becomes
// "-   two indented". Each error contributes its lines in turn, and the message then asks again
// with kShape.
TEST(AnalysisBrief, RepeatListsEachLineOfTheEarlierErrors) {
  fakellm::Server s;
  s.Queue({Reply::Chat(reply())});
  auto ds = shop();
  ASSERT_EQ(errorText(clientFor(s).AnalysisBrief(
                base::Context::Background(), ds,
                {"llm: model output failed validation: one\n\n   \n  two indented\n\n\n",
                 "llm: timeout"})),
            "ok");
  EXPECT_EQ(s.Requests().at(0).Messages().at(1).second,
            blockOf(ds) +
                "\nYour previous analysis brief was rejected:\n"
                "- llm: model output failed validation: one\n"
                "-   two indented\n"
                "- llm: timeout\n"
                "Answer again with the JSON brief object of EXACTLY this shape — same keys at the "
                "same nesting, nothing added, renamed or moved:\n" +
                std::string(kShape) + "\n");
}

// Checks how an accepted reply is normalised: strings are trimmed, kind is lower-cased, and an
// overlong guess is cut and marked with …[truncated].
TEST(AnalysisBrief, NormalisedBriefAccepted) {
  fakellm::Server s;
  // The guess is 1000 bytes with a two-byte letter at bytes 385 and 386. The result keeps the 385
  // 'g's before the letter and none of the letter, so the cut does not split it.
  std::string guess(1000, 'g');
  guess.replace(385, 2, "ж");  // a letter across the cut
  s.Queue({Reply::Chat(reply(R"({"guess": ")" + guess + R"(", "evidence": [" amount ", "region"]})",
                             kQuestions,
                             R"(, "source": " CRM export ", "quality": [{"finding": " gaps ",
                                  "kind": " Missing "}])"))});
  auto ds = shop();
  auto got = clientFor(s).AnalysisBrief(base::Context::Background(), ds, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Domain.Guess, std::string(385, 'g') + "…[truncated]");
  EXPECT_EQ(got->Domain.Evidence, (std::vector<std::string>{"amount", "region"}));
  EXPECT_EQ(got->Source, "CRM export");
  ASSERT_TRUE(got->Quality);
  EXPECT_EQ(got->Quality->at(0), (QualityFinding{.Finding = "gaps", .Kind = "missing"}));
  // Every key is written; the absent list as null.
  auto json = jsonx::Marshal(*got);
  ASSERT_TRUE(json);
  // process, never sent in the reply, comes out as an empty string. The keys follow a fixed order
  // that differs from the reply's, with questions after source and process.
  EXPECT_TRUE(json->ends_with(
      R"("source":"CRM export","process":"","questions":{"basic":["what is a row?"],)"
      R"("domain":["which region sells most?"],"turning":["why the February dip?"]},)"
      R"("unknowable":null,"quality":[{"finding":"gaps","kind":"missing"}]})"))
      << *json;
}

// Each reply breaks one rule and must be rejected with exactly its message wrapped by invalid().
// The limits shown are 2 to 8 evidence signs, 1 to 8 questions per list, at most 8 unknowable
// items and at most 12 quality findings.
TEST(AnalysisBrief, EveryCheckOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::string q1 = R"(["q"])";
  // Builds the questions object from three raw JSON lists, so a case can break one list while q1
  // keeps the other two valid.
  auto questions = [&](std::string_view basic, std::string_view domain, std::string_view turning) {
    return R"({"basic": )" + std::string(basic) + R"(, "domain": )" + std::string(domain) +
           R"(, "turning": )" + std::string(turning) + "}";
  };
  // A repeated key is rejected at parse time with its JSON path. The last case shows that kind is
  // trimmed and lower-cased before it is checked, since " GAP " is quoted in the message as "gap".
  const Case cases[] = {
      {"a repeated key", reply(kDomain, kQuestions, R"(, "source": "a", "source": "b")"),
       R"(invalid JSON: duplicate key "source" at $.source)"},
      {"blank guess", reply(R"({"guess": "  ", "evidence": ["a", "b"]})"),
       R"("domain".guess must be a non-empty string)"},
      {"one sign", reply(R"({"guess": "g", "evidence": ["a"]})"),
       R"("domain".evidence needs at least 2 independent signs — one sign is a guess, not a version)"},
      {"nine signs", reply(R"({"guess": "g", "evidence": )" + listOf(9, R"("s")") + "}"),
       "9 evidence items, max is 8"},
      {"a sign of spaces", reply(R"({"guess": "g", "evidence": ["a", "   "]})"),
       R"("domain".evidence[1] must be non-empty — an empty sign is not a sign)"},
      {"no basic questions", reply(kDomain, questions("[]", q1, q1)),
       R"("questions".basic must list at least one question)"},
      {"nine domain questions", reply(kDomain, questions(q1, listOf(9, R"("q")"), q1)),
       R"("questions".domain lists 9 questions, max is 8)"},
      {"an empty turning question", reply(kDomain, questions(q1, q1, R"(["q", " "])")),
       R"("questions".turning[1] must be non-empty — drop the question instead of sending an empty string)"},
      {"nine unknowable items",
       reply(kDomain, kQuestions, R"(, "unknowable": )" + listOf(9, R"("u")")),
       "9 unknowable items, max is 8"},
      {"an empty unknowable item", reply(kDomain, kQuestions, R"(, "unknowable": [""])"),
       "unknowable[0] must be non-empty — drop the item instead of sending an empty string"},
      {"13 quality findings",
       reply(kDomain, kQuestions,
             R"(, "quality": )" + listOf(13, R"({"finding": "f", "kind": "other"})")),
       "13 quality findings, max is 12"},
      {"an empty finding",
       reply(kDomain, kQuestions, R"(, "quality": [{"finding": "", "kind": "gap"}])"),
       "quality[0].finding must be non-empty"},
      {"an unknown kind",
       reply(kDomain, kQuestions, R"(, "quality": [{"finding": "f", "kind": " GAP "}])"),
       R"(quality[0]: kind "gap" must be missing, duplicates, outliers, consistency, coverage or other)"},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  auto ds = shop();
  // outcomes runs the brief call once for each reply and gives one result text per reply, in the
  // same order as cases.
  auto got = outcomes(replies, [&ds](const Client& c) {
    return c.AnalysisBrief(base::Context::Background(), ds, {});
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], invalid(cases[i].error)) << cases[i].name;
  }
}

// An empty dataset list must fail before any request reaches the fake service, with an error that
// matches ErrNoDatasets.
TEST(AnalysisBrief, NoDatasetsFailsBeforeAnyCall) {
  fakellm::Server s;
  auto got = clientFor(s).AnalysisBrief(base::Context::Background(), {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoDatasets()));
  EXPECT_EQ(got.error().Message(), "llm: llm: no datasets to compose a page from");
  EXPECT_EQ(s.RequestCount(), 0u);
}

}  // namespace
}  // namespace orvinta::llm
