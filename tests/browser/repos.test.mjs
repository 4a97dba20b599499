// The Repositories tab and the index-status poll, against an in-test model of the JSON API (the
// same shapes as the server's), with a fake clock where timings matter.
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

const status = (repo, state = 'idle', indexed = 0, total = 0, error = null) =>
  ({ state, indexed_files: indexed, total_files: total, last_indexed_at: null, error, repo });
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');

// A page whose API is the model `m`: {repos, statuses, ...}; handlers may be overridden.
async function pageWith(m, extra = {}, opts = {}) {
  const { page, context, errors } = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", ...opts });
  const api = await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] }, repos: [...m.repos] }) }),
    'PUT /api/config': (req, body) => { m.repos = [...body.repos]; return { json: body }; },
    'GET /api/index-status': () => ({ json: m.statuses() }),
    'GET /api/defender-status': () => ({ json: { applicable: false } }),
    ...extra,
  });
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  return { page, context, api, errors };
}

const badge = (page, key) => page.locator('#repo-status-' + b64(key)).textContent();
const indexBtn = (page, key) => page.locator('#repo-index-btn-' + b64(key));

test('adding: keys as the page normalises them, the warning, duplicates, the filter', async () => {
  const m = { repos: [], statuses: () => [] };
  const { page, context, api } = await pageWith(m);
  assert.equal(await page.locator('#repos-empty').isVisible(), true);
  assert.equal(await page.locator('#repo-filter').isVisible(), false);

  await page.fill('#repo-input', '  /srv/App/  ');
  await page.press('#repo-input', 'Enter');
  await waitFor(() => m.repos.length === 1);
  assert.deepEqual(m.repos, ['/srv/App']);
  assert.equal(await page.locator('#repo-warning').isVisible(), false);
  assert.equal(await page.inputValue('#repo-input'), '');
  assert.equal(await page.locator('#repo-filter').isVisible(), false, 'hidden with one repository');

  await page.fill('#repo-input', 'relative\\dir\\');
  await page.click('#repo-add-btn');
  await waitFor(() => m.repos.length === 2);
  assert.deepEqual(m.repos, ['/srv/App', 'relative/dir']);
  assert.equal(await page.locator('#repo-warning').isVisible(), true, 'a relative path warns');
  assert.equal(await page.locator('#repo-warning').textContent(), 'Warning: path does not look absolute. It will still be saved.');

  const putsBefore = api.calls.filter((c) => c.key === 'PUT /api/config').length;
  await page.fill('#repo-input', '/srv/App//');
  await page.press('#repo-input', 'Enter');
  assert.equal(await page.inputValue('#repo-input'), '');
  await page.waitForTimeout(150);
  assert.equal(api.calls.filter((c) => c.key === 'PUT /api/config').length, putsBefore, 'a duplicate only clears the input');
  await page.fill('#repo-input', '   ');
  await page.press('#repo-input', 'Enter');
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/srv/App', 'relative/dir']);

  assert.equal(await page.locator('#repo-filter').isVisible(), true);
  await page.fill('#repo-filter', '  APP ');
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/srv/App']);
  await page.fill('#repo-filter', 'nothing-like-this');
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), []);
  assert.equal(await page.locator('#repos-nomatch').isVisible(), true);
  await page.fill('#repo-filter', '');
  // Repository names from the settings are text, never markup.
  await page.evaluate(() => { cfg.repos.push('/srv/<img src=x onerror="window.__pwned=1">'); renderRepos(); });
  assert.equal(await page.locator('#repo-list img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('the poll: every 3 s while idle, every 1 s while indexing, and it survives failures', async () => {
  let state = 'idle';
  let fail = false;
  const m = { repos: ['/srv/a'], statuses: () => [status('/srv/a', state, 1, state === 'indexing' ? 9 : 0)] };
  const { page, context, api } = await pageWith(m, {
    'GET /api/index-status': () => (fail ? { status: 500, json: { error: 'boom' } } : { json: m.statuses() }),
  }, { clock: true });
  const polls = () => api.calls.filter((c) => c.key === 'GET /api/index-status').length;
  const settle = async (n) => {
    await waitFor(() => polls() === n, { message: `${n} polls` });
    await waitFor(() => page.evaluate(() => indexPollTimer !== null), { message: 'next poll scheduled' });
  };
  await settle(1);
  await page.clock.runFor(2900);
  assert.equal(polls(), 1);
  await page.clock.runFor(150);
  await settle(2);
  state = 'indexing';
  await page.clock.runFor(3000);
  await settle(3);
  // Now indexing: the next poll comes after one second.
  await page.clock.runFor(900);
  assert.equal(polls(), 3);
  await page.clock.runFor(150);
  await settle(4);
  assert.equal(await badge(page, '/srv/a'), '1 / 9 (11%)');
  fail = true;
  await page.clock.runFor(1050);
  await settle(5);
  assert.equal(await badge(page, '/srv/a'), '1 / 9 (11%)', 'a failed poll keeps the last badges');
  await page.clock.runFor(1050);
  await settle(6);
  fail = false;
  state = 'idle';
  await page.clock.runFor(1050);
  await settle(7);
  await page.clock.runFor(2900);
  assert.equal(polls(), 7);
  await page.clock.runFor(150);
  await settle(8);
  await context.close();
});

