// Opens the settings page and a repository's Index Explorer in Debian's Chromium and measures, in
// the page, the time from opening the view to the first frame that shows the file list and the
// first frame that shows the whole call graph; the baseline is the raw fetch and JSON parse of the
// same two answers, in the same page and run. Usage: node page_bench.mjs ORIGIN REPO_KEY ROUNDS
import { chromium } from 'playwright-core';

const [origin, repo, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 5);
const browser = await chromium.launch({ executablePath: process.env.ORVANE_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const runs = [];
for (let i = 0; i < rounds; i++) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.route((url) => url.origin !== origin, (route) => route.abort('blockedbyclient'));
  const page = await context.newPage();
  await page.addInitScript("localStorage.setItem('lang', 'en')");
  const t0 = Date.now();
  await page.goto(origin + '/');
  await page.waitForFunction(() => cfg !== null && document.querySelector('.repo-name') !== null);
  const pageLoad = Date.now() - t0;
  const m = await page.evaluate(async (key) => {
    const id = encodeRepoId(key);
    const raw = async (p) => { const a = performance.now(); const body = await (await fetch(p)).json(); return [performance.now() - a, body]; };
    const [filesRaw, files] = await raw('/api/repos/' + id + '/files');
    const [graphRaw, graph] = await raw('/api/repos/' + id + '/graph');
    const start = performance.now();
    openRepoSearch(key);
    return new Promise((resolve) => {
      let filesAt = null;
      const frame = () => {
        const now = performance.now();
        if (filesAt === null && document.querySelectorAll('#files-list .file-row').length === files.files.length) filesAt = now - start;
        if (filesAt !== null && document.querySelectorAll('#graph-svg circle.graph-node').length === graph.nodes.length) {
          resolve({ filesRaw, graphRaw, filesAt, graphAt: now - start, fileRows: files.files.length, nodes: graph.nodes.length, edges: graph.edges.length });
          return;
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  }, repo);
  const stats = await (await fetch(origin + '/api/repos/' + Buffer.from(repo).toString('base64url') + '/index-stats')).json();
  runs.push({ pageLoad, chunks: stats.chunks, ...m });
  await context.close();
}
await browser.close();

const r0 = runs[0];
console.log(`index: ${r0.chunks} chunks; file list ${r0.fileRows} rows; call graph ${r0.nodes} nodes, ${r0.edges} edges; median of ${rounds} rounds`);
const row = (name, ms, base) => console.log(`${name.padEnd(44)} ${ms.toFixed(1).padStart(9)} ${base === undefined ? '' : base.toFixed(1).padStart(12)} ${base === undefined ? '' : (ms / base).toFixed(2).padStart(8)}`);
console.log(`${'measure'.padEnd(44)} ${'ms'.padStart(9)} ${'raw fetch ms'.padStart(12)} ${'ratio'.padStart(8)}`);
row('page load to repository list', median(runs.map((r) => r.pageLoad)));
row('open explorer -> file list drawn', median(runs.map((r) => r.filesAt)), median(runs.map((r) => r.filesRaw)));
row('open explorer -> call graph drawn', median(runs.map((r) => r.graphAt)), median(runs.map((r) => r.graphRaw)));
