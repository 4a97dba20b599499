// The repository view's Search sub-tab against the real server: a fixture repository indexed with
// the fake embeddings API, queries reranked by the fake chat API; result merging as a table;
// badges, timing, failures and superseded searches from scripted replies; screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, mockApi, tempDir, settingsWith, SCREENSHOT_DIR, stopAll } from './harness.mjs';
import { startFake, writeRepo, indexRepo } from './fakes.mjs';

// The reranker's scripted answer: the second candidate first, then the first; the rest omitted.
const RANKING = '{"ranked_indices":[{"chunk_index":1,"keep":"full"},{"chunk_index":0,"keep":"full"}]}';

let voyage;
let chat;
let server;
let browser;
let root;
before(async () => {
  voyage = await startFake('voyage');
  chat = await startFake('openai', ['--content', RANKING]);
  root = writeRepo(path.join(tempDir('orvane-search-'), 'shop'), {
    'src/cart.py': 'def add_item(cart, item):\n    cart.append(item)\n    return cart\n',
    'src/price.py': 'def total(cart):\n    # <img src=x onerror="window.__injected=1"> stays text\n    return sum(i.price for i in cart)\n',
    'src/tax.py': 'def tax(amount):\n    return amount * 0.2\n',
  });
  server = await startServer({
    settings: settingsWith({
      repos: [root],
      embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['search-test-key-0001'], embed_concurrency: 2, voyage_base_url: voyage.url },
      llm: { provider: 'openai', rerank_model: 'fake-model', api_keys: ['chat-test-key-0001'], openai_base_url: chat.url },
    }),
  });
  browser = await launchBrowser();
  const status = await indexRepo(server.origin, root);
  assert.equal(status.state, 'idle', JSON.stringify(status));
});
after(async () => {
  await browser?.close();
  await stopAll(server, voyage, chat);
});

const visible = (page, sel) => page.locator(sel).isVisible();