test('badges and buttons follow the statuses', async () => {
  const rows = ['/r/bar', '/r/none', '/r/zero', '/r/err', '/r/idle', '/r/never'];
  const m = {
    repos: rows,
    statuses: () => [
      status('/r/bar', 'indexing', 7, 9), status('/r/zero', 'indexing', 0, 0), status('/r/err', 'error', 3, 3, 'embedding failed: 401'),
      status('/r/idle', 'idle', 12, 12), status('/r/never', 'idle', 0, 0),
    ],
  };
  const { page, context } = await pageWith(m);
  await waitFor(async () => (await badge(page, '/r/bar')) === '7 / 9 (78%)', { message: 'bar badge' });
  assert.equal(await page.locator('#repo-status-' + b64('/r/bar') + ' .repo-progress').evaluate((e) => e.style.width), '78%');
  assert.equal(await badge(page, '/r/none'), '');
  assert.equal(await badge(page, '/r/zero'), 'Indexing…');
  assert.equal(await badge(page, '/r/err'), 'Error');
  assert.equal(await page.locator('#repo-status-' + b64('/r/err')).getAttribute('title'), 'embedding failed: 401');
  assert.equal(await badge(page, '/r/idle'), '12 files');
  assert.equal(await badge(page, '/r/never'), 'Not indexed');
  assert.equal(await page.locator('#repo-status-' + b64('/r/never') + ' .italic').count(), 1);
  for (const [key, label, cancel, show] of [
    ['/r/bar', 'Cancel', true, true], ['/r/zero', 'Cancel', true, true], ['/r/err', 'Index', false, false],
    ['/r/idle', 'Index', false, false], ['/r/never', 'Index', false, false],
  ]) {
    assert.equal(await indexBtn(page, key).textContent(), label, key);
    assert.equal(await indexBtn(page, key).evaluate((e) => e.classList.contains('cancel-state')), cancel, key);
    assert.equal(await page.locator('#repo-show-btn-' + b64(key)).isVisible(), show, key);
  }
  assert.equal(await page.locator('#index-all-btn').textContent(), 'Cancel All');
  assert.equal(await page.locator('#index-all-btn').evaluate((e) => e.classList.contains('cancel-state')), true);
  // Switching the language redraws the badges.
  await page.evaluate(() => setLang('vi', true));
  assert.equal(await badge(page, '/r/idle'), '12 tệp');
  assert.equal(await page.locator('#index-all-btn').textContent(), 'Hủy tất cả');
  await context.close();
});

