// The page shell against the real server: document, languages, theme, text table, Defender banner,
// loading and saving the settings, and screenshots of both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  startServer, launchBrowser, openPage, waitFor, mockApi, readFixture, settingsWith, SCREENSHOT_DIR,
} from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer({ settings: settingsWith({ embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['shell-test-key-0123456789'] } }) });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Seeds the stored language once per tab, so that reloads see what the page itself stored.
const seedOnce = (code) => `try { if (!sessionStorage.getItem('test-seeded')) { ${code}; sessionStorage.setItem('test-seeded', '1'); } } catch (e) {}`;
const withLang = (lang) => seedOnce(`localStorage.setItem('lang', ${JSON.stringify(lang)})`);
const visible = (page, sel) => page.locator(sel).isVisible();

test('GET / serves the page and the page asks no other origin for anything', async () => {
  const res = await fetch(server.origin + '/');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(res.headers.get('cache-control'), null);
  const again = await (await fetch(server.origin + '/')).text();
  assert.equal(await res.text(), again, 'the same bytes every time');

  const { page, foreign, errors, context } = await openPage(browser, server.origin, { init: withLang('en') });
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#main-content'), { message: 'main content' });
  assert.equal(await page.title(), 'Orvane Settings');
  assert.equal(await page.locator('h1').textContent(), 'Orvane');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  const tabs = await page.locator('.main-tab').evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('aria-selected')]));
  assert.deepEqual(tabs, [['Repositories', 'true'], ['MCP', 'false'], ['Settings', 'false']]);
  assert.equal(await visible(page, '#panel-repos'), true);
  assert.equal(await visible(page, '#panel-settings'), false);
  await page.locator('.main-tab').nth(2).click();
  assert.equal(await visible(page, '#panel-settings'), true);
  assert.equal(await visible(page, '#panel-repos'), false);
  assert.equal(await page.locator('.main-tab').nth(2).getAttribute('aria-selected'), 'true');
  assert.deepEqual(foreign, [], 'no request to another origin');
  assert.ok(seen.every((u) => u.startsWith(server.origin + '/')), seen.join(' '));
  assert.deepEqual(errors, []);
  await context.close();
});

test('first run: English and the language picker; a choice persists and the picker never returns', async () => {
  for (const stored of [null, 'fr']) {
    const { page, context } = await openPage(browser, server.origin, { init: stored ? withLang(stored) : undefined });
    await page.goto(server.origin + '/');
    await waitFor(() => visible(page, '#lang-picker'), { message: 'picker' });
    assert.equal(await page.locator('#lang-picker h2').textContent(), 'Choose your language');
    assert.match(await page.locator('#lang-picker').textContent(), /Chọn ngôn ngữ · 选择语言/);
    assert.deepEqual(await page.locator('.lang-choice').allTextContents(), ['English', 'Tiếng Việt', '中文']);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), stored);
    await page.locator('.lang-choice', { hasText: 'Tiếng Việt' }).click();
    assert.equal(await visible(page, '#lang-picker'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'vi');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'vi');
    assert.equal(await page.title(), 'Cài đặt Orvane');
    assert.equal(await page.locator('.main-tab').first().textContent(), 'Kho mã');
    await page.reload();
    await waitFor(() => visible(page, '#main-content'));
    assert.equal(await visible(page, '#lang-picker'), false, 'picker shows only once');
    assert.equal(await page.locator('.main-tab').first().textContent(), 'Kho mã');
    await context.close();
  }
});

