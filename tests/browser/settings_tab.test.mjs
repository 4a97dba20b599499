// The Settings tab against the real server: every field edited with its immediate or debounced
// save (a paused fake clock decides when the 400 ms pass), the input rules, the key and name
// lists, one save at a time, the embedding cache purge and its status line; screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, mockApi, settingsWith, tempDir, stopAll, SCREENSHOT_DIR } from './harness.mjs';

let server;
let browser;
const BASE = {
  embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['settings-key-0000abcd'], embed_concurrency: 16, voyage_base_url: null },
  llm: { provider: 'google', rerank_model: 'gemini-x', api_keys: [] },
};
before(async () => {
  server = await startServer({ settings: settingsWith(BASE) });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const visible = (page, sel) => page.locator(sel).isVisible();
const serverConfig = async () => (await fetch(server.origin + '/api/config')).json();
const at = (obj, dotted) => dotted.split('.').reduce((o, k) => (o === undefined || o === null ? undefined : o[k]), obj);

// The page on the Settings tab with a paused clock; `puts` lists the bodies of every PUT sent.
// `opts.server` (optional) is another running server than the shared one.
async function openSettingsTab(opts = {}) {
  const origin = (opts.server || server).origin;
  const opened = await openPage(browser, origin, { init: "localStorage.setItem('lang', 'en')", clock: true, ...opts });
  opened.puts = [];
  opened.replies = 0;
  opened.page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/config')) opened.puts.push(JSON.parse(r.postData())); });
  opened.page.on('response', (r) => { if (r.request().method() === 'PUT' && r.url().endsWith('/api/config')) opened.replies++; });
  if (opts.routes) opened.api = await mockApi(opened.page, opts.routes);
  await opened.page.goto(origin + '/');
  await waitFor(() => opened.page.evaluate(() => cfg !== null), { message: 'settings loaded' });
  await opened.page.locator('.main-tab[data-tab="2"]').click();
  return opened;
}

// Waits until the page has no save on its way or waiting behind one, and every PUT seen so far is
// answered. The page's own state decides: the browser reports requests to the test a moment late,
// and a save asked for during another goes out only when that one's reply has been handled.
const settled = (o) => waitFor(async () => o.replies === o.puts.length &&
  (await o.page.evaluate(() => !saveInFlight && !saveDirty)), { message: 'saves answered' });

async function edit(page, f) {
  if (f.fill !== undefined) await page.fill(f.sel, f.fill);
  else if (f.select !== undefined) {
    if ((await page.inputValue(f.sel)) === f.select) await page.locator(f.sel).dispatchEvent('change');
    else await page.selectOption(f.sel, f.select);
  } else if (f.check !== undefined) await page.setChecked(f.sel, f.check);
}

test('every field saves its value: selections and check boxes at once, typed text 400 ms later', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const fields = [
    { sel: '#embed-provider', select: 'voyage', key: 'embedding.provider', value: 'voyage', at: 'once' },
    { sel: '#embed-model', fill: 'voyage-4-lite', key: 'embedding.model', value: 'voyage-4-lite', at: 'debounced' },
    { sel: '#embed-base-url', fill: ' http://127.0.0.1:9/v1 ', key: 'embedding.voyage_base_url', value: 'http://127.0.0.1:9/v1', at: 'debounced' },
    { sel: '#embed-concurrency', fill: '4', key: 'embedding.embed_concurrency', value: 4, at: 'debounced' },
    { sel: '#llm-agentic', check: true, key: 'llm.agentic_rag', value: true, at: 'once' },
    { sel: '#llm-max-turns', fill: '12', key: 'llm.agentic_rag_max_turns', value: 12, at: 'debounced' },
    { sel: '#llm-max-chunk-chars', fill: '20000', key: 'llm.agentic_rag_max_chunk_chars', value: 20000, at: 'debounced' },
    { sel: '#llm-provider', select: 'openai', key: 'llm.provider', value: 'openai', at: 'once' },
    { sel: '#llm-openai-url', fill: ' http://127.0.0.1:9/v1 ', key: 'llm.openai_base_url', value: 'http://127.0.0.1:9/v1', at: 'debounced' },
    { sel: '#llm-force-tool', check: true, key: 'llm.openai_force_tool_use', value: true, at: 'once' },
    { sel: '#llm-model', fill: 'gemini-3.1-flash-lite', key: 'llm.rerank_model', value: 'gemini-3.1-flash-lite', at: 'debounced' },
    { sel: '#llm-min-prune', fill: '8', key: 'llm.rerank_min_prune_lines', value: 8, at: 'debounced' },
    { sel: '#llm-structured', check: false, key: 'llm.use_structured_output', value: false, at: 'once' },
    { sel: '#tool-file', check: false, key: 'enabled_mcp_tools', value: ['codebase-retrieval'], at: 'once' },
  ];
  for (const f of fields) {
    const before = o.puts.length;
    await edit(page, f);
    if (f.at === 'debounced') {
      await page.clock.runFor(399);
      await page.waitForTimeout(50);
      assert.equal(o.puts.length, before, `${f.key}: nothing before 400 ms`);
      await page.clock.runFor(1);
    }
    await waitFor(() => o.puts.length === before + 1, { message: `${f.key}: one PUT` });
    assert.deepEqual(at(o.puts[before], f.key), f.value, f.key);
    await settled(o);
    assert.deepEqual(at(await serverConfig(), f.key), f.value, `${f.key} stored`);
  }
  // Fields no view edits travel back unchanged.
  const last = o.puts[o.puts.length - 1];
  assert.equal(last.version, 8);
  assert.deepEqual(last.repo_generations, {});
  await o.context.close();
});

test('ten keystrokes in a typed field make one PUT, 400 ms after the last', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  await page.fill('#llm-model', 'seed-');
  await page.clock.runFor(400);
  await waitFor(() => o.puts.length === 1, { message: 'the first save' });
  await settled(o);
  const before = o.puts.length;
  for (const ch of 'flash-lite') {
    await page.press('#llm-model', ch);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(299);
  await page.waitForTimeout(50);
  assert.equal(o.puts.length, before, 'nothing until 400 ms after the last keystroke');
  await page.clock.runFor(1);
  await waitFor(() => o.puts.length === before + 1, { message: 'one PUT' });
  assert.equal(o.puts[before].llm.rerank_model, 'seed-flash-lite');
  await page.clock.runFor(2000);
  await page.waitForTimeout(50);
  assert.equal(o.puts.length, before + 1, 'only one');
  await settled(o);
  assert.equal((await serverConfig()).llm.rerank_model, 'seed-flash-lite');
  await o.context.close();
});

test('input rules: invalid base URLs, whole numbers and their fall-backs', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  // [field, typed, settings key, saved value or undefined for "no save"]
  const cases = [
    ['#embed-base-url', 'http://127.0.0.1:7/v1', 'embedding.voyage_base_url', 'http://127.0.0.1:7/v1'],
    ['#embed-base-url', 'htp:/x', 'embedding.voyage_base_url', undefined],
    ['#embed-base-url', 'ftp://host/v1', 'embedding.voyage_base_url', undefined],
    ['#embed-base-url', 'http:foo', 'embedding.voyage_base_url', undefined],
    ['#embed-base-url', 'http:///v1', 'embedding.voyage_base_url', undefined],
    ['#embed-base-url', 'http://host/a b', 'embedding.voyage_base_url', undefined],
    ['#embed-base-url', '', 'embedding.voyage_base_url', null],
    ['#embed-concurrency', '0', 'embedding.embed_concurrency', 16],
    ['#embed-concurrency', '3.9', 'embedding.embed_concurrency', 3],
    ['#embed-concurrency', '', 'embedding.embed_concurrency', 16],
    ['#llm-max-turns', '0', 'llm.agentic_rag_max_turns', 9],
    ['#llm-max-turns', '', 'llm.agentic_rag_max_turns', 9],
    ['#llm-max-turns', '50', 'llm.agentic_rag_max_turns', 50],
    ['#llm-max-chunk-chars', '0', 'llm.agentic_rag_max_chunk_chars', 0],
    ['#llm-max-chunk-chars', '-5', 'llm.agentic_rag_max_chunk_chars', 50000],
    ['#llm-min-prune', '12.5', 'llm.rerank_min_prune_lines', 12],
    ['#llm-min-prune', '0', 'llm.rerank_min_prune_lines', 0],
    ['#llm-min-prune', '-1', 'llm.rerank_min_prune_lines', 16],
  ];
  await page.setChecked('#llm-agentic', true);
  await settled(o);
  for (const [sel, typed, key, value] of cases) {
    const before = o.puts.length;
    const kept = await page.evaluate((k) => JSON.stringify(k.split('.').reduce((x, p) => x[p], cfg)), key);
    await page.fill(sel, typed);
    await page.clock.runFor(400);
    await page.waitForTimeout(50);
    if (value === undefined) {
      assert.equal(o.puts.length, before, `${sel} ${typed}: nothing saved`);
      assert.equal(await page.inputValue(sel), typed, 'the field keeps what was typed');
      assert.equal(await page.evaluate((k) => JSON.stringify(k.split('.').reduce((x, p) => x[p], cfg)), key), kept, 'cfg keeps the last valid value');
      continue;
    }
    await waitFor(() => o.puts.length === before + 1, { message: `${sel} ${typed}` });
    assert.deepEqual(at(o.puts[before], key), value, `${sel} ${JSON.stringify(typed)}`);
    await settled(o);
  }
  await o.context.close();
});

