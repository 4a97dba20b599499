// The page's pure functions, table-driven in the browser. The repository identity tables are the
// ones the server's own functions are checked against (fixtures/repo_identity.json).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, readFixture } from './harness.mjs';

let server;
let browser;
let page;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ({ page } = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')" }));
  await page.goto(server.origin + '/');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const identity = readFixture('repo_identity.json');

async function table(fn, cases) {
  const got = await page.evaluate(([fn, inputs]) => inputs.map((args) => window[fn](...args)), [fn, cases.map((c) => c[0])]);
  for (let i = 0; i < cases.length; i++) assert.deepEqual(got[i], cases[i][1], `${fn}(${JSON.stringify(cases[i][0])})`);
}

test('encodeRepoId: UTF-8 bytes in URL-safe base64 without padding', async () => {
  await table('encodeRepoId', identity.repo_id.map(([p, id]) => [[p], id]));
});

test('normalizeRepoPath: the same keys as the server, in both platform forms', async () => {
  await table('normalizeRepoPathFor', identity.posix.map(([p, key]) => [[p, false], key]));
  await table('normalizeRepoPathFor', identity.windows.map(([p, key]) => [[p, true], key]));
  // This browser reports Linux, so the page uses the "/" form, as the server here does.
  assert.equal(await page.evaluate(() => isWindowsPlatform()), false);
  await table('normalizeRepoPath', identity.posix.map(([p, key]) => [[p], key]));
  // Keys are fixed points.
  await table('normalizeRepoPathFor', identity.windows.map(([, key]) => [[key, true], key]));
});

test('sanitizeRepoName: the same names as the server', async () => {
  await table('sanitizeRepoName', identity.sanitize.map(([p, name]) => [[p], name]));
});

test('base URLs: the page takes exactly what the server takes', async () => {
  // The server's check runs the same table (src/server/config_handlers_test.cc).
  const { cases } = readFixture('base_urls.json');
  await table('isAcceptedBaseUrl', cases.map(([url, ok]) => [[url], ok]));
});

test('shortPath: at most the last three parts, escaped', async () => {
  await table('shortPath', [
    [['a.rs'], 'a.rs'],
    [['src/a.rs'], 'src/a.rs'],
    [['src/a/b.rs'], 'src/a/b.rs'],
    [['src\\a\\b\\c.rs'], '…/a/b/c.rs'],
    [['/home/me/repo/src/x.ts'], '…/repo/src/x.ts'],
    [['src\\a\\b'], 'src\\a\\b'],
    [['<x>/a&b/"c"/d.js'], '…/a&amp;b/&quot;c&quot;/d.js'],
    [['<script>.js'], '&lt;script&gt;.js'],
  ]);
});

test('durations: milliseconds below one second, else seconds with one decimal', async () => {
  await table('fmtDuration', [[[0], '0ms'], [[999], '999ms'], [[1000], '1.0s'], [[1234], '1.2s'], [[61999], '62.0s']]);
});

test('byte sizes', async () => {
  await table('fmtBytes', [
    [[null], '—'], [[undefined], '—'], [[0], '0 B'], [[1023], '1023 B'], [[1024], '1.0 KB'], [[1536], '1.5 KB'],
    [[1048575], '1024.0 KB'], [[1048576], '1.0 MB'], [[5 * 1048576 + 104858], '5.1 MB'],
  ]);
});

test('escHtml and isAbsolutePath', async () => {
  await table('escHtml', [[['a&b<c>d"e\'f'], 'a&amp;b&lt;c&gt;d&quot;e\'f'], [[''], ''], [[42], '42']]);
  await table('isAbsolutePath', [
    [['/srv/x'], true], [['D:/Work'], true], [['d:\\work'], true], [['relative/x'], false], [['D:'], false],
    [['~/projects'], false], [['\\\\server\\share'], false],
  ]);
});

test('the flag stars: ten points alternating between the radius and 0.4 of it, the first straight up', async () => {
  const pts = await page.evaluate(() => starPoints(30, 20, 11).split(' ').map((p) => p.split(',').map(Number)));
  assert.equal(pts.length, 10);
  assert.deepEqual(pts[0], [30, 9]);
  for (let i = 0; i < 10; i++) {
    const r = Math.hypot(pts[i][0] - 30, pts[i][1] - 20);
    assert.ok(Math.abs(r - (i % 2 === 0 ? 11 : 4.4)) < 0.01, `point ${i} at ${r}`);
  }
});