test('Index queues a row while another indexes; Cancel cancels; a failed request shows Error', async () => {
  let aState = 'indexing';
  let bState = 'idle';
  let networkDown = false;
  const m = { repos: ['/r/a', '/r/b'], statuses: () => [status('/r/a', aState, 1, 5), status('/r/b', bState, 0, 0)] };
  const { page, context, api } = await pageWith(m, {
    'POST /api/repos/*': (req, body, url) => {
      if (networkDown) return 'abort';
      if (url.pathname.endsWith('/cancel-index')) return { json: { cancelled: true } };
      return { status: 202, json: { status: 'accepted' } };
    },
  });
  await waitFor(async () => (await badge(page, '/r/a')) === '1 / 5 (20%)');
  await indexBtn(page, '/r/b').click();
  await waitFor(() => api.calls.some((c) => c.key === `POST /api/repos/${b64('/r/b')}/index`), { message: 'index request' });
  await waitFor(async () => (await badge(page, '/r/b')) === 'Queued…');
  assert.equal(await indexBtn(page, '/r/b').isDisabled(), true);
  // Another poll while A still indexes keeps B queued.
  await page.evaluate(() => pollIndexStatus());
  assert.equal(await badge(page, '/r/b'), 'Queued…');
  // A ends between two polls and B has not started: B falls back to its idle badge.
  aState = 'idle';
  await page.evaluate(() => pollIndexStatus());
  await waitFor(async () => (await badge(page, '/r/b')) === 'Not indexed', { message: 'B idle again' });
  assert.equal(await indexBtn(page, '/r/b').isEnabled(), true);

  aState = 'indexing';
  await page.evaluate(() => pollIndexStatus());
  await waitFor(async () => (await indexBtn(page, '/r/a').textContent()) === 'Cancel');
  await indexBtn(page, '/r/a').click();
  await waitFor(() => api.calls.some((c) => c.key === `POST /api/repos/${b64('/r/a')}/cancel-index`), { message: 'cancel request' });

  networkDown = true;
  await indexBtn(page, '/r/b').click();
  await waitFor(async () => (await badge(page, '/r/b')) === 'Error', { message: 'error badge' });
  assert.equal(await indexBtn(page, '/r/b').isEnabled(), true);
  networkDown = false;
  await page.evaluate(() => pollIndexStatus());
  await waitFor(async () => (await badge(page, '/r/b')) === 'Not indexed', { message: 'the next poll shows the real state' });
  await context.close();
});

test('Index All queues every idle row and posts once; Cancel All cancels every run', async () => {
  let running = null;
  const m = { repos: ['/r/a', '/r/b', '/r/c'], statuses: () => m.repos.map((r) => status(r, r === running ? 'indexing' : 'idle', 0, r === running ? 3 : 0)) };
  const { page, context, api } = await pageWith(m, {
    'POST /api/index-all': () => { running = '/r/a'; return { status: 202, json: { status: 'accepted' } }; },
    'POST /api/repos/*': () => ({ json: { cancelled: true } }),
  });
  await waitFor(async () => (await badge(page, '/r/a')) === 'Not indexed');
  await page.click('#index-all-btn');
  await waitFor(async () => (await badge(page, '/r/a')) === '0 / 3 (0%)', { message: 'a runs' });
  assert.equal(await badge(page, '/r/b'), 'Queued…');
  assert.equal(await badge(page, '/r/c'), 'Queued…');
  assert.equal(api.calls.filter((c) => c.key === 'POST /api/index-all').length, 1);
  await waitFor(async () => (await page.locator('#index-all-btn').textContent()) === 'Cancel All');
  await page.click('#index-all-btn');
  await waitFor(() => api.calls.some((c) => c.key === `POST /api/repos/${b64('/r/a')}/cancel-index`));
  assert.equal(api.calls.filter((c) => c.key.endsWith('/cancel-index')).length, 1, 'only the running repository');
  await context.close();
});