test('an OpenAI base URL the server would refuse is not sent; a bad URL in either field blocks no later save', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  await page.selectOption('#llm-provider', 'openai');
  await settled(o);
  // [typed, saved value or undefined for "no save"]
  const cases = [
    ['http://127.0.0.1:8/v1', 'http://127.0.0.1:8/v1'],
    ['http:foo', undefined],
    ['ftp://host/v1', undefined],
    ['http:///v1', undefined],
    ['', null],
  ];
  for (const [typed, value] of cases) {
    const before = o.puts.length;
    await page.fill('#llm-openai-url', typed);
    await page.clock.runFor(400);
    await page.waitForTimeout(50);
    if (value === undefined) {
      assert.equal(o.puts.length, before, `${typed}: nothing saved`);
      assert.equal(await page.inputValue('#llm-openai-url'), typed, 'the field keeps what was typed');
      continue;
    }
    await waitFor(() => o.puts.length === before + 1, { message: typed });
    assert.equal(o.puts[before].llm.openai_base_url, value);
    await settled(o);
  }
  // Bad text left in both fields: a model edit and an MCP tool toggle still save.
  await page.fill('#embed-base-url', 'http:foo');
  await page.fill('#llm-openai-url', 'http:foo');
  await page.clock.runFor(400);
  await page.fill('#llm-model', 'after-bad-urls');
  await page.clock.runFor(400);
  await settled(o);
  await page.setChecked('#tool-file', false);
  await settled(o);
  await page.setChecked('#tool-file', true);
  await settled(o);
  for (const put of o.puts) {
    assert.notEqual(put.embedding.voyage_base_url, 'http:foo');
    assert.notEqual(put.llm.openai_base_url, 'http:foo');
  }
  assert.equal(await page.locator('#error-banner').isVisible(), false, 'no save was refused');
  const stored = await serverConfig();
  assert.equal(stored.llm.rerank_model, 'after-bad-urls');
  assert.deepEqual(stored.enabled_mcp_tools, ['codebase-retrieval', 'file-retrieval']);
  assert.equal(stored.llm.openai_base_url, null);
  await o.context.close();
});

