// Edge cases of the Index Explorer that a small index does not reach, against an in-test model of
// the explorer's routes (the same shapes as the server's; the page itself comes from the real
// orvaned): failures in their own places, truncation, paths outside the repository, chunks without
// embeddings, long caller lists, answers that arrive after a newer load, the toolbar's outcomes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, waitFor, mockApi, settingsWith } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const REPO = '/srv/app';
const ID = Buffer.from(REPO, 'utf8').toString('base64url');
const R = (suffix) => `/api/repos/${ID}${suffix}`;
const STATS = { repo: REPO, files: 3, chunks: 12, symbols: 5, embedding_model: 'voyage-code-3', embedding_dim: 1024, db_path: '/db/x', status: 'idle', last_indexed_at: '2026-01-01T00:00:00Z' };
const file = (p, chunks = 1, size = 10) => ({ path: p, mtime: 1, size, chunks });

// Routes of a healthy repository; `extra` replaces any of them.
async function pageWith(extra = {}, { statuses = () => [] } = {}) {
  const { page, context, errors } = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')" });
  const api = await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] }, repos: [REPO] }) }),
    'GET /api/index-status': () => ({ json: statuses() }),
    'GET /api/defender-status': () => ({ json: { applicable: false } }),
    [`GET ${R('/index-stats')}`]: () => ({ json: STATS }),
    [`GET ${R('/files')}`]: () => ({ json: { files: [file(REPO + '/a.py')], truncated: false } }),
    [`GET ${R('/graph')}`]: () => ({ json: { nodes: [], edges: [], truncated: false } }),
    [`GET ${R('/ignored-files')}`]: () => ({ json: { paths: [] } }),
    [`GET ${R('/chunks')}`]: () => ({ json: { file: '', chunks: [] } }),
    ...extra,
  });
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  return { page, context, api, errors };
}

const open = (page) => page.locator('.repo-name').first().click();
const statText = (page) => page.locator('#explorer-stats').textContent();

test('helpers: relPath, fileExt, fmtTime, fmtBytes', async () => {
  const { page, context } = await pageWith();
  await open(page);
  const cases = await page.evaluate(() => [
    relPath('/srv/app/src/a.rs'), relPath('/srv/app\\src\\a.rs'), relPath('/srv/app'), relPath('/srv/App/x'), relPath('/elsewhere/b.go'),
    fileExt('a/b.PY'), fileExt('Makefile'), fileExt('a.b/c'), fileExt('x.'), fileExt('x.tar.gz'),
    fmtTime(null), fmtTime('not a date'), fmtTime(0) !== '—', fmtTime('2026-01-01T00:00:00Z') !== '—',
    fmtBytes(null), fmtBytes(1023), fmtBytes(1024), fmtBytes(1536), fmtBytes(1048576 * 2.25),
  ]);
  assert.deepEqual(cases, [
    'src/a.rs', 'src\\a.rs', '', '/srv/App/x', '/elsewhere/b.go',
    'py', '', '', '', 'gz',
    '—', '—', true, true,
    '—', '1023 B', '1.0 KB', '1.5 KB', '2.3 MB',
  ]);
  await context.close();
});

test('each failed load shows its text in its own place', async () => {
  for (const [answer, msg] of [
    [{ status: 500, json: { error: 'db: <b>locked</b>' } }, 'db: <b>locked</b>'],
    [{ status: 503, raw: 'unavailable' }, 'HTTP 503'],
  ]) {
    const { page, context } = await pageWith({
      [`GET ${R('/index-stats')}`]: () => answer,
      [`GET ${R('/files')}`]: () => answer,
      [`GET ${R('/chunks')}`]: () => answer,
    });
    await open(page);
    await waitFor(async () => (await statText(page)) === `Failed to load stats: ${msg}`, { message: 'stats failure' });
    await waitFor(() => page.locator('#files-truncated').isVisible(), { message: 'files failure' });
    assert.equal(await page.locator('#files-truncated').textContent(), `Failed to load files: ${msg}`);
    assert.match(await page.locator('#files-truncated').getAttribute('class'), /text-red-600/);
    assert.equal(await page.locator('#files-list li').count(), 0);
    await page.evaluate(() => openChunkDetail('/srv/app/a.py'));
    await waitFor(async () => (await page.locator('#chunk-body').textContent()) === `Failed to load chunks: ${msg}`, { message: 'chunk failure' });
    assert.equal(await page.locator('#error-banner').isVisible(), false, 'loads do not use the banner');
    assert.equal(await page.locator('#explorer-stats b, #files-truncated b, #chunk-body b').count(), 0);
    await context.close();
  }
});

