/*
 * Checks parseYAML end to end. Most groups hand their cases to testutil::RunReaderCases, which
 * compares either the table, shown as a line of name:type pairs and then one line per row, or the
 * reader's message. Error cases carry a trailing true. The groups cover the key union across
 * records, scalar typing, merge keys and refusals. Separate tests check the empty-input sentinel
 * by identity and the limits on merge expansion, nesting depth and cell count. The limit tests
 * also bound the elapsed time, so a runaway read fails instead of hanging.
 */
#include "parser/yaml_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "parser/parser.h"
#include "reader_test_util.h"

namespace orvinta::parser {
namespace {

using testutil::TableText;

using Case = testutil::ReaderCase;

// Every group shares this runner. The lambda moves each case's input into parseYAML, so a group
// passes only its cases.
void runYAMLCases(const std::vector<Case>& cases) {
  testutil::RunReaderCases([](std::string input) { return parseYAML(std::move(input)); }, cases);
}

// Columns are the keys in the order they are first seen across records. A record lacking a key
// gets null there, so a null item and an empty item each give a row of nulls. Typing goes by
// content after reading, so quoted 'true' becomes boolean and quoted '12' becomes number, while
// yes and on stay string.
TEST(ParseYAML, RecordsAndColumns) {
  runYAMLCases({
      {"key union in first-seen order", "- {a: 1, b: x}\n- {b: y, c: true}\n",
       "a:number b:string c:boolean\n1 \"x\" null\nnull \"y\" true"},
      {"null and empty items are rows of missing cells", "- ~\n- a: 1\n-\n",
       "a:number\nnull\n1\nnull"},
      {"block style with a byte order mark", "\xEF\xBB\xBF- name: x\n  qty: 2\n- name: y\n",
       "name:string qty:number\n\"x\" 2\n\"y\" null"},
      {"a null-like key is a column name", "- {~: 1}\n", "~:number\n1"},
      {"plain words stay text", "- {a: yes, b: on, c: 1.2.3, d: 'true'}\n",
       "a:string b:string c:string d:boolean\n\"yes\" \"on\" \"1.2.3\" true"},
      {"quoted numbers are typed by content", "- {a: '12'}\n- {a: 13}\n", "a:number\n12\n13"},
      {"empty texts are cells", "- a: ''\n  b: !foo\n", "a:string b:string\n\"\" \"\""},
      {"binary scalars are decoded", "- {a: !!binary aGVsbG8=}\n", "a:string\n\"hello\""},
      {"an alias item is its mapping", "- &r {a: 1}\n- *r\n", "a:number\n1\n1"},
  });
}

// Integers are read in bases 16, 8 (as 017 or 0o17) and 2, with underscores dropped: 0x1F gives 31
// and -0x10 gives -16. The largest unsigned 64-bit value, in decimal or hex, stays as its decimal
// digits in a string column rather than becoming a rounded double. Infinities and NaN become the
// texts +Inf, -Inf and NaN, which makes their columns string. !!str 12 still types as number,
// because column typing reads the text afterwards. 2024-1-5, unpadded, stays string.
TEST(ParseYAML, Scalars) {
  runYAMLCases({
      {"integer bases and underscores",
       "- {a: 0x1F, b: 1_000, c: 017, d: 0o17, e: 0b101, f: -0x10}\n",
       "a:number b:number c:number d:number e:number f:number\n31 1000 15 15 5 -16"},
      {"unsigned 64-bit integers stay digits",
       "- {n: 18446744073709551615}\n- {n: 0xFFFFFFFFFFFFFFFF}\n",
       "n:string\n\"18446744073709551615\"\n\"18446744073709551615\""},
      {"quoted big integers stay text", "- {n: \"18446744073709551616\"}\n",
       "n:string\n\"18446744073709551616\""},
      {"special floats", "- {a: .inf, b: -.Inf, c: .NaN, d: .5, e: 1e3}\n",
       "a:string b:string c:string d:number e:number\n\"+Inf\" \"-Inf\" \"NaN\" 0.5 1000"},
      {"a float literal beyond the double range stays text", "- {a: 1e400}\n",
       "a:string\n\"1e400\""},
      {"plain dates reach typing as text",
       "- {d: 2024-01-05, e: 2024-1-5, f: 2024-01-05T10:00:00Z}\n",
       "d:date e:string f:date\n\"2024-01-05\" \"2024-1-5\" \"2024-01-05T10:00:00Z\""},
      {"an alias of a timestamp gives the timestamp's text",
       "- {d: &day 2024-01-05}\n- {d: *day}\n", "d:date\n\"2024-01-05\"\n\"2024-01-05\""},
      {"an explicit float tag on an integer literal converts", "- {a: !!float 1.5, b: !!int '7'}\n",
       "a:number b:number\n1.5 7"},
      {"explicit string and custom tags keep the text", "- {a: !!str 12, b: !foo bar}\n",
       "a:number b:string\n12 \"bar\""},
  });
}

// A record's own key keeps its value and its place whether it comes before or after <<. Merged
// keys the record lacks follow its own keys. With a list of sources the first listed wins, so the
// third record takes k from a. Merges resolve through chains, and only an unquoted << merges.
TEST(ParseYAML, Merges) {
  runYAMLCases({
      {"explicit keys beat merged ones and keep their place",
       "- &base {k: 1, m: 2}\n- {k: 3, <<: *base}\n- {<<: *base, k: 9}\n",
       "k:number m:number\n1 2\n3 2\n9 2"},
      {"earlier sources win; merged keys follow the earlier keys",
       "- &a {k: a, x: 1}\n- &b {k: b, y: 2}\n- {z: 0, <<: [*a, *b]}\n",
       "k:string x:number y:number z:number\n\"a\" 1 null null\n\"b\" null 2 null\n\"a\" 1 2 0"},
      {"merges nest", "- &a {a: 1}\n- &b {<<: *a, b: 2}\n- {<<: *b, c: 3}\n",
       "a:number b:number c:number\n1 null null\n1 2 null\n1 2 3"},
      {"a quoted << is an ordinary key", "- {'<<': 1}\n", "<<:number\n1"},
  });
}

// Every empty form gives one message: no bytes, comments only, a bare marker, or an empty
// sequence. Element indices count from 0, while a column position counts from 1. A key of spaces
// passes the element check and is refused later as a blank column name. A leading-zero 09, which
// is not octal, gets the same out-of-range message as a number past 2^64-1. A syntax error in a
// second document is reported instead of the multi-document refusal.
TEST(ParseYAML, Errors) {
  // The reader's prefix wrapped around the shared empty-input text.
  const std::string empty = "parser: yaml: parser: input is empty";
  runYAMLCases({
      {"empty file", "", empty, true},
      {"comments only", "# nothing\n\n", empty, true},
      {"document marker only", "---\n", empty, true},
      {"empty sequence", "[]\n", empty, true},
      {"mapping at the root", "a: 1\n", "parser: yaml: expected sequence of mappings", true},
      {"scalar at the root", "hello\n", "parser: yaml: expected sequence of mappings", true},
      {"two documents", "- a: 1\n---\n- a: 2\n",
       "parser: yaml: multi-document YAML is not supported — merge the documents into one or split "
       "the file (#81)",
       true},
      {"a scalar item", "- {a: 1}\n- x\n", "parser: yaml: element 1: expected mapping, got scalar",
       true},
      {"a sequence item", "- [1]\n", "parser: yaml: element 0: expected mapping, got sequence",
       true},
      {"records without keys", "- {}\n- ~\n",
       "parser: yaml: no columns: every record is empty or null", true},
      {"duplicate key", "- {a: 1, b: 2, a: 3}\n", "parser: yaml: element 0: duplicate key \"a\"",
       true},
      {"empty key", "- {'': 1}\n", "parser: yaml: element 0: empty or null column name", true},
      {"mapping as key", "- {[a]: 1}\n", "parser: yaml: element 0: empty or null column name",
       true},
      {"blank key", "- {' ': 1}\n", "parser: yaml: column 1 has an empty name", true},
      {"nested mapping", "- {a: {x: 1}}\n",
       "parser: yaml: element 0, column \"a\": nested mapping value is not supported — flatten "
       "the data first",
       true},
      {"nested mapping with non-text keys", "- {a: {1: x}}\n",
       "parser: yaml: element 0, column \"a\": unsupported value type mapping with non-text keys",
       true},
      {"sequence value", "- {a: 1}\n- {a: [1, 2]}\n",
       "parser: yaml: element 1, column \"a\": sequence value is not supported — flatten the data "
       "first",
       true},
      {"integer above the unsigned range", "- {n: 18446744073709551616}\n",
       "parser: yaml: element 0, column \"n\": integer 18446744073709551616 is out of the 64-bit "
       "range — keep it quoted to preserve the exact value",
       true},
      {"leading zero that is not octal", "- {n: 09}\n",
       "parser: yaml: element 0, column \"n\": integer 09 is out of the 64-bit range — keep it "
       "quoted to preserve the exact value",
       true},
      {"explicit float tag on an integer text", "- {n: !!float 1}\n",
       "parser: yaml: element 0, column \"n\": integer 1 is out of the 64-bit range — keep it "
       "quoted to preserve the exact value",
       true},
      {"explicit tag that does not fit", "- {n: !!int abc}\n",
       "parser: yaml: element 0, column \"n\": cannot read !!str \"abc\" as !!int", true},
      {"invalid base64", "- {n: !!binary 'a*=='}\n",
       "parser: yaml: element 0, column \"n\": !!binary value contains invalid base64 data", true},
      {"a mapping that merges itself", "- &a {x: 1, <<: *a}\n",
       "parser: yaml: element 0: merge nesting deeper than 64 levels (cyclic anchors?)", true},
      {"merge of a scalar", "- {<<: 1}\n",
       "parser: yaml: element 0: unsupported merge value: expected mapping or sequence of mappings",
       true},
      {"merge sequence with a scalar", "- &a {x: 1}\n- {<<: [*a, 2]}\n",
       "parser: yaml: element 1: merge sequence must contain mappings only", true},
      {"alias to an unknown anchor", "- {a: *nope}\n",
       "parser: yaml: line 1, column 7: unknown anchor \"nope\" referenced", true},
      {"syntax error", "- a: 1\n b: [\n",
       "parser: yaml: line 2, column 2: did not find expected '-' indicator, while parsing a block "
       "collection (line 1, column 1)",
       true},
      {"a syntax error in a second document wins over the count", "- a: 1\n---\n- [\n",
       "parser: yaml: line 4, column 1: did not find expected node content, while parsing a flow "
       "node (line 4, column 1)",
       true},
  });
}

// Callers can branch on the error through Is, not only on its text. The three inputs reach
// emptiness by different routes: no bytes, an empty flow sequence, and a document marker alone.
TEST(ParseYAML, EmptyInputIsTheSentinel) {
  for (std::string input : {"", "[]", "---\n"}) {
    auto t = parseYAML(input);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(ErrEmptyInput())) << input;
  }
}

// Anchors reused through merge keys at every level: the expansion would be
// 10^30 mappings; the per-record budget stops it after a few hundred nodes.
TEST(ParseYAML, AliasBombStopsAtTheBudget) {
  std::string doc = "- &a0 {k: 1}\n";
  for (int level = 1; level <= 30; ++level) {
    doc += "- &a" + std::to_string(level) + " {<<: [";
    // Only the first alias of a level lacks the leading comma. Level 1 thus reads - &a1 {<<: [*a0,
    // ...]} with ten aliases of a0.
    for (int i = 0; i < 10; ++i) doc += (i ? ", *a" : "*a") + std::to_string(level - 1);
    doc += "]}\n";
  }
  auto start = std::chrono::steady_clock::now();
  auto t = parseYAML(doc);
  auto took = std::chrono::steady_clock::now() - start;
  // The refusal names element 3, far short of the last record at element 30.
  ASSERT_FALSE(t);
  // 1 root + (1 mapping + 2 children) for a0 + 30 x (1 mapping + 2 + 10 aliases) = 394 nodes.
  EXPECT_EQ(t.error().Message(),
            "parser: yaml: element 3: merge expansion exceeds the document budget (1832 nodes) — "
            "check anchors reused via merge keys");
  EXPECT_LT(took, std::chrono::seconds(1));
}

// The root sequence and the record mapping count as two levels. "- {a: " fills columns 1 to 6, so
// the 999th bracket sits at column 1005 and is level 1001, the first over the limit. Closed and
// unclosed brackets fail at the same place, so the check runs while nesting is read, before any
// closing bracket.
TEST(ParseYAML, DeepNestingStopsEarly) {
  auto start = std::chrono::steady_clock::now();
  for (std::string tail : {"", "]"}) {
    std::string doc = "- {a: ";
    for (int i = 0; i < 200000; ++i) doc += "[";
    for (int i = 0; i < 200000 && !tail.empty(); ++i) doc += tail;
    auto t = parseYAML(doc + "}\n");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(),
              "parser: yaml: line 1, column 1005: collections nested deeper than 1000 levels");
  }
  // 997 brackets reach level 999, inside the limit, so this input gets past nesting and is refused
  // only as a sequence value.
  auto ok = parseYAML("- {a: " + std::string(997, '[') + std::string(997, ']') + "}\n");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(),
            "parser: yaml: element 0, column \"a\": sequence value is not supported — flatten the "
            "data first");
  // One time bound covers all three reads, each up to 400000 brackets long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// 3000 records, each with a key of its own, would need 3000 columns by 3000 rows, 9,000,000 cells.
// That passes the bound, so a short input is refused.
TEST(ParseYAML, SparseRecordsAreBounded) {
  // Every record a key of its own: the table would need records x keys cells.
  std::string doc;
  for (int i = 0; i < 3000; ++i) doc += "- {k" + std::to_string(i) + ": 1}\n";
  auto t = parseYAML(doc);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "parser: yaml: table too large: more than 4194304 cells — the records have too few "
            "keys in common");
}

// The expected table has three rows, since typed as date, and price mixing whole and decimal
// numbers in one number column.
TEST(ParseYAML, Fixture) {
  auto t = parseYAML(testutil::ReadTestData("merges.yaml"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(TableText(*t),
            "name:string region:string price:number since:date\n"
            "\"basic\" \"north\" 10 \"2024-01-05\"\n"
            "\"plus\" \"north\" 12.5 \"2024-01-05\"\n"
            "\"pro\" \"south\" 20 \"2024-02-01\"");
}

}  // namespace
}  // namespace orvinta::parser
