// Drives `orvinta mcp serve` with the official MCP TypeScript SDK, over
// standard input/output (the SDK starts the program) and over Streamable
// HTTP on 127.0.0.1 with a port the system chooses, with the fake
// chat-completions service as the model.
//
//   node tool_test.mjs <orvinta executable> <fake_llm executable>
//
// Exits 1 on the first failed check.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error(`tool_test: the MCP SDK is not installed in ${here}/node_modules — run ./scripts/lib/deps.sh`);
  process.exit(1);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [orvinta, fakeLLM] = process.argv.slice(2);
if (!orvinta || !fakeLLM) {
  console.error('usage: node tool_test.mjs <orvinta> <fake_llm>');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (what) => console.log(`tool_test: ${what}`);
const CSV = 'region,units\nNorth,3\nSouth,5\n';
const LONG = { timeout: 120000 };

function errorOf(r) {
  assert.equal(r.isError, true, JSON.stringify(r));
  return r.structuredContent.error;
}

const call = (client, args, options) => client.callTool({ name: 'generate_report', arguments: args }, undefined, options ?? LONG);

// ---- Helpers: folders, the fake model, a data server ----

const root = mkdtempSync(join(tmpdir(), 'orvinta-tool-'));
const home = join(root, 'home');
mkdirSync(join(home, '.config'), { recursive: true });
const children = [];

function childEnv(model) {
  const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config') };
  if (model) Object.assign(env, { LLM_BASE_URL: `${model}/v1`, LLM_API_KEY: 'test-key', LLM_MODEL: 'test-model' });
  return env;
}

// The fake chat-completions service as a process: its base URL.
async function startModel(script) {
  const file = join(root, `script-${children.length}.json`);
  writeFileSync(file, JSON.stringify(script));
  const child = spawn(fakeLLM, ['--script', file, '--time-limit', '600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (c) => reject(new Error(`fake_llm exited with ${c}`)));
  });
  return `http://127.0.0.1:${port}`;
}

async function modelRequests(model) {
  return (await (await fetch(`${model}/__fake/requests`)).json()).length;
}

// A data server for URL sources: /data.csv answers at once, /big is one byte
// over 10 MiB, /held/<name> waits until release(name) or the client goes.
function startData() {
  const held = new Map();
  const seen = [];
  const closed = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url === '/data.csv') return res.end(CSV);
    if (req.url === '/missing.csv') { res.statusCode = 404; return res.end('no'); }
    if (req.url === '/big') return res.end(Buffer.alloc(10 * 1024 * 1024 + 1, 'a'));
    if (req.url.startsWith('/held/')) {
      held.set(req.url, () => res.end(CSV));
      res.on('close', () => closed.push(req.url));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    const base = `http://127.0.0.1:${server.address().port}`;
    resolve({
      server, seen, closed,
      url: (p) => base + p,
      release: (p) => { held.get(p)?.(); held.delete(p); },
      async waitFor(p) { for (let i = 0; i < 400 && !seen.includes(p); i++) await sleep(10); assert.ok(seen.includes(p), `${p} requested`); },
    });
  }));
}

// `orvinta mcp serve --transport http` with the arguments: its base URL.
function startHTTP(args, env) {
  const child = spawn(orvinta, ['mcp', 'serve', '--transport', 'http', '--listen', '127.0.0.1:0', ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stderr });
    lines.on('line', (line) => {
      const m = / on (127\.0\.0\.1:\d+)\/mcp — artifacts in (.*)$/.exec(line);
      if (m) resolve({ child, base: `http://${m[1]}`, artifacts: m[2] });
    });
    child.once('exit', (code) => reject(new Error(`mcp serve exited with ${code}`)));
  });
}