test('a truncated list says how many files it shows; paths outside the key stay whole; empty lists', async () => {
  const files = [file(REPO + '/src/a.rs', 1, 2048), file('/elsewhere/b.go', 3), file(REPO + '/Dockerfile', 0)];
  const { page, context } = await pageWith({ [`GET ${R('/files')}`]: () => ({ json: { files, truncated: true } }) });
  await open(page);
  await waitFor(() => page.locator('#files-list .file-row').count(), { message: 'rows' });
  assert.equal(await page.locator('#files-truncated').textContent(), 'Showing the first 3 files. Use the filter to narrow down.');
  assert.match(await page.locator('#files-truncated').getAttribute('class'), /text-amber-600/);
  const shown = await page.locator('#files-list .file-row').evaluateAll((els) => els.map((e) => [
    e.querySelector('.file-path').textContent, e.querySelector('.file-lang').textContent, e.querySelector('.file-chunks').textContent,
    e.querySelector('.file-size').textContent, e.querySelector('.file-dot').style.backgroundColor, e.querySelector('.file-ignore').title,
  ]));
  const title = 'Remove from index and skip in future indexing';
  assert.deepEqual(shown, [
    ['src/a.rs', 'Rust', '1 chunk', '2.0 KB', 'rgb(207, 138, 107)', title],
    ['/elsewhere/b.go', 'Go', '3 chunks', '10 B', 'rgb(95, 176, 192)', title],
    ['Dockerfile', '—', '0 chunks', '10 B', 'rgb(136, 153, 166)', title],
  ]);
  await context.close();

  const empty = await pageWith({ [`GET ${R('/files')}`]: () => ({ json: { files: [], truncated: false } }) });
  await open(empty.page);
  await waitFor(() => empty.page.locator('#files-empty').isVisible(), { message: 'empty notice' });
  assert.equal(await empty.page.locator('#files-empty').textContent(), 'No files indexed yet. Use Rebuild Index to build the index.');
  await empty.context.close();
});

test('statistics: absent values, the status from the index poll', async () => {
  for (const [state, statusText] of [['indexing', 'Indexing…'], ['error', 'Error'], ['idle', 'Up to date']]) {
    const { page, context } = await pageWith(
      { [`GET ${R('/index-stats')}`]: () => ({ json: { repo: REPO, files: 0, chunks: 0, symbols: 0, embedding_model: null, embedding_dim: null, db_path: '', status: 'idle', last_indexed_at: null } }) },
      { statuses: () => [{ state, indexed_files: 0, total_files: 0, last_indexed_at: null, error: null, repo: REPO }] },
    );
    await waitFor(() => page.evaluate(() => Object.keys(indexStatuses).length === 1));
    await open(page);
    await waitFor(() => page.locator('#explorer-stats .stat-tile').count(), { message: 'tiles' });
    const values = await page.locator('#explorer-stats .stat-value').allTextContents();
    assert.deepEqual(values, ['0', '0', '0', '—', '—', statusText, '—', '—'], state);
    await context.close();
  }
});

test('chunks: headers, "no embed", and callers cut at 12 names', async () => {
  const target = REPO + '/src/core.rs';
  const nodes = [{ id: 'core::run', name: 'run', kind: 'function', file: target, line_start: 1, line_end: 5 },
    { id: 'core::stop', name: 'stop', kind: 'function', file: target, line_start: 6, line_end: 9 }];
  const edges = [];
  for (let i = 0; i < 15; i++) {
    nodes.push({ id: `c${i}`, name: `caller${i}`, kind: 'function', file: REPO + `/src/c${i}.rs`, line_start: 1, line_end: 2 });
    edges.push({ source: `c${i}`, target: i % 2 ? 'core::run' : 'core::stop' });
  }
  edges.push({ source: 'c0', target: 'core::run' }); // a second call by one caller is listed once
  edges.push({ source: 'core::run', target: 'core::stop' }); // within the file
  edges.push({ source: 'core::run', target: 'lib::missing' }); // an end that is no node gives its id
  edges.push({ source: 'core::stop', target: 'c3' });
  const chunks = [
    { line_start: 1, line_end: 5, content: 'fn run() {\n  <b>not bold</b>\n}', symbol: 'run', embedding_dim: 1024 },
    { line_start: 6, line_end: 9, content: 'fn stop() {}', symbol: null, embedding_dim: 0 },
    { line_start: 10, line_end: 12, content: '// tail', symbol: null },
  ];
  const { page, context } = await pageWith({
    [`GET ${R('/graph')}`]: () => ({ json: { nodes, edges, truncated: false } }),
    [`GET ${R('/chunks')}`]: () => ({ json: { file: target, chunks } }),
  });
  await open(page);
  await waitFor(() => page.locator('#graph-svg circle').count(), { message: 'graph' });
  await page.evaluate((f) => openChunkDetail(f), target);
  await waitFor(() => page.locator('#chunk-body .chunk').count(), { message: 'chunks' });
  const shown = await page.locator('#chunk-body .chunk').evaluateAll((els) => els.map((e) => [
    e.querySelector('.chunk-head').textContent, e.querySelector('.chunk-dim').textContent, e.querySelector('.chunk-content').textContent,
  ]));
  assert.deepEqual(shown, [
    ['src/core.rs#L1-5  ·  run', '1024d', 'fn run() {\n  <b>not bold</b>\n}'],
    ['src/core.rs#L6-9', 'no embed', 'fn stop() {}'],
    ['src/core.rs#L10-12', 'no embed', '// tail'],
  ]);
  assert.equal(await page.locator('#chunk-body b').count(), 0);
  const callers = Array.from({ length: 12 }, (_, i) => `caller${i}`).join(', ');
  assert.equal(await page.locator('#chunk-links .chunk-callers').textContent(), `Callers: ${callers} …`);
  assert.equal(await page.locator('#chunk-links .chunk-callees').textContent(), 'Callees: lib::missing, caller3');
  await context.close();
});