test('a base URL the server refuses is shown beside its field and kept out of the next saves', async () => {
  const REFUSED = 'http://refused.invalid/v1';
  const routes = {
    'PUT /api/config': (req, body) => (body.llm.openai_base_url === REFUSED
      ? { status: 400, json: { error: 'llm.openai_base_url is not a valid URL' } }
      : { status: 200, json: body }),
  };
  const o = await openSettingsTab({ routes });
  const { page } = o;
  await page.selectOption('#llm-provider', 'openai');
  await settled(o);
  const before = o.puts.length;
  await page.fill('#llm-model', 'edited-with-refused-url');
  await page.fill('#llm-openai-url', REFUSED);
  await page.clock.runFor(400);
  await waitFor(() => o.puts.length >= before + 2, { message: 'the refused save and the one after it' });
  await settled(o);
  assert.equal(o.puts[before].llm.openai_base_url, REFUSED);
  const retry = o.puts[before + 1];
  assert.equal(retry.llm.openai_base_url, null, 'the field goes back to the stored value');
  assert.equal(retry.llm.rerank_model, 'edited-with-refused-url', 'the other edit goes out again');
  assert.equal(await page.locator('#llm-openai-url-error').isVisible(), true);
  assert.equal(await page.textContent('#llm-openai-url-error'), 'llm.openai_base_url is not a valid URL');
  assert.equal(await page.inputValue('#llm-openai-url'), REFUSED, 'the field keeps what was typed');
  // A later edit saves without the refused value; a valid URL clears the field's error.
  const later = o.puts.length;
  await page.setChecked('#llm-structured', !(await page.isChecked('#llm-structured')));
  await waitFor(() => o.puts.length === later + 1, { message: 'a later save' });
  await settled(o);
  assert.equal(o.puts[later].llm.openai_base_url, null);
  assert.equal(await page.locator('#error-banner').isVisible(), false, 'the later save was accepted');
  await page.fill('#llm-openai-url', 'http://127.0.0.1:8/v1');
  await page.clock.runFor(400);
  await settled(o);
  assert.equal(o.puts[o.puts.length - 1].llm.openai_base_url, 'http://127.0.0.1:8/v1');
  assert.equal(await page.locator('#llm-openai-url-error').isVisible(), false);
  await o.context.close();
});

