// The official MCP TypeScript client against the real orvaned binary on a free port with a
// temporary HOME.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const binary = process.env.ORVANED_BINARY;
let home;
let repo;
let port;
let proc;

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

before(async () => {
  assert.ok(binary, 'ORVANED_BINARY names the binary');
  home = mkdtempSync(join(tmpdir(), 'orvane-mcp-sdk-'));
  repo = join(home, 'repo');
  mkdirSync(repo);
  writeFileSync(join(repo, 'main.py'), 'def main():\n    return 1\n');
  mkdirSync(join(home, '.tamsolk', 'orvane'), { recursive: true });
  writeFileSync(
    join(home, '.tamsolk', 'orvane', 'settings.json'),
    JSON.stringify({
      version: 8,
      repos: [repo],
      embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: [] },
      llm: { provider: 'google', rerank_model: 'r', api_keys: [] },
      enabled_mcp_tools: ['file-retrieval', 'codebase-retrieval'],
    }),
  );
  port = await freePort();
  proc = spawn(binary, ['--port', String(port)], {
    env: { ...process.env, HOME: home, NO_COLOR: '1', ORVANE_TEST_MCP_SESSION_IDLE_MS: '1500' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('orvaned did not start: ' + out)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Orvane listening')) {
        clearTimeout(timer);
        resolve();
      }
    });
    proc.on('exit', (code) => reject(new Error('orvaned exited ' + code + ': ' + out)));
  });
});

after(() => {
  if (proc) proc.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

async function connect(path) {
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}${path}`));
  await client.connect(transport);
  return { client, transport };
}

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

test('DELETE ends a session and an idle session expires', async () => {
  const { client, transport } = await connect('/mcp');
  const sid = transport.sessionId;
  await transport.terminateSession();
  const r = await fetch(`http://127.0.0.1:${port}/mcp`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': sid },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
  });
  assert.equal(r.status, 404);
  assert.equal(await r.text(), 'Not Found: Session not found');
  await client.close();

  const idle = await connect('/mcp');
  await new Promise((res) => setTimeout(res, 2500));
  await assert.rejects(idle.client.ping());
  await idle.client.close();
});
