/*
 * Table-driven tests fix the plan package's document handling: whether DetectBrief calls a JSON
 * text a brief, the shape checks and reader errors of ParsePage and ParseBrief, round trips
 * through jsonx::Marshal, and the text of ValidationErrors. Each row pairs an input with its exact
 * expected outcome, so changing a message or the written field order means updating these strings.
 * Reader failures are checked for the "plan: invalid JSON: " prefix and a single wrapped cause,
 * while shape failures carry their own "plan:" messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/jsonx.h"
#include "plan/plan.h"

namespace orvinta::plan {
namespace {

// The document must be one complete JSON object with nothing after it. Its top-level brief_version
// key, matched without regard to case, must hold an integer literal that fits a signed 64-bit
// value, so 9223372036854775808, one past the maximum, fails. With duplicate keys the last one
// decides: null then 1 is accepted, 1 then null is not. A nested key, 1.5, 1e0, a string, a
// boolean, and empty, blank or non-text input all give false rather than an error.
TEST(DetectBrief, TruthTable) {
  struct Case {
    std::string_view doc;
    bool want;
  };
  const Case cases[] = {
      {R"({"brief_version": 1})", true},
      {R"({"brief_version": 0})", true},
      {R"({"brief_version": -3})", true},
      {R"({"Brief_Version": 2, "x": []})", true},
      {R"({"other": {"deep": [1, 2]}, "brief_version": 1})", true},
      {R"({"brief_version": null, "brief_version": 1})", true},
      {R"({"brief_version": 1, "brief_version": null})", false},
      {R"({"brief_version": null})", false},
      {R"({"brief_version": 1.5})", false},
      {R"({"brief_version": 1e0})", false},
      {R"({"brief_version": "1"})", false},
      {R"({"brief_version": true})", false},
      {R"({"brief_version": 9223372036854775808})", false},
      {R"({"x": {"brief_version": 1}})", false},
      {R"({})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"(1)", false},
      {R"({"brief_version": 1} {})", false},
      {R"({"brief_version": 1} x)", false},
      {R"({"brief_version": 1)", false},
      {"", false},
      {"   ", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    // Streaming c.doc makes a failing row name itself in the output.
    EXPECT_EQ(DetectBrief(c.doc), c.want) << c.doc;
  }
}

// Shape checks run in a fixed order: sections must be a non-empty array, then each section in
// index order needs a chart whose spec is an object, or else non-blank text or statements. A null
// chart counts as absent, but a chart object without spec is an error. Text of only whitespace,
// including the escaped-byte-and-tab row, counts as blank, and statements are enough on their own.
TEST(ParsePage, FirstFailureWins) {
  struct Case {
    std::string_view doc;
    std::string_view want;  // "" when the page parses
  };
  const Case cases[] = {
      {R"({"title": "t", "sections": []})", R"(plan: "sections" must be a non-empty array)"},
      {R"({"title": "t"})", R"(plan: "sections" must be a non-empty array)"},
      {R"({"title": "t", "sections": null})", R"(plan: "sections" must be a non-empty array)"},
      {R"({"title": "t", "sections": [{"heading": "a", "text": "x"},
          {"heading": "h", "chart": {"transform": {}}}]})",
       "plan: sections[1].chart.spec must be an object"},
      {R"({"title": "t", "sections": [{"heading": "h", "chart": {"spec": null}}]})",
       "plan: sections[0].chart.spec must be an object"},
      {R"({"title": "t", "sections": [{"heading": "h", "chart": null, "text": "  "}]})",
       "plan: sections[0] must have either a chart or text/statements"},
      {"{\"title\": \"t\", \"sections\": [{\"heading\": \"h\", \"text\": \"\xC2\xA0\\t\"}]}",
       "plan: sections[0] must have either a chart or text/statements"},
      // Only the first failing section is reported.
      {R"({"title": "t", "sections": [{"heading": "h"}, {"heading": "h", "chart": {}}]})",
       "plan: sections[0] must have either a chart or text/statements"},
      {R"({"title": "t", "sections": [{"heading": "h", "chart": null, "text": "  ",
          "statements": [{"text": "s", "confidence": "fact"}]}]})",
       ""},
      {R"({"title": "t", "sections": [{"heading": "h", "chart": {"spec": {}}}]})", ""},
      {R"({"title": "t", "sections": [{"heading": "h", "text": "body"}]})", ""},
  };
  for (const Case& c : cases) {
    auto page = ParsePage(c.doc);
    if (c.want.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so page.error() is
      // reached only when there is no page.
      EXPECT_TRUE(page.has_value()) << c.doc << ": " << page.error().Message();
    } else {
      // ASSERT is needed because error() must not be read from a parsed page; a failure here ends
      // the whole test, skipping later rows.
      ASSERT_FALSE(page.has_value()) << c.doc;
      EXPECT_EQ(page.error().Message(), c.want) << c.doc;
    }
  }
}

// Errors from the JSON reader itself keep the reader's error as their only cause behind the
// prefix. The unknown-field rows show that run-time section members such as Coverage and
// NullRowsExcluded are not accepted as input keys, and duplicate keys are rejected here even
// though DetectBrief tolerates them.
TEST(ParsePage, ReaderErrorsArePrefixedAndWrapped) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"title": "t", "sections": [{"heading": "h", "Coverage": {}}]})",
       R"(plan: invalid JSON: json: unknown field "Coverage" at $.sections[0].Coverage (allowed keys here: heading, text, dataset, chart, statements))"},
      {R"({"title": "t", "sections": [{"heading": "h", "NullRowsExcluded": 3}]})",
       R"(plan: invalid JSON: json: unknown field "NullRowsExcluded" at $.sections[0].NullRowsExcluded (allowed keys here: heading, text, dataset, chart, statements))"},
      {R"({"title": "t", "sections": [{"heading": "h", "text": "x"}]} {})",
       "plan: invalid JSON: unexpected trailing value { after the root value"},
      {R"({"title": "t", "title": "u", "sections": []})",
       R"(plan: invalid JSON: duplicate key "title" at $.title)"},
  };
  for (const Case& c : cases) {
    auto page = ParsePage(c.doc);
    ASSERT_FALSE(page.has_value()) << c.doc;
    EXPECT_EQ(page.error().Message(), c.want) << c.doc;
    EXPECT_EQ(page.error().Causes().size(), 1u) << c.doc;
  }
  // A spec that is not an object is the reader's type error, not the shape check.
  auto listSpec =
      ParsePage(R"({"title": "t", "sections": [{"heading": "h", "chart": {"spec": []}}]})");
  ASSERT_FALSE(listSpec.has_value());
  // Only the prefix is checked, so the reader's type-error wording may vary.
  EXPECT_TRUE(listSpec.error().Message().starts_with("plan: invalid JSON: json: cannot unmarshal"))
      << listSpec.error().Message();
}

// Chart spec objects are written with keys sorted (encoding, mark, opacity; x before y) while
// their numbers keep their literal text such as 0.10 and 1e3. Typed members like transform and
// statements follow their declared field order, and optional members missing from the input are
// left out.
TEST(Page, RoundTripKeepsSpecNumbersAndOmitsEmptyMembers) {
  constexpr std::string_view doc = R"({
    "title": "Sales",
    "sections": [{
      "heading": "By region",
      "chart": {
        "spec": {"mark": "bar", "encoding": {"y": {"field": "sum_amount", "scale": {"domain": [0.10, 1e3]}},
                 "x": {"field": "region"}}, "opacity": 0.10},
        "transform": {"groupBy": ["region"], "aggs": [{"column": "amount", "op": "sum"}]}
      },
      "statements": [
        {"text": "a", "confidence": "fact", "evidence": "r1",
         "claim": {"field": "value", "compare": "eq", "value": 0}},
        {"text": "b", "confidence": "interpretation", "alternatives": "c",
         "claim": {"field": "value", "compare": "positive"}}
      ]
    }],
    "conclusion": {"kind": "insufficient", "text": "t"}
  })";
  auto page = ParsePage(doc);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  const Statement& fact = page->Sections[0].Statements[0];
  // A claim value of 0 must stay present, distinct from the absent value in the second statement.
  ASSERT_TRUE(fact.Claim.has_value());
  ASSERT_TRUE(fact.Claim->Value.has_value());
  EXPECT_EQ(*fact.Claim->Value, 0);
  EXPECT_FALSE(page->Sections[0].Statements[1].Claim->Value.has_value());

  // Run-time members never reach the JSON form.
  page->Sections[0].Coverage = transform::Coverage{.TotalGroups = 9, .ShownGroups = 5};
  page->Sections[0].Sample = transform::Sample{.Total = 10};
  page->Sections[0].NullRowsExcluded = 4;

  auto text = jsonx::Marshal(*page);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(
      *text,
      R"({"title":"Sales","sections":[{"heading":"By region","chart":{"spec":{)"
      R"("encoding":{"x":{"field":"region"},"y":{"field":"sum_amount","scale":{"domain":[0.10,1e3]}}},)"
      R"("mark":"bar","opacity":0.10},)"
      R"("transform":{"groupBy":["region"],"aggs":[{"column":"amount","op":"sum"}]}},)"
      R"("statements":[{"text":"a","confidence":"fact","evidence":"r1",)"
      R"("claim":{"field":"value","compare":"eq","value":0}},)"
      R"({"text":"b","confidence":"interpretation","alternatives":"c",)"
      R"("claim":{"field":"value","compare":"positive"}}]}],)"
      R"("conclusion":{"kind":"insufficient","text":"t"}})");

  // Reparsing and writing again must give identical text, so the written form is a fixed point.
  auto again = ParsePage(*text);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(jsonx::Marshal(*again).value(), *text);
}

// The expected text lists brief fields in declaration order, and a brief read back from it
// compares equal to the first one.
TEST(Brief, ReadAndWrite) {
  constexpr std::string_view doc = R"({
    "brief_version": 1, "question": "When does p95 cross 200 ms?",
    "computations": [
      {"id": "step", "op": "threshold_step", "columns": ["load", "p95"],
       "threshold": {"value": 200, "unit": "ms"}},
      {"id": "top", "op": "rank_table", "columns": ["team", "score"], "sort": "desc", "limit": 3}
    ],
    "units": {"p95": "ms"},
    "answer": {"label": "Load", "value": {"computation": "step", "field": "within.load"},
               "compare": {"computation": "step", "field": "next.load", "label": "next"}},
    "blocks": [{"kind": "chart", "computation": "step"}]
  })";
  auto brief = ParseBrief(doc);
  ASSERT_TRUE(brief.has_value()) << brief.error().Message();
  ASSERT_TRUE(brief->Answer && brief->Answer->Compare);
  EXPECT_EQ(brief->Answer->Compare->Computation, "step");
  EXPECT_EQ(brief->Answer->Compare->Field, "next.load");
  EXPECT_EQ(brief->Answer->Compare->Label, "next");
  EXPECT_EQ(brief->Computations[1].Limit, 3);

  auto text = jsonx::Marshal(*brief);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"brief_version":1,"question":"When does p95 cross 200 ms?","computations":[)"
            R"({"id":"step","op":"threshold_step","columns":["load","p95"],)"
            R"("threshold":{"value":200,"unit":"ms"}},)"
            R"({"id":"top","op":"rank_table","columns":["team","score"],"sort":"desc","limit":3}],)"
            R"("units":{"p95":"ms"},"answer":{"label":"Load","value":{"computation":"step",)"
            R"("field":"within.load"},"compare":{"computation":"step","field":"next.load",)"
            R"("label":"next"}},"blocks":[{"kind":"chart","computation":"step"}]})");
  auto again = ParseBrief(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *brief);

  // A list the document gives as empty stays empty, an absent or null one is
  // written as null; an empty map is left out.
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // Each row also confirms brief_version reads as 7 and that the written text parses and writes
  // back unchanged. The last row shows a computation without columns writes "columns":null while
  // an explicit empty list stays [].
  const Case cases[] = {
      {R"({"brief_version": 7, "computations": [], "units": {}})",
       R"({"brief_version":7,"computations":[],"blocks":null})"},
      {R"({"brief_version": 7, "computations": [], "blocks": []})",
       R"({"brief_version":7,"computations":[],"blocks":[]})"},
      {R"({"brief_version": 7, "computations": null})",
       R"({"brief_version":7,"computations":null,"blocks":null})"},
      {R"({"brief_version": 7, "computations": [{"id": "a", "op": "x", "columns": []}, {"id": "b", "op": "y"}]})",
       R"({"brief_version":7,"computations":[{"id":"a","op":"x","columns":[]},)"
       R"({"id":"b","op":"y","columns":null}],"blocks":null})"},
  };
  for (const Case& c : cases) {
    auto bare = ParseBrief(c.doc);
    ASSERT_TRUE(bare.has_value()) << c.doc << ": " << bare.error().Message();
    EXPECT_EQ(bare->BriefVersion, 7);
    const std::string text = jsonx::Marshal(*bare).value();
    EXPECT_EQ(text, c.want) << c.doc;
    auto again = ParseBrief(text);
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(jsonx::Marshal(*again).value(), text) << "written again";
  }

  // Pages keep the same list rule: sections read as empty write [], a default Page writes null.
  // jsonx::Unmarshal runs no shape check, which is why an empty sections list is accepted here
  // though ParsePage rejects it.
  Page page;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"title": "t", "sections": []})", page).has_value());
  EXPECT_EQ(jsonx::Marshal(page).value(), R"({"title":"t","sections":[]})");
  EXPECT_EQ(jsonx::Marshal(Page{.Title = "t"}).value(), R"({"title":"t","sections":null})");
}

// Unknown and duplicate keys inside computations are rejected with their path and, for unknown
// keys, the allowed list; an empty document reports EOF. Each error carries a single cause.
TEST(ParseBrief, StrictReaderErrors) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"brief_version": 1, "computations": [{"id": "a", "op": "rank_table", "colour": 1}]})",
       R"(plan: invalid JSON: json: unknown field "colour" at $.computations[0].colour (allowed keys here: id, op, columns, threshold, sort, limit))"},
      {R"({"brief_version": 1, "computations": [{"id": "a", "id": "b"}]})",
       R"(plan: invalid JSON: duplicate key "id" at $.computations[0].id)"},
      {"", "plan: invalid JSON: EOF"},
  };
  for (const Case& c : cases) {
    auto brief = ParseBrief(c.doc);
    ASSERT_FALSE(brief.has_value()) << c.doc;
    EXPECT_EQ(brief.error().Message(), c.want);
    EXPECT_EQ(brief.error().Causes().size(), 1u);
  }
}

// Error() has three forms: no violations, one violation as rule, path and message joined by colons
// with the path dropped when empty, and several violations one per line after "multiple
// violations", where rule and path are separated by a space, not a colon.
TEST(ValidationErrors, Text) {
  ValidationErrors none;
  EXPECT_EQ(none.Error(), "plan: no violations");
  // Result() of an empty list is success, not an error carrying the no-violations text.
  EXPECT_TRUE(none.Result().has_value());

  ValidationErrors one;
  one.Add("brief-op", "$.computations[0].op", "op \"median\" is not in the brief catalog");
  EXPECT_EQ(one.Error(),
            R"(plan: brief-op: $.computations[0].op: op "median" is not in the brief catalog)");

  ValidationErrors pathless;
  pathless.Add("schema", "", "bad spec");
  EXPECT_EQ(pathless.Error(), "plan: schema: bad spec");

  ValidationErrors several;
  several.Add("schema", "", "bad spec");
  several.Add("section-limit", "$.sections", "page has 21 sections, max is 20");
  EXPECT_EQ(several.Error(),
            "plan: multiple violations:\n  - schema: bad spec\n"
            "  - section-limit $.sections: page has 21 sections, max is 20");

  // With violations, Result() is an error whose message is exactly the Error() text.
  auto err = several.Result();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), several.Error());
}

// The list is recovered through two layers of prefix wrapping and equals the one built; an error
// made from a plain string yields nothing.
TEST(AsValidationErrors, FindsTheListInAChain) {
  ValidationErrors errs;
  errs.Add("mark-whitelist", "mark", "mark \"rect\" is not allowed");
  base::Error wrapped = base::WithPrefix("outer: ", base::WithPrefix("inner: ", errs.AsError()));
  auto found = AsValidationErrors(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, errs);

  EXPECT_FALSE(AsValidationErrors(base::Error("plan: spec is not valid JSON")).has_value());
}

}  // namespace
}  // namespace orvinta::plan