test('stored base URLs the server would refuse as new input: saves go through, each field shows its problem and can be corrected', async () => {
  // A settings file from before the base URL check: a scheme-less OpenAI base URL kept while the
  // provider is "google", which hides that field, and a scheme-less embedding base URL.
  const STORED = 'localhost:11434/v1';
  const own = await startServer({ settings: settingsWith({
    embedding: { ...BASE.embedding, voyage_base_url: 'localhost:8/v1' },
    llm: { provider: 'google', rerank_model: 'gemini-x', api_keys: [], openai_base_url: STORED },
  }) });
  const repo = tempDir('orvane-stored-url-repo-');
  const stored = async () => (await fetch(own.origin + '/api/config')).json();
  try {
    const o = await openSettingsTab({ server: own });
    const { page } = o;
    const problem = await page.evaluate(() => t('field.badStoredUrl'));
    assert.equal(problem, 'The saved value is not an http or https URL. Correct it or clear the field.');
    // Each problem is shown beside its field, the hidden OpenAI field included.
    for (const [input, error] of [['#embed-base-url', '#embed-base-url-error'], ['#llm-openai-url', '#llm-openai-url-error']]) {
      assert.equal(await visible(page, input), true, input);
      assert.equal(await visible(page, error), true, error);
      assert.equal(await page.textContent(error), problem, error);
    }
    assert.equal(await page.inputValue('#llm-openai-url'), STORED);
    assert.equal(await page.inputValue('#llm-provider'), 'google');
    assert.equal(await visible(page, '#llm-force-tool'), false, 'the box stays an OpenAI-only option');

    // Adding a repository saves it, with both stored values sent back unchanged.
    await page.locator('.main-tab[data-tab="0"]').click();
    const before = o.puts.length;
    await page.fill('#repo-input', repo);
    await page.locator('#repo-add-btn').click();
    await waitFor(() => o.puts.length === before + 1, { message: 'the save of the new repository' });
    await settled(o);
    assert.equal(o.puts[before].llm.openai_base_url, STORED);
    assert.equal(await visible(page, '#error-banner'), false, 'the save was accepted');
    let file = await stored();
    assert.deepEqual(file.repos, [repo]);
    assert.equal(file.llm.openai_base_url, STORED);

    // Correcting the hidden field saves it; the field stays in reach while the user types.
    await page.locator('.main-tab[data-tab="2"]').click();
    await page.fill('#llm-openai-url', 'http://localhost:11434/v1');
    await page.clock.runFor(400);
    await settled(o);
    file = await stored();
    assert.equal(file.llm.openai_base_url, 'http://localhost:11434/v1');
    assert.equal(file.llm.provider, 'google');
    assert.equal(await visible(page, '#llm-openai-url-error'), false);
    assert.equal(await visible(page, '#llm-openai-url'), true);
    // Clearing the embedding field saves null and removes its problem.
    await page.fill('#embed-base-url', '');
    await page.clock.runFor(400);
    await settled(o);
    assert.equal((await stored()).embedding.voyage_base_url, null);
    assert.equal(await visible(page, '#embed-base-url-error'), false);
    assert.equal(await visible(page, '#error-banner'), false);

    // Reloaded with sound values, the OpenAI field follows the provider again.
    await page.reload();
    await waitFor(() => page.evaluate(() => cfg !== null), { message: 'settings reloaded' });
    await page.locator('.main-tab[data-tab="2"]').click();
    assert.equal(await visible(page, '#llm-openai-url'), false);
    assert.equal(await visible(page, '#embed-base-url-error'), false);
    await o.context.close();
  } finally {
    await stopAll(own);
    rmSync(repo, { recursive: true, force: true });
  }
});

