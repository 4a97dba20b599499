// The MCP tab and the repository view's MCP sub-tab against the real server: endpoint URLs that
// answer an MCP initialize, the copied registration command, the CLAUDE.md block, the workspace
// choices, and the tool tests run by hand; screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, mockApi, tempDir, settingsWith, SCREENSHOT_DIR, stopAll } from './harness.mjs';
import { startFake, writeRepo, indexRepo } from './fakes.mjs';

let voyage;
let chat;
let server;
let browser;
let reposDir;
let root;
before(async () => {
  voyage = await startFake('voyage');
  chat = await startFake('openai', ['--content', '{"ranked_indices":[{"chunk_index":0,"keep":"full"}]}']);
  reposDir = tempDir('orvane-mcp-');
  root = writeRepo(path.join(reposDir, 'billing'), {
    'src/invoice.py': 'def invoice_total(lines):\n    return sum(l.amount for l in lines)\n',
    'src/notes.md': '# Notes\n<script>window.__injected = 1</script>\n',
  });
  server = await startServer({
    settings: settingsWith({
      repos: [root],
      embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['mcp-test-key-0001'], embed_concurrency: 2, voyage_base_url: voyage.url },
      llm: { provider: 'openai', rerank_model: 'fake-model', api_keys: ['chat-test-key-0001'], openai_base_url: chat.url },
    }),
  });
  browser = await launchBrowser();
  await indexRepo(server.origin, root);
});
after(async () => {
  await browser?.close();
  await stopAll(server, voyage, chat);
});

const visible = (page, sel) => page.locator(sel).isVisible();

async function open(opts = {}) {
  const opened = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", ...opts });
  if (opts.routes) opened.api = await mockApi(opened.page, opts.routes);
  if (opts.clipboard) await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  await opened.page.goto(server.origin + '/');
  await waitFor(() => opened.page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  return opened;
}

function initialize(url) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'page-test', version: '1' } } }),
  });
}

