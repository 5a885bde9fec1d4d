// The browser test of the report pages.
//
//   node check.mjs <fixture program> <output folder>
//
// Runs the fixture program, which writes the pages and fixtures.json into
// the output folder, then opens every page in headless Chromium from a
// file: URL with the network off and checks what a reader would see: drawn
// charts (on canvas where they have many rows, as SVG otherwise), the views
// the page script records, the value-label toggles, the place and colour of
// the labels, the column names in titles, legends and tooltips as they are
// written, and, with script off, the note and the values tables; a page
// whose rows carry only the columns its charts read looks the same as its
// twin of rows of every column. One screenshot per page is kept beside it.
// Exits 0 when every check passed, 1 when one failed, 77 when the browser or
// its driver is not installed.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error("usage: node check.mjs <fixture program> <output folder>");
  process.exit(2);
}
const executablePath = process.env.ORVINTA_CHROMIUM || "/usr/bin/chromium";

function skip(why) {
  console.log(`render_browser: skipped: ${why}`);
  process.exit(77);
}

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (err) {
  skip(`playwright-core is not installed (./scripts/lib/deps.sh runs npm ci): ${err.message}`);
}
if (!existsSync(executablePath)) skip(`no browser at ${executablePath}`);

rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
execFileSync(program, [outDir], { stdio: "inherit" });
const fixtures = JSON.parse(readFileSync(path.join(outDir, "fixtures.json"), "utf8"));

const failures = [];
let checks = 0;
function check(ok, what) {
  checks++;
  if (!ok) failures.push(what);
  return ok;
}

// Chromium with a fresh profile, kept off the network.
async function launch(javaScriptEnabled) {
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), "orvinta-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    offline: true,
    javaScriptEnabled,
    viewport: { width: 1200, height: 900 },
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
  const offNetwork = new Set();
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("file:")) return route.continue();
    offNetwork.add(url);
    return route.abort();
  });
  context.on("request", (request) => {
    if (!request.url().startsWith("file:")) offNetwork.add(request.url());
  });
  return { context, offNetwork, userDataDir };
}

async function close({ context, userDataDir }) {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}

// Counts the embeddings in flight, so that a check can wait until every
// drawing has reported back; keeps what each was asked to draw, with which
// options, and counts how often each container's canvas is painted.
function countEmbeddings() {
  let real;
  window.__orviPending = 0;
  window.__orviEmbeds = [];
  window.__orviCanvasPaints = {};
  Object.defineProperty(window, "vegaEmbed", {
    configurable: true,
    get() {
      return real;
    },
    set(fn) {
      if (typeof fn !== "function") {
        real = fn;
        return;
      }
      const renderer = window.vega && vega.CanvasRenderer && vega.CanvasRenderer.prototype;
      if (renderer && typeof renderer._render === "function") {
        const paint = renderer._render;
        renderer._render = function (...args) {
          const vis = this._canvas && this._canvas.closest(".vis");
          if (vis) window.__orviCanvasPaints[vis.id] = (window.__orviCanvasPaints[vis.id] || 0) + 1;
          return paint.apply(this, args);
        };
      }
      const counted = function (...args) {
        window.__orviEmbeds.push({ id: args[0] && args[0].id, spec: args[1], options: args[2] });
        window.__orviPending++;
        let p;
        try {
          p = Promise.resolve(fn.apply(this, args));
        } catch (err) {
          p = Promise.reject(err);
        }
        p.then(
          () => window.__orviPending--,
          () => window.__orviPending--,
        );
        return p;
      };
      Object.assign(counted, fn);
      real = counted;
    },
  });
}

