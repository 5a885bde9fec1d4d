#include "render/internal/labels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "render/render.h"
#include "transform/transform.h"

namespace orvinta::render {
namespace {

const labels& enLabels = englishLabels();
const labels& ruLabels = russianLabels();

TEST(Lang, ChoosesWordingAndDocumentLanguage) {
  struct Case {
    std::string_view value;
    std::string_view wording;  // lang of labelsFor
    std::string_view html;
  } cases[] = {
      {"ru", "ru", "ru"},
      {"RU", "ru", "ru"},
      {"ru_RU", "ru", "ru"},
      {"Ru-ru", "ru", "ru"},
      {"Russian", "ru", "ru"},
      {"РУССКИЙ", "ru", "ru"},
      {"русский", "ru", "ru"},
      {"ru ru", "ru", "ru"},
      {" ru", "en", "en"},
      {"rus", "en", "rus"},
      {"EN-GB", "en", "en-gb"},
      {"en_US", "en", "en"},
      {"", "en", "en"},
      {"de", "en", "de"},
      {"zh-Hant-TW", "en", "zh-hant-tw"},
      {"e", "en", "en"},
      {"english", "en", "en"},
      {"en-", "en", "en"},
      {"x-123456789", "en", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labelsFor(c.value).lang, c.wording) << c.value;
    EXPECT_EQ(canonicalLang(c.value), c.wording) << c.value;
    EXPECT_EQ(CanonicalLang(c.value), c.wording) << c.value;
    EXPECT_EQ(htmlLang(c.value), c.html) << c.value;
  }
}

TEST(Lang, NormalisesWithoutTrimming) {
  EXPECT_EQ(normalizeLangValue(" Ru_RU"), "-ru-ru");
  EXPECT_EQ(normalizeLangValue("РУССКИЙ Язык"), "русский-язык");
  EXPECT_EQ(normalizeLangValue(""), "");
}

TEST(Labels, TablesHoldEveryText) {
  constexpr size_t kTexts = 62;
  static_assert(sizeof(labels) == kTexts * sizeof(std::string_view));
  for (const labels* l : {&enLabels, &ruLabels}) {
    std::array<std::string_view, kTexts> texts;
    std::memcpy(static_cast<void*>(texts.data()), l, sizeof(labels));
    for (size_t i = 0; i < kTexts; ++i) EXPECT_FALSE(texts[i].empty()) << l->lang << " " << i;
  }
  EXPECT_EQ(enLabels.lang, "en");
  EXPECT_EQ(ruLabels.lang, "ru");
  EXPECT_EQ(enLabels.ColMissingPct, "Missing %");
  EXPECT_EQ(ruLabels.ColMissingPct, "Пропуски, %");
  EXPECT_EQ(enLabels.KindInsufficient,
            "Insufficient data for a conclusion — what would be needed is stated above");
  EXPECT_EQ(ruLabels.ProvenanceNote,
            "Присутствие каждого числа в источнике проверено; якоря строк связывают значения с "
            "фрагментами источника. Полнота охвата документа не гарантируется.");
  EXPECT_EQ(enLabels.RegistryID, "id");
  EXPECT_EQ(ruLabels.RegistryID, "id");
  EXPECT_NE(enLabels.RegistryNote.find("(C++)"), std::string_view::npos);
  EXPECT_NE(ruLabels.RegistryNote.find("(C++)"), std::string_view::npos);
}

TEST(Labels, RussianPlurals) {
  struct Case {
    int64_t n;
    std::string_view rows;
  } cases[] = {
      {0, "0 строк"},      {1, "1 строка"},   {2, "2 строки"},    {4, "4 строки"},
      {5, "5 строк"},      {11, "11 строк"},  {12, "12 строк"},   {14, "14 строк"},
      {21, "21 строка"},   {22, "22 строки"}, {111, "111 строк"}, {112, "112 строк"},
      {101, "101 строка"}, {-1, "-1 строк"},  {-2, "-2 строк"},   {-21, "-21 строк"},
  };
  for (const Case& c : cases) EXPECT_EQ(ruLabels.rowsLabel(c.n), c.rows) << c.n;
  EXPECT_EQ(pluralRu(-1, "one", "few", "many"), "many");
  EXPECT_EQ(ruLabels.sectionsLabel(3), "3 секции");
  EXPECT_EQ(ruLabels.sectionsLabel(21), "21 секция");
  EXPECT_EQ(ruLabels.duplicatesLabel(1), "1 полная строка-дубликат");
  EXPECT_EQ(ruLabels.duplicatesLabel(3), "3 полные строки-дубликаты");
  EXPECT_EQ(ruLabels.duplicatesLabel(0), "0 полных строк-дубликатов");
  EXPECT_EQ(ruLabels.KPIAcrossDatasets(1), "в 1 датасете");
  EXPECT_EQ(ruLabels.KPIAcrossDatasets(2), "в 2 датасетах");
  EXPECT_EQ(ruLabels.KPIAcrossDatasets(5), "в 5 датасетах");
  EXPECT_EQ(ruLabels.KPIAcrossDatasets(21), "в 21 датасете");
}

TEST(Labels, EnglishCounts) {
  EXPECT_EQ(enLabels.rowsLabel(1), "1 row");
  EXPECT_EQ(enLabels.rowsLabel(0), "0 rows");
  EXPECT_EQ(enLabels.rowsLabel(2), "2 rows");
  EXPECT_EQ(enLabels.sectionsLabel(1), "1 section");
  EXPECT_EQ(enLabels.sectionsLabel(3), "3 sections");
  EXPECT_EQ(enLabels.duplicatesLabel(1), "1 full duplicate row");
  EXPECT_EQ(enLabels.duplicatesLabel(4), "4 full duplicate rows");
  for (int64_t n : {0, 1, 2, 21}) {
    EXPECT_EQ(enLabels.KPIAcrossDatasets(n), "across " + std::to_string(n) + " dataset(s)");
  }
  EXPECT_EQ(enLabels.sampleCounts(3, 10), "3 of 10");
  EXPECT_EQ(ruLabels.sampleCounts(3, 10), "3 из 10");
}

TEST(Labels, CutPercentages) {
  struct Case {
    int64_t a, b;
    std::string_view pct;
  } cases[] = {
      {1, 3, "33.3"},   {2, 3, "66.6"},  {2, 2, "100"},
      {0, 5, "0"},      {1, 8, "12.5"},  {999, 1000, "99.9"},
      {1, 1000, "0.1"}, {1, 10000, "0"}, {int64_t{1} << 60, (int64_t{1} << 60) + 1, "99.9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimPct(cutPct(c.a, c.b)), c.pct) << c.a << "/" << c.b;
  }
}

TEST(Labels, SampleLabel) {
  auto sample = [](int64_t total, int64_t included) {
    transform::Sample s;
    s.Total = total;
    s.Included = included;
    s.Excluded = total - included;
    s.Filter = "region eq North";
    return s;
  };
  EXPECT_EQ(enLabels.sampleLabel(sample(3, 1)), "Filter: region eq North — 1 of 3 rows (33.3%)");
  EXPECT_EQ(enLabels.sampleLabel(sample(3, 2)), "Filter: region eq North — 2 of 3 rows (66.6%)");
  EXPECT_EQ(enLabels.sampleLabel(sample(2, 2)), "Filter: region eq North — 2 of 2 rows (100%)");
  EXPECT_EQ(enLabels.sampleLabel(sample(0, 0)), "Filter: region eq North — 0 of 0 rows (100%)");
  EXPECT_EQ(enLabels.sampleLabel(sample(1, 1)), "Filter: region eq North — 1 of 1 row (100%)");
  EXPECT_EQ(ruLabels.sampleLabel(sample(3, 1)), "Отбор: region eq North — 1 из 3 строки (33.3%)");
  EXPECT_EQ(ruLabels.sampleLabel(sample(0, 0)), "Отбор: region eq North — 0 из 0 строк (100%)");
}

TEST(Labels, CoverageForms) {
  transform::Coverage merged{.TotalGroups = 25,
                             .ShownGroups = 10,
                             .Other = true,
                             .OtherLabel = "Other",
                             .OtherGroups = 16,
                             .TotalRows = 500,
                             .ShownRows = 500};
  transform::Coverage empty;
  empty.TotalGroups = 5;
  empty.ShownGroups = 3;
  transform::Coverage share;
  share.TotalGroups = 8;
  share.ShownGroups = 5;
  share.TotalRows = 3;
  share.ShownRows = 2;
  EXPECT_EQ(enLabels.coverageLabel(merged),
            "Top 9 of 25 categories · 16 more merged into “Other” · all rows (500)");
  EXPECT_EQ(ruLabels.coverageLabel(merged),
            "Топ 9 из 25 категорий · прочие 16 объединены в «Other» · все строки (500)");
  EXPECT_EQ(enLabels.coverageLabel(empty), "Top 3 of 5 categories · no rows");
  EXPECT_EQ(ruLabels.coverageLabel(empty), "Топ 3 из 5 категорий · строк нет");
  EXPECT_EQ(enLabels.coverageLabel(share),
            "Top 5 of 8 categories · 2 rows of the source rows (66.6%)");
  EXPECT_EQ(ruLabels.coverageLabel(share),
            "Топ 5 из 8 категорий · 2 строки исходной таблицы (66.6%)");
}

TEST(Labels, CutLabel) {
  transform::Spec grouped;
  grouped.GroupBy = {"region"};
  grouped.Aggs = {{"", "count", ""}, {"sales", "sum", ""}};
  transform::Spec whole;
  whole.Aggs = {{"price", "avg", ""}, {"a.b", "ratio_of_sums", "c"}};
  transform::Spec rows;
  transform::Spec twoKeys;
  twoKeys.GroupBy = {"a.b", "year"};
  twoKeys.Aggs = {{"x", "count_valid", ""}};
  struct Case {
    std::string_view dataset;
    const transform::Spec* t;
    std::string_view en, ru;
  } cases[] = {
      {"", &grouped, "Dataset: table · grouped by region · count(), sum(sales)",
       "Датасет: table · группировка по region · count(), sum(sales)"},
      {"sales", &rows, "Dataset: sales · rows without aggregation",
       "Датасет: sales · строки без агрегации"},
      {"d", &whole, "Dataset: d · aggregation without grouping: avg(price), ratio_of_sums(a.b, c)",
       "Датасет: d · агрегация без группировки: avg(price), ratio_of_sums(a.b, c)"},
      {"d", &twoKeys, "Dataset: d · grouped by a.b, year · count_valid(x)",
       "Датасет: d · группировка по a.b, year · count_valid(x)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enLabels.cutLabel(c.dataset, *c.t), c.en);
    EXPECT_EQ(ruLabels.cutLabel(c.dataset, *c.t), c.ru);
  }
}

TEST(Labels, DroppedChartNotes) {
  EXPECT_EQ(enLabels.nullExcludedLabel(3), "No value in the cut: 3 rows");
  EXPECT_EQ(ruLabels.nullExcludedLabel(1), "Без значения в разрезе: 1 строка");
  EXPECT_EQ(enLabels.emptyCutNullKeyText(3),
            "No data: not a single row of this cut has a value in the grouping dimension (no "
            "value: 3 rows) — no chart is drawn.");
  EXPECT_EQ(ruLabels.emptyCutNullKeyText(2),
            "Нет данных: в разрезе нет ни одной строки со значением измерения (без значения — 2 "
            "строки) — диаграмма не строится.");
  EXPECT_EQ(enLabels.allNullMeasuresText(),
            "No data: the measures of this cut have no observations at all (every value is "
            "missing) — no chart is drawn.");
  EXPECT_EQ(ruLabels.allNullMeasuresText(),
            "Нет данных: меры этого разреза не содержат ни одного наблюдения (все значения "
            "отсутствуют) — диаграмма не строится.");
}

TEST(Labels, WordMappings) {
  EXPECT_EQ(enLabels.stabilityNote("stable", "0.5"),
            "Without the most influential point: 0.5 (stable)");
  EXPECT_EQ(enLabels.stabilityNote("Stable", "0.5"),
            "Without the most influential point: 0.5 (unstable)");
  EXPECT_EQ(ruLabels.stabilityNote("stable", "2"), "Без самой влиятельной точки: 2 (устойчиво)");
  EXPECT_EQ(ruLabels.stabilityNote("", "2"), "Без самой влиятельной точки: 2 (неустойчиво)");

  EXPECT_EQ(enLabels.conclusionHeading("insufficient"), "No conclusion");
  EXPECT_EQ(enLabels.conclusionHeading("conclusion"), "Conclusion");
  EXPECT_EQ(ruLabels.conclusionHeading("insufficient"), "Вывода нет");
  EXPECT_EQ(ruLabels.conclusionHeading(""), "Вывод");

  struct Word {
    std::string_view in, en, ru;
  };
  for (const Word& w :
       {Word{"fact", "Fact", "Факт"}, Word{"interpretation", "Interpretation", "Интерпретация"},
        Word{"assumption", "Assumption", "Допущение"}, Word{"Fact", "Fact", "Fact"},
        Word{"guess", "guess", "guess"}}) {
    EXPECT_EQ(enLabels.confidenceLabel(w.in), w.en);
    EXPECT_EQ(ruLabels.confidenceLabel(w.in), w.ru);
  }
  for (const Word& w : {Word{"fact", "fact", "факт"}, Word{"plan", "plan", "план"},
                        Word{"correction", "correction", "исправление"},
                        Word{"estimate", "estimate", "estimate"}}) {
    EXPECT_EQ(enLabels.kindLabel(w.in), w.en);
    EXPECT_EQ(ruLabels.kindLabel(w.in), w.ru);
  }

  EXPECT_EQ(enLabels.notComputedText(""), "not computed (—)");
  EXPECT_EQ(enLabels.notComputedText("too few rows"), "not computed (too few rows)");
  EXPECT_EQ(ruLabels.notComputedText(""), "не вычислено (—)");
  EXPECT_EQ(enLabels.effectSizeMissingText("zero variance"),
            "effect size not computed (zero variance)");
  EXPECT_EQ(ruLabels.effectSizeMissingText("x"), "размер эффекта не вычислен (x)");
}

}  // namespace
}  // namespace orvinta::render