test('a stored base URL problem is shown after a language change, in that language', async () => {
  const own = await startServer({ settings: settingsWith({
    llm: { provider: 'openai', rerank_model: 'gemini-x', api_keys: [], openai_base_url: 'localhost:11434/v1' },
  }) });
  try {
    const o = await openSettingsTab({ server: own });
    const { page } = o;
    await page.evaluate(() => setLang('vi', false));
    assert.equal(await page.textContent('#llm-openai-url-error'), await page.evaluate(() => STR['field.badStoredUrl'].vi));
    assert.equal(await visible(page, '#embed-base-url-error'), false, 'a null value has no problem');
    await o.context.close();
  } finally {
    await stopAll(own);
  }
});

test('shown fields follow Agentic RAG, the provider and the OpenAI base URL; hidden values are kept', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  await page.setChecked('#llm-agentic', false);
  await page.selectOption('#llm-provider', 'google');
  await settled(o);
  assert.equal(await visible(page, '#llm-max-turns'), false);
  assert.equal(await visible(page, '#llm-max-chunk-chars'), false);
  await page.setChecked('#llm-agentic', true);
  assert.equal(await visible(page, '#llm-max-turns'), true);
  assert.equal(await visible(page, '#llm-max-chunk-chars'), true);
  assert.equal(await visible(page, '#llm-openai-url'), false);
  assert.equal(await visible(page, '#llm-force-tool'), false);
  await page.selectOption('#llm-provider', 'openai');
  assert.equal(await visible(page, '#llm-openai-url'), true);
  await page.fill('#llm-openai-url', '');
  assert.equal(await visible(page, '#llm-force-tool'), false, 'no box while the base URL is blank');
  await page.fill('#llm-openai-url', 'http://127.0.0.1:1/v1');
  assert.equal(await visible(page, '#llm-force-tool'), true, 'typing shows the box at once');
  await page.setChecked('#llm-force-tool', true);
  await page.clock.runFor(400);
  await settled(o);
  // Back to google: both hidden, and their values stay and are saved unchanged.
  // The browser reports requests to the test a moment late: look for the save of this change among
  // those that follow, rather than counting them.
  const before = o.puts.length;
  await page.selectOption('#llm-provider', 'google');
  const put = await waitFor(() => o.puts.slice(before).find((p) => p.llm.provider === 'google'),
    { message: 'the save with provider google' });
  assert.equal(await visible(page, '#llm-openai-url'), false);
  assert.equal(await visible(page, '#llm-force-tool'), false);
  assert.equal(put.llm.openai_base_url, 'http://127.0.0.1:1/v1');
  assert.equal(put.llm.openai_force_tool_use, true);
  await o.context.close();
});

test('fields show the defaults of absent settings', async () => {
  const o = await openSettingsTab({
    routes: {
      'GET /api/config': () => ({ json: { version: 8, repos: [], embedding: { api_keys: ['x'] }, llm: {} } }),
      'GET /api/index-status': () => ({ json: [] }),
    },
  });
  const { page } = o;
  const shown = await page.evaluate(() => ({
    embedProvider: $('embed-provider').value, model: $('embed-model').value, base: $('embed-base-url').value,
    conc: $('embed-concurrency').value, agentic: $('llm-agentic').checked, turns: $('llm-max-turns').value,
    chars: $('llm-max-chunk-chars').value, provider: $('llm-provider').value, url: $('llm-openai-url').value,
    force: $('llm-force-tool').checked, rerank: $('llm-model').value, prune: $('llm-min-prune').value,
    structured: $('llm-structured').checked, codebase: $('tool-codebase').checked, file: $('tool-file').checked,
    exts: document.querySelectorAll('#ext-list li').length, ignores: document.querySelectorAll('#ignore-list li').length,
  }));
  assert.deepEqual(shown, {
    embedProvider: 'voyage', model: '', base: '', conc: '16', agentic: false, turns: '9', chars: '50000', provider: 'google',
    url: '', force: false, rerank: '', prune: '16', structured: true, codebase: true, file: true, exts: 0, ignores: 0,
  });
  await o.context.close();
});