async function openView(opts = {}) {
  const opened = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", ...opts });
  if (opts.routes) opened.api = await mockApi(opened.page, opts.routes);
  await opened.page.goto(server.origin + '/');
  await waitFor(() => opened.page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  return opened;
}

async function openSearchTab(page, repo) {
  await page.locator(`.repo-row[data-repo="${repo}"] .repo-name`).click();
  await waitFor(() => visible(page, '#repo-view'), { message: 'repository view' });
  await page.locator('.repo-subtab[data-subtab="1"]').click();
}

const cardTexts = (page, list) => page.locator(`#${list} .search-card`).evaluateAll((cards) => cards.map((c) => ({
  loc: c.querySelector('.search-loc').textContent,
  score: c.querySelector('.search-score').textContent,
  content: c.querySelector('.search-content').textContent,
})));

function expectedLoc(item) {
  let p = item.file.startsWith(root) ? item.file.slice(root.length) : item.file;
  if (p.startsWith('/') || p.startsWith('\\')) p = p.slice(1);
  let s = `${p}#L${item.line_start}-${item.line_end}`;
  if (item.callers !== null && item.callers !== undefined) s += ` (${item.callers}/${item.caller_files ?? 0}f)`;
  return s;
}

test('a search shows the reranked results, the candidates before reranking, and the reranker\'s request and answer', async () => {
  const { page, context, foreign, errors } = await openView();
  await openSearchTab(page, root);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input', 'the focus is in the search box');
  await page.fill('#search-input', '  cart total price  ');
  const replied = page.waitForResponse((r) => r.url().endsWith('/api/query'));
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/query'));
  await page.press('#search-input', 'Enter');
  const request = await sent;
  assert.equal(request.headers()['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(request.postData()), { query: 'cart total price', top_k: 30, repo: root });
  const reply = await (await replied).json();
  await waitFor(() => visible(page, '#search-tabs'), { message: 'result tabs' });

  // The server ranked as the fake answered: the second candidate first, then the first.
  assert.ok(reply.pre_rerank_results.length >= 3, JSON.stringify(reply.pre_rerank_results));
  assert.deepEqual(reply.results.map((r) => r.file), [reply.pre_rerank_results[1].file, reply.pre_rerank_results[0].file]);

  // Results tab: one card per hit (three files, none merge), in the server's order.
  assert.equal(await page.locator('.search-tab[data-stab="0"]').getAttribute('aria-selected'), 'true');
  const cards = await cardTexts(page, 'search-results');
  assert.deepEqual(cards.map((c) => c.loc), reply.results.map(expectedLoc));
  assert.deepEqual(cards.map((c) => c.score), reply.results.map((r) => Math.round(r.score * 100) + '%'));
  assert.deepEqual(cards.map((c) => c.content), reply.results.map((r) => r.content));
  assert.ok(cards.every((c) => !c.loc.startsWith('/')), 'locations are relative to the repository');
  assert.equal(await visible(page, '#search-rerank-badge'), false, 'a successful rerank has no badge');

  // Pre-rerank tab.
  await page.locator('.search-tab[data-stab="1"]').click();
  assert.equal(await visible(page, '#search-panel-prererank'), true);
  assert.equal(await visible(page, '#search-panel-results'), false);
  const pre = await cardTexts(page, 'search-prererank');
  assert.deepEqual(pre.map((c) => c.loc), reply.pre_rerank_results.map(expectedLoc));

  // The markup in an indexed file stays text.
  const withMarkup = pre.find((c) => c.content.includes('<img src=x'));
  assert.ok(withMarkup, 'the file with markup is among the candidates');
  assert.equal(await page.locator('#search-prererank img').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // LLM Request and LLM Response tabs: the raw texts of the reply.
  await page.locator('.search-tab[data-stab="2"]').click();
  const req = await page.locator('#search-llm-req').textContent();
  assert.equal(req, reply.rerank.raw_request);
  assert.match(req, /^\[System\]\n/);
  assert.ok(req.includes('Query: "cart total price"'), req.slice(0, 2000));
  await page.locator('.search-tab[data-stab="3"]').click();
  assert.equal(await page.locator('#search-llm-resp').textContent(), RANKING);

  // Timing line.
  const t = reply.timing;
  assert.notEqual(t.rerank_ms, null);
  assert.equal(await page.locator('#search-timing').textContent(),
    `embed ${t.embed_ms}ms · search ${t.search_ms}ms · graph ${t.graph_ms}ms · merge ${t.merge_ms}ms · rerank ${t.rerank_ms}ms · total ${t.total_ms}ms`);
  assert.equal(await page.locator('#search-btn').textContent(), 'Search');
  assert.equal(await page.locator('#search-btn').isEnabled(), true);

  // A second search selects Results again.
  await page.click('#search-btn');
  await waitFor(async () => (await page.locator('.search-tab[data-stab="0"]').getAttribute('aria-selected')) === 'true', { message: 'Results selected' });

  // Leaving and opening the view again empties the tab.
  await page.click('#repo-back');
  assert.equal(await visible(page, '#repo-view'), false);
  assert.equal(await visible(page, '#main-content'), true);
  await openSearchTab(page, root);
  assert.equal(await page.inputValue('#search-input'), '');
  assert.equal(await page.locator('#search-results .search-card').count(), 0);
  assert.equal(await visible(page, '#search-tabs'), false);
  assert.equal(await visible(page, '#search-timing'), false);
  // An empty box starts nothing.
  let queried = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/query')) queried++; });
  await page.fill('#search-input', '   ');
  await page.press('#search-input', 'Enter');
  await page.waitForTimeout(200);
  assert.equal(queried, 0);
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a search refused by the server shows the server\'s error text', async () => {
  // With no repository view open the request names no repository, and the server refuses it.
  const { page, context } = await openView();
  const replied = page.waitForResponse((r) => r.url().endsWith('/api/query'));
  await page.evaluate(() => { document.getElementById('search-input').value = 'anything'; runSearch(); });
  const res = await replied;
  assert.deepEqual(JSON.parse(res.request().postData()), { query: 'anything', top_k: 30 });
  assert.equal(res.status(), 400);
  const body = await res.json();
  assert.match(body.error, /repository is required/);
  await waitFor(() => page.locator('#search-error').evaluate((e) => e.textContent !== ''), { message: 'error line' });
  assert.equal(await page.locator('#search-error').textContent(), body.error);
  assert.equal(await visible(page, '#search-tabs'), false);
  await context.close();
});

test('mergeOverlappingResults follows the server\'s block merging', async () => {
  const { page, context } = await openView();
  const r = (file, line_start, line_end, extra = {}) => ({ file, line_start, line_end, score: 0.5, content: '', callers: null, caller_files: null, ...extra });
  const cases = [
    { name: 'touching ranges merge', in: [r('a.rs', 10, 20), r('a.rs', 21, 30)], out: [['a.rs', 10, 30]] },
    { name: 'a gap keeps two', in: [r('a.rs', 10, 20), r('a.rs', 22, 30)], out: [['a.rs', 10, 20], ['a.rs', 22, 30]] },
    { name: 'contained range', in: [r('a.rs', 5, 40), r('a.rs', 10, 12)], out: [['a.rs', 5, 40]] },
    { name: 'order by first position', in: [r('a.rs', 30, 40), r('b.rs', 1, 2), r('a.rs', 1, 30)], out: [['a.rs', 1, 40], ['b.rs', 1, 2]] },
    { name: 'separators do not split a file', in: [r('src\\a.rs', 1, 5), r('src/a.rs', 6, 9)], out: [['src\\a.rs', 1, 9]] },
    { name: 'one item', in: [r('a.rs', 3, 4)], out: [['a.rs', 3, 4]] },
    { name: 'none', in: [], out: [] },
  ];
  for (const c of cases) {
    const got = await page.evaluate((items) => mergeOverlappingResults(items), c.in);
    assert.deepEqual(got.map((x) => [x.file, x.line_start, x.line_end]), c.out, c.name);
  }
  // Scores, caller counts and contents of a merged item.
  const merged = await page.evaluate(() => mergeOverlappingResults([
    { file: 'a.rs', line_start: 12, line_end: 14, score: 0.3, callers: null, caller_files: 4, content: '12: b\n13: c\n14: d' },
    { file: 'a.rs', line_start: 10, line_end: 13, score: 0.8, callers: 2, caller_files: null, content: '10: x\n  11: y\n12: B\nno number\n13: C' },
  ]));
  assert.equal(merged.length, 1);
  assert.deepEqual([merged[0].score, merged[0].callers, merged[0].caller_files], [0.8, 2, 4]);
  assert.equal(merged[0].content, '10: x\n  11: y\n12: B\n13: C\n14: d', 'each numbered line once, first seen, ascending');
  const plain = await page.evaluate(() => mergeOverlappingResults([
    { file: 'a', line_start: 1, line_end: 2, content: 'alpha' }, { file: 'a', line_start: 2, line_end: 3, content: 'beta' },
  ]));
  assert.equal(plain[0].content, 'alpha\nbeta', 'contents without numbers are joined');
  assert.equal(plain[0].callers, null, 'both null stays null');
  await context.close();
});

// Scripted replies for what the fixture server cannot be made to answer on demand.
function scripted(replies) {
  return {
    'GET /api/config': () => ({ json: settingsWith({ repos: ['/srv/app'], embedding: { api_keys: ['k'] } }) }),
    'GET /api/index-status': () => ({ json: [] }),
    'POST /api/query': async (req, body) => replies.shift()(body),
  };
}
const hit = (file, a, b, score, extra = {}) => ({ file, line_start: a, line_end: b, score, content: `${a}: line`, callers: null, caller_files: null, ...extra });
const timing = { embed_ms: 1, search_ms: 2, graph_ms: 3, merge_ms: 4, rerank_ms: 5, total_ms: 15 };

test('the rerank badge, the timing line and the card header, from the reply', async () => {
  const cases = [
    { name: 'skipped', rerank: { raw_request: '', raw_response: '', fallback_used: false, skip_reason: 'no LLM API key configured' }, badge: 'Rerank: skipped — no LLM API key configured' },
    { name: 'fallback', rerank: { raw_request: 'req', raw_response: 'garbage', fallback_used: true, skip_reason: 'no ranked_indices found' }, badge: 'Rerank: fallback — no ranked_indices found' },
    { name: 'fallback without reason', rerank: { raw_request: 'req', raw_response: 'x', fallback_used: true, skip_reason: null }, badge: 'Rerank: fallback — unknown reason' },
    { name: 'skip reason with an answer', rerank: { raw_request: 'req', raw_response: 'x', fallback_used: false, skip_reason: 'r' }, badge: null },
    { name: 'no rerank', rerank: null, badge: null },
  ];
  const replies = cases.map((c) => () => ({
    json: {
      results: [hit('/srv/app/src/a.rs', 10, 20, 0.876, { callers: 3, caller_files: 2 }), hit('/elsewhere/b.rs', 1, 2, 0.5, { callers: 1 })],
      pre_rerank_results: [],
      rerank: c.rerank,
      timing: c.rerank ? timing : { ...timing, rerank_ms: null },
    },
  }));
  const { page, context } = await openView({ routes: scripted(replies) });
  await page.evaluate(() => openRepoSearch('/srv/app'));
  await page.locator('.repo-subtab[data-subtab="1"]').click();
  for (const c of cases) {
    await page.fill('#search-input', c.name);
    await page.click('#search-btn');
    await waitFor(async () => (await page.locator('#search-btn').textContent()) === 'Search' && visible(page, '#search-tabs'), { message: c.name });
    assert.equal(await visible(page, '#search-rerank-badge'), c.badge !== null, c.name);
    if (c.badge) assert.equal(await page.locator('#search-rerank-badge').textContent(), c.badge);
    const timingLine = await page.locator('#search-timing').textContent();
    if (c.rerank) assert.equal(timingLine, 'embed 1ms · search 2ms · graph 3ms · merge 4ms · rerank 5ms · total 15ms', c.name);
    else assert.equal(timingLine, 'embed 1ms · search 2ms · graph 3ms · merge 4ms · total 15ms', c.name);
    const cards = await cardTexts(page, 'search-results');
    assert.deepEqual(cards.map((x) => [x.loc, x.score]), [['src/a.rs#L10-20 (3/2f)', '88%'], ['/elsewhere/b.rs#L1-2 (1/0f)', '50%']]);
    assert.equal(await page.locator('#search-prererank-empty').evaluate((e) => !e.classList.contains('hidden')), true, 'an empty list shows its notice');
    await page.locator('.search-tab[data-stab="2"]').click();
    const reqText = await page.locator('#search-llm-req').textContent();
    assert.equal(reqText, c.rerank && c.rerank.raw_request ? c.rerank.raw_request : 'No LLM request available.', c.name);
    await page.locator('.search-tab[data-stab="3"]').click();
    const respText = await page.locator('#search-llm-resp').textContent();
    assert.equal(respText, c.rerank && c.rerank.raw_response ? c.rerank.raw_response : 'No LLM response available.', c.name);
  }
  await context.close();
});

test('failures: the error text, the status, or the network error', async () => {
  const cases = [
    { reply: () => ({ status: 400, json: { error: 'No embedding API keys configured.' } }), text: 'No embedding API keys configured.' },
    { reply: () => ({ status: 502, json: {} }), text: 'Search failed (HTTP 502)' },
    { reply: () => ({ status: 200, raw: '<html>not json</html>', headers: { 'content-type': 'text/html' } }), text: /^Network error: / },
    { reply: () => 'abort', text: /^Network error: / },
  ];
  const { page, context } = await openView({ routes: scripted(cases.map((c) => c.reply)) });
  await page.evaluate(() => openRepoSearch('/srv/app'));
  await page.locator('.repo-subtab[data-subtab="1"]').click();
  for (const c of cases) {
    await page.fill('#search-input', 'q');
    await page.click('#search-btn');
    await waitFor(() => visible(page, '#search-error'), { message: String(c.text) });
    const text = await page.locator('#search-error').textContent();
    if (c.text instanceof RegExp) assert.match(text, c.text); else assert.equal(text, c.text);
    assert.equal(await visible(page, '#search-tabs'), false);
    await waitFor(() => page.locator('#search-btn').isEnabled());
    assert.equal(await page.locator('#search-btn').textContent(), 'Search');
  }
  await context.close();
});

test('a newer search supersedes an older one; closing the view supersedes it too', async () => {
  const releases = [];
  const held = (file) => () => new Promise((resolve) => releases.push(() => resolve({ json: { results: [hit(file, 1, 2, 0.9)], pre_rerank_results: [], rerank: null, timing } })));
  const { page, context } = await openView({ routes: scripted([held('/srv/app/first.rs'), held('/srv/app/second.rs'), held('/srv/app/third.rs')]) });
  await page.evaluate(() => openRepoSearch('/srv/app'));
  await page.locator('.repo-subtab[data-subtab="1"]').click();
  await page.fill('#search-input', 'one');
  await page.press('#search-input', 'Enter');
  await waitFor(() => releases.length === 1);
  await page.evaluate(() => { runSearch(); }); // the button is disabled; Enter still starts one
  await waitFor(() => releases.length === 2);
  releases[0]();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#search-results .search-card').count(), 0, 'the first answer is dropped');
  assert.equal(await page.locator('#search-btn').isEnabled(), false, 'only the current search enables the button');
  assert.equal(await page.locator('#search-btn').textContent(), 'Searching…');
  releases[1]();
  await waitFor(async () => (await page.locator('#search-results .search-loc').allTextContents()).join() === 'second.rs#L1-2', { message: 'second drawn' });
  assert.equal(await page.locator('#search-btn').isEnabled(), true);

  // A search on its way when the view closes draws nothing into the next view.
  await page.fill('#search-input', 'three');
  await page.press('#search-input', 'Enter');
  await waitFor(() => releases.length === 3);
  await page.click('#repo-back');
  await page.evaluate(() => openRepoSearch('/srv/app'));
  releases[2]();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#search-results .search-card').count(), 0);
  assert.equal(await visible(page, '#search-tabs'), false);
  await context.close();
});

test('screenshots of the Search sub-tab in the dark and the light theme', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, context } = await openView({ init: `localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')` });
    await openSearchTab(page, root);
    await page.fill('#search-input', 'cart total');
    await page.press('#search-input', 'Enter');
    await waitFor(() => visible(page, '#search-tabs'), { message: 'results' });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `search-${theme}.png`), fullPage: true });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    await context.close();
  }
});
