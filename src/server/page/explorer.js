// The repository view and its Index Explorer: statistics, the file list with its filter, the chunk
// panel with callers and callees, the ignored files and the index toolbar. Several loads run at
// once and answer in any order; generation counters drop answers for a view that was reset,
// reloaded or closed since. Every text that comes from the server is set as text.

// ---------- View state ----------
let explorerFiles = [];
let explorerFileFilter = '';
let explorerStats = null; // {ok, body} or {ok: false, msg} of the last statistics load
let explorerIgnored = [];
let explorerLoadToken = 0; // shared by the three loaders of one full load
let explorerFilesToken = 0; // advanced by every file-list load
let chunkLoadToken = 0;
let explorerFilterTimer = null;
let explorerWatchTimer = null;
let explorerFilesLoaded = false;
let explorerFilesTruncated = false;
let explorerFilesError = null;
let repoSubTab = 0;

// File colours and language labels by extension, shared with the call graph. The order of
// FILE_LABELS is the order of the graph's legend.
const DEFAULT_FILE_COLOR = '#8899a6';
const FILE_COLORS = new Map(Object.entries({
  py: '#6b9fce', js: '#d6a85a', jsx: '#d6a85a', mjs: '#d6a85a', cjs: '#d6a85a', ts: '#5a9ecf', tsx: '#5a9ecf',
  rs: '#cf8a6b', go: '#5fb0c0', java: '#b07fcf', c: '#5c8a4a',
  cpp: '#c95555', cc: '#c95555', cxx: '#c95555', hpp: '#c95555', hxx: '#c95555', hh: '#c95555', h: '#c95555',
}));
const FILE_LABELS = [
  ['py', 'Python'], ['js', 'JavaScript'], ['ts', 'TypeScript'], ['rs', 'Rust'], ['go', 'Go'], ['java', 'Java'],
  ['c', 'C'], ['cpp', 'C++'], ['cc', 'C++'], ['cxx', 'C++'], ['hpp', 'C++'], ['hxx', 'C++'], ['hh', 'C++'],
  ['h', 'C/C++ Header'],
];
const FILE_LABEL_OF = new Map(FILE_LABELS);

function fileColor(path) { return FILE_COLORS.get(fileExt(path)) || DEFAULT_FILE_COLOR; }

// ---------- Formatting ----------
function relPath(path) {
  const p = String(path);
  const key = currentSearchRepo;
  if (!key || !p.startsWith(key)) return p;
  const rest = p.slice(key.length);
  return rest.startsWith('/') || rest.startsWith('\\') ? rest.slice(1) : rest;
}

function fileExt(path) {
  const m = /\.([\p{L}\p{N}]+)$/u.exec(String(path));
  return m ? m[1].toLowerCase() : '';
}

