// The settings page's script. It talks only to the JSON API of the origin that served it. Texts
// that come from the server are always set as text; only our own fixed translations carry markup.

// ---------- Shared page state ----------
let cfg = null;
let saveTimer = null;
let saveInFlight = false;
let saveDirty = false; // a save was asked for while another was on its way
let savedCfg = null; // the settings as the server last stored them (load or accepted save)
let currentLang = 'en';
let currentSearchRepo = null;
const LANGS = ['en', 'vi', 'zh'];
const LANG_NAMES = { en: 'English', vi: 'Tiếng Việt', zh: '中文' };

function $(id) { return document.getElementById(id); }

// ---------- Texts ----------
function t(key, params) {
  const entry = STR[key];
  let text;
  if (!entry) text = key;
  else if (entry[currentLang] !== undefined) text = entry[currentLang];
  else text = entry.en !== undefined ? entry.en : key;
  if (params) {
    for (const name of Object.keys(params)) text = text.split('{' + name + '}').join(String(params[name]));
  }
  return text;
}

function escHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function isWindowsPlatform() {
  const uaPlatform = navigator.userAgentData && navigator.userAgentData.platform;
  const text = uaPlatform || navigator.platform || navigator.userAgent || '';
  return /win/i.test(text);
}

function examplePath() { return isWindowsPlatform() ? 'D:\\projects\\my-app' : '~/projects/my-app'; }

function applyTexts() {
  const params = { path: examplePath() };
  document.documentElement.lang = currentLang;
  document.title = t('app.title');
  document.querySelectorAll('[data-i18n]').forEach((el) => { el.textContent = t(el.dataset.i18n, params); });
  document.querySelectorAll('[data-i18n-html]').forEach((el) => { el.innerHTML = t(el.dataset.i18nHtml, params); });
  document.querySelectorAll('[data-i18n-ph]').forEach((el) => { el.placeholder = t(el.dataset.i18nPh, params); });
  document.querySelectorAll('[data-i18n-aria]').forEach((el) => { el.setAttribute('aria-label', t(el.dataset.i18nAria, params)); });
  document.querySelectorAll('[data-i18n-title]').forEach((el) => { el.title = t(el.dataset.i18nTitle, params); });
}

// A ten-point star: outer points at radius r, inner ones at 0.4 r, the first at -pi/2.
function starPoints(cx, cy, r) {
  const pts = [];
  for (let i = 0; i < 5; i++) {
    const outer = -Math.PI / 2 + i * 2 * Math.PI / 5;
    const inner = outer + Math.PI / 5;
    pts.push((cx + r * Math.cos(outer)).toFixed(2) + ',' + (cy + r * Math.sin(outer)).toFixed(2));
    pts.push((cx + 0.4 * r * Math.cos(inner)).toFixed(2) + ',' + (cy + 0.4 * r * Math.sin(inner)).toFixed(2));
  }
  return pts.join(' ');
}

function flagSvg(lang) {
  const open = '<svg viewBox="0 0 60 40" preserveAspectRatio="none" class="w-full h-full block">';
  if (lang === 'vi') {
    return open + '<rect width="60" height="40" fill="#DA251D"/><polygon fill="#FF0" points="' + starPoints(30, 20, 11) + '"/></svg>';
  }
  if (lang === 'zh') {
    let s = open + '<rect width="60" height="40" fill="#DE2910"/><polygon fill="#FFDE00" points="' + starPoints(10, 10, 6) + '"/>';
    for (const [x, y] of [[20, 4], [24, 9], [24, 16], [20, 21]]) s += '<polygon fill="#FFDE00" points="' + starPoints(x, y, 2) + '"/>';
    return s + '</svg>';
  }
  return open + '<rect width="60" height="40" fill="#012169"/>' +
    '<path d="M0,0 L60,40 M60,0 L0,40" stroke="#fff" stroke-width="8"/>' +
    '<path d="M0,0 L60,40 M60,0 L0,40" stroke="#C8102E" stroke-width="4"/>' +
    '<path d="M30,0 V40 M0,20 H60" stroke="#fff" stroke-width="13"/>' +
    '<path d="M30,0 V40 M0,20 H60" stroke="#C8102E" stroke-width="8"/></svg>';
}