test('the language menu switches and persists; a click elsewhere closes it', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  await page.goto(server.origin + '/');
  await page.locator('#lang-btn').click();
  assert.equal(await visible(page, '#lang-menu'), true);
  const entries = await page.locator('.lang-option').allTextContents();
  assert.deepEqual(entries, ['English✓', 'Tiếng Việt', '中文']);
  await page.locator('h1').click();
  assert.equal(await visible(page, '#lang-menu'), false);
  await page.locator('#lang-btn').click();
  await page.locator('.lang-option', { hasText: '中文' }).click();
  assert.equal(await visible(page, '#lang-menu'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh');
  assert.equal(await page.locator('#repo-input').getAttribute('placeholder'), '例如 ~/projects/my-app');
  assert.equal(await page.locator('#theme-btn').getAttribute('aria-label'), '切换深色模式');
  await page.reload();
  assert.equal(await page.locator('.main-tab').nth(2).textContent(), '设置');
  await page.locator('#lang-btn').click();
  assert.deepEqual(await page.locator('.lang-option').allTextContents(), ['English', 'Tiếng Việt', '中文✓']);
  await context.close();
});

test('the theme switch toggles, persists, and a stored light theme never paints dark', async () => {
  const probe = `document.addEventListener('readystatechange', () => {
      (window.__darkSeen = window.__darkSeen || []).push(document.documentElement.classList.contains('dark'));
    });`;
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') + probe });
  await page.goto(server.origin + '/');
  const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
  assert.equal(await dark(), true);
  assert.equal(await visible(page, '#icon-sun'), true);
  await page.locator('#theme-btn').click();
  assert.equal(await dark(), false);
  assert.equal(await visible(page, '#icon-moon'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
  await page.reload();
  assert.equal(await dark(), false);
  assert.deepEqual(await page.evaluate(() => window.__darkSeen), [false, false], 'light from the first paint on');
  await page.locator('#theme-btn').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
  await page.reload();
  assert.equal(await dark(), true);
  await context.close();
});

test('the text table: every language has exactly the keys and the same placeholders', async () => {
  const keys = readFixture('text_keys.json');
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  await page.goto(server.origin + '/');
  const table = await page.evaluate(() => STR);
  assert.deepEqual(Object.keys(table).sort(), [...keys].sort());
  const holes = (s) => (s.match(/\{[A-Za-z]+\}/g) || []).sort();
  for (const key of keys) {
    assert.deepEqual(Object.keys(table[key]).sort(), ['en', 'vi', 'zh'], key);
    for (const lang of ['vi', 'zh']) {
      assert.equal(typeof table[key][lang], 'string', key + ' ' + lang);
      assert.ok(table[key][lang].length > 0, key + ' ' + lang);
      assert.deepEqual(holes(table[key][lang]), holes(table[key].en), key + ' ' + lang);
    }
  }
  await context.close();
});

test('t(): fall-backs and parameters', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('vi') });
  await page.goto(server.origin + '/');
  const cases = await page.evaluate(() => {
    STR['test.onlyEn'] = { en: 'Only {x} and {x} again' };
    const out = [
      t('no.such.key'),
      t('no.such.key', { x: 1 }),
      t('test.onlyEn', { x: '<b>' }),
      t('repo.files', { n: 7 }),
      t('err.saveFail', { status: 400, other: 'unused' }),
      t('graph.nodesEdges', { nodes: 3, edges: 0 }),
    ];
    currentLang = 'en';
    out.push(t('repo.files'), t('repo.files', { n: '{n}' }));
    return out;
  });
  assert.deepEqual(cases, [
    'no.such.key', 'no.such.key', 'Only <b> and <b> again', '7 tệp', 'Lưu thất bại (HTTP 400)', '3 nút · 0 cạnh',
    '{n} files', '{n} files',
  ]);
  await context.close();
});

// ---------- Defender banner ----------

const defenderCases = [
  { name: 'not applicable', status: { applicable: false, data_dir_excluded: false, process_excluded: false }, shown: false },
  { name: 'both excluded', status: { applicable: true, data_dir_excluded: true, process_excluded: true }, shown: false },
  { name: 'directory missing', status: { applicable: true, data_dir_excluded: false, process_excluded: true }, shown: true },
  { name: 'nothing excluded', status: { applicable: true, data_dir_excluded: false, process_excluded: false }, shown: true },
  { name: 'failure status', http: 500, status: { error: 'x' }, shown: false },
];

