#pragma once

// Number grounding and typed claims inside package plan: what page
// validation and the tests use beyond the public HasCheckableNumbers and
// UnbackedNumbersIn.
//
// Numbers are found in UTF-8 text without any locale: dates and numbers glued
// to letters are skipped; a comma reads as a decimal or a thousands
// separator, a "%" right after a number gives a percent reading, groups of
// three digits after a space read as one grouped number. Each reading is
// held against the numbers of computed results, allowing for correct
// rounding to the decimals shown.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan.h"
#include "results/results.h"

namespace orvinta::plan::internal {

// One other reading of a number's text.
struct numAlt {
  double val = 0;
  int dec = 0;  // digits after the decimal point
  friend bool operator==(const numAlt&, const numAlt&) = default;
};

// One number as read from a text.
struct numToken {
  double val = 0;  // the primary reading
  int dec = 0;     // digits after the decimal point of the primary reading
  bool percent = false;
  std::vector<numAlt> alts;  // at most one: the decimal reading of a thousands comma

  // The primary reading, then the alternatives in order.
  std::vector<numAlt> interpretations() const;
  friend bool operator==(const numToken&, const numToken&) = default;
};

// One number found in a text. start and end are character (not byte)
// indices into the prepared text: dates blanked, U+2212 turned into "-".
struct numSpan {
  numToken tok;
  std::string raw;  // the matched text
  size_t start = 0;
  size_t end = 0;
};

struct numberSpansResult {
  std::vector<numSpan> spans;
  std::u32string chars;  // the prepared text
};

// The number as every message of grounding shows it: shortest round-trip
// digits, plain from 1e-4 up to below 1e6, else exponent form ("1e+06",
// "1.5e-05").
std::string formatNum(double v);

// The text with every date that stands alone replaced by one blank.
std::string stripDates(std::string_view text);

// The numbers of a text, left to right.
numberSpansResult numberSpans(std::string_view text);
std::vector<numToken> extractNumbers(std::string_view text);

// A four-digit whole number from 1900 to 2100 without percent or
// alternatives: always backed.
bool yearLabel(const numSpan& span);

// x written with d decimals is r, exactly or correctly rounded (half away
// from zero or half to even).
bool roundingEquivalent(int d, double x, double r);
// roundingEquivalent, or r is a nonzero whole number within 2 % of x.
bool numbersEquivalent(int d, double x, double r);
// Some reading of tok, or its percent reading, is equivalent to r.
bool equivalent(const numToken& tok, double r);
// tok is equivalent to at least one of allowed.
bool tokBacked(const numToken& tok, std::span<const double> allowed);

// The numbers a written number may repeat: NTotal alone for a result that is
// not available, else its values, counts, groups, strata and stats.
std::vector<double> resultNumbers(const results::Result& r);

// The unbacked numbers of text against a list of allowed numbers.
Unbacked unbackedAgainst(std::string_view text, std::span<const double> allowed);
// ... against one result, and against several together.
Unbacked unbackedNumbers(std::string_view text, const results::Result& r);
Unbacked unbackedNumbersIn(std::string_view text, std::span<const results::Result> rs);

// The one-line listing of a result's numbers for violation messages: at most
// eight entries, then " (+N more)".
std::string allowedNumbers(const results::Result& r);

// Empty, or " (<n> repeats <r> in magnitude only — ...)" when a number of the
// text repeats a signed result number without its sign.
std::string signHint(std::string_view text, const results::Result& r);

// ---- Typed claims ----

struct claimField {
  std::string unit;
  bool ok = false;  // the field names a number of the result
  double number = 0;
};

// The number of result r that a claim's field names, and its unit.
claimField resolveClaimField(std::string_view field, const results::Result& r);

// The claimable fields of r, joined by ", ".
std::string claimFieldNames(const results::Result& r);

// v equals r at the decimals v shows when written shortest.
bool claimEquivalent(double v, double r);

// Empty when the claim holds against r, else why not. A null claim is a
// fault: a fact must carry one.
std::string checkClaim(const Claim* claim, const results::Result& r);

}  // namespace orvinta::plan::internal
