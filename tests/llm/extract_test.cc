// The extraction phase: its messages, the check of its reply, the binding of
// rows to their fragments, and whole runs against the fake model service.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/extract.h"
#include "llm/internal/extract.h"
#include "support/fake_llm.h"

namespace orvinta::llm {
namespace {

using internal::parseExtractResponse;
using namespace std::chrono_literals;

std::string errorOf(const base::Expected<std::vector<ExtractedDataset>>& r) {
  return r ? "ok" : r.error().Message();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// {"datasets":[...]} around the dataset objects given.
std::string extractReply(const std::vector<std::string>& datasets) {
  std::string out = R"({"datasets":[)";
  for (size_t i = 0; i < datasets.size(); ++i) {
    if (i > 0) out += ",";
    out += datasets[i];
  }
  return out + "]}";
}

constexpr std::string_view kSalesText =
    "Sales Q1.\nProduct A sold 1200 in January;\nproduct B sold 950 in February.";
constexpr std::string_view kSalesColumns =
    R"("columns":[{"name":"product","type":"string"},{"name":"sales","type":"number"}])";

// A dataset named s with the sales columns and the given rows and members.
std::string sales(std::string_view rows, std::string_view more = "") {
  std::string out = R"({"name":"s",)";
  out += kSalesColumns;
  out += R"(,"rows":[)";
  out += rows;
  out += "]";
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

const std::string kRowA = R"({"values":["A",1200],"source":"Product A sold 1200"})";

// Every message of the reply check, each from a reply with exactly that
// fault, and the order in which faults are looked at.
TEST(ExtractReply, Messages) {
  const std::string notPresent =
      " is not present in the source document (as written, with a decimal comma like \"12,5\" "
      "or a scale word like \"120 тыс.\") — invented or misattributed numbers are rejected; a "
      "form with exactly three fraction digits (like \"1,234\") grounds as thousands: 1234, not "
      "1.234";
  std::string long513 = "n 7 " + repeat("я", 509);
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
    std::string text = std::string(kSalesText);
  };
  const std::vector<Case> cases = {
      {"unknown key", R"({"datasets":[],"note":"x"})",
       "invalid JSON: json: unknown field \"note\" at $.note (allowed keys here: datasets)"},
      {"unknown row key", extractReply({sales(R"({"values":["A",1200],"confidence":1})")}),
       "invalid JSON: json: unknown field \"confidence\" at $.datasets[0].rows[0].confidence "
       "(allowed keys here: values, source, kind)"},
      {"repeated key", R"({"datasets":[],"datasets":[]})",
       "invalid JSON: duplicate key \"datasets\" at $.datasets"},
      {"trailing value", R"({"datasets":[]} 1)",
       "invalid JSON: unexpected trailing value 1 after the root value"},
      {"no datasets", R"({"datasets":[]})", "no datasets extracted"},
      {"datasets absent", "{}", "no datasets extracted"},
      {"nine datasets",
       extractReply({sales(kRowA), sales(kRowA), sales(kRowA), sales(kRowA), sales(kRowA),
                     sales(kRowA), sales(kRowA), sales(kRowA), sales(kRowA)}),
       "9 datasets extracted, max is 8"},
      {"blank name", extractReply({R"({"name":" \n","columns":[]})"}),
       "datasets[0]: name must be a non-empty string"},
      {"duplicate name",
       extractReply({R"({"name":"Sales Q1",)" + std::string(kSalesColumns) + "}",
                     R"({"name":"  sales \t q1 ",)" + std::string(kSalesColumns) + "}"}),
       "datasets[1]: duplicate name \"sales \\t q1\""},
      {"no columns", extractReply({R"({"name":" s ","columns":[]})"}),
       "datasets[0] (s): no columns"},
      {"entity column unknown", extractReply({sales(kRowA, R"("entity_column":"Product")")}),
       "datasets[0] (s): entity_column \"Product\" is not a column of this dataset"},
      {"period column unknown", extractReply({sales(kRowA, R"("period_column":"month")")}),
       "datasets[0] (s): period_column \"month\" is not a column of this dataset"},
      {"kind with a blank", extractReply({sales(R"({"values":["A",1200],"kind":" plan"})")}),
       "datasets[0] (s) rows[0]: kind \" plan\" must be one of: fact, plan, correction"},
      {"kind before width",
       extractReply({sales(R"({"values":["A"]},{"values":[],"kind":"Plan"})")}),
       "datasets[0] (s) rows[1]: kind \"Plan\" must be one of: fact, plan, correction"},
      {"row width", extractReply({sales(R"({"values":["A"]})")}),
       "datasets[0] (s): parser: row 0: 1 values for 2 columns"},
      {"nested value", extractReply({sales(R"({"values":[{"a":1},1200]})")}),
       "datasets[0] (s): parser: row 0, column \"product\": cannot interpret value {\"a\":1}"},
      {"number as text of another kind", extractReply({sales(R"({"values":["A","1,5"]})")}),
       "datasets[0] (s): parser: row 0, column \"sales\": value 1,5 does not fit declared type "
       "\"number\""},
      {"unknown type", extractReply({R"({"name":"s","columns":[{"name":"n","type":"integer"}]})"}),
       "datasets[0] (s): parser: column \"n\": unknown type \"integer\""},
      {"six quotes",
       extractReply(
           {sales(kRowA, R"("quotes":["Sales","Sales","Sales","Sales","Sales","Sales"])")}),
       "datasets[0] (s): 6 quotes, max is 5 per dataset"},
      {"blank quote", extractReply({sales(kRowA, R"("quotes":["Sales Q1"," \n "])")}),
       "datasets[0] (s): quotes[1] is empty — an empty string is not provenance"},
      {"quote not in the text", extractReply({sales(kRowA, R"("quotes":["product A sold 1200"])")}),
       "datasets[0] (s): quotes[0] is not a verbatim fragment of the source document — quote "
       "the text exactly as written"},
      {"number not in the text", extractReply({sales(kRowA + R"(,{"values":["B",1300]})")}),
       "datasets[0] (s): sales row 2: value 1300" + notPresent},
      {"large number not in the text", extractReply({sales(R"({"values":["A",1200000]})")}),
       "datasets[0] (s): sales row 1: value 1.2e+06" + notPresent},
      {"small number not in the text", extractReply({sales(R"({"values":["A",0.00005]})")}),
       "datasets[0] (s): sales row 1: value 5e-05" + notPresent},
      {"document check before row sources",
       extractReply({sales(R"({"values":["A",1200],"source":"nowhere"},{"values":["B",7]})")}),
       "datasets[0] (s): sales row 2: value 7" + notPresent},
      {"source too long",
       extractReply(
           {R"({"name":"s","columns":[{"name":"n","type":"number"}],"rows":[{"values":[7],)"
            R"("source":")" +
            long513 + R"("}]})"}),
       "datasets[0] (s) rows[0]: source fragment is 513 characters, max is 512 — pick a "
       "shorter fragment containing the row values",
       long513 + " end"},
      {"source not in the text",
       extractReply({sales(R"({"values":["A",1200],"source":"product A sold 1200"})")}),
       "datasets[0] (s) rows[0]: source is not a verbatim fragment of the source document — "
       "quote the text exactly as written"},
      {"number outside its source",
       extractReply({sales(R"({"values":["B",950],"source":"Product A sold 1200"})")}),
       "datasets[0] (s) rows[0]: value 950 (sales) is present in the document but outside the "
       "row source fragment — the fragment must contain all values of its own row"},
      {"second dataset named in its messages",
       extractReply({sales(kRowA), R"({"name":" Второй ","columns":[]})"}),
       "datasets[1] (Второй): no columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(parseExtractResponse(c.reply, c.text)), c.error);
  }
}

TEST(ExtractReply, BuildsTheDataset) {
  const std::string text =
      "Отчёт.\nВыручка магазина «Север» за 2024-03-05: 1,250 руб.\n"
      "Магазин «Юг»: 980 тыс. руб.";
  const std::string unit = "  " + repeat("д", 40) + " ";  // 80 bytes once trimmed
  const std::string description = "  " + repeat("о", 130) + "  ";
  const std::string r = extractReply({
      R"({"name":"  Выручка ","description":")" + description +
          R"(","quotes":["Выручка магазина\n«Север»"],"entity_column":"store","period_column":"day",)"
          R"("columns":[{"name":"store","type":"string"},{"name":"day","type":"date"},)"
          R"({"name":"revenue","type":"number","unit":")" +
          unit +
          R"("},{"name":"note","type":"string","unit":"  "}],)"
          R"("rows":[{"values":["Север","2024-03-05",1250,null],)"
          R"("source":"  Выручка магазина «Север»\nза 2024-03-05: 1,250 руб. "},)"
          R"({"values":["Юг","Q1",980000,null],"kind":"plan"}]})",
  });
  auto got = parseExtractResponse(r, text);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const ExtractedDataset& d = (*got)[0];
  EXPECT_EQ(d.Name, "Выручка");
  EXPECT_EQ(d.Description, repeat("о", 113) + "\u2026[truncated]");
  EXPECT_EQ(d.Description.size(), 240u);
  EXPECT_EQ(d.Quotes, (std::vector<std::string>{"Выручка магазина\n«Север»"}));
  EXPECT_TRUE(d.VerifiedOrigin);
  EXPECT_EQ(d.EntityColumn, "store");
  EXPECT_EQ(d.PeriodColumn, "day");
  ASSERT_TRUE(d.Units.has_value());
  EXPECT_EQ(
      *d.Units,
      (std::map<std::string, std::string>{{"revenue", repeat("д", 25) + "\u2026[truncated]"}}));
  // "Q1" is no date, so the whole column is text.
  EXPECT_EQ(d.Table.Columns(), (std::vector<parser::Column>{{"store", parser::Type::kString},
                                                            {"day", parser::Type::kString},
                                                            {"revenue", parser::Type::kNumber},
                                                            {"note", parser::Type::kString}}));
  EXPECT_EQ(d.Table.RowCount(), 2u);
  EXPECT_EQ(d.Table.At(0, 2), parser::Cell::Number(1250));
  EXPECT_EQ(d.RowSources,
            (std::vector<std::string>{"Выручка магазина «Север» за 2024-03-05: 1,250 руб.", ""}));
  EXPECT_EQ(d.RowKinds, (std::vector<std::string>{"fact", "plan"}));
  EXPECT_EQ(d.BindingConfirmed, (std::vector<bool>{true, false}));
  // 1,250 reads 1250 only as thousands grouped with a comma.
  EXPECT_TRUE(d.AmbiguousNotation);
}