test('a chunk answer for an earlier file is dropped; closing the view hides the panel', async () => {
  const release = {};
  const { page, context } = await pageWith({
    [`GET ${R('/chunks')}`]: async (req, body, url) => {
      const f = url.searchParams.get('file');
      await new Promise((r) => { release[f] = r; });
      return { json: { file: f, chunks: [{ line_start: 1, line_end: 1, content: 'from ' + f, symbol: null, embedding_dim: 4 }] } };
    },
  });
  await open(page);
  await page.evaluate(() => { openChunkDetail('/srv/app/first.py'); openChunkDetail('/srv/app/second.py'); });
  await waitFor(() => Object.keys(release).length === 2);
  release['/srv/app/second.py']();
  await waitFor(() => page.locator('#chunk-body .chunk').count());
  release['/srv/app/first.py']();
  await page.waitForTimeout(200);
  assert.deepEqual(await page.locator('#chunk-body .chunk-content').allTextContents(), ['from /srv/app/second.py']);
  assert.equal(await page.locator('#chunk-title').textContent(), 'second.py');
  await page.click('#repo-back');
  await open(page);
  assert.equal(await page.locator('#chunk-panel').isVisible(), false);
  await context.close();
});

test('typing in the filter while statistics and graph load: they still appear; the list follows the last filter', async () => {
  const hold = [];
  const gate = (answer) => async () => { await new Promise((r) => hold.push(r)); return answer; };
  const { page, context, api } = await pageWith({
    [`GET ${R('/index-stats')}`]: gate({ json: STATS }),
    [`GET ${R('/graph')}`]: gate({ json: { nodes: [{ id: 'a', name: 'a', kind: 'function', file: REPO + '/a.py', line_start: 1, line_end: 2 }], edges: [], truncated: false } }),
    [`GET ${R('/files')}`]: async (req, body, url) => {
      const f = url.searchParams.get('filter');
      if (f === null) await new Promise((r) => hold.push(r)); // the first, unfiltered list answers last
      return { json: { files: [file(REPO + '/' + (f || 'unfiltered') + '.py')], truncated: false } };
    },
  });
  await open(page);
  await waitFor(() => hold.length === 3, { message: 'three loads on their way' });
  // The filter box is shown from the first answer on; type through the page's handler meanwhile.
  await page.evaluate(() => { const box = document.getElementById('files-filter'); box.value = 'ab'; box.dispatchEvent(new Event('input')); });
  await waitFor(() => api.calls.some((c) => c.search === '?filter=ab'), { message: 'the filtered load' });
  await waitFor(async () => (await page.locator('#files-list .file-path').allTextContents()).join() === 'ab.py', { message: 'filtered rows' });
  for (const r of hold) r();
  await waitFor(() => page.locator('#explorer-stats .stat-tile').count(), { message: 'statistics' });
  await waitFor(() => page.locator('#graph-svg circle').count(), { message: 'graph' });
  await page.waitForTimeout(200);
  assert.deepEqual(await page.locator('#files-list .file-path').allTextContents(), ['ab.py'], 'the older list answer is dropped');
  await context.close();
});