test('the Defender banner follows the status', async () => {
  for (const c of defenderCases) {
    const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
    const api = await mockApi(page, {
      'GET /api/defender-status': () => ({ status: c.http || 200, json: { platform: 'windows', data_dir: 'D:\\x', process_name: 'p', ...c.status } }),
    });
    await page.goto(server.origin + '/');
    await waitFor(() => api.calls.some((k) => k.key === 'GET /api/defender-status'));
    await page.waitForTimeout(100);
    assert.equal(await visible(page, '#defender-banner'), c.shown, c.name);
    await context.close();
  }
});

test('the real server on this system: Defender does not apply, the banner stays hidden', async () => {
  const status = await (await fetch(server.origin + '/api/defender-status')).json();
  assert.equal(status.platform, 'windows');
  assert.equal(status.applicable, false);
  const exclude = await fetch(server.origin + '/api/defender-exclude', { method: 'POST' });
  assert.equal(exclude.status, 500);
  const body = await exclude.json();
  assert.equal(body.success, false);
  assert.match(body.message, /^Failed to launch PowerShell: /);

  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  const statusReply = page.waitForResponse((r) => r.url().endsWith('/api/defender-status'));
  await page.goto(server.origin + '/');
  await statusReply;
  await page.waitForTimeout(100);
  assert.equal(await visible(page, '#defender-banner'), false);
  await context.close();
});

test('"Add exclusion" failing on the real server offers a retry; success hides the banner; dismissal lasts the session', async () => {
  const missing = { platform: 'windows', applicable: true, data_dir: 'D:\\x', process_name: 'p', data_dir_excluded: false, process_excluded: false };
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  let succeed = false;
  await mockApi(page, {
    'GET /api/defender-status': () => ({ json: missing }),
  });
  // Only when asked to succeed is the answer made up; otherwise the real server answers.
  await page.route('**/api/defender-exclude', async (route) => {
    if (succeed) return route.fulfill({ status: 200, contentType: 'application/json', body: '{"success":true,"message":"ok"}' });
    return route.continue();
  });
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#defender-banner'), { message: 'banner' });
  assert.equal(await page.locator('#defender-banner .font-semibold').textContent(), 'Windows Defender is scanning indexed files');
  assert.equal(await page.locator('#defender-add').textContent(), 'Add exclusion');
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/defender-exclude'));
  await page.locator('#defender-add').click();
  assert.equal((await reply).status(), 500);
  await waitFor(async () => (await page.locator('#defender-add').textContent()) === 'Failed — retry', { message: 'retry label' });
  assert.equal(await page.locator('#defender-add').isEnabled(), true);
  assert.equal(await visible(page, '#defender-banner'), true);

  succeed = true;
  await page.locator('#defender-add').click();
  await waitFor(async () => !(await visible(page, '#defender-banner')), { message: 'banner hidden' });
  await waitFor(async () => (await page.locator('#toast').textContent()) === 'Saved');

  await page.reload();
  await waitFor(() => visible(page, '#defender-banner'), { message: 'shows again after a reload' });
  await page.locator('#defender-dismiss').click();
  assert.equal(await visible(page, '#defender-banner'), false);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('defender-dismissed')), '1');
  const statusCalls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/defender-status')) statusCalls.push(r.url()); });
  await page.reload();
  await page.waitForTimeout(300);
  assert.equal(await visible(page, '#defender-banner'), false);
  assert.deepEqual(statusCalls, [], 'no status request after a dismissal');
  await context.close();
});

// ---------- Loading and saving the settings ----------