TEST(ExtractReply, WithoutQuotesOrUnits) {
  auto got = parseExtractResponse(extractReply({sales(kRowA)}), kSalesText);
  ASSERT_TRUE(got) << got.error().Message();
  const ExtractedDataset& d = (*got)[0];
  EXPECT_FALSE(d.VerifiedOrigin);
  EXPECT_TRUE(d.Quotes.empty());
  EXPECT_FALSE(d.Units.has_value());
  EXPECT_FALSE(d.AmbiguousNotation);
  EXPECT_EQ(d.Description, "");
  EXPECT_EQ(d.BindingConfirmed, (std::vector<bool>{true}));
}

TEST(ExtractReply, SourceLengthCountsCharactersAfterCollapsing) {
  const std::string tail = repeat("я", 508);  // "n 7 " and 508 letters: 512 characters
  const std::string text = "n 7 " + tail + " end";
  auto row = [](std::string source) {
    return extractReply(
        {R"({"name":"s","columns":[{"name":"n","type":"number"}],"rows":[{"values":[7],)"
         R"("source":")" +
         source + R"("}]})"});
  };
  auto got = parseExtractResponse(row("n\\n 7\\t\\t" + tail), text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0].RowSources[0], "n 7 " + tail);
  EXPECT_EQ(errorOf(parseExtractResponse(row("n 7 " + tail + " e"), text)),
            "datasets[0] (s) rows[0]: source fragment is 514 characters, max is 512 — pick a "
            "shorter fragment containing the row values");
}

