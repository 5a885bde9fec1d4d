#pragma once

// The fixed wording of a page in its two languages, and the language
// functions that choose it.
//
// There are exactly two wording tables, English and Russian, built at compile
// time and read-only; labelsFor picks one for a language value. Every counted
// and composed phrase of a page is a method of the table, so the language of
// a phrase always follows the table it comes from: Russian phrasing when
// lang is "ru", English otherwise.

#include <cstdint>
#include <string>
#include <string_view>

#include "transform/transform.h"

namespace orvinta::render {

// The wording of one language: the language code, then the fixed texts in
// the order the page uses them. Passed by value; the two instances are
// englishLabels() and russianLabels().
struct labels {
  std::string_view lang;
  std::string_view Contents;
  std::string_view ReportSummary;
  std::string_view KPIObservations;
  std::string_view KPIFields;
  std::string_view KPIPeriod;
  std::string_view KPIDatesFound;
  std::string_view DataQuality;
  std::string_view QualityNote;
  std::string_view ColColumn;
  std::string_view ColType;
  std::string_view ColMissing;
  std::string_view ColMissingPct;
  std::string_view ColRange;
  std::string_view Conclusion;
  std::string_view NoConclusion;
  std::string_view KindSupported;
  std::string_view KindInsufficient;
  std::string_view Alternatives;
  std::string_view RefutedBy;
  std::string_view GeneratedBy;
  std::string_view Offline;
  std::string_view ReportOrigin;
  std::string_view ValuesSummary;
  std::string_view ValuesTruncated;
  std::string_view ValuesAria;
  std::string_view NoJSNote;
  std::string_view OriginTrack;
  std::string_view OriginSource;
  std::string_view OriginModel;
  std::string_view StatementsSummary;
  std::string_view ShowValues;
  std::string_view HideValues;
  std::string_view ShowAllValues;
  std::string_view HideAllValues;
  std::string_view EvidenceSummary;
  std::string_view EvidenceValue;
  std::string_view EvidenceMethod;
  std::string_view EvidenceSample;
  std::string_view EvidenceLimit;
  std::string_view RegistryTitle;
  std::string_view RegistryNote;
  std::string_view RegistryID;
  std::string_view RegistryOp;
  std::string_view RegistryQuestion;
  std::string_view RegistryResult;
  std::string_view RegistrySample;
  std::string_view ProvenanceTitle;
  std::string_view ProvenanceNote;
  std::string_view ProvQuotes;
  std::string_view ProvNoQuotes;
  std::string_view ProvAnchors;
  std::string_view ProvAmbiguous;
  std::string_view ProvRows;
  std::string_view ProvAnchored;
  std::string_view ProvConfirmed;
  std::string_view ProvEntity;
  std::string_view ProvPeriod;
  std::string_view ProvUnits;
  std::string_view ProvFact;
  std::string_view ProvPlan;
  std::string_view ProvCorrect;
  // True for the Russian table.
  bool ru() const noexcept { return lang == "ru"; }

  // Counted phrases: "1 section" / "%d sections", "1 row" / "%d rows",
  // "1 full duplicate row" / "%d full duplicate rows", "across %d
  // dataset(s)"; the Russian forms follow pluralRu.
  std::string sectionsLabel(int64_t n) const;
  std::string rowsLabel(int64_t n) const;
  std::string duplicatesLabel(int64_t n) const;
  std::string KPIAcrossDatasets(int64_t n) const;
  // "%d of %d" / "%d из %d": valid observations of all.
  std::string sampleCounts(int64_t a, int64_t b) const;

  // The line of a filter outcome: description, kept rows of all rows and the
  // cut percentage (100 for an empty table).
  std::string sampleLabel(const transform::Sample& s) const;
  // The line of a top-N cut, in one of three forms: with a merged remainder
  // group, without rows, or with the share of the source rows shown.
  std::string coverageLabel(const transform::Coverage& c) const;
  // "No value in the cut: <rows phrase>".
  std::string nullExcludedLabel(int64_t n) const;
  // The note of a chart dropped because its cut is empty while n rows had no
  // value in the grouping dimension.
  std::string emptyCutNullKeyText(int64_t n) const;
  // The note of any other dropped chart.
  std::string allNullMeasuresText() const;
  // "Without the most influential point: <value> (stable|unstable)".
  std::string stabilityNote(std::string_view status, std::string_view value) const;
  // One line describing a chart's cut: the dataset ("table" when unnamed),
  // then the aggregates with or without their grouping, or that the rows
  // are not aggregated. Column names appear unescaped.
  std::string cutLabel(std::string_view dataset, const transform::Spec& t) const;
  // NoConclusion for the kind "insufficient", else Conclusion.
  std::string_view conclusionHeading(std::string_view kind) const;

  // The badge of a statement's confidence; an unknown value unchanged.
  std::string confidenceLabel(std::string_view confidence) const;
  // A provenance anchor's kind: fact, plan and correction worded on Russian
  // pages; anything else, and everything on English pages, unchanged.
  std::string kindLabel(std::string_view kind) const;
  // "not computed (<reason or —>)".
  std::string notComputedText(std::string_view reason) const;
  // "effect size not computed (<reason>)".
  std::string effectSizeMissingText(std::string_view reason) const;
};

const labels& englishLabels() noexcept;
const labels& russianLabels() noexcept;

// Every code point lower-cased by the Unicode rules and every space and
// underscore turned into "-"; nothing trimmed (" ru" gives "-ru").
std::string normalizeLangValue(std::string_view value);

// "ru" when the normalised value is "ru", "ru-ru", "russian" or "русский";
// "en" for anything else, the empty value included.
std::string_view canonicalLang(std::string_view value);

// The Russian table when canonicalLang gives "ru", else the English one.
const labels& labelsFor(std::string_view value);

// The document language: "ru" for a Russian value; otherwise the value
// lower-cased when it is a well-formed language tag
// (^[a-zA-Z]{2,3}(-[a-zA-Z0-9]{2,8})*$, the value as passed, not
// normalised); otherwise "en".
std::string htmlLang(std::string_view value);

// The Russian plural form of a count: many for n mod 100 in 11-14, one for
// n mod 10 = 1, few for n mod 10 in 2-4, many otherwise; negative counts
// take many.
std::string_view pluralRu(int64_t n, std::string_view one, std::string_view few,
                          std::string_view many) noexcept;

// The cut percentage of a over b: floor(a * 1000 / b) / 10, computed on
// integers, so it is cut to one decimal and never rounded up (2 of 3 gives
// 66.6). A whole of 0 or less counts as all of it: 100.
double cutPct(int64_t a, int64_t b) noexcept;

// A percentage as text: no decimals when it is whole, else one ("%.0f" or
// "%.1f").
std::string trimPct(double x);

}  // namespace orvinta::render