function fmtTime(v) {
  if (v === null || v === undefined || v === '') return '—';
  let d;
  if (typeof v === 'number') d = new Date(v * 1000);
  else if (typeof v === 'string') d = new Date(v);
  else return '—';
  return isNaN(d.getTime()) ? '—' : d.toLocaleString();
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function replyError(res) { return errorText(res, 'HTTP ' + res.status); }

function repoApi(suffix) { return '/api/repos/' + encodeRepoId(currentSearchRepo) + suffix; }

// ---------- Opening, closing, sub-tabs ----------
function openRepoSearch(repo) {
  currentSearchRepo = repo;
  $('main-content').classList.add('hidden');
  $('repo-view').classList.remove('hidden');
  $('repo-view-title').textContent = repo;
  $('repo-view-title').title = repo;
  if (typeof resetRepoSearch === 'function') resetRepoSearch();
  activateSubTab(0);
  loadExplorer();
}

function closeRepoSearch() {
  currentSearchRepo = null;
  resetCallGraph();
  if (typeof searchToken === 'number') searchToken++;
  if (explorerWatchTimer !== null) { clearTimeout(explorerWatchTimer); explorerWatchTimer = null; }
  if (explorerFilterTimer !== null) { clearTimeout(explorerFilterTimer); explorerFilterTimer = null; }
  $('repo-view').classList.add('hidden');
  $('main-content').classList.remove('hidden');
}

function activateSubTab(index) {
  repoSubTab = index;
  document.querySelectorAll('.repo-subtab').forEach((tab) => {
    const on = Number(tab.dataset.subtab) === index;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.classList.toggle('border-wiki-border-active', on);
    tab.classList.toggle('border-transparent', !on);
  });
  document.querySelectorAll('.repo-subpanel').forEach((panel, i) => panel.classList.toggle('hidden', i !== index));
  if (index === 1) { const box = $('search-input'); if (box) box.focus(); }
  if (index === 2 && typeof initRepoMcpTab === 'function') initRepoMcpTab();
}

function explorerVisible() { return currentSearchRepo !== null && repoSubTab === 0; }

// Redraws what the explorer built from data, in the current language (no reload).
function renderExplorerTexts() {
  if (!explorerVisible()) return;
  drawStats();
  if (explorerFilesLoaded) drawFileNotices();
  if (explorerFilesLoaded && explorerFilesError === null) drawFiles();
  drawGraphMeta();
  drawLegend();
  drawIgnored();
}

// ---------- Full load ----------
async function loadExplorer() {
  if (currentSearchRepo === null) return;
  setExplorerStatus('', false);
  const token = ++explorerLoadToken;
  await Promise.allSettled([loadExplorerStats(token), loadExplorerFiles(token), loadExplorerGraph(token)]);
  if (token === explorerLoadToken) loadIgnoredFiles();
}

// ---------- Statistics ----------
async function loadExplorerStats(token) {
  explorerStats = null;
  drawStats();
  let result;
  try {
    const res = await fetch(repoApi('/index-stats'));
    result = res.ok ? { ok: true, body: await res.json() } : { ok: false, msg: await replyError(res) };
  } catch (e) {
    result = { ok: false, msg: e.message };
  }
  if (token !== explorerLoadToken) return;
  explorerStats = result;
  drawStats();
}

function statTile(label, value, opts) {
  const tile = el('div', 'stat-tile rounded border border-gray-300 dark:border-wiki-border px-3 py-2 min-w-0' + (opts && opts.wide ? ' col-span-2 sm:col-span-4' : ''));
  tile.appendChild(el('div', 'stat-label text-xs text-gray-500 dark:text-wiki-text-muted', label));
  const v = el('div', 'stat-value truncate' + (opts && opts.mono ? ' font-mono text-sm' : ' text-lg'), value);
  if (opts && opts.title) v.title = opts.title;
  tile.appendChild(v);
  return tile;
}

function repoStatusText() {
  const s = indexStatuses[currentSearchRepo];
  if (s && s.state === 'indexing') return t('stat.statusIndexing');
  if (s && s.state === 'error') return t('stat.statusError');
  return t('stat.statusUpToDate');
}

function drawStats() {
  const box = $('explorer-stats');
  box.replaceChildren();
  if (explorerStats === null) {
    for (let i = 0; i < 7; i++) box.appendChild(el('div', 'stat-placeholder h-14 rounded bg-gray-200 dark:bg-wiki-border animate-pulse'));
    box.appendChild(el('div', 'stat-placeholder h-10 col-span-2 sm:col-span-4 rounded bg-gray-200 dark:bg-wiki-border animate-pulse'));
    return;
  }
  if (!explorerStats.ok) {
    box.appendChild(el('div', 'stat-error col-span-2 sm:col-span-4 text-red-600 dark:text-red-400', t('stat.loadFail', { msg: explorerStats.msg })));
    return;
  }
  const s = explorerStats.body || {};
  const count = (v) => String(typeof v === 'number' ? v : 0);
  box.appendChild(statTile(t('stat.chunks'), count(s.chunks)));
  box.appendChild(statTile(t('stat.files'), count(s.files)));
  box.appendChild(statTile(t('stat.symbols'), count(s.symbols)));
  const model = s.embedding_model ? String(s.embedding_model) : '';
  box.appendChild(statTile(t('stat.embedModel'), model || '—', { mono: !!model, title: model || undefined }));
  box.appendChild(statTile(t('stat.embedDim'), s.embedding_dim ? String(s.embedding_dim) : '—'));
  box.appendChild(statTile(t('stat.status'), repoStatusText()));
  const when = fmtTime(s.last_indexed_at);
  box.appendChild(statTile(t('stat.lastIndexed'), when, { title: when }));
  const db = s.db_path ? String(s.db_path) : '';
  box.appendChild(statTile(t('stat.dbPath'), db || '—', { wide: true, mono: !!db, title: db || undefined }));
}

// ---------- File list ----------
async function loadExplorerFiles(token) {
  const mine = ++explorerFilesToken;
  $('files-empty').classList.add('hidden');
  $('files-truncated').classList.add('hidden');
  const list = $('files-list');
  list.replaceChildren();
  for (let i = 0; i < 6; i++) {
    const row = el('li', 'file-placeholder px-3 py-2');
    row.appendChild(el('div', 'h-4 rounded bg-gray-200 dark:bg-wiki-border animate-pulse'));
    list.appendChild(row);
  }
  const filter = explorerFileFilter.trim();
  const url = repoApi('/files') + (filter ? '?filter=' + encodeURIComponent(filter) : '');
  let ok = false;
  let body = null;
  let msg = '';
  try {
    const res = await fetch(url);
    if (res.ok) { ok = true; body = await res.json(); } else msg = await replyError(res);
  } catch (e) {
    msg = e.message;
  }
  if (token !== explorerLoadToken || mine !== explorerFilesToken) return;
  explorerFilesLoaded = true;
  $('files-filter').classList.remove('hidden');
  if (!ok) {
    explorerFiles = [];
    explorerFilesTruncated = false;
    explorerFilesError = msg;
    list.replaceChildren();
    drawFileNotices();
    return;
  }
  explorerFilesError = null;
  explorerFiles = (body && Array.isArray(body.files)) ? body.files : [];
  explorerFilesTruncated = !!(body && body.truncated === true);
  drawFileNotices();
  drawFiles();
}

function drawFileNotices() {
  const note = $('files-truncated');
  note.classList.remove('text-amber-600', 'dark:text-amber-400', 'text-red-600', 'dark:text-red-400');
  if (explorerFilesError !== null) {
    note.textContent = t('files.loadFail', { msg: explorerFilesError });
    note.classList.add('text-red-600', 'dark:text-red-400');
    note.classList.remove('hidden');
  } else if (explorerFilesTruncated) {
    note.textContent = t('files.truncated', { n: explorerFiles.length });
    note.classList.add('text-amber-600', 'dark:text-amber-400');
    note.classList.remove('hidden');
  } else {
    note.classList.add('hidden');
  }
}

function drawFiles() {
  const list = $('files-list');
  list.replaceChildren();
  const empty = $('files-empty');
  if (explorerFiles.length === 0) {
    empty.textContent = explorerFileFilter.trim() ? t('files.noMatch') : t('files.empty');
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  const frag = document.createDocumentFragment();
  for (const f of explorerFiles) frag.appendChild(fileRow(f));
  list.appendChild(frag);
}

function fileRow(f) {
  const path = String(f.path);
  const li = el('li', 'file-row flex items-center gap-2 px-3 py-1 text-sm cursor-pointer hover:bg-gray-100 dark:hover:bg-wiki-border');
  li.dataset.path = path;
  const dot = el('span', 'file-dot inline-block w-2 h-2 rounded-full shrink-0');
  dot.style.backgroundColor = fileColor(path);
  const name = el('span', 'file-path flex-1 truncate font-mono', relPath(path));
  name.title = path;
  const ext = fileExt(path);
  const lang = el('span', 'file-lang text-xs text-gray-500 dark:text-wiki-text-muted', FILE_LABEL_OF.get(ext) || ext || '—');
  const n = typeof f.chunks === 'number' ? f.chunks : 0;
  const chunks = el('span', 'file-chunks text-xs text-gray-500 dark:text-wiki-text-muted', t(n === 1 ? 'files.chunkOne' : 'files.chunkMany', { n }));
  const size = el('span', 'file-size text-xs text-gray-500 dark:text-wiki-text-muted w-16 text-right', fmtBytes(f.size));
  const ignore = el('button', 'file-ignore px-2 py-0.5 text-xs rounded border border-gray-300 dark:border-wiki-border', t('files.ignore'));
  ignore.type = 'button';
  ignore.title = t('files.ignoreTitle');
  ignore.addEventListener('click', (ev) => { ev.stopPropagation(); ignoreFile(path, li, ignore); });
  li.append(dot, name, lang, chunks, size, ignore);
  li.addEventListener('click', () => openChunkDetail(path));
  return li;
}

function onFileFilterInput() {
  explorerFileFilter = $('files-filter').value;
  if (explorerFilterTimer !== null) clearTimeout(explorerFilterTimer);
  explorerFilterTimer = setTimeout(() => {
    explorerFilterTimer = null;
    if (currentSearchRepo !== null) loadExplorerFiles(explorerLoadToken);
  }, 300);
}

// Posts {path} to a repository endpoint while `btn` shows progress; true when it succeeded, else
// the error is shown and the button gets its label back.
async function postPath(endpoint, path, btn, labelKey, failText) {
  btn.disabled = true;
  btn.textContent = '…';
  try {
    const res = await fetch(repoApi(endpoint), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }),
    });
    if (res.ok) return true;
    showError(await errorText(res, failText));
  } catch (e) {
    showError(e.message);
  }
  btn.disabled = false;
  btn.textContent = t(labelKey);
  return false;
}

