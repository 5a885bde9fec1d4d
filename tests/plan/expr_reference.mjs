// The reference test of the expression checks of chart validation.
//
//   node expr_reference.mjs <verdict program> <work folder>
//
// Holds chart validation's verdicts (the program, expr_verdicts.cc) against
// the chart library's own, given by the library builds every page embeds,
// which the program writes into the work folder. The library's verdict on a
// chart is what a page does with it: Vega-Lite compiles the spec with the
// page's data and width, Vega parses the result and builds its view (which
// compiles every expression into code); an error on the way is the "Chart
// error" a page shows in place of the chart. Nothing is drawn or run.
//
// The cases: a table of expressions (each also says what the library
// decides, so that a new library build that decides otherwise is noticed),
// a table of charts, every name in the library's build as a name and as a
// function called with a few argument lists, and every character of the
// first plane in a name, after a name, between two numbers and in a string.
// Where chart validation is stricter than the library on purpose, the case
// says so, and the test holds that it stays so. Exits 0 when every verdict
// agrees, 1 otherwise.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

const [program, workDir] = process.argv.slice(2);
if (!program || !workDir) {
  console.error("usage: node expr_reference.mjs <verdict program> <work folder>");
  process.exit(2);
}
mkdirSync(workDir, { recursive: true });
execFileSync(program, ["libraries", workDir]);
for (const file of ["vega.min.js", "vega-lite.min.js"]) {
  // The builds are UMD bundles: without a module system they define globals.
  new Function("module", "exports", "define", readFileSync(path.join(workDir, file), "utf8")).call(globalThis);
}
const { vega, vegaLite } = globalThis;
const quiet = vega.logger(vega.None);
const rows = JSON.parse(execFileSync(program, ["rows"], { encoding: "utf8" }));

// ---- The library's verdicts: null when it draws, else its error ----

function view(vgSpec) {
  const v = new vega.View(vega.parse(vgSpec), { renderer: "none", logLevel: vega.None });
  v.finalize();
}

function chartError(spec) {
  try {
    const copy = { ...structuredClone(spec), data: { name: "source", values: rows }, width: "container" };
    view(vegaLite.compile(copy, { logger: quiet }).spec);
    return null;
  } catch (err) {
    return err.message;
  }
}

// An axis label expression of a bar chart.
const axisChart = (text) => ({
  mark: "bar",
  encoding: {
    x: { field: "region", type: "nominal", axis: { labelExpr: text } },
    y: { field: "sales", type: "quantitative" },
  },
});

// The same expression in a bare view: the names, functions and code the
// library checks are those of a label's, at a tenth of the cost.
function bareError(text) {
  try {
    view({
      data: [{ name: "d", values: [] }],
      marks: [{ type: "text", from: { data: "d" }, encode: { update: { text: { signal: text } } } }],
    });
    return null;
  } catch (err) {
    return err.message;
  }
}

// Only the grammar, for the characters, and where the character stands in
// a name, the code the library writes of it, which holds the name as it is.
function characterError(text, named) {
  try {
    vega.parseExpression(text);
    if (named) new Function("datum", `return ${text};`);
    return null;
  } catch (err) {
    return err.message;
  }
}

// ---- Chart validation's verdicts, one call for a whole list ----

function ours(mode, lines) {
  const out = execFileSync(program, [mode], {
    input: lines.join("\n") + "\n",
    encoding: "utf8",
    maxBuffer: 1 << 30,
  });
  const verdicts = out.split("\n");
  verdicts.pop();
  if (verdicts.length !== lines.length) throw new Error(`${verdicts.length} verdicts for ${lines.length} cases`);
  return verdicts.map((v) => (v === "ok" ? null : v));
}

// ---- The cases ----