test('API keys: a pasted key is sent in full once, shown masked, stored in full; removing one saves at once', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const rows = (list) => page.locator(`#${list}-keys .key-text`).allTextContents();
  const storedKeys = () => JSON.parse(readFileSync(path.join(server.home, '.tamsolk', 'orvane', 'settings.json'), 'utf8')).llm.api_keys;
  for (const typed of ['   ', '']) {
    await page.fill('#llm-key-input', typed);
    await page.press('#llm-key-input', 'Enter');
  }
  assert.equal(o.puts.length, 0, 'an empty key adds nothing');
  const before = o.puts.length;
  await page.fill('#llm-key-input', '  sk-live-PASTED-9876  ');
  await page.press('#llm-key-input', 'Enter');
  await waitFor(() => o.puts.length === before + 1);
  assert.deepEqual(o.puts[before].llm.api_keys, ['sk-live-PASTED-9876'], 'the new key goes out in full');
  assert.equal(await page.inputValue('#llm-key-input'), '');
  assert.deepEqual(await rows('llm'), ['••••••••9876']);
  await settled(o);
  assert.deepEqual(storedKeys(), ['sk-live-PASTED-9876']);
  const served = (await serverConfig()).llm.api_keys;
  assert.equal(served.length, 1);
  assert.notEqual(served[0], 'sk-live-PASTED-9876', 'the server sends it masked');
  // Show and Hide.
  await page.locator('#llm-keys .key-show').click();
  assert.deepEqual(await rows('llm'), ['sk-live-PASTED-9876']);
  assert.equal(await page.locator('#llm-keys .key-show').textContent(), 'Hide');
  await page.locator('#llm-keys .key-show').click();
  assert.deepEqual(await rows('llm'), ['••••••••9876']);
  // The same key again makes a second entry; a later save sends the masked first entry back, and
  // the server keeps the stored key behind it.
  const n = o.puts.length;
  await page.fill('#llm-key-input', 'second-key-5555');
  await page.press('#llm-key-input', 'Enter');
  await waitFor(() => o.puts.length === n + 1);
  assert.deepEqual(o.puts[n].llm.api_keys, [served[0], 'second-key-5555']);
  await settled(o);
  assert.deepEqual(storedKeys(), ['sk-live-PASTED-9876', 'second-key-5555']);
  // Remove the first.
  const m = o.puts.length;
  await page.locator('#llm-keys .key-remove').first().click();
  await waitFor(() => o.puts.length === m + 1);
  assert.equal(o.puts[m].llm.api_keys.length, 1);
  await settled(o);
  assert.deepEqual(storedKeys(), ['second-key-5555']);
  assert.equal((await rows('llm')).length, 1);
  // The embedding list works the same way; its setup hint follows it.
  await page.locator('#embed-keys .key-remove').first().click();
  await settled(o);
  assert.equal(await visible(page, '#setup-hint'), true);
  await page.fill('#embed-key-input', 'pa-embed-key-1234');
  await page.press('#embed-key-input', 'Enter');
  await settled(o);
  assert.equal(await visible(page, '#setup-hint'), false);
  assert.deepEqual(await rows('embed'), ['••••••••1234']);
  await o.context.close();
});

test('extensions and file names to skip: the rules of each list, saved at once', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const chips = (list) => page.locator(`#${list} .chip-text`).allTextContents();
  // Start from empty lists (the built-in settings name some files to skip).
  await page.evaluate(() => { cfg.custom_extensions = []; cfg.index_ignore_filenames = []; renderAll(); saveNow(); });
  await waitFor(() => o.puts.length === 1);
  await settled(o);
  // [input, typed, list, shown after, saved (or null for no save)]
  const cases = [
    ['#ext-input', '.TS', 'ext-list', ['.ts'], ['ts']],
    ['#ext-input', '..ts', 'ext-list', ['.ts'], null],
    ['#ext-input', '  Prisma ', 'ext-list', ['.ts', '.prisma'], ['ts', 'prisma']],
    ['#ext-input', '...', 'ext-list', ['.ts', '.prisma'], null],
    ['#ignore-input', ' CLAUDE.md ', 'ignore-list', ['CLAUDE.md'], ['CLAUDE.md']],
    ['#ignore-input', 'claude.md', 'ignore-list', ['CLAUDE.md', 'claude.md'], ['CLAUDE.md', 'claude.md']],
    ['#ignore-input', 'CLAUDE.md', 'ignore-list', ['CLAUDE.md', 'claude.md'], null],
  ];
  for (const [input, typed, list, shown, saved] of cases) {
    const before = o.puts.length;
    await page.fill(input, typed);
    await page.press(input, 'Enter');
    await page.waitForTimeout(100);
    assert.deepEqual(await chips(list), shown, `${typed} shown`);
    assert.equal(await page.inputValue(input), typed.trim().replace(/^\.+$/, '') === '' ? typed : '', `${typed}: input`);
    if (saved === null) { assert.equal(o.puts.length, before, `${typed}: no save`); continue; }
    await waitFor(() => o.puts.length === before + 1, { message: typed });
    const key = list === 'ext-list' ? 'custom_extensions' : 'index_ignore_filenames';
    assert.deepEqual(o.puts[before][key], saved);
    await settled(o);
    assert.deepEqual((await serverConfig())[key], saved);
  }
  // Removing by position.
  const before = o.puts.length;
  await page.locator('#ignore-list .chip-remove').first().click();
  await waitFor(() => o.puts.length === before + 1);
  assert.deepEqual(o.puts[before].index_ignore_filenames, ['claude.md']);
  assert.deepEqual(await chips('ignore-list'), ['claude.md']);
  await page.locator('#ext-list .chip-remove').nth(1).click();
  await waitFor(() => o.puts.length === before + 2);
  assert.deepEqual(o.puts[before + 1].custom_extensions, ['ts']);
  await o.context.close();
});

