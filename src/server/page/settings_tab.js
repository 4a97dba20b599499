// The Settings tab: every field edits `cfg` in place; selections, check boxes and list changes
// save at once, typed text and numbers 400 ms after the last keystroke (both through the one
// save-at-a-time path of saveNow). It also clears the embedding cache.

let cacheStatusTimer = null;

function section(name) {
  if (!cfg[name] || typeof cfg[name] !== 'object') cfg[name] = {};
  return cfg[name];
}

// A number field's text as a whole number (a fraction is cut), or null for an empty or unreadable one.
function readWholeNumber(text) {
  const s = String(text).trim();
  if (s === '') return null;
  const n = Number(s);
  if (!Number.isFinite(n)) return null;
  return Math.trunc(n);
}

// The server's rule for a base URL: an RFC 3986 URI with the scheme http or https, an authority
// with a non-empty host (a name, an IPv4 address or a bracketed IPv6 address, not an IPvFuture
// literal), a port of at most 65535 when one is written, then a path that is empty or starts with
// "/", an optional query and an optional fragment. The browser's URL parser is looser in some
// places (it takes "http://h/a[b") and stricter in others (it refuses "http://1.2.3.256/"), so it is
// not used. fixtures/base_urls.json holds the cases that both rules are checked against.
const URI_PCT = '%[0-9A-Fa-f]{2}';
const URI_UNRESERVED_SUB = "A-Za-z0-9\\-._~!$&'()*+,;=";
const URI_USERINFO = new RegExp(`^(?:[${URI_UNRESERVED_SUB}:]|${URI_PCT})*$`);
const URI_REG_NAME = new RegExp(`^(?:[${URI_UNRESERVED_SUB}]|${URI_PCT})+$`);
const URI_PATH = new RegExp(`^(?:/(?:[${URI_UNRESERVED_SUB}:@]|${URI_PCT})*)*$`);
const URI_QUERY = new RegExp(`^(?:[${URI_UNRESERVED_SUB}:@/?]|${URI_PCT})*$`);