async function ignoreFile(path, row, btn) {
  if (!(await postPath('/ignore-file', path, btn, 'files.ignore', 'ignore failed'))) return;
  explorerFiles = explorerFiles.filter((f) => String(f.path) !== path);
  row.remove();
  if (explorerFiles.length === 0) drawFiles();
  loadIgnoredFiles();
}

// ---------- Ignored files ----------
async function loadIgnoredFiles() {
  if (currentSearchRepo === null) return;
  const repo = currentSearchRepo;
  let paths = [];
  try {
    const res = await fetch(repoApi('/ignored-files'));
    if (res.ok) {
      const body = await res.json();
      paths = (body && Array.isArray(body.paths)) ? body.paths.map(String) : [];
    }
  } catch (e) { paths = []; }
  if (currentSearchRepo !== repo) return;
  explorerIgnored = paths;
  drawIgnored();
}

function drawIgnored() {
  const section = $('ignored-section');
  const list = $('ignored-list');
  list.replaceChildren();
  if (explorerIgnored.length === 0) { section.classList.add('hidden'); return; }
  for (const p of explorerIgnored) {
    const li = el('li', 'ignored-row flex items-center gap-2 px-3 py-1 text-sm');
    const name = el('span', 'ignored-path flex-1 truncate font-mono', p);
    name.title = p;
    const btn = el('button', 'ignored-restore px-2 py-0.5 text-xs rounded border border-gray-300 dark:border-wiki-border', t('files.restore'));
    btn.type = 'button';
    btn.addEventListener('click', () => unignoreFile(p, btn));
    li.append(name, btn);
    list.appendChild(li);
  }
  section.classList.remove('hidden');
}