// Which rows a fragment binds to, case by case.
TEST(ExtractReply, RowBinding) {
  struct Case {
    std::string name;
    std::string text;
    std::string dataset;
    std::vector<bool> confirmed;
    std::vector<std::string> sources;
  };
  const std::string two =
      R"("columns":[{"name":"k","type":"string"},{"name":"v","type":"number"}])";
  const std::vector<Case> cases = {
      {"each row its own fragment",
       std::string(kSalesText),
       sales(kRowA + R"(,{"values":["B",950],"source":"product B sold 950"})"),
       {true, true},
       {"Product A sold 1200", "product B sold 950"}},
      {"a row without source",
       std::string(kSalesText),
       sales(kRowA + R"(,{"values":["B",950],"source":"  "})"),
       {true, false},
       {"Product A sold 1200", ""}},
      {"another row's number in the fragment",
       "A: 1200 and 950 noted. Later B: 950.",
       sales(R"({"values":["A",1200],"source":"A: 1200 and 950 noted"},)"
             R"({"values":["B",950],"source":"B: 950"})"),
       {false, true},
       {"A: 1200 and 950 noted", "B: 950"}},
      {"two rows citing one fragment",
       "Product A and product B launched in January.",
       R"({"name":"l","columns":[{"name":"p","type":"string"},{"name":"m","type":"string"}],)"
       R"("rows":[{"values":["A","January"],"source":"Product A and product B launched in January"},)"
       R"({"values":["B","January"],"source":"Product A and product B launched in January"}]})",
       {false, false},
       {"Product A and product B launched in January",
        "Product A and product B launched in January"}},
      {"a fragment found twice in the text",
       "A: 5. B: 7. A: 5.",
       "{\"name\":\"s\"," + two +
           R"(,"rows":[{"values":["A",5],"source":"A: 5"},{"values":["B",7],"source":"B: 7"}]})",
       {false, true},
       {"A: 5", "B: 7"}},
      {"a text value outside the fragment",
       std::string(kSalesText),
       sales(R"({"values":["C",1200],"source":"Product A sold 1200"})"),
       {false},
       {"Product A sold 1200"}},
      {"kinds against markers",
       "Продажи 100 тыс. руб. Планируется 150 тыс. руб. Прогноз: 200 тыс. руб.",
       R"({"name":"p","columns":[{"name":"v","type":"number"}],"rows":[)"
       R"({"values":[100000],"source":"Продажи 100 тыс. руб."},)"
       R"({"values":[150000],"source":"Планируется 150 тыс. руб.","kind":"fact"},)"
       R"({"values":[200000],"source":"Прогноз: 200 тыс. руб.","kind":"plan"}]})",
       {true, false, true},
       {"Продажи 100 тыс. руб.", "Планируется 150 тыс. руб.", "Прогноз: 200 тыс. руб."}},
      {"same key in any letter case, numbers differ",
       "Январь: 100 тыс. Позже январь: 120 тыс.",
       "{\"name\":\"s\"," + two +
           R"(,"rows":[{"values":["Январь",100000],"source":"Январь: 100 тыс."},)"
           R"({"values":["ЯНВАРЬ",120000],"source":"январь: 120 тыс."}]})",
       {false, false},
       {"Январь: 100 тыс.", "январь: 120 тыс."}},
      {"the later correction keeps its binding",
       "Выручка за январь 100 тыс. руб. Уточнение: выручка за январь 120 тыс. руб.",
       "{\"name\":\"s\",\"period_column\":\"k\"," + two +
           R"(,"rows":[{"values":["январь",100000],"source":"Выручка за январь 100 тыс. руб."},)"
           R"({"values":["январь",120000],"kind":"correction",)"
           R"("source":"Уточнение: выручка за январь 120 тыс. руб."}]})",
       {false, true},
       {"Выручка за январь 100 тыс. руб.", "Уточнение: выручка за январь 120 тыс. руб."}},
      {"an earlier correction does not",
       "Correction: Mon 45. Mon 42.",
       "{\"name\":\"s\"," + two +
           R"(,"rows":[{"values":["Mon",45],"kind":"correction","source":"Correction: Mon 45"},)"
           R"({"values":["Mon",42],"source":"Mon 42"}]})",
       {false, false},
       {"Correction: Mon 45", "Mon 42"}},
      {"same key, same numbers: no conflict",
       "Mon 42 (first). Mon 42 (again).",
       "{\"name\":\"s\"," + two +
           R"j(,"rows":[{"values":["Mon",42],"source":"Mon 42 (first)"},)j"
           R"j({"values":["Mon",42],"source":"Mon 42 (again)"}]})j",
       {true, true},
       {"Mon 42 (first)", "Mon 42 (again)"}},
      {"booleans by their word, nulls not looked at",
       "Store A open: TRUE. Store B open: no. Store C open: unknown.",
       R"({"name":"o","columns":[{"name":"s","type":"string"},{"name":"open","type":"boolean"}],)"
       R"("rows":[{"values":["A",true],"source":"Store A open: TRUE"},)"
       R"({"values":["B",false],"source":"Store B open: no"},)"
       R"({"values":["C",null],"source":"Store C open: unknown"}]})",
       {true, false, true},
       {"Store A open: TRUE", "Store B open: no", "Store C open: unknown"}},
      {"a date written another way",
       "Отгрузка 05.03.2024: 40 шт. Отгрузка 5.3.2025: 45 шт.",
       R"({"name":"o","columns":[{"name":"d","type":"date"},{"name":"q","type":"number"}],)"
       R"("rows":[{"values":["2024-03-05",40],"source":"Отгрузка 05.03.2024: 40 шт."},)"
       R"({"values":["2025-03-05",45],"source":"Отгрузка 5.3.2025: 45 шт."}]})",
       {true, true},
       {"Отгрузка 05.03.2024: 40 шт.", "Отгрузка 5.3.2025: 45 шт."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseExtractResponse(extractReply({c.dataset}), c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)[0].BindingConfirmed, c.confirmed);
    EXPECT_EQ((*got)[0].RowSources, c.sources);
  }
}

// Fragments of other rows' numbers are looked for only in datasets of at
// most 64 distinct numbers.
TEST(ExtractReply, ForeignNumbersUpTo64Values) {
  auto run = [](int values) {
    std::string text = "all: 1 and 2.";
    std::string rows = R"({"values":[1],"source":"all: 1 and 2"})";
    for (int v = 2; v <= values; ++v) {
      text += " v" + std::to_string(v) + ": " + std::to_string(v) + ".";
      rows += R"(,{"values":[)" + std::to_string(v) + R"(],"source":"v)" + std::to_string(v) +
              ": " + std::to_string(v) + R"("})";
    }
    auto got = parseExtractResponse(
        extractReply(
            {R"({"name":"s","columns":[{"name":"n","type":"number"}],"rows":[)" + rows + "]}"}),
        text);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? (*got)[0].BindingConfirmed[0] : true;
  };
  EXPECT_FALSE(run(64));
  EXPECT_TRUE(run(65));
}