test('MCP tools: unticking both saves an empty list, and the CLAUDE.md block loses its tool lines at once', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const block = () => page.locator('#mcp-claudemd').textContent();
  await page.evaluate(() => { cfg.enabled_mcp_tools = ['codebase-retrieval', 'file-retrieval']; renderAll(); saveNow(); });
  await waitFor(() => o.puts.length === 1);
  await settled(o);
  assert.equal((await block()).split('\n').length, 7);
  const before = o.puts.length;
  await page.setChecked('#tool-file', false);
  assert.ok(!(await block()).includes('file-retrieval MCP tool'), 'the file-retrieval paragraph is gone');
  assert.ok((await block()).includes('`codebase-retrieval`'));
  await page.setChecked('#tool-codebase', false);
  await waitFor(() => o.puts.length === before + 2);
  assert.deepEqual(o.puts[before].enabled_mcp_tools, ['codebase-retrieval']);
  assert.deepEqual(o.puts[o.puts.length - 1].enabled_mcp_tools, []);
  assert.equal((await block()).split('\n').length, 3, 'only the first three lines');
  await settled(o);
  assert.deepEqual((await serverConfig()).enabled_mcp_tools, []);
  await page.setChecked('#tool-file', true);
  await settled(o);
  assert.deepEqual((await serverConfig()).enabled_mcp_tools, ['file-retrieval']);
  await page.setChecked('#tool-codebase', true);
  await settled(o);
  assert.deepEqual((await serverConfig()).enabled_mcp_tools, ['codebase-retrieval', 'file-retrieval'], 'in this order');
  await o.context.close();
});

test('one save at a time: edits during a save, debounced ones too, go out in the next save', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const held = [];
  let inFlight = 0;
  let maxInFlight = 0;
  await page.route('**/api/config', async (route) => {
    if (route.request().method() !== 'PUT') return route.fallback();
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => held.push(r));
    await route.continue();
    inFlight--;
  });
  const model = async () => (await serverConfig()).embedding.model;
  // A save on its way; typing meanwhile, its debounce fires while the save is still out.
  await page.setChecked('#llm-structured', true);
  await waitFor(() => held.length === 1);
  await page.fill('#embed-model', 'typed-during-save');
  await page.clock.runFor(400);
  await page.waitForTimeout(100);
  assert.equal(o.puts.length, 1, 'the debounced save waits for the one on its way');
  held.shift()();
  await waitFor(() => held.length === 1, { message: 'the second save' });
  assert.equal(o.puts[1].embedding.model, 'typed-during-save');
  held.shift()();
  await settled(o);
  assert.equal(await model(), 'typed-during-save');
  // A save answers while typed text still waits for its debounce: the typed text is not lost.
  await page.setChecked('#llm-structured', false);
  await waitFor(() => held.length === 1);
  await page.fill('#embed-model', 'typed-before-reply');
  held.shift()();
  await waitFor(() => o.replies === o.puts.length, { message: 'the first reply' });
  await page.clock.runFor(400);
  await waitFor(() => held.length === 1, { message: 'the debounced save' });
  assert.equal(o.puts[o.puts.length - 1].embedding.model, 'typed-before-reply');
  held.shift()();
  await settled(o);
  assert.equal(await model(), 'typed-before-reply');
  assert.equal(maxInFlight, 1);
  await o.context.close();
});

