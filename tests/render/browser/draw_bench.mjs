// How long a report page of many points takes to draw, against one of few.
//
//   node draw_bench.mjs <orvinta program> [runs]
//
// Writes a table of 200,000 rows and one of 2,000 rows of three numbers (a
// flight's delay, distance and time), makes the report of each with the
// program (--no-llm: the heuristic page, a scatter plot of every row), and
// opens each page in headless Chromium from a file: URL with the network off,
// `runs` times (3 unless given), in turns. A draw time runs from the start of
// the page's navigation to the first frame after its chart's view exists, as
// the page itself measures it. Prints every time, the medians, their ratio
// and whether the goal holds: the large page in under 5 s and in at most 10
// times the small page's time. Not a test: the times depend on the machine.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [program, runsArg] = process.argv.slice(2);
if (!program) {
  console.error("usage: node draw_bench.mjs <orvinta program> [runs]");
  process.exit(2);
}
const runs = Number(runsArg || 3);
const executablePath = process.env.ORVINTA_CHROMIUM || "/usr/bin/chromium";
const { chromium } = await import("playwright-core");

const sizes = [200000, 2000];
const goalMs = 5000;
const goalRatio = 10;

// Rows from a fixed linear congruential sequence, so that every run draws
// the same points.
function table(rows) {
  let state = 7;
  const next = (n) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
  };
  const lines = ["delay,distance,time"];
  for (let i = 0; i < rows; i++) {
    lines.push(`${next(321) - 20},${100 + next(2900)},${(next(2400) / 100).toFixed(2)}`);
  }
  return lines.join("\n") + "\n";
}

const dir = mkdtempSync(path.join(os.tmpdir(), "orvinta-draw-bench-"));
const pages = new Map();
for (const rows of sizes) {
  const csv = path.join(dir, `flights-${rows}.csv`);
  const html = path.join(dir, `scatter-${rows}.html`);
  writeFileSync(csv, table(rows));
  execFileSync(program, ["--no-llm", "--no-open", "--out", html, csv], { stdio: ["ignore", "ignore", "inherit"] });
  pages.set(rows, pathToFileURL(html).href);
}

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
});
const context = await browser.newContext({ offline: true, viewport: { width: 1200, height: 900 } });
await context.route("**/*", (route) => (route.request().url().startsWith("file:") ? route.continue() : route.abort()));

async function drawOnce(url) {
  const page = await context.newPage();
  try {
    await page.goto(url, { waitUntil: "commit" });
    const handle = await page.waitForFunction(
      () =>
        window.__orviViews && window.__orviViews["vis-0"]
          ? new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())))
          : false,
      null,
      { timeout: 300000, polling: 20 },
    );
    const ms = await handle.jsonValue();
    const drawing = await page.evaluate(() => {
      const c = document.getElementById("vis-0");
      return {
        renderer: c.querySelector("canvas") ? "canvas" : c.querySelector("svg") ? "svg" : "none",
        points: window.__orviViews["vis-0"].data("source").length,
      };
    });
    return { ms, ...drawing };
  } finally {
    await page.close();
  }
}

const times = new Map(sizes.map((rows) => [rows, []]));
let failed = false;
for (let run = 0; run < runs; run++) {
  for (const rows of sizes) {
    const d = await drawOnce(pages.get(rows));
    times.get(rows).push(d.ms);
    console.log(`run ${run + 1}: ${rows} points drawn (${d.renderer}, ${d.points} marks) in ${Math.round(d.ms)} ms`);
    if (d.points !== rows) failed = true;
  }
}
await browser.close();
rmSync(dir, { recursive: true, force: true });

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const large = median(times.get(sizes[0]));
const small = median(times.get(sizes[1]));
const ratio = large / small;
console.log(`median: ${sizes[0]} points ${Math.round(large)} ms, ${sizes[1]} points ${Math.round(small)} ms, ratio ${ratio.toFixed(1)}`);
const met = large < goalMs && ratio <= goalRatio;
console.log(`goal (under ${goalMs} ms and at most ${goalRatio} times): ${met ? "met" : "not met"}`);
process.exit(failed ? 1 : 0);