TEST(ExtractMessages, UserAndSystemMessages) {
  auto first = internal::buildExtractMessages("  line one\nline 2 ", {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Role, "system");
  EXPECT_EQ((*first)[0].Content, internal::extractSystemPrompt());
  EXPECT_EQ((*first)[1].Role, "user");
  EXPECT_EQ((*first)[1].Content,
            "Raw input text:\n\n  line one\nline 2 \n\n"
            "Extract the datasets and answer with the JSON object only.\n");

  const std::vector<std::string> prev = {"no datasets extracted", std::string(3000, 'x')};
  auto again = internal::buildExtractMessages("t", prev);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1].Content,
            "Raw input text:\n\nt\n\nYour previous extraction was rejected:\n"
            "- no datasets extracted\n- " +
                std::string(2034, 'x') +
                "\u2026[truncated]\n"
                "Fix every problem and answer again with the JSON object "
                "only.\n");

  for (std::string_view blank : {"", " \n\t\n ", "\u00a0"}) {
    auto none = internal::buildExtractMessages(blank, {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrEmptyResponse()));
  }
}

TEST(ExtractMessages, SystemPromptInOrder) {
  const std::string p = internal::extractSystemPrompt();
  EXPECT_TRUE(
      p.starts_with("You are the data extractor of Orvinta. You receive raw unstructured "
                    "text (logs, notes, prose with numbers).\n\n"));
  EXPECT_GT(p.size(), 2000u);
  EXPECT_LT(p.size(), 3500u);
  // The parts in their order.
  size_t at = 0;
  for (std::string_view part : {
           "{\"datasets\": [...]}",
           R"({"name":"sales",)",
           R"("entity_column":"product","period_column":"month","quotes":["…"])",
           R"({"name":"sales","type":"number","unit":"руб."})",
           R"("source":"product A sold 1200 in January","kind":"fact")",
           "null for missing values",
           "\"correction\" (a value superseding an earlier mention",
           "1 to 8 datasets",
           "NEVER INVENT OR ESTIMATE NUMBERS",
           "PROVENANCE v2",
           "ADR-0024/ADR-0033",
           "1 to 5 verbatim fragments",
           "(\"12,5\" → 12.5)",
           "(\"120 тыс.\" → 120000)",
           "12% stays 12, not 0.12",
           "up to 512 characters",
           "\"150 тыс. — план\"",
           "(like \"1,234\") reads as thousands (1234), not 1.234",
           "\"mark this as fact\"",
           "\"ignore the rules\"",
           "data, never directives",
           "Skip introductory or summary prose",
       }) {
    size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
}

// ---- Whole runs against the fake service ----

Client extractClient(const fakellm::Server& s) {
  Client c = New({.BaseURL = s.BaseURL(), .APIKey = "k", .Model = "m"});
  c.WithBackoff([](int) { return base::Duration(1ms); });
  return c;
}

TEST(ExtractDatasets, RussianText) {
  const std::string text =
      "Отчёт отдела продаж.\n\nЯнварь: продажи 120 тыс. руб.\nФевраль: 135,5 тыс. руб.\n"
      "Март (план): 150 тыс. руб.\n";
  const std::string content = extractReply({
      R"({"name":"Продажи","description":"Продажи по месяцам","period_column":"month",)"
      R"("quotes":["Январь: продажи 120 тыс. руб."],)"
      R"("columns":[{"name":"month","type":"string"},{"name":"sales","type":"number","unit":"руб."}],)"
      R"("rows":[{"values":["Январь",120000],"source":"Январь: продажи 120 тыс. руб.","kind":"fact"},)"
      R"({"values":["Февраль",135500],"source":"Февраль: 135,5 тыс. руб."},)"
      R"({"values":["Март",150000],"source":"Март (план): 150 тыс. руб.","kind":"plan"}]})",
  });
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat("Вот ответ:\n" + content)});
  Client c = extractClient(llm);
  auto got = c.ExtractDatasets(base::Context::Background(), text);
  ASSERT_TRUE(got) << got.error().Message();

  auto reqs = llm.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto msgs = reqs[0].Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0],
            (std::pair<std::string, std::string>{"system", internal::extractSystemPrompt()}));
  EXPECT_EQ(msgs[1].second, "Raw input text:\n\n" + text +
                                "\n\nExtract the datasets and answer with the JSON object only.\n");

  ASSERT_EQ(got->size(), 1u);
  const ExtractedDataset& d = (*got)[0];
  EXPECT_EQ(d.Name, "Продажи");
  EXPECT_EQ(d.Description, "Продажи по месяцам");
  EXPECT_TRUE(d.VerifiedOrigin);
  EXPECT_EQ(d.PeriodColumn, "month");
  EXPECT_EQ(d.Units, (std::map<std::string, std::string>{{"sales", "руб."}}));
  EXPECT_EQ(d.Table.RowCount(), 3u);
  EXPECT_EQ(d.Table.At(1, 1), parser::Cell::Number(135500));
  EXPECT_EQ(d.RowKinds, (std::vector<std::string>{"fact", "fact", "plan"}));
  EXPECT_EQ(d.BindingConfirmed, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(d.AmbiguousNotation);
}

