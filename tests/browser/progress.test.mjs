// The index progress window, fed by an event stream that the test serves on the page's own
// origin: the log lines and summary lines of every event kind, one write per display frame, the
// 1000-line cap, the Cancel button, closing and reopening, and following the end of the log.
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
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');
const sse = (messages) => messages.map((m) => 'data: ' + (typeof m === 'string' ? m : JSON.stringify(m)) + '\n\n').join('');

// `streams` is a list of message lists: the n-th connection gets the n-th list; later ones hang.
async function pageWith({ state = 'indexing', streams = [[]], clock = false } = {}) {
  const { page, context, errors } = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", clock });
  let connections = 0;
  const api = await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] }, repos: [REPO] }) }),
    'GET /api/index-status': () => ({ json: [{ state, indexed_files: 0, total_files: 3, last_indexed_at: null, error: null, repo: REPO }] }),
    'GET /api/defender-status': () => ({ json: { applicable: false } }),
    [`GET /api/repos/${b64(REPO)}/index-events`]: async () => {
      const n = connections++;
      if (n >= streams.length) await new Promise(() => {});
      return { raw: sse(streams[n]), headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' } };
    },
    [`POST /api/repos/${b64(REPO)}/cancel-index`]: () => ({ json: { cancelled: true } }),
  });
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null && Object.keys(indexStatuses).length > 0), { message: 'loaded' });
  return { page, context, api, errors, connections: () => connections };
}

const logLines = (page) => page.locator('#index-log > div').evaluateAll((els) => els.map((e) => e.textContent.replace(/^\[[^\]]*\] /, '')));

test('every event kind as its log line and summary change; server texts stay text', async () => {
  const events = [
    { type: 'started', repo: REPO, total_files: 3, is_rebuild: true },
    { type: 'file_parsed', file: 'src\\a\\b\\c.rs', chunks: 4, symbols: 2, parse_ms: 12, queue_wait_ms: 1 },
    { type: 'file_skipped', file: 'big.bin', reason: '<b>too large</b>' },
    { type: 'file_embedded', file: 'x.rs', chunks: 4, elapsed_ms: 5, cached: true, key_hint: '****' },
    { type: 'file_embedded', file: 'y/z.rs', chunks: 2, elapsed_ms: 250, cached: false, key_hint: 'pa-1...<i>9</i>' },
    { type: 'file_stored', file: 'a/b/c/d/e.rs', elapsed_ms: 3, queue_wait_ms: 0 },
    { type: 'file_indexed', file: 'e.rs', indexed: 2, total: 3, total_elapsed_ms: 40, status: 'no_embeddings' },
    { type: 'file_indexed', file: 'f.rs', indexed: 3, total: 3, total_elapsed_ms: 41, status: 'ok' },
    { type: 'phase2_start', repo: REPO },
    { type: 'phase2_done', repo: REPO, elapsed_ms: 999 },
    { type: 'completed', repo: REPO, indexed_files: 3, total_files: 3, elapsed_ms: 1234 },
    { type: 'mystery', value: '<script>' },
    'not json at all',
    '',
  ];
  const { page, context, errors } = await pageWith({ streams: [events] });
  await waitFor(() => page.locator('#repo-show-btn-' + b64(REPO)).isVisible(), { message: 'Show button' });
  await page.click('#repo-show-btn-' + b64(REPO));
  assert.equal(await page.locator('#index-modal h2').textContent(), 'Indexing Progress');
  await waitFor(async () => (await logLines(page)).length === 12, { message: '12 lines' });
  assert.deepEqual(await logLines(page), [
    'Started indexing — 3 files (rebuild)',
    'parse …/a/b/c.rs — 12ms (4 chunks, 2 syms, wait 1ms)',
    'skip big.bin — <b>too large</b>',
    'cached x.rs — 5ms (4 chunks)',
    'embed y/z.rs — 250ms (2 chunks) key: pa-1...<i>9</i>',
    'stored …/c/d/e.rs — db 3ms, wait 0ms',
    'indexed e.rs [2/3] 40ms [no embeddings]',
    'indexed f.rs [3/3] 41ms',
    'Phase 2 resolving call graph edges…',
    'Phase 2 done — 999ms',
    'Completed — 3 files indexed in 1.2s',
    '{"type":"mystery","value":"<script>"}',
  ]);
  assert.equal(await page.locator('#index-log b, #index-log i, #index-log script').count(), 0);
  assert.match(await page.locator('#index-log > div').first().textContent(), /^\[\d{1,2}:\d{2}:\d{2}( [AP]M)?\] Started/);
  assert.equal(await page.locator('#index-embed-line').textContent(), 'Embed: api');
  assert.equal(await page.locator('#index-progress-line').textContent(), 'Done: 3 / 3');
  assert.equal(await page.locator('#index-modal-cancel').isVisible(), false, 'hidden after completed');
  assert.deepEqual(errors, []);
  await context.close();
});