function renderLangMenu() {
  $('lang-flag').innerHTML = flagSvg(currentLang);
  const menu = $('lang-menu');
  menu.innerHTML = '';
  for (const lang of LANGS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'lang-option flex items-center gap-2 w-full px-3 py-2 text-left hover:bg-gray-100 dark:hover:bg-wiki-border';
    b.dataset.lang = lang;
    b.innerHTML = '<span class="inline-block w-6 h-4 overflow-hidden rounded-sm">' + flagSvg(lang) + '</span>';
    const name = document.createElement('span');
    name.className = 'flex-1';
    name.textContent = LANG_NAMES[lang];
    b.appendChild(name);
    if (lang === currentLang) {
      const check = document.createElement('span');
      check.textContent = '✓';
      b.appendChild(check);
    }
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      menu.classList.add('hidden');
      setLang(lang, true);
    });
    menu.appendChild(b);
  }
}

function setLang(lang, persist) {
  if (!LANGS.includes(lang)) lang = 'en';
  currentLang = lang;
  if (persist) { try { localStorage.setItem('lang', lang); } catch (e) { /* storage refused */ } }
  applyTexts();
  renderLangMenu();
  if (cfg) renderAll();
  if (currentSearchRepo !== null) renderExplorerTexts();
  initMcpUrls();
  updateRepoIndexUI();
}

function initI18n() {
  let stored = null;
  try { stored = localStorage.getItem('lang'); } catch (e) { stored = null; }
  if (LANGS.includes(stored)) {
    setLang(stored, false);
  } else {
    setLang('en', false);
    openLangPicker();
  }
}

function openLangPicker() {
  const box = $('lang-picker-options');
  box.innerHTML = '';
  for (const lang of LANGS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'lang-choice flex flex-col items-center gap-2 px-4 py-3 rounded border border-gray-300 dark:border-wiki-border';
    b.dataset.lang = lang;
    b.innerHTML = '<span class="inline-block w-12 h-8 overflow-hidden rounded">' + flagSvg(lang) + '</span>';
    const name = document.createElement('span');
    name.textContent = LANG_NAMES[lang];
    b.appendChild(name);
    b.addEventListener('click', () => {
      $('lang-picker').classList.add('hidden');
      setLang(lang, true);
    });
    box.appendChild(b);
  }
  $('lang-picker').classList.remove('hidden');
}

// ---------- Theme ----------
function updateThemeIcons() {
  const dark = document.documentElement.classList.contains('dark');
  $('icon-sun').classList.toggle('hidden', !dark);
  $('icon-moon').classList.toggle('hidden', dark);
}

function toggleTheme() {
  const dark = document.documentElement.classList.toggle('dark');
  try { localStorage.setItem('theme', dark ? 'dark' : 'light'); } catch (e) { /* storage refused */ }
  updateThemeIcons();
}

// ---------- Banners and toast ----------
function showError(msg) {
  $('error-text').textContent = msg;
  $('error-banner').classList.remove('hidden');
}
function hideError() { $('error-banner').classList.add('hidden'); }

function showVersionBanner() {
  $('version-banner').classList.remove('hidden');
  $('main-content').classList.add('hidden');
}

let toastTimer = null;
let toastHideTimer = null;
function showToast(msg) {
  const el = $('toast');
  el.textContent = msg || t('toast.saved');
  clearTimeout(toastTimer);
  clearTimeout(toastHideTimer);
  el.classList.remove('hidden');
  requestAnimationFrame(() => el.classList.remove('opacity-0'));
  toastTimer = setTimeout(() => {
    el.classList.add('opacity-0');
    toastHideTimer = setTimeout(() => el.classList.add('hidden'), 300);
  }, 1500);
}

async function errorText(res, fallback) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return body.error;
  } catch (e) { /* not JSON */ }
  return fallback;
}

// ---------- Settings ----------
function showMain() {
  $('skeleton').classList.add('hidden');
  $('main-content').classList.remove('hidden');
}

async function loadConfig() {
  let res;
  try {
    res = await fetch('/api/config');
  } catch (e) {
    showMain();
    showError(t('err.serverUnreachable', { msg: e.message }));
    return;
  }
  if (res.status === 409) { showVersionBanner(); return; }
  if (!res.ok) {
    const msg = await errorText(res, t('err.loadFail', { status: res.status }));
    showMain();
    showError(msg);
    return;
  }
  cfg = await res.json();
  savedCfg = structuredClone(cfg);
  showMain();
  renderAll();
  navigateIfFirstUse();
}

function hasEmbeddingKey() {
  return !!(cfg && cfg.embedding && Array.isArray(cfg.embedding.api_keys) && cfg.embedding.api_keys.length > 0);
}