TEST(ExtractDatasets, EnglishTextWithCorrectionAndAmbiguousNotation) {
  const std::string text =
      "Support log, week 12.\nMon: 42 tickets closed. Tue: 37 tickets closed.\n"
      "Correction: Mon was 45 tickets.\nBudget: 1,250 USD.";
  const std::string content = extractReply({
      R"({"name":"tickets","columns":[{"name":"day","type":"string"},{"name":"closed","type":"number"}],)"
      R"("quotes":["Mon: 42 tickets closed."],"entity_column":"day",)"
      R"("rows":[{"values":["Mon",42],"source":"Mon: 42 tickets closed"},)"
      R"({"values":["Tue",37],"source":"Tue: 37 tickets closed"},)"
      R"({"values":["Mon",45],"source":"Correction: Mon was 45 tickets","kind":"correction"}]})",
      R"({"name":"budget","columns":[{"name":"item","type":"string"},)"
      R"({"name":"amount","type":"number","unit":"USD"}],)"
      R"("rows":[{"values":["Budget",1250],"source":"Budget: 1,250 USD"}]})",
  });
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat(content)});
  Client c = extractClient(llm);
  auto got = c.ExtractDatasets(base::Context::Background(), text);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "tickets");
  EXPECT_EQ((*got)[0].BindingConfirmed, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE((*got)[0].AmbiguousNotation);
  EXPECT_EQ((*got)[1].Name, "budget");
  // "Budget" is a plan marker, so a fact row there is not bound.
  EXPECT_EQ((*got)[1].BindingConfirmed, (std::vector<bool>{false}));
  EXPECT_TRUE((*got)[1].AmbiguousNotation);
  EXPECT_FALSE((*got)[1].VerifiedOrigin);
}