test('failed and cancelled runs; the Cancel button', async () => {
  for (const [ev, line, progress] of [
    [{ type: 'failed', repo: REPO, error: 'embedding failed: <401>' }, 'Failed: embedding failed: <401>', 'Progress: —'],
    [{ type: 'cancelled', repo: REPO }, 'Cancelled by user', 'Cancelled'],
  ]) {
    const release = [];
    const { page, context, api } = await pageWith({ streams: [[]] });
    api.routes[`GET /api/repos/${b64(REPO)}/index-events`] = async () => {
      await new Promise((r) => release.push(r));
      return { raw: sse([ev]), headers: { 'content-type': 'text/event-stream' } };
    };
    api.routes[`POST /api/repos/${b64(REPO)}/cancel-index`] = async () => {
      await new Promise((r) => release.push(r));
      return { json: { cancelled: true } };
    };
    await page.evaluate((r) => openIndexModal(r), REPO);
    assert.equal(await page.locator('#index-modal-cancel').isVisible(), true, 'the repository indexes');
    await waitFor(() => release.length === 1);
    await page.click('#index-modal-cancel');
    await waitFor(() => release.length === 2);
    assert.equal(await page.locator('#index-modal-cancel').textContent(), 'Cancelling…');
    assert.equal(await page.locator('#index-modal-cancel').isDisabled(), true);
    release[1]();
    await waitFor(async () => (await page.locator('#index-modal-cancel').textContent()) === 'Cancel');
    assert.equal(await page.locator('#index-modal-cancel').isEnabled(), true);
    release[0]();
    await waitFor(async () => (await logLines(page)).length === 1);
    assert.deepEqual(await logLines(page), [line]);
    assert.equal(await page.locator('#index-progress-line').textContent(), progress);
    assert.equal(await page.locator('#index-modal-cancel').isVisible(), false);
    await context.close();
  }
});

test('a repository that is not indexing: no Cancel button, and "started" does not bring it back', async () => {
  const { page, context } = await pageWith({ state: 'idle', streams: [[{ type: 'started', repo: REPO, total_files: 7, is_rebuild: false }]] });
  await page.evaluate((r) => openIndexModal(r), REPO);
  await waitFor(async () => (await logLines(page)).length === 1);
  assert.deepEqual(await logLines(page), ['Started indexing — 7 files']);
  assert.equal(await page.locator('#index-progress-line').textContent(), 'Progress: 0 / 7');
  assert.equal(await page.locator('#index-modal-cancel').isVisible(), false);
  await context.close();
});

test('closing by the X or the backdrop drops the stream; reopening starts empty', async () => {
  const first = [{ type: 'file_indexed', file: 'a.rs', indexed: 1, total: 2, total_elapsed_ms: 1, status: 'ok' }];
  const { page, context, connections } = await pageWith({ streams: [first, [], []] });
  await page.evaluate((r) => openIndexModal(r), REPO);
  await waitFor(async () => (await logLines(page)).length === 1);
  await page.click('#index-modal-close');
  assert.equal(await page.locator('#index-modal').isVisible(), false);
  assert.equal(await page.evaluate(() => indexEventSource === null && indexModalRepo === null), true);
  await page.evaluate((r) => openIndexModal(r), REPO);
  assert.deepEqual(await logLines(page), [], 'nothing of the earlier run is replayed');
  assert.equal(await page.locator('#index-embed-line').textContent(), 'Embed: —');
  assert.equal(await page.locator('#index-progress-line').textContent(), 'Progress: —');
  await waitFor(() => connections() >= 2, { message: 'a new connection' });
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#index-modal').isVisible(), false, 'a click on the backdrop closes it');
  assert.equal(await page.evaluate(() => indexEventSource), null);
  await context.close();
});

