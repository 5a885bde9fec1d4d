// Drives the server with the official MCP TypeScript SDK, over standard
// input/output and over Streamable HTTP on 127.0.0.1 with a free port.
//
//   node sdk_test.mjs <path of orvinta_mcpserver_sdk_server>
//
// The SDK comes from node_modules next to this file (npm ci, run by
// scripts/lib/deps.sh). Exits non-zero on the first failed check.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error(`sdk_test: the MCP SDK is not installed in ${here}/node_modules — run ./scripts/lib/deps.sh`);
  process.exit(1);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('usage: node sdk_test.mjs <server executable>');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (what) => console.log(`sdk_test: ${what}`);

async function stats(client) {
  const r = await client.callTool({ name: 'generate_report', arguments: { action: 'stats' } });
  return JSON.parse(r.content[0].text);
}

// What both transports must show.
async function exercise(client, label) {
  step(`${label}: initialize`);
  assert.deepEqual(client.getServerVersion(), { name: 'orvinta', version: '0.0.1-test' });
  const instructions = client.getInstructions();
  assert.equal(instructions.split('\n\n').length, 3, instructions);
  assert.match(instructions, /generate_report/);

  step(`${label}: tools/list`);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, 'generate_report');
  assert.match(tools[0].description, /^Generate a self-contained HTML report/);
  assert.equal(tools[0].inputSchema.type, 'object');

  step(`${label}: tools/call`);
  const echo = await client.callTool({ name: 'generate_report', arguments: { source: { kind: 'inline', content: 'a,b\n1,2\n' } } });
  assert.equal(echo.isError ?? false, false);
  assert.deepEqual(JSON.parse(echo.content[0].text), { source: { kind: 'inline', content: 'a,b\n1,2\n' } });
  assert.deepEqual(echo.structuredContent, { echo: true });

  step(`${label}: unknown tool`);
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /unknown tool/);

  step(`${label}: ping`);
  assert.deepEqual(await client.ping(), {});

  step(`${label}: cancellation`);
  const before = (await stats(client)).cancelled;
  const abort = new AbortController();
  const waiting = client.callTool({ name: 'generate_report', arguments: { action: 'wait' } }, undefined, { signal: abort.signal });
  await sleep(200);
  // Other requests are answered while the call waits.
  const t0 = Date.now();
  assert.deepEqual(await client.ping(), {});
  assert.ok(Date.now() - t0 < 1000, 'ping answered while a call runs');
  abort.abort('test');
  await assert.rejects(waiting);
  for (let i = 0; i < 100 && (await stats(client)).cancelled === before; i++) await sleep(50);
  assert.equal((await stats(client)).cancelled, before + 1, 'the server saw the cancellation');
}

async function overStdio() {
  const transport = new StdioClientTransport({ command: serverPath, args: ['stdio'], stderr: 'inherit' });
  const client = new Client({ name: 'orvinta-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  await exercise(client, 'stdio');
  await client.close();
}

function startHTTP(artifacts, tokens) {
  const child = spawn(serverPath, ['http', '127.0.0.1:0', artifacts, tokens], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^listening (http:\/\/\S+)$/.exec(line);
      if (m) resolve({ child, base: m[1] });
      else reject(new Error(`unexpected first line: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function overHTTP() {
  const dir = mkdtempSync(join(tmpdir(), 'orvinta-sdk-'));
  let server;
  try {
    const tokens = join(dir, 'tokens');
    writeFileSync(tokens, '# test tokens\nfull-secret\nrunner-secret run\n');
    server = await startHTTP(join(dir, 'artifacts'), tokens);
    const { child, base } = server;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    const endpoint = new URL(`${base}/mcp`);
    const auth = (token) => ({ requestInit: { headers: { Authorization: `Bearer ${token}` } } });

    step('http: a client without a token is refused');
    await assert.rejects(new Client({ name: 'anon', version: '1' }).connect(new StreamableHTTPClientTransport(endpoint)), (e) => e.code === 401);

    const transport = new StreamableHTTPClientTransport(endpoint, auth('full-secret'));
    const client = new Client({ name: 'orvinta-sdk-test', version: '1.0.0' });
    await client.connect(transport);
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    await exercise(client, 'http');

    step('http: scopes reach the tool');
    const scopes = await client.callTool({ name: 'generate_report', arguments: { action: 'scopes' } });
    assert.equal(scopes.content[0].text, 'run artifacts url');
    const runner = new Client({ name: 'runner', version: '1' });
    await runner.connect(new StreamableHTTPClientTransport(endpoint, auth('runner-secret')));
    const limited = await runner.callTool({ name: 'generate_report', arguments: { action: 'scopes' } });
    assert.equal(limited.content[0].text, 'run');

    step('http: artifact links with and without the scope');
    const link = (await client.callTool({ name: 'generate_report', arguments: { action: 'artifact' } })).content[0].text;
    assert.match(link, new RegExp(`^${base}/artifacts/[0-9a-f]{32}/report\\.html$`));
    const page = await fetch(link, { headers: { Authorization: 'Bearer full-secret' } });
    assert.equal(page.status, 200);
    assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await page.text(), '<html>report</html>');
    assert.equal((await fetch(link, { headers: { Authorization: 'Bearer runner-secret' } })).status, 403);
    assert.equal((await fetch(link)).status, 401);
    await runner.close();

    step('http: a terminated session is gone');
    const sid = transport.sessionId;
    await transport.terminateSession();
    const after = await fetch(endpoint, {
      method: 'POST',
      headers: { Authorization: 'Bearer full-secret', 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': sid },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(after.status, 404);
    await client.close();

    step('http: an interrupt ends the server with exit code 0');
    child.kill('SIGINT');
    const end = await exited;
    assert.deepEqual(end, { code: 0, signal: null });
    server = undefined;
  } finally {
    // A failed check must not leave the server holding the test's output.
    server?.child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
}

try {
  await overStdio();
  await overHTTP();
  step('all checks passed');
  process.exit(0);
} catch (e) {
  console.error('sdk_test: FAILED:', e);
  process.exit(1);
}