test('loading: 409 shows only the version banner; another failure shows the server text; Retry reloads', async () => {
  {
    const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
    await mockApi(page, { 'GET /api/config': () => ({ status: 409, json: { error: 'settings version 9 is newer' } }) });
    await page.goto(server.origin + '/');
    await waitFor(() => visible(page, '#version-banner'));
    assert.match(await page.locator('#version-banner').textContent(), /newer version of Orvane.*settings\.json/);
    assert.equal(await page.locator('#version-banner code').textContent(), 'settings.json');
    assert.equal(await visible(page, '#main-content'), false);
    assert.equal(await visible(page, '#skeleton'), true);
    assert.equal(await visible(page, '#error-banner'), false);
    await context.close();
  }
  {
    const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
    let n = 0;
    await mockApi(page, {
      'GET /api/config': () => (++n === 1
        ? { status: 500, json: { error: '<img src=x onerror="window.__pwned=1">settings unreadable' } }
        : { json: settingsWith({ embedding: { api_keys: ['pa…xy'] } }) }),
    });
    await page.goto(server.origin + '/');
    await waitFor(() => visible(page, '#error-banner'));
    assert.equal(await page.locator('#error-text').textContent(), '<img src=x onerror="window.__pwned=1">settings unreadable');
    assert.equal(await page.locator('#error-banner img').count(), 0, 'server text is text, never markup');
    assert.equal(await visible(page, '#main-content'), true);
    assert.equal(await visible(page, '#skeleton'), false);
    await page.locator('#error-retry').click();
    // The banner goes as the retry starts, before its request is answered: wait for both.
    await waitFor(() => n === 2, { message: 'the retried GET /api/config' });
    await waitFor(async () => !(await visible(page, '#error-banner')));
    assert.equal(n, 2);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await context.close();
  }
  {
    const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
    await mockApi(page, { 'GET /api/config': () => ({ status: 503, raw: 'plain words', headers: { 'content-type': 'text/plain' } }) });
    await page.goto(server.origin + '/');
    await waitFor(() => visible(page, '#error-banner'));
    assert.equal(await page.locator('#error-text').textContent(), 'Load failed (HTTP 503)');
    await context.close();
  }
  {
    const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
    await mockApi(page, { 'GET /api/config': () => 'abort' });
    await page.goto(server.origin + '/');
    await waitFor(() => visible(page, '#error-banner'));
    assert.match(await page.locator('#error-text').textContent(), /^Could not reach server: /);
    await context.close();
  }
});

test('first use without an embedding key opens the Settings tab with the setup hint', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  await mockApi(page, { 'GET /api/config': () => ({ json: settingsWith() }) });
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#setup-hint'));
  assert.equal(await page.locator('.main-tab').nth(2).getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#setup-hint').textContent(), 'Add an embedding API key below to start indexing repositories.');
  await context.close();
});

test('saving: a 400 shows the server text and the failed change goes out again with the next edit', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  const puts = [];
  await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k…1'] }, mcp_index_wait_secs: 42 }) }),
    'GET /api/index-status': () => ({ json: [] }),
    'PUT /api/config': (req, body) => {
      puts.push(body);
      if (puts.length === 1) return { status: 400, json: { error: 'invalid settings: <b>bad</b>' } };
      return { json: body };
    },
  });
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#main-content'));
  await page.fill('#repo-input', '/srv/first');
  await page.press('#repo-input', 'Enter');
  await waitFor(() => visible(page, '#error-banner'), { message: 'error banner' });
  assert.equal(await page.locator('#error-text').textContent(), 'invalid settings: <b>bad</b>');
  assert.deepEqual(puts[0].repos, ['/srv/first']);
  assert.equal(puts[0].mcp_index_wait_secs, 42, 'fields no view edits travel back unchanged');
  await page.fill('#repo-input', '/srv/second');
  await page.click('#repo-add-btn');
  await waitFor(() => puts.length === 2);
  assert.deepEqual(puts[1].repos, ['/srv/first', '/srv/second']);
  await waitFor(async () => !(await visible(page, '#error-banner')));
  await waitFor(async () => (await page.locator('#toast').textContent()) === 'Saved');
  await context.close();
});

test('saving: 409 on a save shows the version banner', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] } }) }),
    'PUT /api/config': () => ({ status: 409, json: { error: 'newer' } }),
  });
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#main-content'));
  await page.fill('#repo-input', '/srv/x');
  await page.press('#repo-input', 'Enter');
  await waitFor(() => visible(page, '#version-banner'));
  assert.equal(await visible(page, '#main-content'), false);
  await context.close();
});