test('Remove Indexes and Remove Repo; a failed removal brings the row back with the server text', async () => {
  let failRemoval = true;
  const m = { repos: ['/r/a', '/r/b'], statuses: () => m.repos.map((r) => status(r, 'idle', 4, 4)) };
  const { page, context, api } = await pageWith(m, {
    'DELETE /api/repos/*': (req, body, url) => {
      if (url.search === '?remove_repo=true') {
        if (failRemoval) return { status: 500, json: { error: 'failed to persist index generation: disk full' } };
        m.repos = m.repos.filter((r) => b64(r) !== url.pathname.split('/')[3]);
      }
      return { json: { status: 'ok' } };
    },
  });
  await waitFor(async () => (await badge(page, '/r/a')) === '4 files');
  const row = (key) => page.locator(`.repo-row[data-repo="${key}"]`);
  await row('/r/a').locator('.repo-remove').click();
  assert.equal(await row('/r/a').locator('.repo-remove-menu').isVisible(), true);
  // A's drop-down covers B's button on screen, so the click goes to the button itself.
  await row('/r/b').locator('.repo-remove').dispatchEvent('click');
  assert.equal(await row('/r/a').locator('.repo-remove-menu').isVisible(), false, 'one drop-down at a time');
  assert.equal(await row('/r/b').locator('.repo-remove-menu').isVisible(), true);
  await page.locator('h1').click();
  assert.equal(await row('/r/b').locator('.repo-remove-menu').isVisible(), false, 'a click elsewhere closes it');

  await row('/r/a').locator('.repo-remove').click();
  await row('/r/a').locator('.repo-remove-index').click();
  await waitFor(() => api.calls.some((c) => c.key === `DELETE /api/repos/${b64('/r/a')}/index` && c.search === ''));
  assert.equal(await page.locator('#toast').textContent(), 'Removed');
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a', '/r/b']);

  const release = [];
  api.routes['DELETE /api/repos/*'] = async (req, body, url) => {
    await new Promise((r) => release.push(r));
    return { status: 500, json: { error: 'failed to persist index generation: disk full' } };
  };
  await row('/r/b').locator('.repo-remove').click();
  await row('/r/b').locator('.repo-remove-repo').click();
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a'], 'the row disappears at once');
  await waitFor(() => release.length === 1);
  release[0]();
  await waitFor(() => page.locator('#error-banner').isVisible(), { message: 'error banner' });
  assert.equal(await page.locator('#error-text').textContent(), 'failed to persist index generation: disk full');
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a', '/r/b'], 'the row comes back');

  api.routes['DELETE /api/repos/*'] = (req, body, url) => {
    m.repos = m.repos.filter((r) => b64(r) !== url.pathname.split('/')[3]);
    return { json: { status: 'ok' } };
  };
  const putsBefore = api.calls.filter((c) => c.key === 'PUT /api/config').length;
  await row('/r/b').locator('.repo-remove').click();
  await row('/r/b').locator('.repo-remove-repo').click();
  await waitFor(() => api.calls.some((c) => c.key === `DELETE /api/repos/${b64('/r/b')}/index` && c.search === '?remove_repo=true'));
  await waitFor(() => page.evaluate(() => deletingRepos.size === 0));
  assert.deepEqual(await page.evaluate(() => cfg.repos), ['/r/a']);
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a']);
  assert.equal(api.calls.filter((c) => c.key === 'PUT /api/config').length, putsBefore, 'no save follows a removal');
  await context.close();
});

test('a repository registered elsewhere shows up within one poll, unless a save is pending', async () => {
  const m = { repos: ['/r/a'], statuses: () => m.repos.map((r) => status(r)).concat(extra) };
  let extra = [];
  const { page, context } = await pageWith(m);
  await waitFor(async () => (await badge(page, '/r/a')) === 'Not indexed');
  m.repos = ['/r/a', '/r/mcp'];
  extra = [];
  // A save pending: the re-sync is not made.
  await page.evaluate(() => { saveTimer = setTimeout(() => {}, 100000); });
  await page.evaluate(() => pollIndexStatus());
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a']);
  await page.evaluate(() => { clearTimeout(saveTimer); saveTimer = null; });
  await page.evaluate(() => pollIndexStatus());
  await waitFor(async () => (await page.locator('.repo-name').allTextContents()).length === 2, { message: 're-sync' });
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/r/a', '/r/mcp']);
  await context.close();
});
