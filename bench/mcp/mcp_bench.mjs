// MCP round trips on the real orvaned: tools/list p50/p99 on one session, and calls per second of
// 64 concurrent sessions calling tools/list and the repository search tool on a small indexed
// fixture (fake embeddings and chat servers, no latency), beside GET /api/index-status on the same
// server in the same run.
// Usage: node bench/mcp/mcp_bench.mjs ORVANED_BINARY [ROUNDS] FAKE_VOYAGE FAKE_OPENAI
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.argv[2];
const rounds = Number(process.argv[3] ?? 2000);
const fakeVoyage = process.argv[4];
const fakeOpenAI = process.argv[5];
const fakes = [];

function startFake(bin, args) {
  const p = spawn(bin, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  fakes.push(p);
  return new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => { out += d; const m = /listening on (\d+)\n/.exec(out); if (m) resolve(`http://127.0.0.1:${m[1]}`); });
    p.on('exit', (c) => reject(new Error(bin + ' exited ' + c)));
  });
}
const voyageUrl = await startFake(fakeVoyage, []);
const llmUrl = await startFake(fakeOpenAI, ['--reply', '{"ranked_indices":[0,1,2]}']);

const port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const home = mkdtempSync(join(tmpdir(), 'orvane-mcp-bench-'));
const repo = join(home, 'repo');
mkdirSync(repo);
for (let f = 0; f < 20; ++f) {
  let src = '';
  for (let k = 0; k < 5; ++k) src += `def fn_${f}_${k}(x):\n    return fn_${f}_${(k + 1) % 5}(x) + ${k}\n\n\n`;
  writeFileSync(join(repo, `mod_${f}.py`), src);
}
mkdirSync(join(home, '.tamsolk', 'orvane'), { recursive: true });
writeFileSync(join(home, '.tamsolk', 'orvane', 'settings.json'), JSON.stringify({
  version: 8, repos: [repo], mcp_index_wait_secs: 60,
  embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['vk'], voyage_base_url: `${voyageUrl}/v1` },
  llm: { provider: 'openai', rerank_model: 'm', api_keys: ['lk'], openai_base_url: `${llmUrl}/v1` },
}));
const proc = spawn(binary, ['--port', String(port)], { env: { ...process.env, HOME: home, NO_COLOR: '1' } });
await new Promise((resolve, reject) => {
  let out = '';
  proc.stdout.on('data', (d) => { out += d; if (out.includes('Orvane listening')) resolve(); });
  proc.on('exit', (c) => reject(new Error('orvaned exited ' + c)));
});
const base = `http://127.0.0.1:${port}`;
const mcpHeaders = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };

async function openSession() {
  const r = await fetch(`${base}/mcp`, { method: 'POST', headers: mcpHeaders, body: JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'b', version: '1' } } }) });
  await r.text();
  return r.headers.get('mcp-session-id');
}
async function toolsList(sid) {
  const r = await fetch(`${base}/mcp`, { method: 'POST', headers: { ...mcpHeaders, 'mcp-session-id': sid },
    body: '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' });
  const t = await r.text();
  if (!t.includes('codebase-retrieval')) throw new Error('bad tools/list answer');
}
let callId = 100;
async function search(sid) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: ++callId, method: 'tools/call', params: {
    name: 'codebase-retrieval', arguments: { information_request: 'function returning x plus one', workspace_full_path: repo } } });
  const r = await fetch(`${base}/mcp`, { method: 'POST', headers: { ...mcpHeaders, 'mcp-session-id': sid }, body });
  const t = await r.text();
  if (!t.includes('#L')) throw new Error('bad search answer: ' + t.slice(0, 300));
}
async function indexStatus() {
  const r = await fetch(`${base}/api/index-status`);
  await r.text();
  if (r.status !== 200) throw new Error('index-status ' + r.status);
}
function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }
async function latency(fn, n = rounds) {
  const times = [];
  for (let i = 0; i < n; ++i) {
    const t0 = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  times.sort((a, b) => a - b);
  return { p50: pct(times, 0.5), p99: pct(times, 0.99) };
}
async function throughput(fns, perSession = rounds / 8) {
  const t0 = process.hrtime.bigint();
  let calls = 0;
  await Promise.all(fns.map(async (fn) => { for (let i = 0; i < perSession; ++i) { await fn(); ++calls; } }));
  return calls / (Number(process.hrtime.bigint() - t0) / 1e9);
}

try {
  const sid = await openSession();
  // The first search triggers the fixture's run and waits for it.
  for (let tries = 0; ; ++tries) {
    try { await search(sid); break; } catch (e) { if (tries > 20) throw e; }
  }
  for (let i = 0; i < 200; ++i) { await toolsList(sid); await indexStatus(); }  // warm-up
  const f = (x) => x.toFixed(0);
  const list = await latency(() => toolsList(sid));
  const status = await latency(indexStatus);
  const searchOne = await latency(() => search(sid), Math.max(20, Math.floor(rounds / 20)));
  const sessions = await Promise.all(Array.from({ length: 64 }, openSession));
  const listRate = await throughput(sessions.map((s) => () => toolsList(s)));
  const statusRate = await throughput(sessions.map(() => indexStatus));
  const searchPerSession = Math.max(4, Math.floor(rounds / 200));
  const searchRate = await throughput(sessions.map((s) => () => search(s)), searchPerSession);
  const statusRate2 = await throughput(sessions.map(() => indexStatus), searchPerSession);
  console.log(`tools/list round trip (us):          p50 ${f(list.p50)}  p99 ${f(list.p99)}`);
  console.log(`GET /api/index-status baseline (us): p50 ${f(status.p50)}  p99 ${f(status.p99)}`);
  console.log(`ratio p50 ${(list.p50 / status.p50).toFixed(2)}  p99 ${(list.p99 / status.p99).toFixed(2)}`);
  console.log(`codebase-retrieval round trip (us):  p50 ${f(searchOne.p50)}  p99 ${f(searchOne.p99)}  ratio p50 ${(searchOne.p50 / status.p50).toFixed(1)}`);
  console.log(`64 sessions tools/list calls/s ${f(listRate)}  beside GET /api/index-status ${f(statusRate)}  ratio ${(listRate / statusRate).toFixed(2)}`);
  console.log(`64 sessions codebase-retrieval calls/s ${f(searchRate)}  beside GET /api/index-status ${f(statusRate2)}  ratio ${(searchRate / statusRate2).toFixed(3)}`);
} finally {
  proc.kill('SIGTERM');
  for (const p of fakes) p.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