async function unignoreFile(path, btn) {
  if (!(await postPath('/unignore-file', path, btn, 'files.restore', 'restore failed'))) return;
  loadIgnoredFiles();
}

// ---------- Chunk panel ----------
async function openChunkDetail(file) {
  const token = ++chunkLoadToken;
  const panel = $('chunk-panel');
  $('chunk-title').textContent = relPath(file);
  $('chunk-title').title = String(file);
  const body = $('chunk-body');
  body.replaceChildren(el('div', 'chunk-status italic text-gray-500 dark:text-wiki-text-muted', t('chunk.loading')));
  $('chunk-links').classList.add('hidden');
  panel.classList.remove('hidden');
  panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  drawCallLinks(file);
  let chunks = null;
  let msg = '';
  try {
    const res = await fetch(repoApi('/chunks') + '?file=' + encodeURIComponent(file));
    if (res.ok) {
      const reply = await res.json();
      chunks = (reply && Array.isArray(reply.chunks)) ? reply.chunks : [];
    } else {
      msg = await replyError(res);
    }
  } catch (e) {
    msg = e.message;
  }
  if (token !== chunkLoadToken) return;
  body.replaceChildren();
  if (chunks === null) {
    body.appendChild(el('div', 'chunk-status text-red-600 dark:text-red-400', t('chunk.loadFail', { msg })));
    return;
  }
  if (chunks.length === 0) {
    body.appendChild(el('div', 'chunk-status italic text-gray-500 dark:text-wiki-text-muted', t('chunk.none')));
    return;
  }
  const frag = document.createDocumentFragment();
  for (const c of chunks) {
    const item = el('div', 'chunk rounded border border-gray-300 dark:border-wiki-border');
    const head = el('div', 'flex items-center justify-between gap-2 px-2 py-1 border-b border-gray-300 dark:border-wiki-border text-xs font-mono');
    let label = relPath(file) + '#L' + c.line_start + '-' + c.line_end;
    if (c.symbol) label += '  ·  ' + c.symbol;
    const title = el('span', 'chunk-head truncate whitespace-pre', label);
    const badge = el('span', 'chunk-dim shrink-0 px-1 rounded bg-gray-200 dark:bg-wiki-border', c.embedding_dim ? c.embedding_dim + 'd' : t('chunk.noEmbed'));
    head.append(title, badge);
    const pre = el('pre', 'chunk-content p-2 text-xs overflow-x-auto whitespace-pre', String(c.content === undefined || c.content === null ? '' : c.content));
    item.append(head, pre);
    frag.appendChild(item);
  }
  body.appendChild(frag);
}

function closeChunkDetail() { $('chunk-panel').classList.add('hidden'); }

