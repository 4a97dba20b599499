// The Index Explorer's call graph, drawn from graph answers of known shape (the page is served by
// the real orvaned; the explorer's routes answer from the test): labels, radii, the layout's
// bounds, separation of coincident nodes, dragging versus clicking, the legend, theme redraws,
// stale answers and failures. The layout's random source is seeded, so every drawing repeats.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, mockApi, settingsWith, SCREENSHOT_DIR } from './harness.mjs';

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
const OTHER = '/srv/other';
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');

const node = (i, ext = 'py', file) => ({
  id: `id${i}`, name: `fn${i}`, kind: 'function', file: file || `${REPO}/src/m${i}.${ext}`, line_start: i + 1, line_end: i + 3,
});
const nodes = (n, ext) => Array.from({ length: n }, (_, i) => node(i, ext));
const edge = (a, b) => ({ source: `id${a}`, target: `id${b}` });

// A page whose explorer routes answer from `graphs` (repository key -> graph answer or handler).
async function pageWith(graphs, extra = {}, opts = {}) {
  const { page, context, errors } = await openPage(browser, server.origin, { init: "localStorage.setItem('lang', 'en')", ...opts });
  const routes = {
    'GET /api/config': () => ({ json: settingsWith({ embedding: { api_keys: ['k'] }, repos: [REPO, OTHER] }) }),
    'GET /api/index-status': () => ({ json: [] }),
    'GET /api/defender-status': () => ({ json: { applicable: false } }),
  };
  for (const [key, graph] of Object.entries(graphs)) {
    const id = b64(key);
    routes[`GET /api/repos/${id}/index-stats`] = () => ({ json: { repo: key, files: 1, chunks: 1, symbols: 1, embedding_model: 'm', embedding_dim: 4, db_path: '/db', status: 'idle', last_indexed_at: null } });
    routes[`GET /api/repos/${id}/files`] = () => ({ json: { files: [], truncated: false } });
    routes[`GET /api/repos/${id}/ignored-files`] = () => ({ json: { paths: [] } });
    routes[`GET /api/repos/${id}/chunks`] = (req, body, url) => ({ json: { file: url.searchParams.get('file'), chunks: [] } });
    routes[`GET /api/repos/${id}/graph`] = typeof graph === 'function' ? graph : () => ({ json: graph });
  }
  const api = await mockApi(page, { ...routes, ...extra });
  await page.goto(server.origin + '/');
  await waitFor(() => page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  await page.evaluate(() => {
    // A seeded generator (mulberry32) in place of Math.random for the layout.
    window.seedGraph = (seed) => {
      let a = seed >>> 0;
      graphRandom = () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let x = Math.imul(a ^ (a >>> 15), 1 | a);
        x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
        return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
      };
    };
    window.seedGraph(42);
  });
  return { page, context, api, errors };
}

async function openRepo(page, key = REPO) {
  await page.locator(`.repo-row[data-repo="${key}"] .repo-name`).click();
  await waitFor(() => page.evaluate(() => document.getElementById('graph-loading').classList.contains('hidden') && document.getElementById('graph-meta').textContent !== ''), { message: 'graph loaded' });
}

const circles = (page) => page.locator('#graph-svg circle.graph-node').evaluateAll((els) => els.map((c) => ({
  x: Number(c.getAttribute('cx')), y: Number(c.getAttribute('cy')), r: Number(c.getAttribute('r')), fill: c.getAttribute('fill'), stroke: c.getAttribute('stroke'),
})));
const labels = (page) => page.locator('#graph-svg text.graph-label').allTextContents();
const legend = (page) => page.locator('#graph-legend .legend-label').allTextContents();

