// Shared support of the settings page's browser tests: the real orvaned on a free loopback port
// with a temporary HOME, Debian's Chromium driven by playwright-core, and a guard that aborts and
// records every request the page makes to any other origin.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { assertChildSound, sanitizerEnv } from '../sanitizer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const ORVANED = process.env.ORVANED || path.join(repoRoot, 'build', 'src', 'main', 'orvaned');
export const SCREENSHOT_DIR = process.env.ORVANE_SCREENSHOT_DIR || path.join(repoRoot, 'build', 'screenshots');
export const CHROMIUM = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';

export function readFixture(name) {
  return JSON.parse(readFileSync(path.join(here, 'fixtures', name), 'utf8'));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'orvane-browser-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// Starts orvaned with its own HOME; resolves once it listens.
export async function startServer({ settings, env = {} } = {}) {
  const home = tempDir();
  if (settings) {
    const dir = path.join(home, '.tamsolk', 'orvane');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings));
  }
  const port = await freePort();
  const childEnv = { HOME: home, NO_COLOR: '1', PATH: process.env.PATH, ...sanitizerEnv() };
  Object.assign(childEnv, env);
  const child = spawn(ORVANED, ['--port', String(port)], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('orvaned did not start: ' + out + err)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Orvane listening on')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('orvaned exited ' + code + ': ' + err)); });
  });
  child.removeAllListeners('exit');
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin, port, home,
    output: () => out + err,
    async stop() {
      const signal = child.signalCode;
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
      rmSync(home, { recursive: true, force: true });
      assertChildSound('orvaned', { signal, stderr: err });
    },
  };
}

// Stops every one of `children` (servers and fakes; absent ones skipped), then throws the first
// fault any of them reported, so that one fault does not leave the others running.
export async function stopAll(...children) {
  const done = await Promise.allSettled(children.filter(Boolean).map((c) => c.stop()));
  const failed = done.find((d) => d.status === 'rejected');
  if (failed) throw failed.reason;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
}

// A new page in a fresh context; requests to any origin but `origin` are aborted and listed in
// `foreign`. `init` (optional) runs before the page's own scripts, e.g. to seed storage.
export async function openPage(browser, origin, { init, clock, colorScheme } = {}) {
  const context = await browser.newContext({ colorScheme: colorScheme || 'dark', viewport: { width: 1000, height: 800 } });
  const foreign = [];
  await context.route((url) => url.origin !== origin, (route) => {
    foreign.push(route.request().url());
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) {
    // A paused fake clock: timers and display frames run only when the test lets time pass. The
    // installed clock runs on until it is paused: pause well ahead, so that a slow machine does not
    // reach that time first.
    await page.clock.install({ time: new Date('2026-01-02T03:04:05Z') });
    await page.clock.pauseAt(new Date('2026-01-02T04:04:05Z'));
  }
  if (init) await page.addInitScript(init);
  return { context, page, foreign, errors };
}

// Polls `fn` (sync or async) until it returns a truthy value; fails after `timeout` ms.
export async function waitFor(fn, { timeout = 10000, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out waiting for ' + message + ' (last: ' + JSON.stringify(last) + ')');
}

export function settingsWith(extra = {}) {
  return {
    version: 8,
    repos: [],
    embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: [], embed_concurrency: 16, voyage_base_url: null },
    llm: { provider: 'google', rerank_model: 'm', api_keys: [] },
    ...extra,
  };
}

// Answers the page's API calls from a small in-test model of the server: `api.routes` maps
// "METHOD /path" to a handler (request, body) => {status, json}; calls are recorded in `api.calls`.
export async function mockApi(page, routes) {
  const api = { routes, calls: [] };
  await page.route((url) => url.pathname.startsWith('/api/'), async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const key = req.method() + ' ' + url.pathname;
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    api.calls.push({ key, search: url.search, body, at: Date.now() });
    let handler = api.routes[key];
    if (!handler) {
      for (const [k, h] of Object.entries(api.routes)) {
        if (k.endsWith('*') && key.startsWith(k.slice(0, -1))) { handler = h; break; }
      }
    }
    if (!handler) return route.fallback();
    const res = await handler(req, body, url);
    if (res === 'abort') return route.abort('failed');
    if (res.raw !== undefined) {
      return route.fulfill({ status: res.status || 200, headers: res.headers || {}, body: res.raw });
    }
    return route.fulfill({ status: res.status || 200, contentType: 'application/json', body: JSON.stringify(res.json) });
  });
  return api;
}