test('Ignore and Restore failures use the banner and give the button back', async () => {
  const { page, context } = await pageWith({
    [`POST ${R('/ignore-file')}`]: () => ({ status: 500, json: { error: 'set ignored: <i>disk full</i>' } }),
    [`GET ${R('/ignored-files')}`]: () => ({ json: { paths: ['old/x.py'] } }),
    [`POST ${R('/unignore-file')}`]: () => ({ status: 500, raw: 'oops' }),
  });
  await open(page);
  await waitFor(() => page.locator('#ignored-section').isVisible(), { message: 'ignored list' });
  assert.equal(await page.locator('#ignored-list .ignored-path').getAttribute('title'), 'old/x.py');
  await page.locator('.file-ignore').click();
  await waitFor(() => page.locator('#error-banner').isVisible(), { message: 'banner' });
  assert.equal(await page.locator('#error-text').textContent(), 'set ignored: <i>disk full</i>');
  assert.equal(await page.locator('.file-ignore').textContent(), 'Ignore');
  assert.equal(await page.locator('.file-ignore').isEnabled(), true);
  assert.equal(await page.locator('#files-list .file-row').count(), 1, 'the row stays');
  await page.locator('.ignored-restore').click();
  await waitFor(async () => (await page.locator('#error-text').textContent()) === 'restore failed', { message: 'restore banner' });
  assert.equal(await page.locator('.ignored-restore').textContent(), 'Restore');
  assert.equal(await page.locator('.ignored-restore').isEnabled(), true);
  assert.equal(await page.locator('#chunk-panel').isVisible(), false, 'the button does not open the row');
  await context.close();
});

test('toolbar: a refused run shows its error in red; an accepted one follows the run to its outcome', async () => {
  const { page, context } = await pageWith({
    [`POST ${R('/rebuild')}`]: () => ({ status: 409, json: { error: 'repo not configured' } }),
  });
  await open(page);
  await page.click('#explorer-rebuild');
  await waitFor(async () => (await page.locator('#explorer-status').textContent()) === 'Failed: repo not configured');
  assert.match(await page.locator('#explorer-status').getAttribute('class'), /text-red-600/);
  assert.equal(await page.locator('#explorer-rebuild').isEnabled(), true);
  await context.close();

  for (const [final, text, red] of [['idle', 'Index updated', false], ['error', 'Indexing failed', true]]) {
    // The run indexes for two seconds after it is accepted: the watch loop's first poll, 1.2 s
    // later, sees it running; its second sees the outcome.
    let until = 0;
    const state = () => (until === 0 ? 'idle' : Date.now() < until ? 'indexing' : final);
    const opened = await pageWith({
      [`POST ${R('/index')}`]: () => { until = Date.now() + 2000; return { status: 202, json: { queued: true } }; },
    }, {
      statuses: () => [{ state: state(), indexed_files: 2, total_files: 5, last_indexed_at: null, error: null, repo: REPO }],
    });
    const { page: p, api } = opened;
    await open(p);
    await waitFor(() => p.locator('#files-list .file-row').count());
    const statsLoads = () => api.calls.filter((c) => c.key.endsWith('/index-stats')).length;
    const loadsBefore = statsLoads();
    await p.click('#explorer-incremental');
    await waitFor(async () => (await p.locator('#explorer-status').textContent()) === 'Indexing… 2 / 5 files', { message: 'progress' });
    await waitFor(async () => (await p.locator('#explorer-status').textContent()) === text, { timeout: 8000, message: text });
    assert.equal(/text-red-600/.test(await p.locator('#explorer-status').getAttribute('class')), red);
    await waitFor(() => statsLoads() === loadsBefore + 1, { message: 'one reload' });
    await opened.context.close();
  }
});

test('language switch redraws the explorer in the new language', async () => {
  const { page, context } = await pageWith({ [`GET ${R('/files')}`]: () => ({ json: { files: [file(REPO + '/a.py', 2)], truncated: false } }) });
  await open(page);
  await waitFor(() => page.locator('#explorer-stats .stat-tile').count());
  await waitFor(() => page.locator('#files-list .file-row').count());
  await page.evaluate(() => setLang('vi', false));
  assert.equal(await page.locator('#explorer-stats .stat-label').first().textContent(), 'Đoạn');
  assert.equal(await page.locator('.file-chunks').textContent(), '2 đoạn');
  assert.equal(await page.locator('.repo-subtab').first().textContent(), 'Trình khám phá chỉ mục');
  assert.equal(await page.locator('#graph-empty').textContent(), 'Chỉ mục chưa có quan hệ lời gọi nào.');
  await context.close();
});