function navigateIfFirstUse() {
  if (!hasEmbeddingKey()) {
    activateTab(2);
    $('setup-hint').classList.remove('hidden');
  } else {
    $('setup-hint').classList.add('hidden');
  }
}

function isSavePending() { return saveTimer !== null || saveInFlight || saveDirty; }

async function saveNow() {
  if (saveTimer !== null) { clearTimeout(saveTimer); saveTimer = null; }
  if (saveInFlight) { saveDirty = true; return; }
  saveInFlight = true;
  saveDirty = false;
  hideError();
  try {
    let res;
    try {
      res = await fetch('/api/config', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(cfg),
      });
    } catch (e) {
      showError(t('err.network', { msg: e.message }));
      return;
    }
    if (res.status === 409) { showVersionBanner(); return; }
    if (!res.ok) {
      const msg = await errorText(res, t('err.saveFail', { status: res.status }));
      showError(msg);
      // A refused field goes back to the value the server holds, so that it does not ride along
      // with (and block) every later save; the other edits go out again at once.
      if (res.status === 400 && revertRefusedField(msg)) saveDirty = true;
      return;
    }
    const saved = await res.json();
    savedCfg = structuredClone(saved);
    // Edits made while this save was on its way (a change waiting for its own save, or typing
    // whose debounced save has not fired yet) stay in cfg and go out with the next save.
    if (!saveDirty && saveTimer === null) cfg = saved;
    renderRepos();
    showToast(t('toast.saved'));
  } finally {
    saveInFlight = false;
    if (saveDirty) saveNow();
  }
}

function saveDebounced() {
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => { saveTimer = null; saveNow(); }, 400);
}

function renderAll() {
  renderRepos();
  renderSettings();
  $('setup-hint').classList.toggle('hidden', hasEmbeddingKey());
}

// ---------- Tabs ----------
function activateTab(index) {
  document.querySelectorAll('.main-tab').forEach((tab) => {
    const on = Number(tab.dataset.tab) === index;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.classList.toggle('border-wiki-border-active', on);
    tab.classList.toggle('border-transparent', !on);
  });
  document.querySelectorAll('.main-panel').forEach((panel, i) => panel.classList.toggle('hidden', i !== index));
  if (index === 1) initMcpUrls();
}

// ---------- Windows Defender banner ----------
async function checkDefenderStatus() {
  try { if (sessionStorage.getItem('defender-dismissed')) return; } catch (e) { /* storage refused */ }
  let status;
  try {
    const res = await fetch('/api/defender-status');
    if (!res.ok) return;
    status = await res.json();
  } catch (e) { return; }
  if (!status || !status.applicable || (status.data_dir_excluded && status.process_excluded)) return;
  const add = $('defender-add');
  add.disabled = false;
  add.textContent = t('defender.add');
  $('defender-banner').classList.remove('hidden');
}

async function addDefenderExclusion() {
  const add = $('defender-add');
  add.disabled = true;
  add.textContent = t('defender.adding');
  let ok = false;
  try {
    const res = await fetch('/api/defender-exclude', { method: 'POST' });
    const body = await res.json();
    ok = !!(body && body.success === true);
  } catch (e) { ok = false; }
  if (ok) {
    $('defender-banner').classList.add('hidden');
    showToast(t('toast.saved'));
  } else {
    add.textContent = t('defender.failRetry');
    add.disabled = false;
  }
}

function dismissDefender() {
  $('defender-banner').classList.add('hidden');
  try { sessionStorage.setItem('defender-dismissed', '1'); } catch (e) { /* storage refused */ }
}