test('saving: one save in flight at a time; a change made meanwhile is sent after it', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en') });
  let inFlight = 0;
  let maxInFlight = 0;
  const puts = [];
  const releases = [];
  await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] } }) }),
    'GET /api/index-status': () => ({ json: [] }),
    'PUT /api/config': async (req, body) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      puts.push(body);
      await new Promise((r) => releases.push(r));
      inFlight--;
      return { json: body };
    },
  });
  await page.goto(server.origin + '/');
  await waitFor(() => visible(page, '#main-content'));
  for (const p of ['/srv/a', '/srv/b', '/srv/c']) {
    await page.fill('#repo-input', p);
    await page.press('#repo-input', 'Enter');
  }
  await waitFor(() => puts.length === 1);
  await page.waitForTimeout(200);
  assert.equal(puts.length, 1, 'the later changes wait for the first save');
  assert.deepEqual(puts[0].repos, ['/srv/a']);
  releases.shift()();
  await waitFor(() => puts.length === 2, { message: 'second save' });
  assert.deepEqual(puts[1].repos, ['/srv/a', '/srv/b', '/srv/c']);
  releases.shift()();
  await page.waitForTimeout(200);
  assert.equal(puts.length, 2);
  assert.equal(maxInFlight, 1);
  assert.deepEqual(await page.locator('.repo-name').allTextContents(), ['/srv/a', '/srv/b', '/srv/c']);
  await context.close();
});

test('saveDebounced: ten quick calls make one PUT, 400 ms after the last', async () => {
  const { page, context } = await openPage(browser, server.origin, { init: withLang('en'), clock: true });
  const api = await mockApi(page, {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] } }) }),
    'GET /api/index-status': () => ({ json: [] }),
    'PUT /api/config': (req, body) => ({ json: body }),
  });
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null));
  const puts = () => api.calls.filter((c) => c.key === 'PUT /api/config').length;
  for (let i = 0; i < 10; i++) {
    await page.evaluate((i) => { cfg.mcp_index_wait_secs = i; saveDebounced(); }, i);
    await page.clock.runFor(100);
  }
  assert.equal(puts(), 0);
  await page.clock.runFor(250);
  assert.equal(puts(), 0);
  await page.clock.runFor(100);
  await waitFor(() => puts() === 1, { message: 'one PUT' });
  assert.equal(api.calls.find((c) => c.key === 'PUT /api/config').body.mcp_index_wait_secs, 9);
  await page.clock.runFor(2000);
  assert.equal(puts(), 1);
  await context.close();
});

// ---------- Screenshots ----------

test('screenshots of the page in the dark and the light theme', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, context } = await openPage(browser, server.origin, {
      init: seedOnce(`localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')`),
    });
    await mockApi(page, {
      'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k…y'] }, repos: ['/home/me/src/orvane', '/home/me/src/website', '/srv/tools'] }) }),
      'GET /api/index-status': () => ({
        json: [
          { state: 'indexing', indexed_files: 12, total_files: 40, last_indexed_at: null, error: null, repo: '/home/me/src/orvane' },
          { state: 'idle', indexed_files: 317, total_files: 317, last_indexed_at: '2026-01-01T00:00:00Z', error: null, repo: '/home/me/src/website' },
          { state: 'error', indexed_files: 0, total_files: 0, last_indexed_at: null, error: 'embedding failed', repo: '/srv/tools' },
        ],
      }),
      'GET /api/defender-status': () => ({ json: { platform: 'windows', applicable: true, data_dir: 'D:\\x', process_name: 'p', data_dir_excluded: false, process_excluded: false } }),
    });
    await page.goto(server.origin + '/');
    await waitFor(async () => (await page.locator('.repo-badge').first().textContent()) === '12 / 40 (30%)', { message: 'badges' });
    await waitFor(() => visible(page, '#defender-banner'));
    const file = path.join(SCREENSHOT_DIR, `settings-${theme}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, theme === 'dark' ? 'rgb(16, 20, 24)' : 'rgb(249, 250, 251)', 'the palette applies');
    await context.close();
  }
});