test('clearing the embedding cache: the request, the status line and its failures', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  const status = () => page.locator('#cache-status').textContent();
  const color = () => page.locator('#cache-status').getAttribute('class');
  // The real purge of an empty cache.
  const sent = page.waitForRequest((r) => r.url().includes('/api/embedding-cache'));
  await page.click('#cache-clear');
  const req = await sent;
  assert.equal(req.method(), 'DELETE');
  assert.equal(new URL(req.url()).search, '?older_than=all');
  await waitFor(async () => (await status()) !== '', { message: 'status' });
  assert.equal(await status(), 'Deleted 0 entries');
  assert.match(await color(), /text-green-600/);
  await page.clock.runFor(4900);
  assert.equal(await status(), 'Deleted 0 entries');
  await page.clock.runFor(200);
  assert.equal(await status(), '', 'cleared 5 seconds later');

  // Scripted replies for the other outcomes.
  const releases = [];
  const replies = [
    () => new Promise((r) => releases.push(() => r({ json: { deleted: 1234567, errors: 0 } }))),
    () => ({ status: 500, json: { error: 'purge task failed: disk gone' } }),
    () => ({ status: 500, raw: 'oops', headers: { 'content-type': 'text/plain' } }),
    () => 'abort',
  ];
  const api = await mockApi(page, { 'DELETE /api/embedding-cache': () => replies.shift()() });
  await page.selectOption('#cache-scope', '30d');
  await page.click('#cache-clear');
  await waitFor(() => releases.length === 1);
  assert.equal(await page.locator('#cache-clear').textContent(), 'Clearing…');
  assert.equal(await page.locator('#cache-clear').isEnabled(), false);
  // Every /api/ request is recorded (the status polls too): pick the purge.
  assert.equal(api.calls.find((c) => c.key === 'DELETE /api/embedding-cache').search, '?older_than=30d');
  releases[0]();
  await waitFor(async () => (await status()) !== '');
  assert.equal(await status(), 'Deleted 1,234,567 entries');
  assert.equal(await page.locator('#cache-clear').textContent(), 'Clear Cache');
  for (const [text, red] of [['purge task failed: disk gone', true], ['Failed', true], ['Network error', true]]) {
    await page.clock.runFor(5000);
    await page.click('#cache-clear');
    await waitFor(async () => (await status()) !== '', { message: text });
    assert.equal(await status(), text);
    assert.equal(/text-red-600/.test(await color()), red);
    assert.equal(await page.locator('#cache-clear').isEnabled(), true);
  }
  await o.context.close();
});

test('a failed save shows the error banner and the edit goes out with the next save', async () => {
  const o = await openSettingsTab();
  const { page } = o;
  let fail = true;
  await page.route('**/api/config', (route) => {
    if (route.request().method() !== 'PUT' || !fail) return route.fallback();
    fail = false;
    return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'invalid settings: nope' }) });
  });
  await page.fill('#llm-model', 'kept-after-failure');
  await page.clock.runFor(400);
  await waitFor(() => visible(page, '#error-banner'), { message: 'banner' });
  assert.equal(await page.locator('#error-text').textContent(), 'invalid settings: nope');
  await page.setChecked('#llm-structured', true);
  await settled(o);
  assert.equal((await serverConfig()).llm.rerank_model, 'kept-after-failure');
  await o.context.close();
});

test('screenshots of the Settings tab in the dark and the light theme', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, context } = await openSettingsTab({
      init: `localStorage.setItem('lang', 'en'); localStorage.setItem('theme', '${theme}')`,
      routes: {
        'GET /api/config': () => ({
          json: settingsWith({
            embedding: { provider: 'voyage', model: 'voyage-code-3', api_keys: ['••••••••abcd'], embed_concurrency: 16, voyage_base_url: null },
            llm: { provider: 'openai', rerank_model: 'gpt-x', api_keys: ['••••••••wxyz'], agentic_rag: true, openai_base_url: 'http://localhost:11434/v1' },
            custom_extensions: ['prisma', 'astro'], index_ignore_filenames: ['CLAUDE.md'],
          }),
        }),
        'GET /api/index-status': () => ({ json: [] }),
      },
    });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `settings-tab-${theme}.png`), fullPage: true });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    await context.close();
  }
});
