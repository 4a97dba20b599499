// A page of another site against the real server in Chromium: image tags and scripted requests
// aimed at the API are refused and create nothing; a link to the settings page still opens it;
// a frame of another origin cannot hold the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, waitFor, freePort, settingsWith, stopAll } from './harness.mjs';

let server;
let browser;
let foreign;
let foreignOrigin;
let sameSiteOrigin;

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');

// Every folder under the data directory, as relative paths.
function folders(root) {
  const out = [];
  const walk = (dir) => {
    if (!existsSync(dir)) return;
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) {
        out.push(path.relative(root, path.join(dir, e.name)));
        walk(path.join(dir, e.name));
      }
    }
  };
  walk(root);
  return out.sort();
}

before(async () => {
  server = await startServer({ settings: settingsWith({}) });
  // Another site: "localhost" is not the site of "127.0.0.1", whatever the ports.
  const target = server.origin;
  const ids = [0, 1, 2, 3, 4].map((i) => b64(`/tmp/not-configured-${i}`));
  const page = `<!doctype html><html><body>
    ${ids.map((id) => `<img src="${target}/api/repos/${id}/ignored-files" onerror="window.failed=(window.failed||0)+1">`).join('\n')}
    <img src="${target}/api/repos/${ids[0]}/index-stats" onerror="window.failed=(window.failed||0)+1">
    <a id="open" href="${target}/">settings</a>
    <script>
      window.posted = fetch('${target}/api/index-all', { method: 'POST', mode: 'no-cors' })
        .then(() => 'sent', () => 'refused');
    </script>
  </body></html>`;
  const framing = `<!doctype html><html><body>
    <iframe id="settings" src="${target}/" width="800" height="600"
      onload="window.frameLoaded = true"></iframe>
  </body></html>`;
  const port = await freePort();
  foreign = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(req.url === '/frame' ? framing : page);
  });
  await new Promise((r) => foreign.listen(port, '127.0.0.1', r));
  foreignOrigin = `http://localhost:${port}`;
  // The same server under the server's own host name: the same site, another origin (port).
  sameSiteOrigin = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await new Promise((r) => (foreign ? foreign.close(r) : r()));
  await stopAll(server);
});

test('a page of another site cannot reach the API, and its image tags create no database', async () => {
  const dataDir = path.join(server.home, '.tamsolk', 'orvane');
  const before = folders(dataDir);
  const context = await browser.newContext();
  const page = await context.newPage();
  const answers = [];
  page.on('response', (r) => { if (r.url().startsWith(server.origin)) answers.push({ url: r.url(), status: r.status() }); });
  await page.goto(foreignOrigin + '/');
  await waitFor(() => page.evaluate(() => window.failed === 6), { timeout: 20000, message: 'all six images failed' });
  await page.evaluate(() => window.posted);
  // The browser hides the answers to the image loads from the page (and from the test); the
  // scripted request shows the refusal, and the data directory shows that nothing was created.
  await waitFor(() => answers.some((a) => a.url === server.origin + '/api/index-all'), { message: 'the POST was answered' });
  assert.equal(answers.find((a) => a.url === server.origin + '/api/index-all').status, 403);
  assert.ok(!answers.some((a) => a.status === 200), JSON.stringify(answers));
  assert.deepEqual(folders(dataDir), before);
  const status = await fetch(server.origin + '/api/index-status');
  assert.equal(status.status, 200);

  // A link from that page to the settings page opens it.
  await page.click('#open');
  await page.waitForURL(server.origin + '/');
  assert.equal(await page.evaluate(() => document.readyState === 'loading' ? 'loading' : 'ok'), 'ok');
  const nav = answers.find((a) => a.url === server.origin + '/');
  assert.equal(nav?.status, 200, JSON.stringify(answers));
  // Once there, the page's own requests are same-origin and go through.
  await waitFor(() => answers.some((a) => a.url === server.origin + '/api/config' && a.status === 200),
    { timeout: 20000, message: 'the page loaded its settings' });
  await context.close();
});

// What the frame of the framing page shows: the settings page or something else.
async function frameShows(page) {
  const frame = page.frames().find((f) => f !== page.mainFrame());
  if (!frame) return 'no frame';
  try {
    return await frame.evaluate(() => (document.title === 'Orvane Settings' ? 'settings page' : 'other: ' + document.title));
  } catch (e) {
    return 'error page: ' + frame.url();
  }
}

for (const [name, origin] of [['another site', () => foreignOrigin], ['another origin of the same site', () => sameSiteOrigin]]) {
  test(`a page of ${name} cannot show the settings page in a frame`, async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const answers = [];
    page.on('response', (r) => {
      if (r.url() === server.origin + '/' && r.frame() !== page.mainFrame()) answers.push(r);
    });
    await page.goto(origin() + '/frame');
    await waitFor(() => answers.length > 0, { timeout: 20000, message: 'the frame asked for the page' });
    await waitFor(() => page.evaluate(() => window.frameLoaded === true), { timeout: 20000, message: 'the frame settled' });
    const answer = answers[0];
    if (name === 'another site') {
      // Refused before anything of the page is sent.
      assert.equal(answer.status(), 403);
    } else {
      // Sent, with the rule that keeps it out of frames of other origins.
      assert.equal(answer.status(), 200);
      const headers = await answer.allHeaders();
      assert.equal(headers['content-security-policy'], "frame-ancestors 'self'");
      assert.equal(headers['x-frame-options'], 'SAMEORIGIN');
    }
    const shows = await frameShows(page);
    assert.notEqual(shows, 'settings page');
    assert.notEqual(shows, 'no frame');
    await context.close();
  });
}