test('a burst of 5000 events between two frames: one append of 5000 lines, then the oldest 4000 go', async () => {
  const burst = [];
  for (let i = 1; i <= 5000; i++) burst.push({ type: 'file_indexed', file: `f${i}.rs`, indexed: i, total: 5000, total_elapsed_ms: i, status: 'ok' });
  const { page, context } = await pageWith({ streams: [burst], clock: true });
  await page.evaluate(() => {
    window.__appends = [];
    window.__removed = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.addedNodes.length) window.__appends.push(r.addedNodes.length);
        window.__removed += r.removedNodes.length;
      }
    }).observe(document.getElementById('index-log'), { childList: true });
  });
  await page.evaluate((r) => openIndexModal(r), REPO);
  // The clock is paused: no display frame runs until the test lets time pass.
  await waitFor(() => page.evaluate(() => indexLineBuffer.length === 5000), { message: '5000 buffered lines', timeout: 20000 });
  assert.equal(await page.locator('#index-log > div').count(), 0);
  assert.equal(await page.evaluate(() => indexFlushHandle !== null), true, 'one frame requested');
  await page.clock.runFor(50);
  await waitFor(() => page.evaluate(() => indexLineBuffer.length === 0));
  assert.deepEqual(await page.evaluate(() => window.__appends), [5000], 'one write of all lines');
  assert.equal(await page.evaluate(() => window.__removed), 4000);
  assert.equal(await page.locator('#index-log > div').count(), 1000);
  const lines = await logLines(page);
  assert.equal(lines[0], 'indexed f4001.rs [4001/5000] 4001ms');
  assert.equal(lines[999], 'indexed f5000.rs [5000/5000] 5000ms');
  assert.equal(await page.locator('#index-progress-line').textContent(), 'Progress: 5000 / 5000');
  await context.close();
});

test('a log scrolled up stays put while lines arrive; back at the end, it follows again', async () => {
  const { page, context } = await pageWith({ streams: [[]] });
  await page.evaluate((r) => openIndexModal(r), REPO);
  const add = (n, from) => page.evaluate(([n, from]) => {
    for (let i = 0; i < n; i++) handleIndexEvent({ type: 'file_indexed', file: `g${from + i}.rs`, indexed: from + i, total: 9999, total_elapsed_ms: 1, status: 'ok' });
  }, [n, from]);
  const geometry = () => page.evaluate(() => {
    const l = document.getElementById('index-log');
    return { top: l.scrollTop, gap: l.scrollHeight - l.scrollTop - l.clientHeight };
  });
  await add(200, 0);
  await waitFor(async () => (await logLines(page)).length === 200);
  assert.ok((await geometry()).gap <= 1, 'follows the end');
  await page.locator('#index-log').evaluate((l) => { l.scrollTop = 100; l.dispatchEvent(new Event('scroll')); });
  assert.equal(await page.evaluate(() => indexTerminalAtBottom), false);
  await add(50, 200);
  await waitFor(async () => (await logLines(page)).length === 250);
  assert.equal((await geometry()).top, 100, 'the reader is not pulled down');
  await page.locator('#index-log').evaluate((l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 15; l.dispatchEvent(new Event('scroll')); });
  assert.equal(await page.evaluate(() => indexTerminalAtBottom), true, 'within 20 pixels counts as the end');
  await add(50, 250);
  await waitFor(async () => (await logLines(page)).length === 300);
  assert.ok((await geometry()).gap <= 1, 'follows again');
  await context.close();
});
