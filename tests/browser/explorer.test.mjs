// The repository view's Index Explorer against the real orvaned, which indexes a fixture
// repository with the fake Voyage server: statistics, the file list and its 300 ms filter, the
// chunk panel with callers and callees, ignoring and restoring a file, the toolbar's index runs,
// texts from the repository kept as text, and screenshots in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, tempDir, settingsWith, repoRoot, SCREENSHOT_DIR } from './harness.mjs';

const FAKE_VOYAGE = process.env.ORVANE_FAKE_VOYAGE || path.join(repoRoot, 'build', 'tests', 'fakes', 'fake_voyage');
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');

const MARKUP_NAME = '<img src=x onerror=__pwned=1>.ts';
const FILES = {
  'src/util.py': 'def helper():\n    return fmt("h")\n\n\ndef fmt(s):\n    return s.upper()\n',
  'src/app.py': 'from util import helper, fmt\n\n\ndef main():\n    helper()\n    return fmt("x")\n\n\ndef run():\n    return helper()\n',
  'src/lib.rs': 'pub fn parse() -> u32 {\n    tokenize()\n}\n\nfn tokenize() -> u32 {\n    1\n}\n',
  [`web/${MARKUP_NAME}`]: 'export function greet(name: string): string {\n  return "<script>window.__pwned = 2</script>" + name;\n}\n',
};

let voyage;
let server;
let browser;
let repo; // the repository key
let id;

async function startVoyage() {
  const child = spawn(FAKE_VOYAGE, ['--port', '0', '--dim', '1024'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (c) => reject(new Error('fake_voyage exited ' + c)));
  });
  child.removeAllListeners('exit');
  return { child, url: `http://127.0.0.1:${port}/v1` };
}

const api = (p, init) => fetch(server.origin + p, init);
const json = async (p, init) => (await api(p, init)).json();
const status = async () => (await json('/api/index-status')).find((s) => s.repo === repo);

async function waitIndexed(after = null) {
  return waitFor(async () => {
    const s = await status();
    return s && s.state !== 'indexing' && s.last_indexed_at !== null && s.last_indexed_at !== after ? s : null;
  }, { timeout: 60000, message: 'an index run to finish' });
}

before(async () => {
  const root = tempDir('orvane-explorer-');
  for (const [rel, text] of Object.entries(FILES)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), text);
  }
  repo = root;
  id = b64(repo);
  voyage = await startVoyage();
  server = await startServer({
    settings: settingsWith({
      embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['test-key-0123456789'], embed_concurrency: 2, voyage_base_url: voyage.url },
    }),
  });
  const cfg = await json('/api/config');
  cfg.repos = [repo];
  const put = await api('/api/config', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(cfg) });
  assert.equal(put.status, 200);
  // Saving the settings queues the first run of a new repository.
  const s = await waitIndexed();
  assert.equal(s.state, 'idle', JSON.stringify(s));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  voyage?.child.kill('SIGTERM');
});

async function openExplorer(opts = {}) {
  const opened = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", ...opts });
  const { page } = opened;
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null && Object.keys(indexStatuses).length > 0), { message: 'page loaded' });
  await page.locator(`.repo-row[data-repo="${repo}"] .repo-name`).click();
  await waitFor(() => page.locator('#files-list .file-row').count(), { message: 'file rows' });
  await waitFor(() => page.locator('#explorer-stats .stat-tile').count(), { message: 'statistics' });
  await waitFor(() => page.evaluate(() => document.getElementById('graph-meta').textContent !== ''), { message: 'graph' });
  return opened;
}

const tiles = (page) => page.locator('#explorer-stats .stat-tile').evaluateAll((els) => els.map((e) => [
  e.querySelector('.stat-label').textContent, e.querySelector('.stat-value').textContent,
]));
const rows = (page) => page.locator('#files-list .file-row').evaluateAll((els) => els.map((e) => ({
  path: e.querySelector('.file-path').textContent, title: e.querySelector('.file-path').title,
  lang: e.querySelector('.file-lang').textContent, chunks: e.querySelector('.file-chunks').textContent,
  size: e.querySelector('.file-size').textContent,
})));