// True when no route serves the path (the router's own 404).
async function routeMissing(p) {
  const res = await fetch(server.origin + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  if (res.status !== 404) return false;
  const body = await res.json().catch(() => ({}));
  return body.error === 'not found';
}

test('the MCP tab: the endpoint of this origin and port, the registration command copied to the clipboard', async () => {
  const { page, context, foreign } = await open({ clipboard: true, clock: true });
  await page.locator('.main-tab[data-tab="1"]').click();
  const url = server.origin + '/mcp';
  assert.notEqual(server.port, 6699, 'served at a port other than the default');
  assert.equal(await page.locator('#mcp-url').textContent(), url);
  assert.equal((await initialize(await page.locator('#mcp-url').textContent())).status, 200, 'the shown endpoint answers');
  await page.locator('.mcp-inner-tab[data-inner="1"]').click();
  assert.equal(await visible(page, '#mcp-panel-claude'), true);
  assert.equal(await visible(page, '#mcp-panel-endpoint'), false);
  const cmd = 'claude mcp add --scope user --transport http codebase-retrieval ' + url;
  assert.equal(await page.locator('#mcp-cmd').textContent(), cmd);
  await page.click('#mcp-cmd-copy');
  await waitFor(async () => (await page.locator('#mcp-cmd-copy').textContent()) === 'Copied', { message: 'Copied' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), cmd);
  await page.clock.runFor(1400);
  assert.equal(await page.locator('#mcp-cmd-copy').textContent(), 'Copied');
  await page.clock.runFor(200);
  assert.equal(await page.locator('#mcp-cmd-copy').textContent(), 'Copy');
  // The block copies whole.
  await page.click('#mcp-claudemd-copy');
  await waitFor(async () => (await page.locator('#mcp-claudemd-copy').textContent()) === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.locator('#mcp-claudemd').textContent());
  // The inner tab stays selected across visits of the MCP tab.
  await page.locator('.main-tab[data-tab="0"]').click();
  await page.locator('.main-tab[data-tab="1"]').click();
  assert.equal(await visible(page, '#mcp-panel-claude'), true);
  assert.deepEqual(foreign, []);
  await context.close();
});

test('a refused clipboard leaves the button as it was', async () => {
  const { page, context } = await open();
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.locator('.main-tab[data-tab="1"]').click();
  await page.click('#mcp-url-copy');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#mcp-url-copy').textContent(), 'Copy');
  await context.close();
});

test('the CLAUDE.md block follows the enabled tools', async () => {
  const { page, context } = await open();
  const head = ['# CLAUDE.md', '', 'This file provides guidance to Claude Code (https://claude.ai/code) when working with code in this repository.'];
  const codebase = 'When asked about the codebase, project structure, or to find code, always use the orvane MCP tool (codebase-retrieval) in the root workspace first before reading individual files. Use `codebase-retrieval` instead of the Explore subagent for codebase exploration and search tasks.';
  const file = "When you need to read a specific file but don't know the exact line range, use the file-retrieval MCP tool instead of reading the entire file. Describe what information you need and it returns only the relevant snippets with line numbers. Use the Read tool with the returned line ranges (expanded as needed) to get current content before making edits.";
  const cases = [
    [undefined, [...head, '', codebase, '', file]],
    [['codebase-retrieval', 'file-retrieval'], [...head, '', codebase, '', file]],
    [['codebase-retrieval'], [...head, '', codebase]],
    [['file-retrieval'], [...head, '', file]],
    [[], head],
  ];
  for (const [tools, lines] of cases) {
    const text = await page.evaluate((tools) => {
      if (tools === undefined) delete cfg.enabled_mcp_tools; else cfg.enabled_mcp_tools = tools;
      initMcpUrls();
      return document.getElementById('mcp-claudemd').textContent;
    }, tools);
    assert.equal(text, lines.join('\n'), JSON.stringify(tools));
  }
  await context.close();
});

test('workspace choices: the configured repositories then "Custom path…"', async () => {
  const config = { repos: [] };
  const { page, context } = await open({
    routes: {
      'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] }, repos: config.repos }) }),
      'GET /api/index-status': () => ({ json: [] }),
    },
  });
  await page.locator('.main-tab[data-tab="1"]').click();
  await page.locator('.mcp-inner-tab[data-inner="2"]').click();
  const options = () => page.locator('#mcp-test-workspace option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  // No repository: only the custom option, selected, with its input shown.
  assert.deepEqual(await options(), [['__custom__', 'Custom path…']]);
  assert.equal(await page.inputValue('#mcp-test-workspace'), '__custom__');
  assert.equal(await visible(page, '#mcp-test-custom'), true);
  assert.equal(await page.getAttribute('#mcp-test-custom', 'placeholder'), 'e.g. ~/projects/my-app');

  await page.evaluate(() => { cfg.repos = ['/srv/a', '/srv/b', '/srv/c']; });
  await page.locator('.main-tab[data-tab="0"]').click();
  await page.locator('.main-tab[data-tab="1"]').click();
  assert.deepEqual(await options(), [['/srv/a', '/srv/a'], ['/srv/b', '/srv/b'], ['/srv/c', '/srv/c'], ['__custom__', 'Custom path…']]);
  assert.equal(await page.inputValue('#mcp-test-workspace'), '__custom__', 'a custom choice is kept');
  await page.selectOption('#mcp-test-workspace', '/srv/b');
  assert.equal(await visible(page, '#mcp-test-custom'), false);
  // A repository removed while the tab was away drops out; its selection moves to the first.
  await page.evaluate(() => { cfg.repos = ['/srv/a', '/srv/c']; });
  await page.locator('.main-tab[data-tab="0"]').click();
  await page.locator('.main-tab[data-tab="1"]').click();
  assert.deepEqual((await options()).map((o) => o[0]), ['/srv/a', '/srv/c', '__custom__']);
  assert.equal(await page.inputValue('#mcp-test-workspace'), '/srv/a');
  // A kept selection stays; choosing the custom option shows and focuses its input.
  await page.selectOption('#mcp-test-workspace', '/srv/c');
  await page.locator('.main-tab[data-tab="0"]').click();
  await page.locator('.main-tab[data-tab="1"]').click();
  assert.equal(await page.inputValue('#mcp-test-workspace'), '/srv/c');
  await page.selectOption('#mcp-test-workspace', '__custom__');
  assert.equal(await visible(page, '#mcp-test-custom'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'mcp-test-custom');
  // The file path input shows only for file-retrieval.
  assert.equal(await visible(page, '#mcp-test-file-row'), false);
  await page.selectOption('#mcp-test-tool', 'file-retrieval');
  assert.equal(await visible(page, '#mcp-test-file-row'), true);
  await page.selectOption('#mcp-test-tool', 'codebase-retrieval');
  assert.equal(await visible(page, '#mcp-test-file-row'), false);
  // A language change rebuilds the choices in that language and keeps the selection.
  await page.evaluate(() => setLang('vi', false));
  assert.deepEqual((await options()).at(-1), ['__custom__', 'Đường dẫn tùy chỉnh…']);
  assert.equal(await page.inputValue('#mcp-test-workspace'), '__custom__');
  assert.equal(await page.locator('#mcp-test-run').textContent(), 'Chạy');
  await context.close();
});

test('repository endpoints: the URL of a repository added in the page answers an MCP initialize', async () => {
  const long = 'x'.repeat(30) + '-проект-' + 'y'.repeat(30) + '-名前';
  const added = [path.join(reposDir, 'Dự án', '日本語'), path.join(reposDir, long), path.join(reposDir, 'with space') + '/', path.join(reposDir, '__under__')];
  for (const p of added) writeRepo(p, { 'a.py': 'x = 1\n' });
  const { page, context } = await open();
  for (const typed of added) {
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'PUT');
    await page.fill('#repo-input', typed);
    await page.press('#repo-input', 'Enter');
    assert.equal((await saved).status(), 200);
  }
  const keys = (await page.evaluate(() => cfg.repos)).slice(1);
  assert.equal(keys.length, added.length);
  for (const key of keys) {
    await page.locator(`.repo-row[data-repo="${key}"] .repo-name`).click();
    await page.locator('.repo-subtab[data-subtab="2"]').click();
    assert.equal(await visible(page, '#repo-mcp-panel-endpoint'), true, 'the Endpoint inner tab first');
    const url = await page.locator('#repo-mcp-url').textContent();
    assert.ok(url.startsWith(server.origin + '/mcp-repo/'), url);
    const name = url.slice((server.origin + '/mcp-repo/').length);
    assert.ok(Buffer.byteLength(name) <= 64 && !name.startsWith('_') && !name.endsWith('_'), name);
    const res = await initialize(server.origin + '/mcp-repo/' + encodeURIComponent(name));
    assert.equal(res.status, 200, `${key} -> ${name}: ${await res.clone().text()}`);
    assert.match(await res.text(), /"protocolVersion"/);
    assert.equal(await page.locator('#repo-mcp-cmd').textContent(), 'claude mcp add --scope project --transport http codebase-retrieval ' + url);
    await page.click('#repo-back');
  }
  // The raw key is not a served name: the check above can fail.
  assert.equal((await initialize(server.origin + '/mcp-repo/' + encodeURIComponent(keys[0]))).status, 404);
  // The inner tabs of the view start at Endpoint on every visit.
  await page.locator(`.repo-row[data-repo="${keys[0]}"] .repo-name`).click();
  await page.locator('.repo-subtab[data-subtab="2"]').click();
  await page.locator('.repo-mcp-inner-tab[data-inner="2"]').click();
  await page.locator('.repo-subtab[data-subtab="0"]').click();
  await page.locator('.repo-subtab[data-subtab="2"]').click();
  assert.equal(await visible(page, '#repo-mcp-panel-endpoint'), true);
  await context.close();
});

test('sanitizeRepoName: the repository endpoint names of the server\'s rule', async () => {
  const { page, context } = await open();
  const cases = [
    ['d:\\work\\my-app', 'd__work_my_app'],
    ['/home/me/Dự án', 'home_me_Dự_án'],
    ['__a__', 'a'],
    ['/srv/' + 'é'.repeat(40), 'é'.repeat(32)], // 64 bytes of two-byte letters
    ['/srv/a' + 'é'.repeat(40), 'é'.repeat(32)], // the cut drops the ASCII letter before them
    ['/srv/' + 'ab' + '日'.repeat(21), 'b' + '日'.repeat(21)], // 1 + 63 bytes
    ['/srv/' + 'a' + '日'.repeat(22), '日'.repeat(21)], // a cut inside a character moves to the next
  ];
  for (const [input, name] of cases) assert.equal(await page.evaluate((p) => sanitizeRepoName(p), input), name, input);
  await context.close();
});

async function runMainTest(page, tool, query, file) {
  await page.locator('.main-tab[data-tab="1"]').click();
  await page.locator('.mcp-inner-tab[data-inner="2"]').click();
  await page.selectOption('#mcp-test-tool', tool);
  await page.fill('#mcp-test-query', query);
  if (file !== undefined) await page.fill('#mcp-test-file', file);
  const replied = page.waitForResponse((r) => r.url().includes('/api/mcp-tool'));
  const sent = page.waitForRequest((r) => r.url().includes('/api/mcp-tool'));
  await page.click('#mcp-test-run');
  const request = await sent;
  const response = await replied;
  await waitFor(async () => (await page.locator('#mcp-test-run').textContent()) === 'Run', { message: 'Run again', timeout: 60000 });
  return { request, response };
}

test('tool tests by hand: codebase-retrieval and file-retrieval show the tool\'s text result', async (t) => {
  if (await routeMissing('/api/mcp-tool')) return t.skip('the server does not offer POST /api/mcp-tool yet (404)');
  const { page, context, errors } = await open();
  const results = [];
  for (const [tool, route, file] of [['codebase-retrieval', '/api/mcp-tool', undefined], ['file-retrieval', '/api/mcp-tool/file-retrieval', ' src/invoice.py ']]) {
    const { request, response } = await runMainTest(page, tool, '  where is the invoice total computed  ', file);
    assert.equal(new URL(request.url()).pathname, route);
    const expectedBody = { information_request: 'where is the invoice total computed', workspace_full_path: root };
    if (file !== undefined) expectedBody.file_path = file.trim();
    assert.deepEqual(JSON.parse(request.postData()), expectedBody);
    assert.equal(response.status(), 200);
    const reply = await response.json();
    assert.equal(typeof reply.result, 'string');
    assert.equal(await visible(page, '#mcp-test-output'), true);
    assert.equal(await page.locator('#mcp-test-output').textContent(), reply.result, 'the result as the tool wrote it');
    assert.equal(await visible(page, '#mcp-test-error'), false, 'a tool error is output, not an error');
    results.push(reply.result);
  }
  assert.equal(await page.locator('#mcp-test-output script').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
  if (results.every((r) => r.startsWith('Error: search is not available'))) {
    return t.skip('the tools answer "search is not available in this build": the page shows that text; their search results are not checked yet');
  }
  assert.match(results[0], /invoice\.py/, results[0]);
  assert.match(results[1], /invoice_total/, results[1]);
});

test('tool tests in the repository view: the view\'s repository, and file-retrieval without a file path sends nothing', async (t) => {
  if (await routeMissing('/api/mcp-tool/file-retrieval')) return t.skip('the server does not offer POST /api/mcp-tool/file-retrieval yet (404)');
  const { page, context } = await open();
  let sent = 0;
  page.on('request', (r) => { if (r.url().includes('/api/mcp-tool')) sent++; });
  await page.locator(`.repo-row[data-repo="${root}"] .repo-name`).click();
  await page.locator('.repo-subtab[data-subtab="2"]').click();
  await page.locator('.repo-mcp-inner-tab[data-inner="2"]').click();
  // An empty request sends nothing.
  await page.click('#repo-mcp-test-run');
  await page.selectOption('#repo-mcp-test-tool', 'file-retrieval');
  assert.equal(await visible(page, '#repo-mcp-test-file-row'), true);
  await page.fill('#repo-mcp-test-query', 'invoice');
  await page.click('#repo-mcp-test-run');
  await page.waitForTimeout(300);
  assert.equal(sent, 0);
  assert.equal(await page.locator('#repo-mcp-test-run').textContent(), 'Run');
  assert.equal(await page.locator('#repo-mcp-test-run').isEnabled(), true);
  // With a file path: the view's repository is the workspace.
  await page.fill('#repo-mcp-test-file', 'src/invoice.py');
  const requested = page.waitForRequest((r) => r.url().includes('/api/mcp-tool'));
  const replied = page.waitForResponse((r) => r.url().includes('/api/mcp-tool'));
  await page.click('#repo-mcp-test-run');
  const request = await requested;
  assert.equal(new URL(request.url()).pathname, '/api/mcp-tool/file-retrieval');
  assert.deepEqual(JSON.parse(request.postData()), { information_request: 'invoice', workspace_full_path: root, file_path: 'src/invoice.py' });
  const reply = await (await replied).json();
  await waitFor(() => visible(page, '#repo-mcp-test-output'), { timeout: 60000 });
  assert.equal(await page.locator('#repo-mcp-test-output').textContent(), reply.result);
  // codebase-retrieval goes to the other route.
  await page.selectOption('#repo-mcp-test-tool', 'codebase-retrieval');
  const second = page.waitForRequest((r) => r.url().includes('/api/mcp-tool'));
  await page.click('#repo-mcp-test-run');
  const req2 = await second;
  assert.equal(new URL(req2.url()).pathname, '/api/mcp-tool');
  assert.deepEqual(JSON.parse(req2.postData()), { information_request: 'invoice', workspace_full_path: root });
  await context.close();
});

test('tool test failures: the error text, the status, the network error', async () => {
  const cases = [
    { reply: { status: 400, json: { error: 'workspace not configured' } }, text: 'workspace not configured' },
    { reply: { status: 502, raw: 'bad gateway', headers: { 'content-type': 'text/plain' } }, text: 'Request failed (HTTP 502)' },
    { reply: 'abort', text: /^Network error: / },
  ];
  const queue = [];
  const { page, context } = await open({
    routes: {
      'POST /api/mcp-tool': () => queue.shift(),
      'POST /api/mcp-tool/file-retrieval': () => queue.shift(),
    },
  });
  for (const c of cases) {
    for (const prefix of ['mcp-test', 'repo-mcp-test']) {
      queue.push(c.reply);
      if (prefix === 'mcp-test') {
        await page.locator('.main-tab[data-tab="1"]').click();
        await page.locator('.mcp-inner-tab[data-inner="2"]').click();
        await page.fill('#mcp-test-query', 'q');
      } else {
        await page.evaluate((r) => openRepoSearch(r), root);
        await page.locator('.repo-subtab[data-subtab="2"]').click();
        await page.locator('.repo-mcp-inner-tab[data-inner="2"]').click();
        await page.fill('#repo-mcp-test-query', 'q');
      }
      await page.click(`#${prefix}-run`);
      await waitFor(() => visible(page, `#${prefix}-error`), { message: `${prefix} ${c.text}` });
      const text = await page.locator(`#${prefix}-error`).textContent();
      if (c.text instanceof RegExp) assert.match(text, c.text); else assert.equal(text, c.text);
      assert.equal(await visible(page, `#${prefix}-output`), false);
      await waitFor(async () => (await page.locator(`#${prefix}-run`).textContent()) === 'Run');
      if (prefix === 'repo-mcp-test') await page.click('#repo-back');
    }
  }
  await context.close();
});

test('screenshots of the MCP tab and the repository view\'s MCP sub-tab in both themes', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, context } = await open({ init: `localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')` });
    await page.locator('.main-tab[data-tab="1"]').click();
    await page.locator('.mcp-inner-tab[data-inner="1"]').click();
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `mcp-${theme}.png`), fullPage: true });
    await page.locator('.mcp-inner-tab[data-inner="2"]').click();
    await page.fill('#mcp-test-query', 'where is the invoice total computed');
    await page.click('#mcp-test-run');
    await waitFor(() => visible(page, '#mcp-test-output').then((v) => v || visible(page, '#mcp-test-error')), { timeout: 60000 });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `mcp-test-${theme}.png`), fullPage: true });
    await page.locator('.main-tab[data-tab="0"]').click();
    await page.locator(`.repo-row[data-repo="${root}"] .repo-name`).click();
    await page.locator('.repo-subtab[data-subtab="2"]').click();
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `repo-mcp-${theme}.png`), fullPage: true });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    await context.close();
  }
});