test('labels: every node at 40 nodes, only nodes of degree 2 or more at 41', async () => {
  // A chain over the first ten nodes: the ends have degree 1, the inner eight degree 2.
  const chain = Array.from({ length: 9 }, (_, i) => edge(i, i + 1));
  for (const [n, expected] of [
    [40, Array.from({ length: 40 }, (_, i) => `fn${i}`)],
    [41, Array.from({ length: 41 }, (_, i) => (i >= 1 && i <= 8 ? `fn${i}` : ''))],
  ]) {
    const { page, context, errors } = await pageWith({ [REPO]: { nodes: nodes(n), edges: chain, truncated: false } });
    await openRepo(page);
    assert.deepEqual(await labels(page), expected, `${n} nodes`);
    assert.equal(await page.locator('#graph-meta').textContent(), `${n} nodes · 9 edges`);
    assert.equal(await page.locator('#graph-svg line.graph-link').count(), 9);
    const pe = await page.locator('#graph-svg text.graph-label').first().getAttribute('pointer-events');
    assert.equal(pe, 'none', 'labels take no pointer events');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('radius 4 + 0.8 per link end, between 4 and 11; stray and self edges draw nothing and add no degree', async () => {
  // Hubs 0..5 with 0, 1, 5, 8, 9 and 20 leaves; hub 0 also has an edge to a missing node and one to itself.
  const leaves = [0, 1, 5, 8, 9, 20];
  const ns = leaves.map((_, h) => node(h));
  const es = [{ source: 'id0', target: 'ghost' }, { source: 'id0', target: 'id0' }, { source: 'nobody', target: 'id1' }];
  let next = leaves.length;
  leaves.forEach((count, h) => {
    for (let k = 0; k < count; k++) { ns.push(node(next)); es.push(edge(h, next)); next++; }
  });
  const { page, context } = await pageWith({ [REPO]: { nodes: ns, edges: es, truncated: false } });
  await openRepo(page);
  const cs = await circles(page);
  assert.deepEqual(cs.slice(0, 6).map((c) => c.r), [4, 4.8, 8, 10.4, 11, 11]);
  assert.ok(cs.slice(6).every((c) => c.r === 4.8), 'every leaf has degree 1');
  assert.equal(await page.locator('#graph-svg line.graph-link').count(), 43, 'one line per valid edge');
  assert.equal(await page.locator('#graph-meta').textContent(), `${ns.length} nodes · ${es.length} edges`, 'the meta counts the answer');
  await context.close();
});

test('a graph of the server\'s maximum size: every centre at least 12 pixels inside the area; a seeded layout repeats', async () => {
  let s = 7;
  const rnd = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const es = [];
  while (es.length < 600) {
    const a = Math.floor(rnd() * 250);
    const b = Math.floor(rnd() * 250);
    if (a !== b) es.push(edge(a, b));
  }
  const exts = ['py', 'rs', 'ts', 'go', 'cpp', 'java', 'c', 'h', 'js', 'md'];
  const ns = Array.from({ length: 250 }, (_, i) => node(i, exts[i % exts.length]));
  const { page, context } = await pageWith({ [REPO]: { nodes: ns, edges: es, truncated: true } });
  await openRepo(page);
  assert.equal(await page.locator('#graph-meta').textContent(), '250 nodes · 600 edges (capped)');
  const box = await page.locator('#graph-svg').evaluate((svg) => ({ w: svg.getBoundingClientRect().width, h: svg.getBoundingClientRect().height }));
  assert.equal(box.h, 360);
  const cs = await circles(page);
  assert.equal(cs.length, 250);
  for (const c of cs) {
    assert.ok(c.x >= 12 && c.x <= box.w - 12 && c.y >= 12 && c.y <= box.h - 12, `centre ${c.x},${c.y} inside ${box.w}x${box.h}`);
  }
  assert.ok(new Set(cs.map((c) => `${Math.round(c.x)},${Math.round(c.y)}`)).size > 200, 'the nodes spread out');
  // The same seed gives the same picture; positions do not depend on anything else.
  await page.evaluate(() => { seedGraph(42); renderGraph(); });
  assert.deepEqual(await circles(page), cs);
  await context.close();
});

test('two nodes on one point are pushed apart in a random direction and stay inside', async () => {
  const { page, context } = await pageWith({ [REPO]: { nodes: [], edges: [], truncated: false } });
  const run = (seed) => page.evaluate((seed) => {
    seedGraph(seed);
    const sim = [{ x: 300, y: 200, vx: 0, vy: 0 }, { x: 300, y: 200, vx: 0, vy: 0 }];
    runForceLayout(sim, [], 700, 360);
    return sim.map((p) => [p.x, p.y]);
  }, seed);
  const a = await run(1);
  const b = await run(2);
  for (const [[x0, y0], [x1, y1]] of [a, b]) {
    assert.ok(Math.hypot(x1 - x0, y1 - y0) > 20, `apart: ${x0},${y0} ${x1},${y1}`);
    for (const [x, y] of [[x0, y0], [x1, y1]]) assert.ok(x >= 12 && x <= 688 && y >= 12 && y <= 348);
  }
  const dir = ([[x0, y0], [x1, y1]]) => Math.atan2(y1 - y0, x1 - x0);
  assert.notEqual(dir(a).toFixed(3), dir(b).toFixed(3), 'the direction follows the random source');
  assert.deepEqual(await run(1), a, 'and repeats with its seed');
  await context.close();
});

test('a 2-pixel drag still opens the node\'s file; a 4-pixel drag moves the node and its lines only', async () => {
  const ns = [node(0), node(1), node(2, 'rs')];
  const { page, context, api } = await pageWith({ [REPO]: { nodes: ns, edges: [edge(0, 1), edge(2, 0)], truncated: false } });
  await openRepo(page);
  const chunkCalls = () => api.calls.filter((c) => c.key.endsWith('/chunks'));
  const centre = async () => {
    const b = await page.locator('#graph-svg circle.graph-node').first().boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const before = await circles(page);
  let p = await centre();
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x + 4, p.y);
  await page.mouse.up();
  await page.waitForTimeout(200);
  assert.equal(chunkCalls().length, 0, 'no chunk request after a 4-pixel drag');
  assert.equal(await page.locator('#chunk-panel').isVisible(), false);
  const moved = (await circles(page))[0];
  assert.ok(Math.abs(moved.x - (before[0].x + 4)) < 0.01 && Math.abs(moved.y - before[0].y) < 0.01, 'the node follows the pointer');
  const ends = await page.locator('#graph-svg line.graph-link').evaluateAll((ls) => ls.map((l) => ['x1', 'y1', 'x2', 'y2'].map((k) => Number(l.getAttribute(k)))));
  assert.deepEqual(ends[0].slice(0, 2).map((v) => v.toFixed(2)), [moved.x.toFixed(2), moved.y.toFixed(2)], 'its outgoing line starts at it');
  assert.deepEqual(ends[1].slice(2).map((v) => v.toFixed(2)), [moved.x.toFixed(2), moved.y.toFixed(2)], 'its incoming line ends at it');
  assert.deepEqual((await circles(page)).slice(1), before.slice(1), 'no layout runs after a drag');

  p = await centre();
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x + 2, p.y + 2);
  await page.mouse.up();
  await waitFor(() => chunkCalls().length === 1, { message: 'a chunk request' });
  assert.equal(new URL(server.origin + chunkCalls()[0].key.split(' ')[1] + chunkCalls()[0].search).searchParams.get('file'), ns[0].file);
  await waitFor(() => page.locator('#chunk-panel').isVisible(), { message: 'chunk panel' });
  assert.equal(await page.locator('#chunk-title').textContent(), 'src/m0.py');
  assert.equal(await page.locator('#chunk-body').textContent(), 'No chunks stored for this file.');
  await context.close();
});

test('legend: one entry per label in table order, then "Other"; colours by extension', async () => {
  const f = (name) => `${REPO}/${name}`;
  for (const [files, expected] of [
    [['a.cpp', 'b.hpp', 'c.tsx', 'd.h', 'e.py', 'Makefile'], ['Python', 'C++', 'C/C++ Header', 'Other']],
    [['x.rs', 'y.RS'], ['Rust']],
    [['z.jsx', 'w.js', 'v.go', 'u.java', 't.c', 's.ts'], ['JavaScript', 'TypeScript', 'Go', 'Java', 'C', 'Other']],
  ]) {
    const ns = files.map((name, i) => node(i, '', f(name)));
    const { page, context } = await pageWith({ [REPO]: { nodes: ns, edges: [], truncated: false } });
    await openRepo(page);
    assert.deepEqual(await legend(page), expected, files.join(' '));
    if (files.includes('c.tsx')) {
      const fills = (await circles(page)).map((c) => c.fill);
      assert.deepEqual(fills, ['#c95555', '#c95555', '#5a9ecf', '#c95555', '#6b9fce', '#8899a6']);
    }
    await context.close();
  }
});

test('an empty graph says so and has no legend; failures show in the meta line', async () => {
  const { page, context } = await pageWith({ [REPO]: { nodes: [], edges: [], truncated: false } });
  await openRepo(page);
  assert.equal(await page.locator('#graph-empty').isVisible(), true);
  assert.equal(await page.locator('#graph-empty').textContent(), 'No call relationships in the index yet.');
  assert.deepEqual(await legend(page), []);
  assert.equal(await page.locator('#graph-svg *').count(), 0);
  await context.close();

  for (const [answer, meta] of [
    [{ status: 500, json: { error: 'build graph: call_graph: <b>hub</b> edges' } }, 'Failed to load: build graph: call_graph: <b>hub</b> edges'],
    [{ status: 502, raw: 'Bad Gateway' }, 'Failed to load: HTTP 502'],
    ['abort', /^Failed to load: .+/],
  ]) {
    const opened = await pageWith({ [REPO]: () => answer });
    await openRepo(opened.page);
    const text = await opened.page.locator('#graph-meta').textContent();
    if (meta instanceof RegExp) assert.match(text, meta); else assert.equal(text, meta);
    assert.equal(await opened.page.locator('#graph-meta b').count(), 0, 'server text stays text');
    assert.equal(await opened.page.locator('#graph-loading').isVisible(), false);
    await opened.context.close();
  }
});

test('the theme switch redraws in the new colours from a fresh layout; the tooltip', async () => {
  const ns = [node(0), node(1), node(2)];
  const { page, context } = await pageWith({ [REPO]: { nodes: ns, edges: [edge(0, 1), edge(1, 2)], truncated: false } });
  await openRepo(page);
  const strokes = () => page.locator('#graph-svg line.graph-link').evaluateAll((ls) => ls.map((l) => l.getAttribute('stroke')));
  const labelFill = () => page.locator('#graph-svg text.graph-label').first().getAttribute('fill');
  assert.deepEqual(await strokes(), ['#2e3a42', '#2e3a42']);
  assert.equal(await labelFill(), '#8899a6');
  const fresh = await circles(page);
  assert.ok(fresh.every((c) => c.stroke === '#101418'));
  assert.equal(await page.locator('#graph-svg circle.graph-node title').first().textContent(), 'fn0  (function)\nsrc/m0.py#L1-3');
  // Drag a node away, then switch the theme: the drawing starts again from the spiral.
  const b = await page.locator('#graph-svg circle.graph-node').first().boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + 60, b.y + 30, { steps: 4 });
  await page.mouse.up();
  assert.notDeepEqual(await circles(page), fresh);
  await page.click('#theme-btn');
  assert.deepEqual(await strokes(), ['#d1d5db', '#d1d5db']);
  assert.equal(await labelFill(), '#6b7280');
  const light = await circles(page);
  assert.ok(light.every((c) => c.stroke === '#ffffff'));
  assert.deepEqual(light.map((c) => [c.x, c.y]), fresh.map((c) => [c.x, c.y]), 'dragged positions are not kept');
  await context.close();
});

test('closing the view while a graph loads: its answer never reaches the next repository\'s view', async () => {
  let release;
  const slow = { nodes: [node(0), node(1)], edges: [edge(0, 1)], truncated: false };
  const { page, context } = await pageWith({
    [REPO]: async () => { await new Promise((r) => { release = r; }); return { json: slow }; },
    [OTHER]: { nodes: [], edges: [], truncated: false },
  });
  await page.locator(`.repo-row[data-repo="${REPO}"] .repo-name`).click();
  await waitFor(() => release !== undefined, { message: 'graph request' });
  assert.equal(await page.locator('#graph-loading').isVisible(), true);
  await page.click('#repo-back');
  assert.equal(await page.locator('#repo-view').isVisible(), false);
  assert.equal(await page.locator('#main-content').isVisible(), true);
  await openRepo(page, OTHER);
  assert.equal(await page.locator('#repo-view-title').textContent(), OTHER);
  release();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#graph-svg circle').count(), 0);
  assert.equal(await page.locator('#graph-empty').isVisible(), true);
  assert.deepEqual(await page.evaluate(() => graphData.nodes), []);
  await context.close();
});

test('screenshots of the call graph in both themes', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const exts = ['py', 'rs', 'ts', 'go', 'cpp', 'h', 'java', 'c'];
  const ns = Array.from({ length: 60 }, (_, i) => node(i, exts[i % exts.length]));
  const es = [];
  for (let i = 1; i < 60; i++) es.push(edge(i, Math.floor((i - 1) / 3)));
  for (const theme of ['dark', 'light']) {
    const { page, context } = await pageWith({ [REPO]: { nodes: ns, edges: es, truncated: false } }, {}, {
      init: `localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')`,
    });
    await openRepo(page);
    await page.locator('#graph-box').scrollIntoViewIfNeeded();
    await page.locator('#graph-box').screenshot({ path: path.join(SCREENSHOT_DIR, `call-graph-${theme}.png`) });
    const stroke = await page.locator('#graph-svg line.graph-link').first().getAttribute('stroke');
    assert.equal(stroke, theme === 'dark' ? '#2e3a42' : '#d1d5db');
    await context.close();
  }
});