test('statistics and the file list show what the server stored', async () => {
  const { page, context, errors, foreign } = await openExplorer();
  const stats = await json(`/api/repos/${id}/index-stats`);
  assert.equal(await page.locator('#repo-view-title').textContent(), repo);
  assert.equal(await page.locator('.repo-subtab[aria-selected="true"]').textContent(), 'Index Explorer');
  const lastIndexed = await page.evaluate((v) => fmtTime(v), stats.last_indexed_at);
  assert.notEqual(lastIndexed, '—');
  assert.deepEqual(await tiles(page), [
    ['Chunks', String(stats.chunks)], ['Files', String(Object.keys(FILES).length)], ['Symbols', String(stats.symbols)],
    ['Embedding model', 'voyage-code-3'], ['Embedding dim', '1024'], ['Status', 'Up to date'],
    ['Last indexed', lastIndexed], ['Index DB path', stats.db_path],
  ]);
  assert.ok(stats.chunks >= 4 && stats.symbols >= 7, JSON.stringify(stats));

  const listed = (await json(`/api/repos/${id}/files`)).files;
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.title), listed.map((f) => f.path), 'the server\'s order, full paths as tooltips');
  assert.deepEqual(shown.map((r) => r.path).sort(), Object.keys(FILES).sort());
  const byPath = Object.fromEntries(shown.map((r) => [r.path, r]));
  for (const [rel, lang] of [['src/util.py', 'Python'], ['src/app.py', 'Python'], ['src/lib.rs', 'Rust'], [`web/${MARKUP_NAME}`, 'TypeScript']]) {
    const r = byPath[rel];
    const n = listed.find((f) => f.path === repo + '/' + rel).chunks;
    assert.equal(r.lang, lang, rel);
    assert.equal(r.chunks, n === 1 ? '1 chunk' : `${n} chunks`, rel);
    assert.equal(r.size, `${statSync(path.join(repo, rel)).size} B`, rel);
  }
  assert.equal(await page.locator('#files-list img').count(), 0, 'a file name is not markup');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#files-filter').isVisible(), true);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign.filter((u) => !u.includes('cdn')), []);
  await context.close();
});

