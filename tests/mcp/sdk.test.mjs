// The official MCP TypeScript client against the real orvaned binary on a free port with a
// temporary HOME, the fake embeddings server and the fake chat-model servers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { EmptyResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { assertChildSound } from '../sanitizer.mjs';

const binary = process.env.ORVANED_BINARY;
const fakeVoyageBinary = process.env.FAKE_VOYAGE_BINARY;
const fakeOpenAIBinary = process.env.FAKE_OPENAI_BINARY;
const children = [];
const homes = [];
let home;
let repo;
let port;
let voyageUrl;
let pickFirstUrl;
let pickNoneUrl;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
    srv.on('error', reject);
  });
}

function sanitize(text) {
  return text.replace(/[^\p{L}\p{N}]/gu, '_').replace(/^_+|_+$/g, '').slice(-64);
}

// Starts a child and resolves when its stdout shows `marker`; the text after it is returned.
function startChild(bin, args, env, marker) {
  const proc = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stderrText = '';
  proc.stderr.on('data', (d) => { proc.stderrText += d; });
  children.push(proc);
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${bin} did not start: ${out}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const at = out.indexOf(marker);
      if (at >= 0 && out.indexOf('\n', at) >= 0) {
        clearTimeout(timer);
        resolve(out.slice(at + marker.length, out.indexOf('\n', at)).trim());
      }
    });
    proc.on('exit', (code) => reject(new Error(`${bin} exited ${code}: ${out}`)));
  });
}

async function startFake(bin, args = []) {
  const p = await startChild(bin, ['--port', '0', ...args], {}, 'listening on');
  return `http://127.0.0.1:${p}`;
}

function writeSettings(h, settings) {
  mkdirSync(join(h, '.tamsolk', 'orvane'), { recursive: true });
  writeFileSync(join(h, '.tamsolk', 'orvane', 'settings.json'), JSON.stringify(settings));
}

function readSettings(h) {
  return JSON.parse(readFileSync(join(h, '.tamsolk', 'orvane', 'settings.json'), 'utf8'));
}

async function startServer(h, env = {}) {
  const p = await freePort();
  await startChild(binary, ['--port', String(p)], { HOME: h, NO_COLOR: '1', ...env }, 'Orvane listening');
  return p;
}

function baseSettings(repos) {
  return {
    version: 8,
    repos,
    embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['vk-test'], voyage_base_url: `${voyageUrl}/v1` },
    llm: { provider: 'openai', rerank_model: 'm', api_keys: ['lk-test'], openai_base_url: `${pickFirstUrl}/v1` },
    enabled_mcp_tools: ['file-retrieval', 'codebase-retrieval'],
    mcp_index_wait_secs: 30,
  };
}

before(async () => {
  assert.ok(binary, 'ORVANED_BINARY names the binary');
  assert.ok(fakeVoyageBinary && fakeOpenAIBinary, 'FAKE_VOYAGE_BINARY and FAKE_OPENAI_BINARY name the fakes');
  voyageUrl = await startFake(fakeVoyageBinary);
  pickFirstUrl = await startFake(fakeOpenAIBinary, ['--reply', '{"ranked_indices":[0]}']);
  pickNoneUrl = await startFake(fakeOpenAIBinary, ['--reply', '{"ranked_indices":[]}']);
  home = mkdtempSync(join(tmpdir(), 'orvane-mcp-sdk-'));
  homes.push(home);
  repo = join(home, 'repo');
  mkdirSync(join(repo, 'src'), { recursive: true });
  writeFileSync(join(repo, 'main.py'), 'def main():\n    return helper()\n\n\ndef helper():\n    return 1\n');
  writeFileSync(join(repo, 'src', 'util.py'), 'def add(a, b):\n    return a + b\n');
  writeSettings(home, baseSettings([repo]));
  port = await startServer(home);
});

after(async () => {
  const ended = children.map((c) => ({ c, signal: c.signalCode }));
  await Promise.all(children.map((c) => (c.exitCode !== null || c.signalCode !== null
    ? null : new Promise((r) => { c.once('close', r); c.kill('SIGTERM'); }))));
  for (const h of homes) rmSync(h, { recursive: true, force: true });
  for (const { c, signal } of ended) assertChildSound(c.spawnfile, { signal, stderr: c.stderrText });
});