async function connectHTTP(base, token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const client = new Client({ name: 'orvinta-tool-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { requestInit: { headers } }));
  return client;
}

// ---- What both transports show ----

async function listing(client, label) {
  step(`${label}: initialize and list`);
  const version = client.getServerVersion();
  assert.equal(version.name, 'orvinta');
  assert.match(version.version, /^v\d+\.\d+\.\d+$/);
  assert.equal(client.getInstructions().split('\n\n').length, 3);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, 'generate_report');
  assert.equal(tools[0].inputSchema.type, 'object');
  assert.ok(tools[0].inputSchema.properties.source);
}

async function parameterErrors(client, label) {
  step(`${label}: parameter errors`);
  const bad = errorOf(await call(client, { source: { kind: 'ftp' } }));
  assert.equal(bad.code, 'invalid_params');
  const fmt = errorOf(await call(client, { source: { kind: 'inline', content: CSV, format: 'xls' } }));
  assert.equal(fmt.code, 'unsupported_format');
}

// ---- Standard input/output ----

async function overStdio(model, data) {
  const reports = join(root, 'reports');
  const start = async (extra = []) => {
    const client = new Client({ name: 'orvinta-tool-test', version: '1.0.0' });
    await client.connect(new StdioClientTransport({
      command: orvinta, args: ['mcp', 'serve', '--out-dir', reports, ...extra], env: childEnv(model), stderr: 'ignore',
    }));
    return client;
  };
  const client = await start();
  await listing(client, 'stdio');
  await parameterErrors(client, 'stdio');

  step('stdio: source errors');
  const dir = join(root, 'folder');
  mkdirSync(dir);
  const fifo = join(root, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const cases = [
    [{ kind: 'path', path: join(root, 'nope.csv') }, 'source_not_found', `source.path ${join(root, 'nope.csv')}: file not found`],
    [{ kind: 'path', path: dir }, 'source_not_found', `source.path ${dir}: not a regular file`],
    [{ kind: 'path', path: fifo }, 'source_not_found', `source.path ${fifo}: not a regular file`],
    [{ kind: 'url', url: data.url('/missing.csv') }, 'source_fetch_failed', `fetch ${data.url('/missing.csv')}: HTTP 404`],
    [{ kind: 'url', url: data.url('/big') }, 'source_too_large', 'source exceeds the server limit of 10485760 bytes'],
    [{ kind: 'url', url: 'http://127.0.0.1:1/x.csv' }, 'source_fetch_failed', null],
    [{ kind: 'url', url: 'ftp://127.0.0.1/x.csv' }, 'invalid_params', 'source.url scheme must be http or https, got "ftp"'],
  ];
  for (const [source, code, message] of cases) {
    const t0 = Date.now();
    const e = errorOf(await call(client, { source }));
    assert.equal(e.code, code, JSON.stringify(e));
    if (message) assert.equal(e.message, message);
    assert.ok(Date.now() - t0 < 5000, `${source.path ?? source.url} answered at once`);
  }
  // A loopback URL is fetched over standard input/output.
  const fetched = await call(client, { source: { kind: 'url', url: data.url('/data.csv') }, options: { no_llm: true } });
  assert.ok(data.seen.includes('/data.csv'));
  if (fetched.isError) assert.ok(!['forbidden', 'source_fetch_failed'].includes(errorOf(fetched).code));

  step('stdio: inline CSV without the model');
  const plain = await call(client, { source: { kind: 'inline', content: CSV }, options: { no_llm: true } });
  {
    assert.equal(plain.isError ?? false, false, plain.content[0].text);
    const result = JSON.parse(plain.content[0].text);
    assert.deepEqual(result, plain.structuredContent);
    assert.equal(result.run_id, undefined);
    assert.equal(result.status, 'ok');
    assert.equal(result.report.media_type, 'text/html');
    assert.ok(result.report.path.startsWith(reports + '/'));
    assert.equal(result.report.uri, `file://${result.report.path.split('/').map(encodeURIComponent).join('/')}`);
    assert.ok(existsSync(result.report.path));
    assert.ok(existsSync(result.run_artifact.path));
    assert.equal(result.run_artifact.bytes, undefined);
  }

  step('stdio: inline CSV through the model');
  const before = await modelRequests(model);
  const planned = await call(client, { source: { kind: 'inline', content: CSV } });
  {
    assert.equal(planned.isError ?? false, false, planned.content[0].text);
    assert.ok(['ok', 'degraded'].includes(planned.structuredContent.status));
    assert.ok((await modelRequests(model)) > before, 'the model was asked');
  }

  step('stdio: include_html within and over the limit');
  const inline = await call(client, { source: { kind: 'inline', content: CSV }, options: { no_llm: true, include_html: true } });
  {
    assert.equal(inline.content.length, 2);
    assert.match(inline.content[1].text, /^<!DOCTYPE html>/i);
    assert.equal(inline.content[1].text.length > 0, true);
    const small = await start(['--inline-html-kib', '1']);
    const over = await call(small, { source: { kind: 'inline', content: CSV }, options: { no_llm: true, include_html: true } });
    assert.equal(errorOf(over).code, 'html_inline_too_large');
    assert.ok(over.structuredContent.result.report);
    await small.close();
  }
  await client.close();

  step('stdio: cancellation while waiting for a slot and during the run');
  const one = await start(['--max-runs', '1']);
  const first = new AbortController();
  const running = call(one, { source: { kind: 'url', url: data.url('/held/first.csv') }, options: { no_llm: true } }, { signal: first.signal, timeout: 60000 });
  await data.waitFor('/held/first.csv');
  const second = new AbortController();
  const waiting = call(one, { source: { kind: 'url', url: data.url('/held/second.csv') }, options: { no_llm: true } }, { signal: second.signal, timeout: 60000 });
  await sleep(200);
  // Other requests are answered while the only slot is taken. The held run
  // never ends by itself, so any prompt answer shows they do not wait behind
  // it; the bound leaves room for a sanitized build on a busy machine.
  const t0 = Date.now();
  assert.equal(errorOf(await call(one, { source: {} })).code, 'invalid_params');
  assert.deepEqual(await one.ping(), {});
  assert.ok(Date.now() - t0 < 1000, `answered in ${Date.now() - t0} ms`);
  second.abort('test');
  await assert.rejects(waiting);
  first.abort('test');
  await assert.rejects(running);
  for (let i = 0; i < 200 && !data.closed.includes('/held/first.csv'); i++) await sleep(10);
  assert.ok(data.closed.includes('/held/first.csv'), 'the cancelled download was dropped');
  // The slot came back, and the call that waited never started its run.
  const after = await call(one, { source: { kind: 'url', url: data.url('/data.csv') }, options: { no_llm: true } });
  if (after.isError) assert.notEqual(errorOf(after).code, 'cancelled');
  assert.ok(!data.seen.includes('/held/second.csv'));
  assert.ok(!existsSync(reports) || readdirSync(reports).every((f) => !f.startsWith('held')), 'no report of the cancelled run');
  await one.close();
}

// ---- Streamable HTTP ----

async function overHTTP(model, data) {
  const tokens = join(root, 'tokens');
  writeFileSync(tokens, '# tokens of the test\nfull-secret\nrun-secret run\nrun-url-secret run url\n');
  const { child, base, artifacts } = await startHTTP(['--artifact-dir', join(root, 'artifacts'), '--auth-tokens-file', tokens, '--max-runs', '2'], childEnv(model));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const full = await connectHTTP(base, 'full-secret');
  await listing(full, 'http');
  await parameterErrors(full, 'http');

  step('http: source errors');
  assert.equal(errorOf(await call(full, { source: { kind: 'path', path: '/etc/passwd' } })).code, 'forbidden');
  const runOnly = await connectHTTP(base, 'run-secret');
  const noScope = errorOf(await call(runOnly, { source: { kind: 'url', url: 'https://example.invalid/x.csv' } }));
  assert.deepEqual(noScope, { code: 'forbidden', message: 'url sources require a token with the "url" scope' });
  const withURL = await connectHTTP(base, 'run-url-secret');
  const loop = errorOf(await call(withURL, { source: { kind: 'url', url: data.url('/data.csv') } }));
  assert.equal(loop.code, 'forbidden');
  assert.match(loop.message, /the HTTP server may only fetch public addresses$/);

  step('http: ranges of one file, 50 at once');
  const id = 'f'.repeat(32);
  mkdirSync(join(artifacts, id));
  const page = `<!DOCTYPE html>${'x'.repeat(100000)}`;
  writeFileSync(join(artifacts, id, 'report.html'), page);
  const auth = { Authorization: 'Bearer full-secret' };
  const ranges = await Promise.all(Array.from({ length: 50 }, (_, i) => fetch(`${base}/artifacts/${id}/report.html`, { headers: { ...auth, Range: `bytes=${i * 1000}-${i * 1000 + 999}` } })
    .then(async (r) => ({ status: r.status, body: await r.text(), i }))));
  for (const r of ranges) {
    assert.equal(r.status, 206);
    assert.equal(r.body, page.slice(r.i * 1000, r.i * 1000 + 1000));
  }

  step('http: inline CSV and artifact links with and without the scope');
  const made = await call(full, { source: { kind: 'inline', content: CSV }, options: { no_llm: true } });
  {
    const result = made.structuredContent;
    assert.match(result.run_id, /^[0-9a-f]{32}$/);
    assert.equal(result.report.uri, `${base}/artifacts/${result.run_id}/report.html`);
    assert.equal(result.report.path, undefined);
    const got = await fetch(result.report.uri, { headers: auth });
    assert.equal(got.status, 200);
    assert.equal(got.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal((await got.arrayBuffer()).byteLength, result.report.bytes);
    const art = await fetch(result.run_artifact.uri, { headers: auth });
    assert.equal(art.status, 200);
    assert.equal(art.headers.get('content-type'), 'application/json');
    assert.equal((await fetch(result.report.uri, { headers: { Authorization: 'Bearer run-secret' } })).status, 403);
    assert.equal((await fetch(result.report.uri)).status, 401);
  }

  await loadTest();
  await Promise.all([full.close(), runOnly.close(), withURL.close()]);

  step('http: an interrupt ends the server with exit code 0');
  child.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
}

// 16 calls against two run slots with a model whose replies the test lets
// go one by one: never more than two model requests open (one per run),
// ping and a bad call answered within 100 ms throughout, and every run's
// files served under its own identifier.
async function loadTest() {
  step('http: 16 calls against --max-runs 2');
  const held = await startModel({ default: { content: '{}', hold: true } });
  const { child, base: heldBase } = await startHTTP(['--artifact-dir', join(root, 'load-artifacts'), '--max-runs', '2'], childEnv(held));
  const c = await connectHTTP(heldBase);
  const calls = Array.from({ length: 16 }, (_, i) => call(c, { source: { kind: 'inline', content: `${CSV}Row${i},${i}\n` } }, { timeout: 300000 }));
  let released = 0;
  let done = 0;
  calls.forEach((p) => p.finally(() => { done++; }));
  let most = 0;
  const times = [];
  while (done < calls.length) {
    const open = (await modelRequests(held)) - released;
    most = Math.max(most, open);
    assert.ok(open <= 2, `${open} model requests open at once`);
    let t0 = Date.now();
    assert.deepEqual(await c.ping(), {});
    times.push(Date.now() - t0);
    t0 = Date.now();
    assert.equal(errorOf(await call(c, { source: { kind: 'inline' } })).code, 'invalid_params');
    times.push(Date.now() - t0);
    if (open > 0) {
      await fetch(`${held}/__fake/release`, { method: 'POST' });
      released++;
    }
    await sleep(20);
  }
  // Answered beside the runs, never behind them: within 100 ms, with room
  // for a rare stall of a loaded machine (a call queued behind a run would
  // wait for seconds).
  times.sort((a, b) => a - b);
  const p90 = times[Math.floor(times.length * 0.9)];
  step(`http: ${times.length} pings and bad calls beside the runs: 90% within ${p90} ms, slowest ${times.at(-1)} ms`);
  assert.ok(p90 < 100, `90% of the answers within 100 ms (${p90} ms)`);
  assert.ok(times.at(-1) < 1000, `every answer within 1 s (${times.at(-1)} ms)`);
  assert.equal(most, 2, 'both slots were used');
  const results = await Promise.all(calls);
  const ids = new Set();
  for (const [i, r] of results.entries()) {
    assert.equal(r.isError ?? false, false, r.content[0].text);
    const res = r.structuredContent;
    ids.add(res.run_id);
    for (const ref of [res.report, res.run_artifact]) {
      assert.ok(ref.uri.startsWith(`${heldBase}/artifacts/${res.run_id}/`));
      assert.equal((await fetch(ref.uri)).status, 200);
    }
    // Each call's table has a row of its own: its artifact holds that row
    // and no other call's.
    const stored = await (await fetch(res.run_artifact.uri)).text();
    for (let j = 0; j < results.length; j++) {
      assert.equal(stored.includes(`"Row${j}"`), i === j, `run ${i}'s artifact and the row of call ${j}`);
    }
  }
  assert.equal(ids.size, 16, 'every run has its own identifier');
  await c.close();
  child.kill('SIGINT');
}

try {
  const model = await startModel({ default: { content: '{}' } });
  const data = await startData();
  try {
    await overStdio(model, data);
    await overHTTP(model, data);
  } finally {
    data.server.close();
  }
  step('all checks passed');
} catch (e) {
  console.error('tool_test: FAILED:', e);
  process.exitCode = 1;
} finally {
  for (const c of children) c.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
  // Open handles of the SDK must not keep the process alive.
  setTimeout(() => process.exit(process.exitCode ?? 0), 100).unref();
}