async function settle(page) {
  await page.waitForFunction(() => window.__orviPending === 0, null, { timeout: 20000 });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// What one chart container shows, read from the page.
async function chartState(page, id) {
  return page.evaluate((id) => {
    const container = document.getElementById(id);
    const view = window.__orviViews && window.__orviViews[id];
    const button = document.querySelector(`button.labels-toggle[data-target="${id}"]`);
    const items = [];
    if (view) {
      const walk = (mark, ox, oy) => {
        for (const item of mark.items || []) {
          items.push({ mark, item, ox, oy });
          if (mark.marktype === "group") {
            for (const child of item.items || []) walk(child, ox + (item.x || 0), oy + (item.y || 0));
          }
        }
      };
      walk(view.scenegraph().root, 0, 0);
    }
    const labels = items.filter((e) => e.mark.marktype === "text" && e.mark.role === "mark");
    const rules = items.filter((e) => e.mark.marktype === "rule" && e.mark.role === "mark");
    const lines = items.filter((e) => e.mark.marktype === "line" && e.mark.role === "mark");
    return {
      drawn: container.querySelectorAll("svg, canvas").length,
      svg: container.querySelectorAll("svg").length,
      canvas: container.querySelectorAll("canvas").length,
      error: container.textContent.includes("Chart error:"),
      viewed: !!view,
      ownsContainer: !!view && view.container() === container,
      rows: view ? view.data("source").length : -1,
      labels: labels.length,
      labelTexts: labels.map((e) => e.item.text),
      // Marks, not items: a line has an item per point, and the rule one
      // per data row, all at the threshold.
      rules: new Set(rules.map((e) => e.mark)).size,
      ruleDashed: rules.length > 0 && rules.every((e) => String(e.item.strokeDash) === "6,4"),
      ruleLevels: new Set(rules.map((e) => Math.round(e.oy + e.item.y))).size,
      lines: new Set(lines.map((e) => e.mark)).size,
      pressed: button ? button.getAttribute("aria-pressed") : null,
      buttonText: button ? button.textContent : null,
      show: button ? button.getAttribute("data-show") : null,
      hide: button ? button.getAttribute("data-hide") : null,
    };
  }, id);
}

// Where each value label stands against the mark of its own row: inside
// it (arcs and stacked segments) and in another colour than it.
async function labelPlaces(page, id) {
  return page.evaluate((id) => {
    const view = window.__orviViews[id];
    const items = [];
    const walk = (mark, ox, oy) => {
      for (const item of mark.items || []) {
        items.push({ mark, item, ox, oy });
        if (mark.marktype === "group") {
          for (const child of item.items || []) walk(child, ox + (item.x || 0), oy + (item.y || 0));
        }
      }
    };
    walk(view.scenegraph().root, 0, 0);
    const keys = Object.keys(view.data("source")[0] || {});
    const sameRow = (a, b) => keys.every((k) => a[k] === b[k]);
    const user = items.filter((e) => e.mark.role === "mark");
    const labels = user.filter((e) => e.mark.marktype === "text");
    const marks = user.filter((e) => e.mark.marktype !== "text");
    const colour = (item) => String(item.fill || item.stroke || "").toLowerCase();
    return labels.map((label) => {
      const b = label.item.bounds;
      const cx = label.ox + (b.x1 + b.x2) / 2;
      const cy = label.oy + (b.y1 + b.y2) / 2;
      const own = marks.find((m) => sameRow(m.item.datum, label.item.datum));
      const out = { text: label.item.text, found: !!own, inside: null, sameColour: null };
      if (!own) return out;
      out.sameColour = colour(own.item) === colour(label.item);
      const m = own.item;
      if (own.mark.marktype === "arc") {
        const dx = cx - (own.ox + m.x);
        const dy = cy - (own.oy + m.y);
        const r = Math.hypot(dx, dy);
        let a = Math.atan2(dx, -dy);
        if (a < 0) a += 2 * Math.PI;
        // A slice may run either way round.
        const lo = Math.min(m.startAngle, m.endAngle);
        const hi = Math.max(m.startAngle, m.endAngle);
        out.inside = r >= (m.innerRadius || 0) && r <= m.outerRadius && a >= lo && a <= hi;
      } else if (own.mark.marktype === "rect") {
        const x1 = own.ox + Math.min(m.x, m.x + m.width);
        const x2 = own.ox + Math.max(m.x, m.x + m.width);
        const y1 = own.oy + Math.min(m.y, m.y + m.height);
        const y2 = own.oy + Math.max(m.y, m.y + m.height);
        out.inside = cx >= x1 - 0.5 && cx <= x2 + 0.5 && cy >= y1 - 0.5 && cy <= y2 + 0.5;
      }
      return out;
    });
  }, id);
}

// The texts a chart shows for its fields, read from its scenegraph: axis
// and legend titles, the labels of its guides, and the tooltip of every mark
// item together with the item's place on the page.
async function shownTexts(page, id) {
  return page.evaluate((id) => {
    const view = window.__orviViews[id];
    const drawing = document.getElementById(id).querySelector("svg, canvas").getBoundingClientRect();
    const [ox0, oy0] = view.origin();
    const vx = ox0 + view.padding().left;
    const vy = oy0 + view.padding().top;
    const out = {
      axes: [],
      legends: [],
      labels: [],
      tooltips: [],
      plot: { width: view.width(), height: view.height() },
      drawing: { width: drawing.width, height: drawing.height },
    };
    const walk = (mark, ox, oy) => {
      for (const item of mark.items || []) {
        if (mark.role === "axis-title") out.axes.push(item.text);
        else if (mark.role === "legend-title") out.legends.push(item.text);
        else if (mark.role === "axis-label" || mark.role === "legend-label") out.labels.push(String(item.text));
        else if (mark.role === "mark" && item.tooltip !== undefined) {
          // A point the item paints: the middle of a slice or of a bar, the
          // ring of a hollow point, a vertex of a line.
          let x = item.x || 0;
          let y = item.y || 0;
          let area = 0;
          if (mark.marktype === "arc") {
            const a = (item.startAngle + item.endAngle) / 2;
            const r = ((item.innerRadius || 0) + item.outerRadius) / 2;
            x += r * Math.sin(a);
            y -= r * Math.cos(a);
            area = Math.abs(item.endAngle - item.startAngle);
          } else if (mark.marktype === "rect") {
            x += (item.width || 0) / 2;
            y += (item.height || 0) / 2;
            area = Math.abs((item.width || 0) * (item.height || 0));
          } else if (mark.marktype === "symbol") {
            x += Math.sqrt((item.size || 64) / Math.PI);
          }
          out.tooltips.push({
            value: item.tooltip, row: item.datum, area, x: drawing.left + vx + ox + x, y: drawing.top + vy + oy + y,
            hollow: item.fill === "transparent",
            middle: { x: drawing.left + vx + ox + (item.x || 0), y: drawing.top + vy + oy + (item.y || 0) },
          });
        }
        if (mark.marktype === "group") {
          for (const child of item.items || []) walk(child, ox + (item.x || 0), oy + (item.y || 0));
        }
      }
    };
    walk(view.scenegraph().root, 0, 0);
    return out;
  }, id);
}

const sorted = (list) => JSON.stringify([...list].sort());

// A chart of hostile column names shows each name as it is written: in its
// axis and legend titles and as the keys of every tooltip, whose values are
// the row's and never missing. With hover, the tooltip the pointer opens
// over one mark shows the same keys.
async function checkShownNames(page, name, chart, hover) {
  const where = `${name} ${chart.id}`;
  const shown = await shownTexts(page, chart.id);
  // A title that takes the room of the plot leaves nothing drawn.
  check(shown.plot.width >= 100 && shown.plot.height >= 50 && shown.drawing.height <= 1200,
    `${where}: a plot of ${JSON.stringify(shown.plot)} in a drawing of ${JSON.stringify(shown.drawing)}`);
  check(sorted(shown.axes) === sorted(chart.axes),
    `${where}: axis titles ${JSON.stringify(shown.axes)}, want ${JSON.stringify(chart.axes)}`);
  check(sorted(shown.legends) === sorted(chart.legends),
    `${where}: legend titles ${JSON.stringify(shown.legends)}, want ${JSON.stringify(chart.legends)}`);
  const missing = shown.labels.filter((l) => l === "undefined" || l === "null");
  check(missing.length === 0, `${where}: ${missing.length} guide labels of missing values`);
  check(shown.tooltips.length === chart.rows, `${where}: ${shown.tooltips.length} tooltips for ${chart.rows} rows`);
  const want = sorted(chart.tooltip);
  const bad = shown.tooltips.filter(
    (t) => sorted(Object.keys(t.value)) !== want ||
      Object.values(t.value).some((v) => v === undefined || v === "undefined" || v === "NaN" || v === ""),
  );
  check(bad.length === 0,
    `${where}: ${bad.length} tooltips like ${JSON.stringify(bad[0] && bad[0].value)}, want the keys ${want}`);
  if (!hover || shown.tooltips.length === 0) return;
  await page.evaluate((id) => document.getElementById(id).scrollIntoView({ block: "center", behavior: "instant" }), chart.id);
  // The largest mark, or the middle one of a line or of points.
  const marks = (await shownTexts(page, chart.id)).tooltips;
  const first = marks.reduce((a, b) => (b.area > a.area ? b : a), marks[Math.floor(marks.length / 2)]);
  await page.mouse.move(first.x, first.y);
  const keys = await page
    .waitForFunction(() => {
      const el = document.getElementById("vg-tooltip-element");
      return el && el.classList.contains("visible") && [...el.querySelectorAll("td.key")].map((td) => td.textContent);
    }, null, { timeout: 5000 })
    .then((h) => h.jsonValue())
    .catch(() => null);
  check(keys !== null && sorted(keys) === sorted(Object.keys(first.value)),
    `${where}: the tooltip under the pointer shows ${JSON.stringify(keys)}, want ${JSON.stringify(Object.keys(first.value))}`);
  await page.mouse.move(0, 0);
}

async function checkToggles(page, name, charts) {
  const byID = new Map(charts.map((c) => [c.id, c]));
  const targets = await page.$$eval("button.labels-toggle[data-target]", (bs) =>
    bs.map((b) => b.getAttribute("data-target")),
  );
  for (const id of targets) {
    const chart = byID.get(id);
    const where = `${name} ${id}`;
    if (!check(!!chart, `${where}: a toggle for a chart that is not drawn`)) continue;
    if (chart.kind === "error") {
      // A drawing that fails leaves its toggle in its earlier state.
      await page.locator(`button.labels-toggle[data-target="${id}"]`).click();
      await settle(page);
      const s = await chartState(page, id);
      check(s.pressed === "false" && s.error && !s.viewed, `${where}: a failed drawing moved its toggle`);
      continue;
    }
    const expect = async (on, step) => {
      const s = await chartState(page, id);
      check(s.pressed === (on ? "true" : "false"), `${where} ${step}: aria-pressed ${s.pressed}`);
      check(s.buttonText === (on ? s.hide : s.show), `${where} ${step}: button text ${s.buttonText}`);
      check(s.labels === (on ? chart.rows : 0), `${where} ${step}: ${s.labels} labels drawn`);
      check(s.drawn === 1 && !s.error, `${where} ${step}: ${s.drawn} drawings, error ${s.error}`);
      check(s.ownsContainer && s.rows === chart.rows, `${where} ${step}: the recorded view`);
    };
    const button = page.locator(`button.labels-toggle[data-target="${id}"]`);
    await expect(false, "at start");
    await button.click();
    await settle(page);
    await expect(true, "after one click");
    await button.click();
    await settle(page);
    await expect(false, "after a second click");
    // Two clicks before the first drawing reports back ask for the same state twice.
    await button.evaluate((b) => {
      b.click();
      b.click();
    });
    await settle(page);
    await expect(true, "after two quick clicks");
    await button.evaluate((b) => {
      b.click();
      b.click();
    });
    await settle(page);
    await expect(false, "after two more quick clicks");
  }

  const all = page.locator("#labels-toggle-all");
  if ((await all.count()) === 0) {
    check(targets.length === 0, `${name}: toggles without the header toggle`);
    return;
  }
  // With a chart that cannot draw, the header toggle never turns on: a
  // second press asks for labels again, so the charts are switched back
  // one by one.
  const failing = targets.some((id) => byID.get(id).kind === "error");
  for (const on of [true, false]) {
    if (!on && failing) {
      for (const id of targets) {
        const button = page.locator(`button.labels-toggle[data-target="${id}"]`);
        if ((await button.getAttribute("aria-pressed")) === "true") await button.click();
      }
      await settle(page);
    } else {
      await all.click();
      await settle(page);
    }
    const pressed = await all.getAttribute("aria-pressed");
    check(pressed === String(on && !failing), `${name}: header toggle aria-pressed ${pressed}`);
    for (const id of targets) {
      const s = await chartState(page, id);
      if (byID.get(id).kind === "error") {
        check(s.pressed === "false" && s.error, `${name} ${id}: a failed drawing moved its toggle`);
        continue;
      }
      check(s.pressed === String(on), `${name} ${id}: header toggle left aria-pressed ${s.pressed}`);
      check(s.labels === (on ? byID.get(id).rows : 0), `${name} ${id}: ${s.labels} labels`);
    }
  }
}

// The header toggle draws every chart with its value labels.
async function checkAllLabels(page, name, charts) {
  const all = page.locator("#labels-toggle-all");
  if (!check((await all.count()) === 1, `${name}: no header toggle`)) return;
  await all.click();
  await settle(page);
  for (const chart of charts) {
    const s = await chartState(page, chart.id);
    const where = `${name} ${chart.id} with labels`;
    check(s.drawn === 1 && !s.error && s.ownsContainer, `${where}: drawn ${s.drawn}, error ${s.error}`);
    if (s.pressed !== null) {
      check(s.pressed === "true" && s.labels === chart.rows, `${where}: aria-pressed ${s.pressed}, ${s.labels} labels`);
    }
  }
}

async function checkLabelPlaces(page, name, charts) {
  for (const chart of charts) {
    if (chart.kind === "error") continue;
    const button = page.locator(`button.labels-toggle[data-target="${chart.id}"]`);
    if ((await button.count()) === 0) continue;
    if ((await button.getAttribute("aria-pressed")) !== "true") {
      await button.click();
      await settle(page);
    }
    const places = await labelPlaces(page, chart.id);
    check(places.length === chart.rows, `${name} ${chart.id}: ${places.length} labels`);
    for (const p of places) {
      const where = `${name} ${chart.id} label ${p.text}`;
      if (!check(p.found, `${where}: no mark of its row`)) continue;
      check(!p.sameColour, `${where}: drawn in its mark's colour`);
      if (chart.kind === "pie" || chart.kind === "stack") {
        check(p.inside === true, `${where}: not on its ${chart.kind === "pie" ? "slice" : "segment"}`);
      }
    }
  }
}

// The mended race: a drawing that a newer one overtook commits nothing and
// leaves the container alone; a failing newest drawing shows its error.
async function checkSupersededDrawings(page, name, id) {
  const where = `${name} ${id} (controlled drawings)`;
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction((id) => window.__orviViews && window.__orviViews[id], id);
  await settle(page);
  await page.evaluate(() => {
    window.__calls = [];
    window.vegaEmbed = (el, spec) =>
      new Promise((resolve, reject) => window.__calls.push({ resolve, reject, spec }));
    window.__view = (label) => ({
      label,
      finalized: false,
      finalize() {
        this.finalized = true;
      },
    });
  });
  const state = () =>
    page.evaluate((id) => {
      const container = document.getElementById(id);
      const view = window.__orviViews[id];
      return {
        pressed: document.querySelector(`button[data-target="${id}"]`).getAttribute("aria-pressed"),
        view: view ? view.label || "real" : null,
        error: container.textContent,
        svg: container.querySelectorAll("svg").length,
        calls: window.__calls.length,
      };
    }, id);
  const tick = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const button = page.locator(`button.labels-toggle[data-target="${id}"]`);
  await button.evaluate((b) => {
    b.click();
    b.click();
  });
  // The newer drawing succeeds, then the older one fails.
  await page.evaluate(() => {
    window.__new = window.__view("new");
    window.__calls[1].resolve({ view: window.__new });
  });
  await tick();
  let s = await state();
  check(s.calls === 2 && s.pressed === "true" && s.view === "new", `${where}: newer drawing ${JSON.stringify(s)}`);
  await page.evaluate(() => window.__calls[0].reject(new Error("older drawing failed")));
  await tick();
  s = await state();
  check(s.pressed === "true" && s.view === "new", `${where}: a failed older drawing committed ${JSON.stringify(s)}`);
  check(!s.error.includes("Chart error:") && s.svg === 1, `${where}: a failed older drawing touched the container`);

  // The newer drawing succeeds, then the older one succeeds too.
  await button.evaluate((b) => {
    b.click();
    b.click();
  });
  await page.evaluate(() => {
    window.__c = window.__view("c");
    window.__d = window.__view("d");
    window.__calls[3].resolve({ view: window.__c });
  });
  await tick();
  await page.evaluate(() => window.__calls[2].resolve({ view: window.__d }));
  await tick();
  s = await state();
  const released = await page.evaluate(() => [window.__new.finalized, window.__c.finalized, window.__d.finalized]);
  check(s.pressed === "false" && s.view === "c", `${where}: an older success replaced the newer ${JSON.stringify(s)}`);
  check(released[0] && !released[1] && released[2], `${where}: released views ${released}`);

  // The newest drawing fails: its error shows and the button keeps its state.
  await button.click();
  await page.evaluate(() => window.__calls[4].reject(new Error("boom")));
  await tick();
  s = await state();
  check(s.pressed === "false" && s.error === "Chart error: boom" && s.view === null,
    `${where}: a failed newest drawing ${JSON.stringify(s)}`);
}

// Runs visit on every fixture, two pages at a time, each in its own tab.
async function eachFixture(visit) {
  let next = 0;
  const worker = async () => {
    while (next < fixtures.length) await visit(fixtures[next++]);
  };
  await Promise.all([worker(), worker()]);
}

async function withScript() {
  const browser = await launch(true);
  await browser.context.addInitScript(countEmbeddings);
  await eachFixture(async (f) => {
    const name = f.file;
    const page = await browser.context.newPage();
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("dialog", (dialog) => {
      problems.push(`dialog: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });
    await page.goto(pathToFileURL(path.join(outDir, f.file)).href, { waitUntil: "load" });
    await page.waitForFunction(
      (ids) => ids.every((id) => window.__orviViews && window.__orviViews[id]) && window.__orviPending === 0,
      f.charts.filter((c) => c.kind !== "error").map((c) => c.id),
      { timeout: 30000 },
    ).catch(() => problems.push("the charts were not all drawn within 30 s"));

    const facts = await page.evaluate(() => ({
      scripts: document.scripts.length,
      containers: [...document.querySelectorAll(".vis")].map((e) => e.id),
      views: Object.keys(window.__orviViews || {}).sort(),
      versions: [window.vega && vega.version, window.vegaLite && vegaLite.version, window.vegaEmbed && vegaEmbed.version],
      footer: document.querySelector("footer").textContent,
      lang: document.documentElement.lang,
      images: document.images.length,
      handlers: document.querySelectorAll("[onmouseover], [onerror]").length,
    }));
    const ids = f.charts.map((c) => c.id);
    check(facts.scripts === 5, `${name}: ${facts.scripts} script elements`);
    check(JSON.stringify(facts.containers) === JSON.stringify(ids), `${name}: containers ${facts.containers}`);
    const viewed = f.charts.filter((c) => c.kind !== "error").map((c) => c.id);
    check(JSON.stringify(facts.views) === JSON.stringify(viewed.sort()), `${name}: views ${facts.views}`);
    const footer = /vega (\S+) \/ vega-lite (\S+) \/ vega-embed (\S+)$/.exec(facts.footer);
    check(footer && footer.slice(1).join() === facts.versions.join(),
      `${name}: libraries ${facts.versions} against the footer "${facts.footer}"`);
    check(facts.lang === f.lang, `${name}: lang ${facts.lang}`);
    check(facts.images === 0 && facts.handlers === 0, `${name}: markup from the data became elements`);
    for (const chart of f.charts) {
      const s = await chartState(page, chart.id);
      if (chart.kind === "error") {
        // The error stands as text: the container holds no element.
        const children = await page.evaluate((id) => document.getElementById(id).children.length, chart.id);
        check(s.error && children === 0 && !s.viewed, `${name} ${chart.id}: the chart error is not plain text`);
        continue;
      }
      check(s.drawn > 0 && !s.error, `${name} ${chart.id}: drawn ${s.drawn}, error ${s.error}`);
      check(s.rows === chart.rows, `${name} ${chart.id}: the view holds ${s.rows} rows, the data ${chart.rows}`);
      // Many marks draw on canvas, the others as SVG.
      const canvas = chart.kind === "canvas";
      check(s.canvas === (canvas ? 1 : 0) && s.svg === (canvas ? 0 : 1),
        `${name} ${chart.id}: ${s.svg} SVG and ${s.canvas} canvas drawings`);
    }
    // A chart of many marks is painted once, and what the page does to draw
    // it faster changes no pixel: the same chart drawn beside it with the
    // page's options but nothing else done to it looks the same. (Where a
    // hundred thousand marks overlap, a different count of drawing calls
    // moves the browser's rounding by a level or two here and there.)
    for (const chart of f.charts.filter((c) => c.kind === "canvas")) {
      const where = `${name} ${chart.id}`;
      const paints = await page.evaluate((id) => window.__orviCanvasPaints[id] || 0, chart.id);
      check(paints === 1, `${where}: the canvas was painted ${paints} times`);
      const twin = await page.evaluate(async (id) => {
        const asked = window.__orviEmbeds.find((e) => e.id === id);
        const shown = document.querySelector(`#${id} canvas`);
        const container = document.createElement("div");
        container.className = "vis";
        container.id = `${id}-plain`;
        document.getElementById(id).after(container);
        const options = { ...asked.options };
        delete options.patch;
        const result = await vegaEmbed(container, asked.spec, options);
        const plain = container.querySelector("canvas");
        const pixels = (c) => c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        const a = pixels(shown);
        const b = pixels(plain);
        let differing = a.length === b.length ? 0 : -1;
        for (let i = 0; differing >= 0 && i < a.length; i++) if (a[i] !== b[i]) differing++;
        result.view.finalize();
        container.remove();
        return {
          lightened: typeof asked.options.patch === "function",
          size: [shown.width, shown.height],
          plain: [plain.width, plain.height],
          differing,
        };
      }, chart.id);
      check(twin.lightened && twin.differing === 0,
        `${where}: drawn as ${JSON.stringify(twin)} against the chart drawn plainly`);
    }
    // A chart of many marks formats a tooltip only when it shows: the one
    // of the topmost mark shows that mark's row as the chart library
    // formats it, whether the pointer is on its outline or inside it.
    for (const chart of f.charts.filter((c) => c.kind === "canvas")) {
      const where = `${name} ${chart.id}`;
      await page.evaluate((id) => document.getElementById(id).scrollIntoView({ block: "center", behavior: "instant" }), chart.id);
      const marks = (await shownTexts(page, chart.id)).tooltips;
      const top = marks[marks.length - 1];
      const want = await page.evaluate(({ id, row }) => {
        const format = window.__orviViews[id].locale().format("");
        return Object.keys(row).sort().map((key) => [key, format(row[key])]);
      }, { id: chart.id, row: top.row });
      const places = top.hollow ? [["outline", top], ["inside", top.middle]] : [["inside", top.middle]];
      for (const [place, at] of places) {
        await page.mouse.move(at.x, at.y);
        const shown = await page
          .waitForFunction(() => {
            const el = document.getElementById("vg-tooltip-element");
            return el && el.classList.contains("visible") &&
              [...el.querySelectorAll("tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent));
          }, null, { timeout: 5000 })
          .then((h) => h.jsonValue())
          .catch(() => null);
        check(shown !== null && JSON.stringify(shown.sort()) === JSON.stringify(want),
          `${where}: with the pointer ${place} the topmost mark, the tooltip shows ${JSON.stringify(shown)}, want ${JSON.stringify(want)}`);
        await page.mouse.move(0, 0);
        await page
          .waitForFunction(() => {
            const el = document.getElementById("vg-tooltip-element");
            return !el || !el.classList.contains("visible");
          }, null, { timeout: 5000 })
          .catch(() => check(false, `${where}: the tooltip stays open with the pointer away`));
      }
    }
    const titled = f.charts.filter((c) => c.kind === "titled");
    for (const [i, chart] of titled.entries()) {
      // The pointer visits the charts of every few names, different ones on each page.
      await checkShownNames(page, name, chart, i % 5 === fixtures.indexOf(f) % 5);
    }

    // A brief page's threshold chart: the measured line, the dashed
    // threshold rule and the labels of the highlighted points.
    for (const chart of f.charts.filter((c) => c.kind === "threshold")) {
      const s = await chartState(page, chart.id);
      const where = `${name} ${chart.id}`;
      check(s.lines === 1, `${where}: ${s.lines} lines drawn`);
      check(s.rules === 1 && s.ruleDashed && s.ruleLevels === 1,
        `${where}: ${s.rules} rules drawn at ${s.ruleLevels} levels, dashed ${s.ruleDashed}`);
      check(JSON.stringify(s.labelTexts) === JSON.stringify(chart.labels),
        `${where}: labels ${JSON.stringify(s.labelTexts)}, want ${JSON.stringify(chart.labels)}`);
    }
    // The chart that asks for options from elsewhere draws with the page's
    // own (no action menu), and the tooltip under the pointer lists every
    // column as a key, with no picture in it.
    for (const chart of f.charts.filter((c) => c.kind === "reach")) {
      const where = `${name} ${chart.id}`;
      const menus = await page.locator(`#${chart.id} .vega-actions, #${chart.id} details`).count();
      check(menus === 0, `${where}: ${menus} action menus`);
      const marks = (await shownTexts(page, chart.id)).tooltips;
      const biggest = marks.reduce((a, b) => (b.area > a.area ? b : a), marks[0]);
      await page.mouse.move(biggest.x, biggest.y);
      const shown = await page
        .waitForFunction(() => {
          const el = document.getElementById("vg-tooltip-element");
          return el && el.classList.contains("visible") && {
            keys: [...el.querySelectorAll("td.key")].map((td) => td.textContent),
            pictures: el.querySelectorAll("img").length,
            headings: el.querySelectorAll("h2").length,
          };
        }, null, { timeout: 5000 })
        .then((h) => h.jsonValue())
        .catch(() => null);
      check(shown !== null && sorted(shown.keys) === sorted(["image", "title", "n"]) &&
        shown.pictures === 0 && shown.headings === 0,
        `${where}: the tooltip shows ${JSON.stringify(shown)}, want the keys image, title and n`);
      await page.mouse.move(0, 0);
    }
    // A chart whose axis labels the model's expression writes shows them so,
    // and nothing on its page is a chart error.
    for (const chart of f.charts.filter((c) => c.kind === "labelled")) {
      const shown = await shownTexts(page, chart.id);
      check(chart.labels.every((l) => shown.labels.includes(l)),
        `${name} ${chart.id}: axis labels ${JSON.stringify(shown.labels)}, want ${JSON.stringify(chart.labels)}`);
      const errors = await page.evaluate(() => document.body.innerText.includes("Chart error"));
      check(!errors, `${name}: a chart error on the page`);
    }
    for (const t of f.tables || []) {
      const rows = await page.locator(`#${t.section} table.brief-table tbody tr`).count();
      check(rows === t.rows, `${name} ${t.section}: ${rows} table rows`);
    }

    for (const chart of f.charts.filter((c) => c.kind === "own-config")) {
      const own = await page.evaluate((id) => {
        const view = window.__orviViews[id];
        const fills = [...document.querySelectorAll(`#${id} .role-axis-label text`)].map((t) =>
          t.getAttribute("fill"),
        );
        return { width: view.width(), red: fills.filter((f) => f === "#ff0000").length, fills: fills.length };
      }, chart.id);
      check(own.width > 300, `${name} ${chart.id}: the spec's own width ${own.width} was kept`);
      check(own.fills > 0 && own.red === own.fills, `${name} ${chart.id}: the spec's own axis colour lost`);
    }
    if (f.file === "harmonised.html") {
      // One colour per region in both charts.
      const colours = await page.evaluate((ids) => {
        const regions = ["North", "South", "East", "West"];
        return ids.map((id) => regions.map((r) => window.__orviViews[id].scale("color")(r)));
      }, f.charts.map((c) => c.id));
      const [first, second] = colours;
      check(["South", "East"].every((r, i) => first[i + 1] === second[i + 1]) && new Set(first).size === 4,
        `${name}: colours ${JSON.stringify(colours)}`);
    }

    if (titled.length > 0) {
      await checkAllLabels(page, name, f.charts);
    } else {
      await checkToggles(page, name, f.charts);
      await checkLabelPlaces(page, name, f.charts);
    }
    // The long pages of titled charts keep only their first screen.
    await page.screenshot({ path: path.join(outDir, f.file.replace(/\.html$/, ".png")), fullPage: titled.length === 0 });
    if (f.file === "bars.html") await checkSupersededDrawings(page, name, f.charts[0].id);
    for (const p of problems) check(false, `${name}: ${p}`);
    await page.close();
  });
  for (const url of browser.offNetwork) check(false, `a request left the file system: ${url}`);
  await close(browser);
}

// A chart's rows carry only the columns its specs read: a page and its
// twin, whose rows carry every column of their tables, look the same pixel
// for pixel, with the value labels off and on.
async function compareTwins() {
  const twins = fixtures.filter((f) => f.twin);
  if (twins.length === 0) return;
  const browser = await launch(true);
  await browser.context.addInitScript(countEmbeddings);
  for (const f of twins) {
    const ids = f.charts.map((c) => c.id);
    const shots = [];
    for (const file of [f.file, f.twin]) {
      const page = await browser.context.newPage();
      await page.goto(pathToFileURL(path.join(outDir, file)).href, { waitUntil: "load" });
      await page.waitForFunction(
        (ids) => ids.every((id) => window.__orviViews && window.__orviViews[id]) && window.__orviPending === 0,
        ids,
        { timeout: 30000 },
      );
      await settle(page);
      const keys = await page.evaluate(
        (ids) => ids.map((id) => Object.keys(window.__orviViews[id].data("source")[0] || {}).sort()),
        ids,
      );
      const plain = await page.screenshot({ fullPage: true });
      await page.locator("#labels-toggle-all").click();
      await settle(page);
      const labelled = await page.screenshot({ fullPage: true });
      shots.push({ file, keys, plain, labelled });
      await page.close();
    }
    const [cut, all] = shots;
    for (const [i, id] of ids.entries()) {
      check(cut.keys[i].length < all.keys[i].length && cut.keys[i].every((k) => all.keys[i].includes(k)),
        `${f.file} ${id}: rows of ${JSON.stringify(cut.keys[i])}, the twin's of ${JSON.stringify(all.keys[i])}`);
    }
    for (const state of ["plain", "labelled"]) {
      const same = cut[state].equals(all[state]);
      if (!same) {
        for (const s of shots) writeFileSync(path.join(outDir, s.file.replace(/\.html$/, `-${state}.png`)), s[state]);
      }
      check(same, `${f.file}: drawn ${state} unlike ${f.twin}`);
    }
  }
  for (const url of browser.offNetwork) check(false, `a request left the file system: ${url}`);
  await close(browser);
}

async function withoutScript() {
  const browser = await launch(false);
  await eachFixture(async (f) => {
    const name = `${f.file} without script`;
    const page = await browser.context.newPage();
    await page.goto(pathToFileURL(path.join(outDir, f.file)).href, { waitUntil: "load" });
    check(await page.locator("p.noscript").isVisible(), `${name}: the note is hidden`);
    for (const chart of f.charts) {
      const card = page.locator(`#${chart.section}`);
      const values = card.locator("details.values");
      // A brief chart has no values table; its data stand in the page's
      // tables. The tables of the many titled charts are opened without the
      // pointer, which the others have shown to work.
      const byPointer = chart.kind !== "threshold" && chart.kind !== "titled";
      if (byPointer && (await values.count()) === 1) await values.locator("summary").click();
      const shown = await card.evaluate((card, open) => {
        const values = card.querySelectorAll("details.values");
        if (open && values.length === 1) values[0].open = true;
        const table = values.length === 1 ? values[0].querySelector("table") : null;
        return {
          drawings: card.querySelectorAll(".vis svg, .vis canvas").length,
          values: values.length,
          visible: !!table && table.getClientRects().length > 0,
          rows: table ? table.querySelectorAll("tbody tr").length : 0,
          headers: table ? [...table.querySelectorAll("th")].map((th) => th.textContent) : [],
        };
      }, chart.kind === "titled");
      check(shown.drawings === 0, `${name} ${chart.id}: a drawing without script`);
      if (chart.kind === "threshold") continue;
      if (!check(shown.values === 1, `${name} ${chart.id}: no values table`)) continue;
      check(shown.visible, `${name} ${chart.id}: the values table is hidden`);
      check(shown.rows === Math.min(chart.rows, 200), `${name} ${chart.id}: ${shown.rows} value rows`);
      if (chart.columns) {
        check(JSON.stringify(shown.headers) === JSON.stringify(chart.columns),
          `${name} ${chart.id}: value headers ${JSON.stringify(shown.headers)}, want ${JSON.stringify(chart.columns)}`);
      }
    }
    for (const t of f.tables || []) {
      const table = page.locator(`#${t.section} table.brief-table`);
      check(await table.isVisible(), `${name} ${t.section}: the brief table is hidden`);
      const rows = await table.locator("tbody tr").count();
      check(rows === t.rows, `${name} ${t.section}: ${rows} table rows`);
    }
    await page.close();
  });
  for (const url of browser.offNetwork) check(false, `a request left the file system: ${url}`);
  await close(browser);
}

try {
  await withScript();
  await compareTwins();
  await withoutScript();
} catch (err) {
  check(false, `the browser run stopped: ${err.stack || err}`);
}

for (const f of failures) console.log(`FAIL ${f}`);
console.log(`render_browser: ${fixtures.length} pages, ${checks} checks, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