// [text, the library draws it, chart validation passes it (when it differs)]
const deep = (n) => "(".repeat(n) + "1" + ")".repeat(n);
const expressions = [
  // Labels as they are written.
  ["datum.label", true],
  ["datum.label + ' k'", true],
  ["datum.label + ' k", false],
  ["datum.value * 100 + '%'", true],
  ["upper(datum.label)", true],
  ["substring(datum.label, 0, 3) + '.'", true],
  ["format(datum.value, ',.0f') + ' units'", true],
  ["timeFormat(datum.value, '%b %Y')", true],
  ["datum.value >= 1000 ? format(datum.value / 1000, '.1f') + 'k' : datum.label", true],
  ["length(datum.label) > 10 ? slice(datum.label, 0, 10) + '…' : datum.label", true],
  ["replace(datum.label, /_/g, ' ')", true],
  ["test(/^n/i, datum.label) ? 'N' : 'other'", true],
  ["if(datum.value > 1, 'big', 'small')", true],
  ["'if'(datum.value > 1, 'big', 'small')", true],
  ["(upper)(datum.label)", true],
  ["clamp(datum.value, 0, 1)", true],
  ["datetime(2024, 0, 1)", true],
  ["toString(datum.value)", true],
  ["sequence(3)", true],
  ["data('source')", true],
  ["data(1)", true],
  ["scale('x', datum.value)", true],
  ["_scale('x', datum.value)", true],
  ["warn('x')", true],
  // Values and operators.
  ["[datum.label, datum.value][0]", true],
  ["[1, 2,]", true],
  ["[1,,2]", false],
  ["[,1]", false],
  ["{a: datum.label}.a", true],
  ["{'a b': 1, 2: 3, if: 4, true: 5, null: 6, in: 7}", true],
  ["datum['label']", true],
  ["-datum.value + +datum.value", true],
  ["!datum.label || ~~datum.value && datum.value ^ 1 | 2 & 3", true],
  ["'label' in datum", true],
  ["datum instanceof datum", true],
  ["datum.value % 2 === 0 ? 'even' : datum.value !== 1 ? 'odd' : 'one'", true],
  ["datum.value << 1 >>> 0 >> 1", true],
  ["0x1F + .5 + 1e3 + 1. + 1.5e-3 + 2E+2", true],
  ["1..toString + (1.5).x + (0x1).x + (1e1).x + length(1.5) + length('1')", true],
  ["(1).toString", false],
  ["length(1)", false],
  ["length((10))", false],
  ["'\\u0041\\x41\\u{1F600}\\u{41}\\n\\t\\0\\8\\q'", true],
  ["'\\x{41}'", false],
  ['"double \\"quoted\\""', true],
  ["'line \\\ncontinued'", true],
  ["PI * E + NaN + MAX_VALUE + MIN_VALUE + LN2 + LN10 + LOG2E + LOG10E + SQRT2 + SQRT1_2", true],
  ["width / 2 + height + padding.left + autosize + background", true],
  ["event", true],
  ["item.x", true],
  ["datum.\\u0061 + \\u0064atum.label", true],
  ["datum.метка + datum.ラベル", true],
  ["'😀' + datum.label", true],
  ["datum.label\u00a0+\u2028'x'\u3000", true],
  ["datum.label.length", true],
  // Regular expressions.
  ["/a/gimy.source", true],
  ["/[/]/.source", true],
  ["test(/(?<year>\\d{4})-\\k<year>/, datum.label)", true],
  ["test(/a{,3}|]|}|{|\\c1|[\\c_]|[\\d-a]|\\k|(?=a)*|\\u{4}/, datum.label)", true],
  ["test(/[\\b-a][\\00-\\0][\\x40-\\x41][^]|[]/, datum.label)", true],
  ["test(/(?<a>.)\\k<a>|\\k<a>/, datum.label)", true],
  ["test(/x{2147483648,2147483647}/, datum.label)", true],
  ["test(/a/, datum.label)", true],
  // Not expressions of the language.
  ["datum.label +", false],
  ["datum.label)", false],
  ["(datum.label", false],
  ["datum.label, 1", false],
  ["x = 1", false],
  ["datum.value += 1", false],
  ["datum.value++", false],
  ["--datum.value", false],
  ["typeof datum", false],
  ["delete datum.x", false],
  ["void 0", false],
  ["this", false],
  ["new Date()", false],
  ["function() { return 1 }", false],
  ["() => 1", false],
  ["datum => 1", false],
  ["`template`", false],
  ["datum.label; 1", false],
  ["datum.label // note", false],
  ["/* note */ datum.label", false],
  ["2 ** 3", false],
  ["datum.label #", false],
  ["@x", false],
  ["datum.1", false],
  ["datum..label", false],
  ["datum.label ?", false],
  ["datum.label ? 1", false],
  ["1 ? 2 :", false],
  ["[1 2]", false],
  ["{a 1}", false],
  ["{a:}", false],
  ["{,}", false],
  ["{a: 1, a: 2}", false],
  ["{1: 1, '1': 2}", false],
  ["{0x10: 1, 16: 2}", false],
  ["07", false],
  ["08", false],
  ["0.5e", false],
  ["3px", false],
  ["0x", false],
  ["0x1g", false],
  ["1e+", false],
  ["'\\01'", false],
  ["'\\7'", false],
  ["'\\x4'", false],
  ["'\\u12'", false],
  ["'\\u{}'", false],
  ["'\\u{110000}'", false],
  ["'\\u{41'", false],
  ["'a\nb'", false],
  ["'a\u2028b'", false],
  ["datum.label 😀", false],
  ["d\\u0061tum\\u002elabel", false],
  ["datum.\\x61", false],
  ["datum.\\u2e2f", false],
  // Names and functions the library does not know or refuses.
  ["a", false],
  ["_", false],
  ["undefined", false],
  ["Infinity", false],
  ["window", false],
  ["parent", false],
  ["x_step", false],
  ["constructor", false],
  ["toString", false],
  ["datum.label == 'if'", false],
  ["foo(1)", false],
  ["datum.f(1)", false],
  ["1(2)", false],
  ["orviDeferred_format(1, 'd')", false],
  ["{constructor: 1}", false],
  ["{__proto__: 1}", false],
  ["{then: 1}", false],
  ["{'toString': 1}", false],
  ["if(1, 2)", false],
  ["clamp(1, 2, 3, 4)", false],
  ["upper()", false],
  ["scale()", false],
  ["_scale('x')", false],
  ["data(datum)", false],
  ["data()", false],
  ["indata('nope', 'a', 1)", false],
  ["vlSelectionTest('nope', datum)", false],
  // Regular expressions the browser refuses.
  ["/a", false],
  ["test(/a/gg, datum.label)", false],
  ["test(/a/s, datum.label)", false],
  ["test(/a/x, datum.label)", false],
  ["test(/[z-a]/, datum.label)", false],
  ["test(/(/, datum.label)", false],
  ["test(/)/, datum.label)", false],
  ["test(/a**/, datum.label)", false],
  ["test(/^*/, datum.label)", false],
  ["test(/\\b+/, datum.label)", false],
  ["test(/{1}/, datum.label)", false],
  ["test(/a{2}{3}/, datum.label)", false],
  ["test(/a{2,1}/, datum.label)", false],
  ["test(/a{99999999999,1}/, datum.label)", false],
  ["test(/a???/, datum.label)", false],
  ["test(/(?<a>x)(?<a>y)/, datum.label)", false],
  ["test(/(?<a>x)\\k<b>/, datum.label)", false],
  ["test(/(?<a>x)\\k/, datum.label)", false],
  ["test(/(?<a>x)[\\k]/, datum.label)", false],
  ["test(/(?<1a>x)/, datum.label)", false],
  ["test(/(?<a/, datum.label)", false],
  ["test(/(?i:a)/, datum.label)", false],
  ["test(/(?<=a)*/, datum.label)", false],
  ["test(/[\\1-\\0]/, datum.label)", false],
  ["test(/[\\8-\\7]/, datum.label)", false],
  ["test(/[a-\\b]/, datum.label)", false],
  ["test(/[\\cB-\\cA]/, datum.label)", false],
  ["test(/[\\u{41}-\\u{40}]/, datum.label)", false],
  ["test(/[😀-😂]/, datum.label)", false],
  // Stricter on purpose (see plan/internal/expr.h).
  [deep(64), true],
  [deep(65), true, false],
  ["upper(datum.label, foo)", true, false],
  ["test(/a/u, datum.label)", true, false],
  ["__proto__", true, false],
  ["indata('source', 'region', 1)", true, false],
  // The library writes a label's expression in brackets of its own.
  ["datum.label) + (datum.label", true, false],
];