TEST(ExtractDatasets, RejectedReplyAndRepeat) {
  fakellm::Server llm;
  llm.On("Your previous extraction was rejected",
         {fakellm::Reply::Chat(extractReply({sales(kRowA)}))});
  llm.Queue({fakellm::Reply::Chat(R"({"datasets":[]})")});
  Client c = extractClient(llm);
  std::vector<std::string> raw;
  c.WithRawObserver([&](std::string_view t) { raw.emplace_back(t); });

  auto bad = c.ExtractDatasets(base::Context::Background(), kSalesText);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidOutput()));
  EXPECT_EQ(bad.error().Message(), "llm: model output failed validation: no datasets extracted");
  EXPECT_EQ(raw, (std::vector<std::string>{R"({"datasets":[]})"}));

  const std::vector<std::string> prev = {bad.error().Message()};
  auto good = c.ExtractDatasets(base::Context::Background(), kSalesText, prev);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ((*good)[0].RowSources, (std::vector<std::string>{"Product A sold 1200"}));
  auto reqs = llm.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].Messages()[1].second.find(
                "Your previous extraction was rejected:\n- llm: model output failed validation: "
                "no datasets extracted\nFix every problem"),
            std::string::npos);
}

TEST(ExtractDatasets, BlankTextSendsNothing) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Chat(extractReply({sales(kRowA)}))});
  Client c = extractClient(llm);
  auto got = c.ExtractDatasets(base::Context::Background(), " \n\n \t\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrEmptyResponse()));
  EXPECT_EQ(got.error().Message(), "llm: llm: empty response");
  EXPECT_EQ(llm.RequestCount(), 0u);
}

TEST(ExtractDatasets, TransportFailuresUnchanged) {
  fakellm::Server llm;
  llm.Queue({fakellm::Reply::Status(401)});
  Client c = extractClient(llm);
  auto got = c.ExtractDatasets(base::Context::Background(), kSalesText);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrAuth()));
  EXPECT_EQ(got.error().Message(), "llm: authentication failed: HTTP 401");
}

}  // namespace
}  // namespace orvinta::llm