function isIpv4Address(s) {
  const parts = s.split('.');
  return parts.length === 4 && parts.every((p) => /^(?:0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

// RFC 3986 IPv6address: eight groups of one to four hex digits, the last two of which may be
// written as an IPv4 address; one "::" stands for one or more groups of zeros.
function isIpv6Address(s) {
  const halves = s.split('::');
  if (halves.length > 2) return false;
  const groups = (h) => (h === '' ? [] : h.split(':'));
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  const all = groups(halves[0]).concat(tail);
  let count = 0;
  for (let i = 0; i < all.length; i++) {
    if (/^[0-9A-Fa-f]{1,4}$/.test(all[i])) count += 1;
    else if (i === all.length - 1 && (halves.length === 1 || tail.length > 0) && isIpv4Address(all[i])) count += 2;
    else return false;
  }
  return halves.length === 2 ? count <= 7 : count === 8;
}

function isHttpUrl(text) {
  const m = /^https?:\/\/([^/?#]*)([^?#]*)(?:\?([^#]*))?(?:#(.*))?$/is.exec(text);
  if (!m) return false;
  const [, authority, path, query, fragment] = m;
  if (!URI_PATH.test(path)) return false;
  if (query !== undefined && !URI_QUERY.test(query)) return false;
  if (fragment !== undefined && !URI_QUERY.test(fragment)) return false;
  const at = authority.indexOf('@');
  if (at >= 0 && !URI_USERINFO.test(authority.slice(0, at))) return false;
  const hostPort = authority.slice(at + 1);
  let port = '';
  if (hostPort.startsWith('[')) {
    const close = hostPort.indexOf(']');
    if (close < 0 || !isIpv6Address(hostPort.slice(1, close))) return false;
    const rest = hostPort.slice(close + 1);
    if (rest !== '' && rest[0] !== ':') return false;
    port = rest.slice(1);
  } else {
    const colon = hostPort.indexOf(':');
    if (!URI_REG_NAME.test(colon < 0 ? hostPort : hostPort.slice(0, colon))) return false;
    if (colon >= 0) port = hostPort.slice(colon + 1);
  }
  return /^[0-9]*$/.test(port) && (port === '' || Number(port) <= 65535);
}

// Whether the server takes `text` as a new base URL: trimmed of ASCII white space as the server
// trims it, a blank text passes.
function isAcceptedBaseUrl(text) {
  const s = String(text).replace(/^[ \t\r\n\f\v]+|[ \t\r\n\f\v]+$/g, '');
  return s === '' || isHttpUrl(s);
}

// Base URL fields: trimmed, empty stores null, an invalid text is not taken (undefined).
function readBaseUrl(el) {
  const v = el.value.trim();
  if (v === '') return null;
  return isHttpUrl(v) ? v : undefined;
}

// The base URL fields the server may refuse, by the name its error text starts with.
const URL_FIELDS = [
  { name: 'embedding.voyage_base_url', section: 'embedding', key: 'voyage_base_url', error: 'embed-base-url-error' },
  { name: 'llm.openai_base_url', section: 'llm', key: 'openai_base_url', error: 'llm-openai-url-error' },
];

// True while the OpenAI base URL row is shown whatever the provider, because the value it was
// last filled with is one the server would not take as new input: the user must be able to see
// and correct it. It stays shown until the next full render, so it does not vanish while typing.
let openaiUrlExposed = false;

// A stored value that the server would refuse as new input (written before the check, by hand or
// by a migration) is still saved unchanged; its field says that it needs correcting.
function showStoredUrlProblems() {
  for (const f of URL_FIELDS) {
    const v = cfg[f.section] ? cfg[f.section][f.key] : null;
    const bad = typeof v === 'string' && !isAcceptedBaseUrl(v);
    showFieldError(f.error, bad ? t('field.badStoredUrl') : '');
    if (f.key === 'openai_base_url') openaiUrlExposed = bad;
  }
}

function showFieldError(id, msg) {
  const el = $(id);
  el.textContent = msg || '';
  el.classList.toggle('hidden', !msg);
}

// After a refused save: when the server's error names a base URL field, puts that field of `cfg`
// back to what the server holds and shows the error beside the field. True when `cfg` changed.
function revertRefusedField(msg) {
  const field = URL_FIELDS.find((f) => typeof msg === 'string' && msg.startsWith(f.name + ' '));
  if (!field || !cfg) return false;
  showFieldError(field.error, msg);
  const held = savedCfg && savedCfg[field.section] ? savedCfg[field.section][field.key] : null;
  const sec = section(field.section);
  const before = sec[field.key];
  sec[field.key] = held === undefined ? null : held;
  return before !== sec[field.key];
}

function maskKey(key) {
  const s = String(key === undefined || key === null ? '' : key);
  return '••••••••' + (s === '' ? '' : s.slice(-4));
}

function fieldValue(v, fallback) { return v === undefined || v === null ? fallback : v; }

function setShown(id, shown) { $(id).classList.toggle('hidden', !shown); }

function updateLlmVisibility() {
  const llm = (cfg && cfg.llm) || {};
  setShown('llm-agentic-fields', llm.agentic_rag === true);
  const openai = fieldValue(llm.provider, 'google') === 'openai';
  setShown('llm-openai-url-row', openai || openaiUrlExposed);
  setShown('llm-force-tool-row', openai && $('llm-openai-url').value.trim() !== '');
}

function chip(text, onRemove) {
  const li = document.createElement('li');
  li.className = 'list-chip flex items-center gap-1 px-2 py-0.5 rounded border border-gray-300 dark:border-wiki-border text-sm';
  const label = document.createElement('span');
  label.className = 'chip-text font-mono';
  label.textContent = text;
  const rm = document.createElement('button');
  rm.type = 'button';
  rm.className = 'chip-remove text-red-600 dark:text-red-400';
  rm.textContent = '×';
  rm.setAttribute('aria-label', t('action.remove'));
  rm.addEventListener('click', onRemove);
  li.append(label, rm);
  return li;
}

function renderStringList(listId, values, shown, onRemove) {
  const list = $(listId);
  list.innerHTML = '';
  values.forEach((v, i) => list.appendChild(chip(shown(v), () => onRemove(i))));
}

function renderExtensions() {
  const list = Array.isArray(cfg.custom_extensions) ? cfg.custom_extensions : [];
  renderStringList('ext-list', list, (e) => '.' + e, (i) => {
    cfg.custom_extensions.splice(i, 1);
    renderExtensions();
    saveNow();
  });
}

function renderIgnoreNames() {
  const list = Array.isArray(cfg.index_ignore_filenames) ? cfg.index_ignore_filenames : [];
  renderStringList('ignore-list', list, (n) => n, (i) => {
    cfg.index_ignore_filenames.splice(i, 1);
    renderIgnoreNames();
    saveNow();
  });
}

function renderKeyList(prefix, sectionName) {
  const list = $(prefix + '-keys');
  list.innerHTML = '';
  const keys = (cfg[sectionName] && Array.isArray(cfg[sectionName].api_keys)) ? cfg[sectionName].api_keys : [];
  keys.forEach((key, i) => {
    const li = document.createElement('li');
    li.className = 'key-row flex items-center gap-2 px-2 py-1 rounded border border-gray-300 dark:border-wiki-border';
    const text = document.createElement('span');
    text.className = 'key-text flex-1 font-mono text-sm truncate';
    text.textContent = maskKey(key);
    const show = document.createElement('button');
    show.type = 'button';
    show.className = 'key-show text-sm underline';
    show.textContent = t('action.show');
    show.addEventListener('click', () => {
      const hidden = show.textContent === t('action.show');
      text.textContent = hidden ? String(key) : maskKey(key);
      show.textContent = hidden ? t('action.hide') : t('action.show');
    });
    const rm = document.createElement('button');
    rm.type = 'button';
    rm.className = 'key-remove text-sm text-red-600 dark:text-red-400';
    rm.textContent = t('action.remove');
    rm.addEventListener('click', () => {
      cfg[sectionName].api_keys.splice(i, 1);
      renderAll();
      saveNow();
    });
    li.append(text, show, rm);
    list.appendChild(li);
  });
}

// Fills every field of the tab from `cfg`.
function renderSettings() {
  if (!cfg) return;
  const emb = cfg.embedding || {};
  const llm = cfg.llm || {};
  $('embed-provider').value = fieldValue(emb.provider, 'voyage');
  $('embed-model').value = fieldValue(emb.model, '');
  $('embed-base-url').value = fieldValue(emb.voyage_base_url, '');
  $('embed-concurrency').value = fieldValue(emb.embed_concurrency, 16);
  $('llm-agentic').checked = llm.agentic_rag === true;
  $('llm-max-turns').value = fieldValue(llm.agentic_rag_max_turns, 9);
  $('llm-max-chunk-chars').value = fieldValue(llm.agentic_rag_max_chunk_chars, 50000);
  $('llm-provider').value = fieldValue(llm.provider, 'google');
  $('llm-openai-url').value = fieldValue(llm.openai_base_url, '');
  $('llm-force-tool').checked = llm.openai_force_tool_use === true;
  $('llm-model').value = fieldValue(llm.rerank_model, '');
  $('llm-min-prune').value = fieldValue(llm.rerank_min_prune_lines, 16);
  $('llm-structured').checked = llm.use_structured_output !== false;
  const tools = enabledMcpTools();
  $('tool-codebase').checked = tools.includes('codebase-retrieval');
  $('tool-file').checked = tools.includes('file-retrieval');
  showStoredUrlProblems();
  updateLlmVisibility();
  renderKeyList('embed', 'embedding');
  renderKeyList('llm', 'llm');
  renderExtensions();
  renderIgnoreNames();
}

// Wiring of one field: `read` turns the element into a value to store, or undefined to store
// nothing; `store` puts it into cfg.
function bindField(id, event, read, store, debounced) {
  const el = $(id);
  el.addEventListener(event, () => {
    if (!cfg) return;
    const v = read(el);
    if (v === undefined) return;
    store(v);
    if (debounced) saveDebounced(); else saveNow();
  });
}

function wholeAtLeast(min, fallback) {
  return (el) => {
    const n = readWholeNumber(el.value);
    return n === null || n < min ? fallback : n;
  };
}

function addApiKey(prefix, sectionName) {
  const input = $(prefix + '-key-input');
  const key = input.value.trim();
  if (!key || !cfg) return;
  const sec = section(sectionName);
  if (!Array.isArray(sec.api_keys)) sec.api_keys = [];
  sec.api_keys.push(key);
  input.value = '';
  renderAll();
  saveNow();
}

function addExtension() {
  const input = $('ext-input');
  const ext = input.value.trim().toLowerCase().replace(/^\.+/, '');
  if (!ext || !cfg) return;
  if (!Array.isArray(cfg.custom_extensions)) cfg.custom_extensions = [];
  if (cfg.custom_extensions.includes(ext)) { input.value = ''; return; }
  cfg.custom_extensions.push(ext);
  input.value = '';
  renderExtensions();
  saveNow();
}

function addIgnoreName() {
  const input = $('ignore-input');
  const name = input.value.trim();
  if (!name || !cfg) return;
  if (!Array.isArray(cfg.index_ignore_filenames)) cfg.index_ignore_filenames = [];
  if (cfg.index_ignore_filenames.includes(name)) { input.value = ''; return; }
  cfg.index_ignore_filenames.push(name);
  input.value = '';
  renderIgnoreNames();
  saveNow();
}

function onMcpToolsChange() {
  if (!cfg) return;
  const tools = [];
  if ($('tool-codebase').checked) tools.push('codebase-retrieval');
  if ($('tool-file').checked) tools.push('file-retrieval');
  cfg.enabled_mcp_tools = tools;
  saveNow();
  buildClaudeMdSnippet();
}

function setCacheStatus(text, ok) {
  const el = $('cache-status');
  el.textContent = text;
  el.classList.toggle('text-green-600', ok === true);
  el.classList.toggle('dark:text-green-400', ok === true);
  el.classList.toggle('text-red-600', ok === false);
  el.classList.toggle('dark:text-red-400', ok === false);
}

async function clearEmbeddingCache() {
  const btn = $('cache-clear');
  btn.disabled = true;
  btn.textContent = t('cache.clearing');
  clearTimeout(cacheStatusTimer);
  setCacheStatus('', null);
  try {
    const res = await fetch('/api/embedding-cache?older_than=' + encodeURIComponent($('cache-scope').value), { method: 'DELETE' });
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (data === null || typeof data !== 'object') data = {};
    if (!res.ok) {
      setCacheStatus(typeof data.error === 'string' && data.error ? data.error : t('cache.failed'), false);
    } else {
      setCacheStatus(t('cache.deleted', { n: Number(data.deleted || 0).toLocaleString() }), true);
    }
  } catch (e) {
    setCacheStatus(t('err.networkShort'), false);
  }
  btn.disabled = false;
  btn.textContent = t('cache.clear');
  cacheStatusTimer = setTimeout(() => setCacheStatus('', null), 5000);
}

function wireSettingsTab() {
  const text = (el) => el.value;
  bindField('embed-provider', 'change', text, (v) => { section('embedding').provider = v; }, false);
  bindField('embed-model', 'input', text, (v) => { section('embedding').model = v; }, true);
  bindField('embed-base-url', 'input', readBaseUrl, (v) => {
    section('embedding').voyage_base_url = v;
    showFieldError('embed-base-url-error', '');
  }, true);
  bindField('embed-concurrency', 'input', wholeAtLeast(1, 16), (v) => { section('embedding').embed_concurrency = v; }, true);
  bindField('llm-agentic', 'change', (el) => el.checked, (v) => { section('llm').agentic_rag = v; updateLlmVisibility(); }, false);
  bindField('llm-max-turns', 'input', wholeAtLeast(1, 9), (v) => { section('llm').agentic_rag_max_turns = v; }, true);
  bindField('llm-max-chunk-chars', 'input', wholeAtLeast(0, 50000), (v) => { section('llm').agentic_rag_max_chunk_chars = v; }, true);
  bindField('llm-provider', 'change', text, (v) => { section('llm').provider = v; updateLlmVisibility(); }, false);
  bindField('llm-openai-url', 'input', readBaseUrl, (v) => {
    section('llm').openai_base_url = v;
    showFieldError('llm-openai-url-error', '');
  }, true);
  // The force-tool-use box follows what is typed, valid or not.
  $('llm-openai-url').addEventListener('input', updateLlmVisibility);
  bindField('llm-force-tool', 'change', (el) => el.checked, (v) => { section('llm').openai_force_tool_use = v; }, false);
  bindField('llm-model', 'input', text, (v) => { section('llm').rerank_model = v; }, true);
  bindField('llm-min-prune', 'input', wholeAtLeast(0, 16), (v) => { section('llm').rerank_min_prune_lines = v; }, true);
  bindField('llm-structured', 'change', (el) => el.checked, (v) => { section('llm').use_structured_output = v; }, false);
  $('tool-codebase').addEventListener('change', onMcpToolsChange);
  $('tool-file').addEventListener('change', onMcpToolsChange);
  $('embed-key-form').addEventListener('submit', (ev) => { ev.preventDefault(); addApiKey('embed', 'embedding'); });
  $('llm-key-form').addEventListener('submit', (ev) => { ev.preventDefault(); addApiKey('llm', 'llm'); });
  $('ext-form').addEventListener('submit', (ev) => { ev.preventDefault(); addExtension(); });
  $('ignore-form').addEventListener('submit', (ev) => { ev.preventDefault(); addIgnoreName(); });
  $('cache-clear').addEventListener('click', clearEmbeddingCache);
}

wireSettingsTab();
