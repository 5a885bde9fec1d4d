/*
 * Checks CheckExpression, which returns an empty result for an accepted expression or a fault
 * carrying a character offset and a reason. The first test runs a case table through it, mostly in
 * the guide place. Accepted rows expect no fault; refused rows expect the exact offset and a
 * reason containing the listed fragment. The nesting test expects inputs deeper than
 * kMaxExpressionDepth to be refused for their depth, whatever the nesting form. The flat test
 * expects long inputs that stay one level deep to pass.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plan/internal/expr.h"

// The expression checks case by case; the reference test
// (expr_reference.mjs) holds the verdicts on many more against the chart
// library's own. Here: where a fault is reported and why, and hostile
// inputs.
namespace orvinta::plan::internal {
namespace {

// Short aliases keep each case on one line; the parent.region pair below expects parent to be a
// known name only in the header place.
constexpr auto kGuide = ExpressionPlace::kGuide;
constexpr auto kHeader = ExpressionPlace::kHeader;

// One row of the table; a row that gives only text must compile in the guide place.
struct exprCase {
  std::string text;
  ExpressionPlace place = kGuide;
  int at = -1;         // the character of the fault; -1: the expression compiles
  std::string reason;  // a part of the reason
};

// Offsets count characters. In the 'Ж😀' row the trailing + ends the text at character 20, although
// the UTF-8 byte offset would be 24 and the UTF-16 offset 21.
TEST(Expression, FaultsAndWhereTheyAre) {
  const std::vector<exprCase> cases = {
      {"datum.label + ' k'"},
      {"datum.label + ' k", kGuide, 14, "the string is not closed"},
      {"datum.value >= 1000 ? format(datum.value / 1000, '.1f') + 'k' : datum.label"},
      {"replace(datum.label, /_/g, ' ')"},
      // Characters count, not bytes nor UTF-16 units.
      {"'Ж😀' + datum.label +", kGuide, 20, "the expression ends too early"},
      {"datum.label 😀", kGuide, 12, "unexpected character \"😀\""},
      {"datum.label)", kGuide, 11, "unexpected \")\" after the expression"},
      {"datum.label, 1", kGuide, 11, "a comma may not join expressions"},
      {"x = 1", kGuide, 2, "there is no assignment"},
      {"datum.value++", kGuide, 11, "++ and -- are not part of the language"},
      {"typeof datum", kGuide, 0, "\"typeof\" is not part of the language"},
      {"new Date()", kGuide, 0, "the reserved word \"new\""},
      {"08", kGuide, 0, "octal numbers are not allowed"},
      {"3px", kGuide, 1, "a number may not run into a name"},
      {"'\\01'", kGuide, 1, "octal escapes"},
      {"'a\nb'", kGuide, 0, "not closed on its line"},
      {"[1,,2]", kGuide, 3, "an array may not leave out an element"},
      {"{a: 1, 'a': 2}", kGuide, 7, "the key \"a\" is given twice"},
      // The grammar first: the unknown name comes before the fault of the string.
      {"foo + ' k", kGuide, 6, "the string is not closed"},
      {"foo + 1", kGuide, 0, "unknown name \"foo\""},
      {"_", kGuide, 0, "the name _ is reserved"},
      {"parent.region", kGuide, 0, "unknown name \"parent\""},
      {"parent.region", kHeader},
      {"datum.label == 'if'", kGuide, 15, "unknown name \"if\""},
      {"'if'(1, 2, 3)"},
      {"foo(1)", kGuide, 0, "unknown function \"foo\""},
      {"datum.upper(1)", kGuide, 0, "only a function of the chart library may be called"},
      {"if(1, 2)", kGuide, 0, "\"if\" takes exactly three arguments"},
      {"upper()", kGuide, 0, "\"upper\" needs an argument"},
      {"_scale('x')", kGuide, 0, "\"_scale\" needs two arguments"},
      {"data(datum)", kGuide, 0, "\"data\" needs the name of a data set"},
      {"indata('a', 'b', 1)", kGuide, 0, "reads a data set or selection of the compiled chart"},
      {"length(1)", kGuide, 0, "write the number as 1.0"},
      {"(1).x", kGuide, 1, "write the number as 1.0"},
      {"{then: 1}", kGuide, 1, "the key \"then\" is not allowed"},
      {"test(/a/u, 'a')", kGuide, 8, "the u flag"},
      {"test(/a/gg, 'a')", kGuide, 9, "the flag \"g\" is given twice"},
      {"test(/a+(b/, 'a')", kGuide, 8, "invalid regular expression: the group is not closed"},
      {"test(/x|[z-a]/, 'a')", kGuide, 9, "a range of the class is out of order"},
      {"test(/a{3,2}/, 'a')", kGuide, 7, "the numbers of {} are out of order"},
      {"test(/(?<a>x)\\k<b>/, 'a')", kGuide, 13, "\\k names the group \"b\""},
      {"datum.label // k", kGuide, 12, "a comment is not part of an expression"},
  };
  for (const exprCase& c : cases) {
    const auto fault = CheckExpression(c.text, c.place);
    if (c.at < 0) {
      // gtest evaluates the streamed message only when the expectation fails, which here means a
      // fault exists, so fault->reason has a value to read.
      EXPECT_FALSE(fault) << c.text << ": " << fault->reason;
      continue;
    }
    // A row meant to be refused but accepted is reported and skipped, so the lines below never
    // dereference an empty fault.
    if (!fault) {
      ADD_FAILURE() << c.text << ": passes";
      continue;
    }
    // fault->at is compared as size_t; c.at is known to be non-negative on this path.
    EXPECT_EQ(fault->at, static_cast<size_t>(c.at)) << c.text << ": " << fault->reason;
    // A substring match lets a row pin a recognisable part of a longer reason, such as the text
    // after "invalid regular expression:".
    EXPECT_NE(fault->reason.find(c.reason), std::string::npos) << c.text << ": " << fault->reason;
  }
}

// Exactly kMaxExpressionDepth levels of parentheses must pass and one more must fail, which pins
// the bound. The 100'000-deep inputs cover groups, arrays, objects, calls, member access, unary !,
// the conditional and regex groups. Each must be refused for depth rather than for another fault.
TEST(Expression, NestingIsBoundedOnAnyInput) {
  auto nested = [](size_t n, const std::string& open, const std::string& inner,
                   const std::string& close) {
    // Builds open repeated n times, then inner, then close n times; nested(2, "(", "1", ")") gives
    // "((1))". An empty close, as for ! and the conditional, nests by prefix only.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_FALSE(CheckExpression(nested(kMaxExpressionDepth, "(", "1", ")"), kGuide));
  const std::vector<std::string> hostile = {
      nested(kMaxExpressionDepth + 1, "(", "1", ")"),
      nested(100'000, "(", "1", ")"),
      nested(100'000, "[", "1", "]"),
      nested(100'000, "{a:", "1", "}"),
      nested(100'000, "upper(", "'a'", ")"),
      nested(100'000, "datum[", "1", "]"),
      nested(100'000, "!", "1", ""),
      nested(100'000, "1 ? 1 : ", "1", ""),
      "test(/" + nested(100'000, "(", "a", ")") + "/, 'a')",
      std::string(100'000, '('),
  };
  for (const std::string& text : hostile) {
    const auto fault = CheckExpression(text, kGuide);
    // ASSERT stops at the first input that passes, since the depth check below needs a fault to
    // read.
    ASSERT_TRUE(fault) << text.substr(0, 40);
    // Either wording counts: one form of the depth reason names 64, and regular-expression groups
    // have their own wording.
    const bool deep = fault->reason.find("nests deeper than 64") != std::string::npos ||
                      fault->reason.find("groups nest too deep") != std::string::npos;
    // substr(0, 40) keeps the failure output short for inputs of 100'000 characters.
    EXPECT_TRUE(deep) << text.substr(0, 40) << ": " << fault->reason;
  }
}

// Long expressions whose length is not nesting pass in one reading.
TEST(Expression, LongFlatExpressionsPass) {
  // 20'000 additions and 20'000 list elements are far longer than any depth bound yet stay one
  // level deep.
  std::string sum = "datum.value";
  std::string list = "[";
  for (int i = 0; i < 20'000; ++i) {
    sum += " + datum.value";
    list += "1,";
  }
  // The list ends in "1,]", a trailing comma that must pass, unlike the empty element in [1,,2].
  list += "]";
  EXPECT_FALSE(CheckExpression(sum, kGuide));
  EXPECT_FALSE(CheckExpression(list, kGuide));
  // A 100'000-character string literal must also pass in one piece.
  EXPECT_FALSE(CheckExpression("'" + std::string(100'000, 'x') + "'", kGuide));
}

}  // namespace
}  // namespace orvinta::plan::internal