// ---------- Repository identity ----------
function encodeRepoId(path) {
  const bytes = new TextEncoder().encode(path);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function normalizeRepoPathFor(path, windows) {
  let key = windows ? path.replace(/\//g, '\\').toLowerCase() : path.replace(/\\/g, '/');
  return key.replace(/[\\/]+$/, '');
}
function normalizeRepoPath(path) { return normalizeRepoPathFor(path, isWindowsPlatform()); }

// Non-alphanumerics (of any script) become "_", "_" is trimmed, then at most the last 64 bytes
// stay, the cut moved forward to the next character boundary.
function sanitizeRepoName(path) {
  let name = path.replace(/[^\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/gu, '_').replace(/^_+|_+$/g, '');
  const bytes = new TextEncoder().encode(name);
  if (bytes.length <= 64) return name;
  let start = bytes.length - 64;
  while (start < bytes.length && (bytes[start] & 0xC0) === 0x80) start++;
  return new TextDecoder().decode(bytes.slice(start));
}

function isAbsolutePath(p) { return p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p); }

// ---------- Formatting ----------
function shortPath(p) {
  const parts = String(p).replace(/\\/g, '/').split('/');
  const text = parts.length <= 3 ? String(p) : '…/' + parts.slice(-3).join('/');
  return escHtml(text);
}

function fmtDuration(ms) {
  return ms < 1000 ? ms + 'ms' : (ms / 1000).toFixed(1) + 's';
}

function fmtBytes(n) {
  if (n === null || n === undefined) return '—';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

// ---------- Index status polling ----------
let indexStatuses = {};
const queuedRepos = new Set();
const deletingRepos = new Set();
let repoFilter = '';
let indexPollTimer = null;

function anyIndexing() {
  return Object.values(indexStatuses).some((s) => s && s.state === 'indexing');
}

function scheduleNextPoll() {
  if (indexPollTimer !== null) clearTimeout(indexPollTimer);
  indexPollTimer = setTimeout(() => { indexPollTimer = null; pollIndexStatus(); }, anyIndexing() ? 1000 : 3000);
}

async function resyncRepos() {
  try {
    const res = await fetch('/api/config');
    if (!res.ok) return;
    const body = await res.json();
    if (isSavePending()) return;
    if (!cfg) cfg = body;
    else if (Array.isArray(body.repos)) cfg.repos = body.repos;
    else return;
    renderRepos();
  } catch (e) { /* ignored */ }
}

async function pollIndexStatus() {
  try {
    const res = await fetch('/api/index-status');
    if (res.ok) {
      const list = await res.json();
      const map = {};
      if (Array.isArray(list)) for (const item of list) if (item && typeof item.repo === 'string') map[item.repo] = item;
      indexStatuses = map;
      reconcileQueue();
      const repos = (cfg && Array.isArray(cfg.repos)) ? cfg.repos : [];
      if (Object.keys(map).some((k) => !repos.includes(k)) && !isSavePending()) await resyncRepos();
      updateRepoIndexUI();
    }
  } catch (e) { /* poll failures are silent */ }
  scheduleNextPoll();
}

function startIndexPolling() {
  if (indexPollTimer !== null) { clearTimeout(indexPollTimer); indexPollTimer = null; }
  pollIndexStatus();
}

// Runs when a poll brings new statuses. (Run on the optimistic update itself, while nothing
// indexes yet, it would drop the key it was asked to show as queued.)
function reconcileQueue() {
  const repos = (cfg && Array.isArray(cfg.repos)) ? cfg.repos : [];
  const busy = anyIndexing();
  for (const key of [...queuedRepos]) {
    const s = indexStatuses[key];
    if (!repos.includes(key) || (s && (s.state === 'indexing' || s.state === 'error')) || !busy) queuedRepos.delete(key);
  }
}

function setBadge(badge, text, opts) {
  badge.innerHTML = '';
  badge.title = (opts && opts.title) || '';
  const span = document.createElement('span');
  span.textContent = text;
  if (opts && opts.italic) span.className = 'italic';
  badge.appendChild(span);
}

function updateRepoIndexUI() {
  if (!cfg || !Array.isArray(cfg.repos) || cfg.repos.length === 0) { updateIndexAllButton(); return; }
  for (const key of cfg.repos) {
    const id = encodeRepoId(key);
    const badge = $('repo-status-' + id);
    const btn = $('repo-index-btn-' + id);
    const show = $('repo-show-btn-' + id);
    if (!badge || !btn || !show) continue;
    const s = indexStatuses[key];
    btn.classList.remove('cancel-state');
    if (queuedRepos.has(key)) {
      setBadge(badge, t('repo.queued'));
      btn.disabled = true;
      btn.textContent = t('repo.index');
      show.classList.add('hidden');
    } else if (!s) {
      setBadge(badge, '');
      if (btn.dataset.busy !== '1') btn.disabled = false;
      show.classList.add('hidden');
    } else if (s.state === 'indexing') {
      if (s.total_files > 0) {
        const p = Math.min(100, Math.round(100 * s.indexed_files / s.total_files));
        badge.innerHTML = '';
        badge.title = '';
        const bar = document.createElement('span');
        bar.className = 'inline-block w-24 h-2 mr-2 rounded bg-gray-300 dark:bg-wiki-border overflow-hidden align-middle';
        const fill = document.createElement('span');
        fill.className = 'repo-progress block h-full bg-blue-500';
        fill.style.width = p + '%';
        bar.appendChild(fill);
        const txt = document.createElement('span');
        txt.textContent = s.indexed_files + ' / ' + s.total_files + ' (' + p + '%)';
        badge.appendChild(bar);
        badge.appendChild(txt);
      } else {
        setBadge(badge, t('repos.indexing'));
      }
      if (btn.dataset.busy !== '1') { btn.disabled = false; btn.textContent = t('action.cancel'); }
      btn.classList.add('cancel-state');
      show.classList.remove('hidden');
    } else if (s.state === 'error') {
      setBadge(badge, t('repo.error'), { title: s.error || '' });
      if (btn.dataset.busy !== '1') { btn.disabled = false; btn.textContent = t('repo.index'); }
      show.classList.add('hidden');
    } else {
      if (s.indexed_files > 0) setBadge(badge, t('repo.files', { n: s.indexed_files }));
      else setBadge(badge, t('repo.notIndexed'), { italic: true });
      if (btn.dataset.busy !== '1') { btn.disabled = false; btn.textContent = t('repo.index'); }
      show.classList.add('hidden');
    }
  }
  updateIndexAllButton();
}

function updateIndexAllButton() {
  const b = $('index-all-btn');
  const busy = anyIndexing();
  b.textContent = busy ? t('repos.cancelAll') : t('repos.indexAll');
  b.classList.toggle('cancel-state', busy);
}

// ---------- Repository list ----------
function closeRemoveMenus(except) {
  document.querySelectorAll('.repo-remove-menu').forEach((m) => { if (m !== except) m.classList.add('hidden'); });
}

function repoButton(cls, text) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls + ' px-2 py-1 rounded border border-gray-300 dark:border-wiki-border text-sm';
  b.textContent = text;
  return b;
}

function renderRepos() {
  const list = $('repo-list');
  list.innerHTML = '';
  const repos = ((cfg && Array.isArray(cfg.repos)) ? cfg.repos : []).filter((k) => !deletingRepos.has(k));
  $('repos-nomatch').classList.add('hidden');
  if (repos.length === 0) {
    $('repo-filter').classList.add('hidden');
    $('repos-empty').classList.remove('hidden');
    updateIndexAllButton();
    return;
  }
  $('repos-empty').classList.add('hidden');
  $('repo-filter').classList.toggle('hidden', repos.length < 2);
  const needle = repoFilter.trim().toLowerCase();
  const shown = repos.filter((k) => !needle || k.toLowerCase().includes(needle));
  if (shown.length === 0) $('repos-nomatch').classList.remove('hidden');
  for (const key of shown) {
    const id = encodeRepoId(key);
    const li = document.createElement('li');
    li.className = 'repo-row flex items-center gap-2 rounded border border-gray-300 dark:border-wiki-border px-2 py-2';
    li.dataset.repo = key;
    const name = document.createElement('button');
    name.type = 'button';
    name.className = 'repo-name flex-1 text-left truncate text-blue-700 dark:text-wiki-link hover:dark:text-wiki-link-hover';
    name.textContent = key;
    name.title = key;
    const badge = document.createElement('span');
    badge.id = 'repo-status-' + id;
    badge.className = 'repo-badge text-sm text-gray-600 dark:text-wiki-text-muted';
    const show = repoButton('repo-show', t('action.show'));
    show.id = 'repo-show-btn-' + id;
    show.classList.add('hidden');
    show.addEventListener('click', () => openIndexModal(key));
    const idx = repoButton('repo-index', t('repo.index'));
    idx.id = 'repo-index-btn-' + id;
    idx.addEventListener('click', () => onIndexClick(key, idx));
    const wrap = document.createElement('div');
    wrap.className = 'relative';
    const rm = repoButton('repo-remove', t('action.remove'));
    const menu = document.createElement('div');
    menu.className = 'repo-remove-menu hidden absolute right-0 mt-1 z-10 w-40 rounded border border-gray-300 bg-white dark:bg-wiki-surface dark:border-wiki-border shadow';
    const rmIndex = document.createElement('button');
    rmIndex.type = 'button';
    rmIndex.className = 'repo-remove-index block w-full text-left px-3 py-2 text-sm';
    rmIndex.textContent = t('repo.removeIndex');
    const rmRepo = document.createElement('button');
    rmRepo.type = 'button';
    rmRepo.className = 'repo-remove-repo block w-full text-left px-3 py-2 text-sm text-red-600 dark:text-red-400';
    rmRepo.textContent = t('repo.removeRepo');
    menu.appendChild(rmIndex);
    menu.appendChild(rmRepo);
    rm.addEventListener('click', (ev) => {
      ev.stopPropagation();
      closeRemoveMenus(menu);
      menu.classList.toggle('hidden');
    });
    menu.addEventListener('click', (ev) => ev.stopPropagation());
    rmIndex.addEventListener('click', () => removeIndex(key, menu));
    rmRepo.addEventListener('click', () => removeRepo(key, menu));
    wrap.appendChild(rm);
    wrap.appendChild(menu);
    li.append(name, badge, show, idx, wrap);
    list.appendChild(li);
  }
  updateRepoIndexUI();
}

function addRepo() {
  const input = $('repo-input');
  const raw = input.value.trim();
  if (!raw) return;
  $('repo-warning').classList.toggle('hidden', isAbsolutePath(raw));
  const key = normalizeRepoPath(raw);
  if (!cfg) return;
  if (!Array.isArray(cfg.repos)) cfg.repos = [];
  if (cfg.repos.includes(key)) { input.value = ''; return; }
  cfg.repos.push(key);
  input.value = '';
  $('repo-filter').value = '';
  repoFilter = '';
  renderRepos();
  saveNow();
}

async function onIndexClick(key, btn) {
  const id = encodeRepoId(key);
  const s = indexStatuses[key];
  btn.disabled = true;
  btn.dataset.busy = '1';
  if (s && s.state === 'indexing') {
    btn.textContent = t('repo.cancelling');
    try { await fetch('/api/repos/' + id + '/cancel-index', { method: 'POST' }); } catch (e) { /* ignored */ }
    delete btn.dataset.busy;
    await pollIndexStatus();
    btn.disabled = false;
    updateRepoIndexUI();
    return;
  }
  queuedRepos.add(key);
  updateRepoIndexUI();
  let failed = false;
  try { await fetch('/api/repos/' + id + '/index', { method: 'POST' }); } catch (e) { failed = true; }
  delete btn.dataset.busy;
  if (failed) {
    queuedRepos.delete(key);
    const badge = $('repo-status-' + id);
    if (badge) setBadge(badge, t('repo.error'));
    btn.disabled = false;
    return;
  }
  await pollIndexStatus();
}

async function onIndexAllClick() {
  const b = $('index-all-btn');
  b.disabled = true;
  if (anyIndexing()) {
    b.textContent = t('repo.cancelling');
    const busy = Object.values(indexStatuses).filter((s) => s.state === 'indexing');
    await Promise.all(busy.map((s) => fetch('/api/repos/' + encodeRepoId(s.repo) + '/cancel-index', { method: 'POST' }).catch(() => null)));
  } else {
    b.textContent = t('repos.indexing');
    for (const key of (cfg && cfg.repos) || []) {
      const s = indexStatuses[key];
      if (!s || s.state !== 'indexing') queuedRepos.add(key);
    }
    updateRepoIndexUI();
    try { await fetch('/api/index-all', { method: 'POST' }); } catch (e) { /* ignored */ }
  }
  await pollIndexStatus();
  b.disabled = false;
  updateIndexAllButton();
}

async function removeIndex(key, menu) {
  menu.classList.add('hidden');
  showToast(t('toast.removed'));
  try {
    const res = await fetch('/api/repos/' + encodeRepoId(key) + '/index', { method: 'DELETE' });
    if (!res.ok) showError(await errorText(res, t('repo.removeIndexFail')));
  } catch (e) {
    showError(t('err.network', { msg: e.message }));
  }
  await pollIndexStatus();
}

async function removeRepo(key, menu) {
  menu.classList.add('hidden');
  deletingRepos.add(key);
  renderRepos();
  showToast(t('toast.removed'));
  try {
    const res = await fetch('/api/repos/' + encodeRepoId(key) + '/index?remove_repo=true', { method: 'DELETE' });
    if (!res.ok) {
      showError(await errorText(res, t('repo.removeRepoFail')));
      deletingRepos.delete(key);
      renderRepos();
      return;
    }
  } catch (e) {
    showError(t('err.network', { msg: e.message }));
    deletingRepos.delete(key);
    renderRepos();
    return;
  }
  if (cfg && Array.isArray(cfg.repos)) cfg.repos = cfg.repos.filter((k) => k !== key);
  deletingRepos.delete(key);
  renderRepos();
}

// ---------- Index progress window ----------
let indexEventSource = null;
let indexModalRepo = null;
let indexTerminalAtBottom = true;
let indexLineBuffer = [];
let indexFlushHandle = null;
let indexPendingEmbed = null;
let indexPendingProgress = null;
const INDEX_TERMINAL_MAX_LINES = 1000;

function openIndexModal(repo) {
  indexModalRepo = repo;
  indexTerminalAtBottom = true;
  indexLineBuffer = [];
  indexPendingEmbed = null;
  indexPendingProgress = null;
  if (indexFlushHandle !== null) { cancelAnimationFrame(indexFlushHandle); indexFlushHandle = null; }
  $('index-modal').classList.remove('hidden');
  $('index-log').innerHTML = '';
  $('index-embed-line').textContent = 'Embed: —';
  $('index-progress-line').textContent = 'Progress: —';
  const s = indexStatuses[repo];
  $('index-modal-cancel').classList.toggle('hidden', !(s && s.state === 'indexing'));
  if (indexEventSource) { indexEventSource.close(); indexEventSource = null; }
  indexEventSource = new EventSource('/api/repos/' + encodeRepoId(repo) + '/index-events');
  indexEventSource.onmessage = (msg) => {
    if (!msg.data) return;
    let ev;
    try { ev = JSON.parse(msg.data); } catch (e) { return; }
    handleIndexEvent(ev);
  };
}

function closeIndexModal() {
  $('index-modal').classList.add('hidden');
  if (indexEventSource) { indexEventSource.close(); indexEventSource = null; }
  if (indexFlushHandle !== null) { cancelAnimationFrame(indexFlushHandle); indexFlushHandle = null; }
  indexLineBuffer = [];
  indexPendingEmbed = null;
  indexPendingProgress = null;
  indexModalRepo = null;
}

function span(cls, text) { return '<span class="' + cls + '">' + text + '</span>'; }
function num(v) { return escHtml(v === undefined || v === null ? '' : v); }

// The markup of one log line (time excluded); every value from the event is escaped.
function indexEventLine(ev) {
  const f = () => shortPath(ev.file === undefined ? '' : ev.file);
  switch (ev.type) {
    case 'started':
      indexPendingProgress = 'Progress: 0 / ' + ev.total_files;
      return span('text-green-400', 'Started') + ' indexing — ' + num(ev.total_files) + ' files' + (ev.is_rebuild === true ? ' (rebuild)' : '');
    case 'file_parsed':
      return span('text-gray-400', 'parse') + ' ' + f() + ' — ' + num(ev.parse_ms) + 'ms (' + num(ev.chunks) + ' chunks, ' + num(ev.symbols) + ' syms, wait ' + num(ev.queue_wait_ms) + 'ms)';
    case 'file_skipped':
      return span('text-yellow-400', 'skip') + ' ' + f() + ' — ' + escHtml(ev.reason);
    case 'file_embedded':
      if (ev.cached === true) {
        indexPendingEmbed = 'Embed: cached';
        return span('text-gray-400', 'cached') + ' ' + f() + ' — ' + num(ev.elapsed_ms) + 'ms (' + num(ev.chunks) + ' chunks)';
      }
      indexPendingEmbed = 'Embed: api';
      return span('text-green-400', 'embed') + ' ' + f() + ' — ' + num(ev.elapsed_ms) + 'ms (' + num(ev.chunks) + ' chunks) key: ' + span('text-purple-400', escHtml(ev.key_hint));
    case 'file_stored':
      return span('text-sky-300', 'stored') + ' ' + f() + ' — db ' + num(ev.elapsed_ms) + 'ms, wait ' + num(ev.queue_wait_ms) + 'ms';
    case 'file_indexed':
      indexPendingProgress = 'Progress: ' + ev.indexed + ' / ' + ev.total;
      return span('text-cyan-400', 'indexed') + ' ' + f() + ' ' + span('text-gray-500', '[' + num(ev.indexed) + '/' + num(ev.total) + ']') + ' ' + num(ev.total_elapsed_ms) + 'ms' +
        (ev.status === 'no_embeddings' ? span('text-yellow-400', ' [no embeddings]') : '');
    case 'phase2_start':
      return span('text-yellow-400', 'Phase 2') + ' resolving call graph edges…';
    case 'phase2_done':
      return span('text-green-400', 'Phase 2 done') + ' — ' + num(ev.elapsed_ms) + 'ms';
    case 'completed':
      indexPendingProgress = 'Done: ' + ev.indexed_files + ' / ' + ev.total_files;
      $('index-modal-cancel').classList.add('hidden');
      return span('font-bold text-green-400', 'Completed') + ' — ' + num(ev.indexed_files) + ' files indexed in ' + escHtml(fmtDuration(ev.elapsed_ms));
    case 'failed':
      $('index-modal-cancel').classList.add('hidden');
      return span('font-bold text-red-400', 'Failed') + ': ' + escHtml(ev.error);
    case 'cancelled':
      indexPendingProgress = 'Cancelled';
      $('index-modal-cancel').classList.add('hidden');
      return span('font-bold text-yellow-400', 'Cancelled') + ' by user';
    default:
      return escHtml(JSON.stringify(ev));
  }
}

function handleIndexEvent(ev) {
  const time = span('text-blue-400', '[' + escHtml(new Date().toLocaleTimeString()) + ']');
  indexLineBuffer.push(time + ' ' + indexEventLine(ev));
  scheduleIndexFlush();
}

function scheduleIndexFlush() {
  if (indexFlushHandle === null) indexFlushHandle = requestAnimationFrame(flushIndexTerminal);
}

function flushIndexTerminal() {
  indexFlushHandle = null;
  if (indexPendingEmbed !== null) { $('index-embed-line').textContent = indexPendingEmbed; indexPendingEmbed = null; }
  if (indexPendingProgress !== null) { $('index-progress-line').textContent = indexPendingProgress; indexPendingProgress = null; }
  if (indexLineBuffer.length === 0) return;
  const log = $('index-log');
  const frag = document.createDocumentFragment();
  for (const html of indexLineBuffer) {
    const div = document.createElement('div');
    div.innerHTML = html;
    frag.appendChild(div);
  }
  indexLineBuffer = [];
  log.appendChild(frag);
  while (log.childElementCount > INDEX_TERMINAL_MAX_LINES) log.firstElementChild.remove();
  if (indexTerminalAtBottom) log.scrollTop = log.scrollHeight;
}

async function cancelFromModal() {
  const b = $('index-modal-cancel');
  b.disabled = true;
  b.textContent = t('repo.cancelling');
  if (indexModalRepo) {
    try { await fetch('/api/repos/' + encodeRepoId(indexModalRepo) + '/cancel-index', { method: 'POST' }); } catch (e) { /* ignored */ }
  }
  await pollIndexStatus();
  b.disabled = false;
  b.textContent = t('action.cancel');
}

// ---------- Wiring and start-up ----------
function wirePage() {
  updateThemeIcons();
  $('theme-btn').addEventListener('click', toggleTheme);
  $('lang-btn').addEventListener('click', (ev) => { ev.stopPropagation(); $('lang-menu').classList.toggle('hidden'); });
  document.addEventListener('click', () => { $('lang-menu').classList.add('hidden'); closeRemoveMenus(null); });
  $('error-retry').addEventListener('click', () => { hideError(); loadConfig(); });
  $('defender-add').addEventListener('click', addDefenderExclusion);
  $('defender-dismiss').addEventListener('click', dismissDefender);
  document.querySelectorAll('.main-tab').forEach((tab) => tab.addEventListener('click', () => activateTab(Number(tab.dataset.tab))));
  $('repo-add-form').addEventListener('submit', (ev) => { ev.preventDefault(); addRepo(); });
  $('repo-filter').addEventListener('input', () => { repoFilter = $('repo-filter').value; renderRepos(); });
  $('index-all-btn').addEventListener('click', onIndexAllClick);
  $('index-modal-close').addEventListener('click', closeIndexModal);
  $('index-modal').addEventListener('click', (ev) => { if (ev.target === $('index-modal')) closeIndexModal(); });
  $('index-modal-cancel').addEventListener('click', cancelFromModal);
  $('index-log').addEventListener('scroll', () => {
    const log = $('index-log');
    indexTerminalAtBottom = log.scrollHeight - log.scrollTop - log.clientHeight <= 20;
  });
  activateTab(0);
}

wirePage();
initI18n();
loadConfig();
startIndexPolling();
checkDefenderStatus();