// [what, spec without data, the library draws it, chart validation passes it (when it differs)]
const bar = (axis, extra = {}) => ({
  mark: "bar",
  ...extra,
  encoding: {
    x: { field: "region", type: "nominal", ...(axis ? { axis } : {}) },
    y: { field: "sales", type: "quantitative" },
  },
});
const faceted = (header, extra = {}) => ({
  mark: "bar",
  ...extra,
  encoding: {
    x: { field: "region", type: "nominal" },
    y: { field: "sales", type: "quantitative" },
    column: { field: "region", type: "nominal", ...(header ? { header } : {}) },
  },
});
const custom = { config: { customFormatTypes: true } };
const charts = [
  ["the issue's label", bar({ labelExpr: "datum.label + ' k" }), false],
  ["an axis label", bar({ labelExpr: "datum.label + ' k'" }), true],
  ["a legend label", { ...bar(), encoding: { ...bar().encoding, color: { field: "region", type: "nominal", legend: { labelExpr: "upper(datum.label)" } } } }, true],
  ["a broken legend label", { ...bar(), encoding: { ...bar().encoding, color: { field: "region", type: "nominal", legend: { labelExpr: "upper(datum.label" } } } }, false],
  ["a temporal axis", { mark: "line", encoding: { x: { field: "month", type: "temporal", axis: { labelExpr: "datum.labels" } }, y: { field: "sales", type: "quantitative" } } }, true],
  ["a label of the axis config", bar(null, { config: { axis: { labelExpr: "datum.label +" } } }), false],
  ["a label of the x axis config", bar(null, { config: { axisX: { labelExpr: "upper(datum.label)" } } }), true],
  ["a broken label of an axis config no axis uses", { mark: "arc", config: { axisX: { labelExpr: "datum.label +" } }, encoding: { theta: { field: "sales", type: "quantitative" }, color: { field: "region", type: "nominal" } } }, true, false],
  ["a label in usermeta", bar(null, { usermeta: { labelExpr: "datum.label +" } }), true],
  // A header puts its own text in place of datum.label and datum.value.
  ["a header label", faceted({ labelExpr: "datum.label + ' x'" }), true],
  ["a header value", faceted({ labelExpr: "datum.value" }), true],
  ["a header's group", faceted({ labelExpr: "parent.region" }), true],
  ["a longer name after datum.label in a header", faceted({ labelExpr: "datum.labels" }), false],
  ["a longer name after datum.value in a header", faceted({ labelExpr: "datum.values" }), false],
  ["datum.label in a double-quoted string of a header", faceted({ labelExpr: '"datum.label"' }), false],
  ["datum.label in a single-quoted string of a header", faceted({ labelExpr: "'datum.label'" }), true],
  ["a broken header label", faceted({ labelExpr: "datum.label +" }), false],
  ["a header label of the config", faceted(null, { config: { header: { labelExpr: "datum.labels" } } }), false],
  ["a column header label of the config", faceted(null, { config: { headerColumn: { labelExpr: "datum.label + '!'" } } }), true],
  // Format types the library calls by name.
  ["an unknown format type, not called", bar({ formatType: "foo" }), true],
  ["an unknown format type", bar({ formatType: "foo" }, custom), false],
  ["a built-in format type", bar({ formatType: "number", format: ".1f" }, custom), true],
  ["a function as the format type", bar({ formatType: "upper" }, custom), true],
  ["a function that needs three arguments as the format type", bar({ formatType: "clamp" }, custom), false],
  ["a label after a format type", bar({ formatType: "upper", labelExpr: "datum.label + '!'" }, custom), true],
  ["a longer name after datum.label after a format type", bar({ formatType: "upper", labelExpr: "datum.labels" }, custom), false],
  ["an unknown number format type", bar(null, { config: { customFormatTypes: true, numberFormatType: "foo" } }), false],
  ["an unknown format type of a tooltip", { ...bar(), encoding: { ...bar().encoding, tooltip: { field: "sales", type: "quantitative", formatType: "foo" } }, ...custom }, false],
];

