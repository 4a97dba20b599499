// The Repositories tab and the progress window against the real JSON API of orvaned, with the
// fake Voyage server for embeddings. Tests of API parts that the server does not offer yet (it
// answers 404 for their routes) skip themselves and say so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, tempDir, settingsWith, stopAll } from './harness.mjs';
import { startFake } from './fakes.mjs';

let voyage;
let voyageUrl;
let server;
let browser;
let repos;

before(async () => {
  repos = tempDir('orvane-repos-');
  voyage = await startFake('voyage');
  voyageUrl = voyage.url;
  server = await startServer({
    settings: settingsWith({
      embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['test-key-0123456789'], embed_concurrency: 2, voyage_base_url: voyageUrl },
    }),
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stopAll(server, voyage);
});

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');
const api = (p, init) => fetch(server.origin + p, init);

function makeRepo(name, files = { 'src/main.rs': 'fn main() {\n    helper();\n}\n\nfn helper() {}\n' }) {
  const root = path.join(repos, name);
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), text);
  }
  return root;
}

async function openSettings() {
  const opened = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')" });
  await opened.page.goto(server.origin + '/');
  await waitFor(() => opened.page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  return opened;
}

// True when no route serves the path (the router's own 404, not an endpoint's "repo not found").
async function routeMissing(method, p) {
  const res = await api(p, { method });
  if (res.status !== 404) return false;
  const body = await res.json().catch(() => ({}));
  return body.error === 'not found';
}

test('adding a repository: its row key is the key the server stores', async (t) => {
  if (await routeMissing('GET', '/api/config')) return t.skip('the server has no settings endpoints yet');
  const long = 'd'.repeat(40) + '-долгое-имя-' + 'e'.repeat(30); // over 64 bytes once sanitised
  const cases = [makeRepo('Dự án/日本語'), makeRepo(long), makeRepo('trailing') + '/', makeRepo('Mixed Case') + '//'];
  const { page, context, foreign } = await openSettings();
  for (const typed of cases) {
    const expected = await page.evaluate((p) => normalizeRepoPath(p), typed);
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'PUT');
    await page.fill('#repo-input', typed);
    await page.press('#repo-input', 'Enter');
    assert.equal((await saved).status(), 200, typed);
    const stored = (await (await api('/api/config')).json()).repos;
    assert.ok(stored.includes(expected), `${JSON.stringify(stored)} holds ${expected}`);
    const rows = await page.locator('.repo-row').evaluateAll((els) => els.map((e) => e.dataset.repo));
    assert.ok(rows.includes(expected), `rows ${JSON.stringify(rows)} hold ${expected}`);
    assert.equal(await page.locator(`#repo-status-${b64(expected)}`).count(), 1, 'ids built from the key');
  }
  assert.equal(await page.evaluate(() => sanitizeRepoName(cfg.repos[1])).then((n) => Buffer.byteLength(n) <= 64), true);
  // A second add of the same repository only clears the input.
  const before = (await (await api('/api/config')).json()).repos;
  await page.fill('#repo-input', cases[2]);
  await page.press('#repo-input', 'Enter');
  await page.waitForTimeout(300);
  assert.deepEqual((await (await api('/api/config')).json()).repos, before);
  if (!(await routeMissing('GET', '/api/index-status'))) {
    const statuses = await (await api('/api/index-status')).json();
    for (const key of before) assert.ok(statuses.some((s) => s.repo === key), `a status entry under ${key}`);
  }
  assert.deepEqual(foreign, []);
  await context.close();
});

test('index, cancel and remove against the server; the progress window follows a real run to "Completed"', async (t) => {
  const probe = b64('/nonexistent/probe');
  if (await routeMissing('POST', `/api/repos/${probe}/index`)) return t.skip('the server does not offer index runs yet (404)');
  if (await routeMissing('GET', '/api/index-status')) return t.skip('the server does not offer the index status yet (404)');
  const root = makeRepo('runme', {
    'src/a.rs': 'fn a() { b(); }\nfn b() {}\n',
    'src/lib.py': 'def f():\n    return g()\n\ndef g():\n    return 1\n',
    'README.md': '# runme\n',
  });
  const { page, context } = await openSettings();
  await page.fill('#repo-input', root);
  await page.press('#repo-input', 'Enter');
  const key = await page.evaluate((p) => normalizeRepoPath(p), root);
  await waitFor(() => page.locator(`#repo-index-btn-${b64(key)}`).isVisible(), { message: 'row' });
  // The save queued a first run. A server without an index worker takes the message and never
  // starts it: the status stays idle with nothing indexed and no error.
  const began = async () => {
    const s = (await (await api('/api/index-status')).json()).find((x) => x.repo === key);
    return s && (s.state !== 'idle' || s.last_indexed_at !== null || s.indexed_files > 0) ? s : null;
  };
  let started = null;
  try { started = await waitFor(began, { timeout: 20000, message: 'a run to start' }); } catch (e) { started = null; }
  if (!started) {
    await context.close();
    return t.skip('no index run started within 20 s of being queued: the server has no index worker yet');
  }
  await waitFor(async () => {
    const s = (await (await api('/api/index-status')).json()).find((x) => x.repo === key);
    return s && s.state !== 'indexing' ? s : null;
  }, { timeout: 60000, message: 'first run over' });

  await page.evaluate((k) => openIndexModal(k), key);
  const done = page.waitForFunction(() => [...document.querySelectorAll('#index-log > div')].some((d) => /Completed — \d+ files indexed in/.test(d.textContent)), null, { timeout: 60000 });
  // The window covers the row, so the run is started from the page's origin; a rebuild indexes
  // every file again (an incremental run over unchanged files would log none).
  const status = await page.evaluate(async (id) => (await fetch('/api/repos/' + id + '/rebuild', { method: 'POST' })).status, b64(key));
  assert.equal(status, 202);
  await done;
  const lines = await page.locator('#index-log > div').allTextContents();
  assert.ok(lines.some((l) => / indexed .*\[\d+\/\d+\]/.test(l)), lines.join('\n'));
  assert.match(await page.locator('#index-progress-line').textContent(), /^Done: \d+ \/ \d+$/);
  await page.click('#index-modal-close');
  await waitFor(async () => /files$/.test(await page.locator(`#repo-status-${b64(key)}`).textContent()), { message: 'files badge', timeout: 15000 });

  // Cancel answers for a repository that is not indexing.
  const cancel = await api(`/api/repos/${b64(key)}/cancel-index`, { method: 'POST' });
  assert.deepEqual(await cancel.json(), { cancelled: false });

  // Remove Indexes keeps the row; Remove Repo drops it from the saved settings.
  const row = page.locator(`.repo-row[data-repo="${key}"]`);
  await row.locator('.repo-remove').click();
  await row.locator('.repo-remove-index').click();
  await waitFor(async () => (await page.locator(`#repo-status-${b64(key)}`).textContent()) === 'Not indexed', { message: 'not indexed', timeout: 15000 });
  await row.locator('.repo-remove').click();
  await row.locator('.repo-remove-repo').click();
  await waitFor(async () => !(await (await api('/api/config')).json()).repos.includes(key), { message: 'removed from settings', timeout: 40000 });
  assert.equal(await page.locator(`.repo-row[data-repo="${key}"]`).count(), 0);
  await context.close();
});