test('the filter reloads the list 300 ms after the last keystroke, and only the list', async () => {
  const { page, context } = await openExplorer({ clock: true });
  const requests = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/repos/')) requests.push(u.pathname.split('/').pop() + u.search); });
  await page.locator('#files-filter').click();
  for (const ch of 'UTIL') {
    await page.keyboard.type(ch);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(199);
  assert.deepEqual(requests, [], 'nothing before 300 ms of quiet');
  await page.clock.runFor(1);
  await waitFor(() => requests.length === 1, { message: 'one file-list request' });
  assert.deepEqual(requests, ['files?filter=UTIL']);
  await waitFor(async () => (await rows(page)).length === 1, { message: 'filtered list' });
  assert.deepEqual((await rows(page)).map((r) => r.path), ['src/util.py'], 'the match ignores case');
  assert.equal(await page.locator('#explorer-stats .stat-tile').count(), 8, 'the statistics stay');
  assert.ok(await page.locator('#graph-svg circle').count() > 0, 'the graph stays');

  await page.locator('#files-filter').fill('no-such-file');
  await page.clock.runFor(300);
  await waitFor(() => page.locator('#files-empty').isVisible(), { message: 'no-match notice' });
  assert.equal(await page.locator('#files-empty').textContent(), 'No files match the filter.');
  assert.equal(await page.locator('#files-list .file-row').count(), 0);
  assert.deepEqual(requests, ['files?filter=UTIL', 'files?filter=no-such-file']);
  await context.close();
});

test('the chunk panel: chunks in the server\'s order with their badges; callers and callees from the graph', async () => {
  const { page, context } = await openExplorer();
  const graph = await json(`/api/repos/${id}/graph`);
  assert.ok(graph.nodes.length > 0 && graph.edges.length > 0, JSON.stringify(graph));
  assert.equal(await page.locator('#graph-meta').textContent(), `${graph.nodes.length} nodes · ${graph.edges.length} edges`);
  assert.equal(await page.locator('#graph-svg circle.graph-node').count(), graph.nodes.length);

  await page.locator('#files-list .file-row', { hasText: 'src/util.py' }).click();
  await waitFor(() => page.locator('#chunk-body .chunk').count(), { message: 'chunks' });
  const file = repo + '/src/util.py';
  const stored = (await json(`/api/repos/${id}/chunks?file=${encodeURIComponent(file)}`)).chunks;
  assert.equal(await page.locator('#chunk-title').textContent(), 'src/util.py');
  const shown = await page.locator('#chunk-body .chunk').evaluateAll((els) => els.map((e) => [
    e.querySelector('.chunk-head').textContent, e.querySelector('.chunk-dim').textContent, e.querySelector('.chunk-content').textContent,
  ]));
  assert.deepEqual(shown, stored.map((c) => [
    `src/util.py#L${c.line_start}-${c.line_end}` + (c.symbol ? `  ·  ${c.symbol}` : ''), '1024d', c.content,
  ]));
  // helper and fmt are called from app.py's main and run; helper calls fmt within the file.
  assert.equal(await page.locator('#chunk-links .chunk-callers').textContent(), 'Callers: main, run');
  assert.equal(await page.locator('#chunk-links .chunk-callees').count(), 0, 'calls within the file are neither');

  await page.locator('#files-list .file-row', { hasText: 'src/app.py' }).click();
  await waitFor(async () => (await page.locator('#chunk-title').textContent()) === 'src/app.py');
  // In the order of the server's edges: main's calls of helper and fmt, then run's of helper.
  const appIds = new Set(graph.nodes.filter((n) => n.file === repo + '/src/app.py').map((n) => n.id));
  const nameOf = Object.fromEntries(graph.nodes.map((n) => [n.id, n.name]));
  const order = [...new Set(graph.edges.filter((e) => appIds.has(e.source)).map((e) => nameOf[e.target]))];
  assert.deepEqual([...order].sort(), ['fmt', 'helper']);
  assert.equal(await page.locator('#chunk-links .chunk-callees').textContent(), `Callees: ${order.join(', ')}`);
  assert.equal(await page.locator('#chunk-links .chunk-callers').count(), 0);

  await page.locator('#files-list .file-row', { hasText: MARKUP_NAME }).click();
  await waitFor(() => page.evaluate(() => document.querySelector('#chunk-body .chunk-content') !== null && document.getElementById('chunk-title').textContent.startsWith('web/')));
  assert.match(await page.locator('#chunk-body .chunk-content').first().textContent(), /"<script>window.__pwned = 2<\/script>"/);
  assert.equal(await page.locator('#chunk-panel script, #chunk-panel img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.click('#chunk-close');
  assert.equal(await page.locator('#chunk-panel').isVisible(), false);
  await context.close();
});

test('Ignore removes the row and lists the file as ignored; Restore and an Incremental Update bring it back', async () => {
  const { page, context } = await openExplorer();
  const rel = 'src/lib.rs';
  await page.locator('#files-list .file-row', { hasText: rel }).locator('.file-ignore').click();
  await waitFor(() => page.locator('#ignored-section').isVisible(), { message: 'ignored section' });
  assert.equal(await page.locator('#files-list .file-row', { hasText: rel }).count(), 0, 'the row goes at once');
  assert.deepEqual(await page.locator('#ignored-list .ignored-path').allTextContents(), [rel]);
  assert.deepEqual((await json(`/api/repos/${id}/ignored-files`)).paths, [rel]);
  assert.ok(!(await json(`/api/repos/${id}/files`)).files.some((f) => f.path.endsWith(rel)), 'out of the index');
  assert.equal(await page.locator('#error-banner').isVisible(), false);

  await page.locator('#ignored-list .ignored-restore').click();
  await waitFor(async () => !(await page.locator('#ignored-section').isVisible()), { message: 'section hidden' });
  assert.deepEqual((await json(`/api/repos/${id}/ignored-files`)).paths, []);
  assert.equal(await page.locator('#files-list .file-row', { hasText: rel }).count(), 0, 'back only after a run');

  const before = (await status()).last_indexed_at;
  await page.click('#explorer-incremental');
  assert.equal(await page.locator('#explorer-status').textContent(), 'Incremental update queued…');
  await waitFor(async () => (await page.locator('#explorer-status').textContent()) === 'Index updated', { timeout: 60000, message: 'Index updated' });
  await waitFor(() => page.locator('#files-list .file-row', { hasText: rel }).count(), { timeout: 10000, message: 'the file is back' });
  assert.notEqual((await status()).last_indexed_at, before, 'a run took place');
  assert.equal(await page.locator('#explorer-incremental').isEnabled(), true);
  await context.close();
});

test('screenshots of the Index Explorer in both themes', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, context } = await openExplorer({ init: `localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')` });
    await page.locator('#files-list .file-row', { hasText: 'src/app.py' }).click();
    await waitFor(() => page.locator('#chunk-body .chunk').count(), { message: 'chunks' });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `explorer-${theme}.png`), fullPage: true });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    await context.close();
  }
});