// Callers and callees of a file's symbols, from the call graph of the last load.
function fileCallLinks(file) {
  const nodes = graphData.nodes || [];
  const own = new Set(nodes.filter((n) => n.file === file).map((n) => n.id));
  if (own.size === 0) return null;
  const nameOf = new Map(nodes.map((n) => [n.id, n.name]));
  const label = (id) => (nameOf.has(id) ? nameOf.get(id) : id);
  const callers = [];
  const callees = [];
  for (const e of graphData.edges || []) {
    if (own.has(e.target) && !own.has(e.source)) {
      const n = String(label(e.source));
      if (!callers.includes(n)) callers.push(n);
    }
    if (own.has(e.source) && !own.has(e.target)) {
      const n = String(label(e.target));
      if (!callees.includes(n)) callees.push(n);
    }
  }
  return { callers, callees };
}

function drawCallLinks(file) {
  const box = $('chunk-links');
  box.replaceChildren();
  const links = fileCallLinks(file);
  if (!links || (links.callers.length === 0 && links.callees.length === 0)) { box.classList.add('hidden'); return; }
  const line = (cls, key, names) => {
    const div = el('div', cls);
    div.appendChild(el('span', 'font-semibold', t(key)));
    div.appendChild(document.createTextNode(' ' + names.slice(0, 12).join(', ') + (names.length > 12 ? ' …' : '')));
    return div;
  };
  if (links.callers.length) box.appendChild(line('chunk-callers', 'chunk.callers', links.callers));
  if (links.callees.length) box.appendChild(line('chunk-callees', 'chunk.callees', links.callees));
  box.classList.remove('hidden');
}

// ---------- Toolbar and the watch loop ----------
function setExplorerStatus(text, isError) {
  const s = $('explorer-status');
  s.textContent = text;
  s.classList.toggle('text-red-600', !!isError);
  s.classList.toggle('dark:text-red-400', !!isError);
}

async function explorerIndexAction(route, queuedKey, btn) {
  if (currentSearchRepo === null) return;
  btn.disabled = true;
  setExplorerStatus(t(queuedKey), false);
  try {
    const res = await fetch(repoApi(route), { method: 'POST' });
    if (!res.ok) {
      setExplorerStatus(t('explorer.actionFailed', { msg: await replyError(res) }), true);
    } else {
      await pollIndexStatus();
      watchIndexingThenReload();
    }
  } catch (e) {
    setExplorerStatus(t('explorer.actionFailed', { msg: e.message }), true);
  } finally {
    btn.disabled = false;
  }
}

// Follows the view's repository until it stops indexing, then reloads the explorer. Every poll
// that finds it not indexing ends the loop, with "Indexing failed" when its state is "error".
function watchIndexingThenReload() {
  if (explorerWatchTimer !== null) clearTimeout(explorerWatchTimer);
  const repo = currentSearchRepo;
  const step = async () => {
    explorerWatchTimer = null;
    await pollIndexStatus();
    if (currentSearchRepo !== repo || explorerWatchTimer !== null) return;
    const s = indexStatuses[repo];
    if (s && s.state === 'indexing') {
      setExplorerStatus(s.total_files > 0 ? t('explorer.indexingN', { indexed: s.indexed_files, total: s.total_files }) : t('stat.statusIndexing'), false);
      explorerWatchTimer = setTimeout(step, 1200);
      return;
    }
    // The reload clears the status line before its first request, so the outcome is shown after.
    loadExplorer();
    if (s && s.state === 'error') setExplorerStatus(t('explorer.indexFailed'), true);
    else setExplorerStatus(t('explorer.indexUpdated'), false);
  };
  explorerWatchTimer = setTimeout(step, 1200);
}

// ---------- Wiring ----------
function wireExplorer() {
  $('repo-list').addEventListener('click', (ev) => {
    const name = ev.target.closest('.repo-name');
    if (!name) return;
    const row = name.closest('.repo-row');
    if (row && row.dataset.repo) openRepoSearch(row.dataset.repo);
  });
  $('repo-back').addEventListener('click', closeRepoSearch);
  document.querySelectorAll('.repo-subtab').forEach((tab) => tab.addEventListener('click', () => activateSubTab(Number(tab.dataset.subtab))));
  $('files-filter').addEventListener('input', onFileFilterInput);
  $('chunk-close').addEventListener('click', closeChunkDetail);
  $('explorer-rebuild').addEventListener('click', () => explorerIndexAction('/rebuild', 'explorer.rebuildQueued', $('explorer-rebuild')));
  $('explorer-incremental').addEventListener('click', () => explorerIndexAction('/index', 'explorer.incQueued', $('explorer-incremental')));
  $('explorer-refresh').addEventListener('click', loadExplorer);
  // Registered after the page's own theme handler, so the root's class has already changed.
  $('theme-btn').addEventListener('click', () => {
    if (explorerVisible() && graphData.nodes.length > 0) renderGraph();
  });
}

wireExplorer();