async function connect(path, p = port) {
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${p}${path}`));
  await client.connect(transport);
  return { client, transport };
}

async function callText(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, false);
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return r.content[0].text;
}

async function api(method, path, body) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, text: await r.text() };
}

// The settings through the API: GET, change, PUT (keys stay masked and are matched back).
async function changeSettings(change) {
  const got = await api('GET', '/api/config');
  assert.equal(got.status, 200, got.text);
  const s = JSON.parse(got.text);
  change(s);
  const put = await api('PUT', '/api/config', s);
  assert.equal(put.status, 200, put.text);
}

const reminder =
  '\n\n---\nSnippets may be incomplete. Use the Read tool with the returned line ranges (expanded as needed) to get current content before making edits.';

test('initialize on /mcp and /mcp-repo gives the server name and version', async () => {
  for (const path of ['/mcp', `/mcp-repo/${sanitize(repo)}`]) {
    const { client, transport } = await connect(path);
    assert.deepEqual(client.getServerVersion(), { name: 'orvaned', version: '0.1.38' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), undefined);
    assert.ok(transport.sessionId);
    await client.close();
  }
});

test('tools/list gives both tools in order with their schemas', async () => {
  const { client } = await connect('/mcp');
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['codebase-retrieval', 'file-retrieval']);
  assert.deepEqual(Object.keys(tools[0].inputSchema.properties),
    ['information_request', 'workspace_full_path', 'filter_kind', 'filter_lang', 'filter_path']);
  assert.deepEqual(tools[0].inputSchema.required, ['information_request', 'workspace_full_path']);
  assert.equal(tools[0].inputSchema.title, 'CodebaseRetrievalArgs');
  assert.equal(tools[0].description.length, 3563);
  assert.deepEqual(Object.keys(tools[1].inputSchema.properties), ['workspace_full_path', 'file_path', 'information_request', 'top_k']);
  const repoSession = await connect(`/mcp-repo/${sanitize(repo)}`);
  const repoTools = (await repoSession.client.listTools()).tools;
  assert.deepEqual(Object.keys(repoTools[0].inputSchema.properties), ['information_request']);
  assert.equal(repoTools[1].inputSchema.title, 'RepoFileRetrievalArgs');
  await client.close();
  await repoSession.client.close();
});

test('a call with arguments that do not decode is an invalid-parameters error', async () => {
  const { client } = await connect('/mcp');
  await assert.rejects(
    client.callTool({ name: 'codebase-retrieval', arguments: { workspace_full_path: repo } }),
    (e) => e.code === -32602 && /missing field `information_request`/.test(e.message),
  );
  await assert.rejects(
    client.callTool({ name: 'grep', arguments: {} }),
    (e) => e.code === -32602 && /tool not found/.test(e.message),
  );
  await client.close();
});

test('codebase-retrieval waits for the first run of a configured repository and renders its hits', async () => {
  const { client } = await connect('/mcp');
  const text = await callText(client, 'codebase-retrieval', { information_request: 'helper function', workspace_full_path: repo });
  // The fake model keeps only the first candidate: one block, headed by file and line range.
  const header = text.split('\n')[0];
  assert.match(header, new RegExp(`^${repo.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/(main|src/util)\\.py#L\\d+-\\d+`));
  assert.match(text, /\n1: def (main|add)\(/);
  assert.ok(!text.startsWith('('), 'no wait notice once the run has ended');
  // The same repository through its own endpoint, bound to it.
  const own = await connect(`/mcp-repo/${sanitize(repo)}`);
  const again = await callText(own.client, 'codebase-retrieval', { information_request: 'helper function' });
  assert.equal(again, text);
  await own.client.close();
  await client.close();
});

test('codebase-retrieval answers the no-relevant-code text when the model selects nothing', async () => {
  await changeSettings((s) => { s.llm.openai_base_url = `${pickNoneUrl}/v1`; });
  try {
    const { client } = await connect('/mcp');
    const text = await callText(client, 'codebase-retrieval', { information_request: 'helper', workspace_full_path: repo });
    assert.equal(Buffer.byteLength(text), 223);
    assert.ok(text.startsWith('No relevant code found.'));
    const file = await callText(client, 'file-retrieval', { workspace_full_path: repo, file_path: 'main.py', information_request: 'helper' });
    assert.equal(file, 'No relevant chunks found for query in file: main.py');
    await client.close();
  } finally {
    await changeSettings((s) => { s.llm.openai_base_url = `${pickFirstUrl}/v1`; });
  }
});

test('codebase-retrieval adds an unknown directory to the settings, indexes it and answers from it', async () => {
  const extra = join(home, 'extra');
  mkdirSync(extra);
  writeFileSync(join(extra, 'lib.py'), 'def extra_thing():\n    return 42\n');
  const { client } = await connect('/mcp');
  const text = await callText(client, 'codebase-retrieval', { information_request: 'extra thing', workspace_full_path: `${extra}/` });
  assert.ok(text.startsWith(`${extra}/lib.py#L1-2\n1: def extra_thing():\n2:     return 42`), text);
  const saved = readSettings(home);
  assert.deepEqual(saved.repos, [repo, extra]);
  assert.equal(saved.version, 8);
  // A second call finds it configured and does not add it again.
  await callText(client, 'codebase-retrieval', { information_request: 'extra thing', workspace_full_path: extra });
  assert.deepEqual(readSettings(home).repos, [repo, extra]);
  await client.close();
});

test('codebase-retrieval refuses workspaces it must not add, and adds nothing', async () => {
  const { client } = await connect('/mcp');
  const cases = [
    ['   ', 'Error: workspace_full_path is required. Pass the full path to the workspace (repository) root directory.'],
    [join(home, 'missing'), `Error: workspace '${join(home, 'missing')}' does not exist or is not a directory.`],
    [home, /^Error: refusing to index the home directory itself/],
    ['/', /^Error: refusing to index the filesystem root/],
    ['/etc', /^Error: refusing to index a system directory/],
    ['/usr/lib', /^Error: refusing to index a system directory/],
    [join(home, '.tamsolk', 'orvane'), /^Error: refusing to index inside the data directory/],
  ];
  const before = readSettings(home).repos;
  for (const [ws, want] of cases) {
    const text = await callText(client, 'codebase-retrieval', { information_request: 'x', workspace_full_path: ws });
    if (typeof want === 'string') assert.equal(text, want, ws);
    else assert.match(text, want, ws);
  }
  assert.deepEqual(readSettings(home).repos, before);
  await client.close();
});

test('with the data directory elsewhere, the settings folder and the embedding cache are still never added', async () => {
  const otherHome = mkdtempSync(join(tmpdir(), 'orvane-mcp-datadir-'));
  homes.push(otherHome);
  writeSettings(otherHome, { ...baseSettings([]), mcp_index_wait_secs: 0 });
  const settingsDir = join(otherHome, '.tamsolk', 'orvane');
  const cacheDir = join(settingsDir, 'embeddings');
  mkdirSync(join(settingsDir, 'sub'), { recursive: true });
  mkdirSync(cacheDir, { recursive: true });
  const otherPort = await startServer(otherHome, { ORVANE_DATA_DIR: join(otherHome, 'data') });
  const { client } = await connect('/mcp', otherPort);
  const cases = [
    [settingsDir, /^Error: refusing to index inside the settings folder: /],
    [join(settingsDir, 'sub'), /^Error: refusing to index inside the settings folder: /],
    [join(otherHome, '.tamsolk'), /^Error: refusing to index a folder holding the settings folder: /],
    [cacheDir, /^Error: refusing to index inside the settings folder: /],
  ];
  for (const [ws, want] of cases) {
    const text = await callText(client, 'codebase-retrieval', { information_request: 'api key', workspace_full_path: ws });
    assert.match(text, want, ws);
  }
  assert.deepEqual(readSettings(otherHome).repos, []);
  // An ordinary folder of that home is still added.
  const project = join(otherHome, 'project');
  mkdirSync(project);
  writeFileSync(join(project, 'a.py'), 'def a():\n    return 1\n');
  await callText(client, 'codebase-retrieval', { information_request: 'a', workspace_full_path: project });
  assert.deepEqual(readSettings(otherHome).repos, [project]);
  await client.close();
});

test('a call whose method is not a string is an invalid request under its id', async () => {
  const { client } = await connect('/mcp');
  await assert.rejects(client.request({ method: 5 }, EmptyResultSchema), (e) => e.code === -32600);
  await assert.rejects(client.request({ method: { name: 'ping' } }, EmptyResultSchema), (e) => e.code === -32600);
  // The session goes on serving.
  assert.deepEqual(await client.ping(), {});
  await client.close();
});

test('file-retrieval shows the best chunks of one file with current lines and the reminder', async () => {
  const { client } = await connect('/mcp');
  for (const fp of ['main.py', '  main.py\t', 'main.py\n']) {
    const text = await callText(client, 'file-retrieval', { workspace_full_path: repo, file_path: fp, information_request: 'helper' });
    assert.ok(text.endsWith(reminder), text);
    assert.match(text, new RegExp(`^${repo.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/main\\.py#L\\d+-\\d+\\n\\d+: `));
  }
  const repoSide = await connect(`/mcp-repo/${sanitize(repo)}`);
  const own = await callText(repoSide.client, 'file-retrieval', { file_path: 'src/util.py', information_request: 'add', top_k: 3 });
  assert.ok(own.startsWith(`${repo}/src/util.py#L1-2\n1: def add(a, b):\n2:     return a + b`), own);
  await repoSide.client.close();
  const cases = [
    [{ workspace_full_path: repo, file_path: 'nothing.py', information_request: 'x' }, 'No indexed chunks found for file: nothing.py'],
    [{ workspace_full_path: repo, file_path: ' main.py ', information_request: 'x', top_k: 0 }, 'No relevant chunks found for query in file: main.py'],
    [{ workspace_full_path: repo, file_path: '  ', information_request: 'x' }, 'Error: file_path is required.'],
    [{ workspace_full_path: repo, file_path: 'main.py', information_request: ' ' }, 'Error: information_request is required.'],
    [{ workspace_full_path: ' ', file_path: 'main.py', information_request: 'x' }, 'Error: workspace_full_path is required.'],
    [{ workspace_full_path: repo, file_path: '../repo/main.py', information_request: 'x' }, /^Error: invalid file_path: /],
    [{ workspace_full_path: repo, file_path: 'src/./util.py', information_request: 'x' }, /^Error: invalid file_path: /],
    [{ workspace_full_path: repo, file_path: '/etc/passwd', information_request: 'x' }, /^Error: invalid file_path: /],
    [{ workspace_full_path: repo, file_path: '\\main.py', information_request: 'x' }, /^Error: invalid file_path: /],
  ];
  for (const [args, want] of cases) {
    const text = await callText(client, 'file-retrieval', args);
    if (typeof want === 'string') assert.equal(text, want, JSON.stringify(args));
    else assert.match(text, want, JSON.stringify(args));
  }
  await client.close();
});

test('file-retrieval for an unknown workspace creates no database', async () => {
  const other = join(home, 'other');
  mkdirSync(other);
  writeFileSync(join(other, 'a.py'), 'x = 1\n');
  const { client } = await connect('/mcp');
  const text = await callText(client, 'file-retrieval', { workspace_full_path: other, file_path: 'a.py', information_request: 'x' });
  assert.equal(text, 'No indexed chunks found for file: a.py');
  const dbRoot = join(home, '.tamsolk', 'orvane', 'rocksdb');
  const names = existsSync(dbRoot) ? readdirSync(dbRoot, { recursive: true }) : [];
  assert.ok(!names.some((n) => String(n).includes(sanitize(other))), names.join(','));
  assert.deepEqual(readSettings(home).repos.includes(other), false);
  await client.close();
});

test('the HTTP tool endpoints run the same bodies', async () => {
  const search = await api('POST', '/api/mcp-tool', { information_request: 'add numbers', workspace_full_path: repo, filter_kind: ['class'] });
  assert.equal(search.status, 200);
  assert.match(JSON.parse(search.text).result, new RegExp(`^${repo.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/`));
  const file = await api('POST', '/api/mcp-tool/file-retrieval', { workspace_full_path: repo, file_path: 'src/util.py', information_request: 'add' });
  assert.equal(file.status, 200);
  assert.ok(JSON.parse(file.text).result.endsWith(reminder));
  const blank = await api('POST', '/api/mcp-tool', { information_request: 'x', workspace_full_path: ' ' });
  assert.deepEqual(JSON.parse(blank.text), {
    result: 'Error: workspace_full_path is required. Pass the full path to the workspace (repository) root directory.',
  });
});

test('a switched-off tool is gone from new sessions only', async () => {
  const old = await connect('/mcp');
  await changeSettings((s) => { s.enabled_mcp_tools = ['file-retrieval']; });
  try {
    const fresh = await connect('/mcp');
    assert.deepEqual((await fresh.client.listTools()).tools.map((t) => t.name), ['file-retrieval']);
    await assert.rejects(
      fresh.client.callTool({ name: 'codebase-retrieval', arguments: { information_request: 'x', workspace_full_path: repo } }),
      (e) => e.code === -32602,
    );
    assert.deepEqual((await old.client.listTools()).tools.map((t) => t.name), ['codebase-retrieval', 'file-retrieval']);
    // The HTTP endpoint does not consult the switch.
    const r = await api('POST', '/api/mcp-tool', { information_request: 'add', workspace_full_path: repo });
    assert.ok(!JSON.parse(r.text).result.startsWith('Error'));
    await fresh.client.close();
  } finally {
    await changeSettings((s) => { s.enabled_mcp_tools = ['codebase-retrieval', 'file-retrieval']; });
    await old.client.close();
  }
});

test('DELETE ends a session and an idle session expires', async () => {
  const idleHome = mkdtempSync(join(tmpdir(), 'orvane-mcp-idle-'));
  homes.push(idleHome);
  writeSettings(idleHome, baseSettings([]));
  const idlePort = await startServer(idleHome, { ORVANE_TEST_MCP_SESSION_IDLE_MS: '1500' });
  const { client, transport } = await connect('/mcp', idlePort);
  const sid = transport.sessionId;
  await transport.terminateSession();
  const r = await fetch(`http://127.0.0.1:${idlePort}/mcp`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': sid },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
  });
  assert.equal(r.status, 404);
  assert.equal(await r.text(), 'Not Found: Session not found');
  await client.close();

  const idle = await connect('/mcp', idlePort);
  await idle.client.ping();
  await new Promise((res) => setTimeout(res, 2500));
  await assert.rejects(idle.client.ping());
  await idle.client.close();
});