// ---- Run ----

const failures = [];
let count = 0;
let stricter = 0;
function compare(where, theirs, mine, wantTheirs, wantMine) {
  count++;
  const libraryDraws = theirs === null;
  const wePass = mine === null;
  if (wantTheirs !== undefined && libraryDraws !== wantTheirs) {
    failures.push(`${where}: the library ${libraryDraws ? "draws it" : `refuses it (${theirs})`}, the table says otherwise`);
  }
  const want = wantMine === undefined ? libraryDraws : wantMine;
  if (want !== libraryDraws) stricter++;
  if (wePass !== want) {
    failures.push(`${where}: chart validation ${wePass ? "passes it" : `refuses it (${mine})`}, the library ${libraryDraws ? "draws it" : `refuses it (${theirs})`}`);
  }
}

{
  const mine = ours("expr", expressions.map(([text]) => JSON.stringify({ place: "guide", text })));
  expressions.forEach(([text, draws, passes], i) =>
    compare(JSON.stringify(text), chartError(axisChart(text)), mine[i], draws, passes));
}
{
  const mine = ours("chart", charts.map(([, spec]) => JSON.stringify(spec)));
  charts.forEach(([what, spec, draws, passes], i) => compare(what, chartError(spec), mine[i], draws, passes));
}
{
  // Every name in the library's build, read and called; the functions among
  // them with several argument lists.
  const library = readFileSync(path.join(workDir, "vega.min.js"), "utf8");
  const names = [...new Set(library.match(/[A-Za-z_$][\w$]*/g))].filter((n) => n !== "__proto__");
  const texts = names.flatMap((n) => [n, `${n}('a')`]);
  const functions = names.filter((n) => !/Unrecognized function/.test(bareError(`${n}('a')`) || ""));
  for (const f of functions) {
    for (const args of ["", "datum", "1, 2", "datum, 'a'", "1, 2, 3", "1, 2, 3, 4"]) texts.push(`${f}(${args})`);
  }
  const mine = ours("expr", texts.map((text) => JSON.stringify({ place: "guide", text })));
  texts.forEach((text, i) => compare(text, bareError(text), mine[i]));
}
{
  // Every character of the first plane but the surrogates: starting a name,
  // inside one, between two numbers, in a string.
  const texts = [];
  for (let c = 0x80; c <= 0xffff; c++) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const ch = String.fromCharCode(c);
    texts.push(`datum.${ch}`, `datum.a${ch}b`, `1${ch}+1`, `'${ch}'`);
  }
  const mine = ours("expr", texts.map((text) => JSON.stringify({ place: "guide", text })));
  texts.forEach((text, i) => compare(JSON.stringify(text), characterError(text, i % 4 < 2), mine[i]));
}

for (const f of failures.slice(0, 50)) console.log(f);
if (failures.length > 50) console.log(`... and ${failures.length - 50} more`);
console.log(
  `plan_expr_reference: ${count} cases, ${stricter} where chart validation is stricter on purpose, ${failures.length} failures`,
);
process.exit(failures.length === 0 ? 0 : 1);
