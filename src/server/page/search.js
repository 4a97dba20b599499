// The repository view's Search sub-tab: runs a query through POST /api/query and shows the final
// results, the candidates before reranking, the language model's raw request and answer, the
// rerank badge and the time of each stage. Every text that comes from the server is set as text.

let searchToken = 0;

// The view's repository key, or null while no view is open.
function searchRepo() { return currentSearchRepo; }

// `file` without the view's repository key at its front (exact) and then without one leading
// separator; other paths unchanged.
function searchRelPath(file) {
  const repo = searchRepo();
  let p = String(file === undefined || file === null ? '' : file);
  if (repo && p.startsWith(repo)) {
    p = p.slice(repo.length);
    if (p.startsWith('/') || p.startsWith('\\')) p = p.slice(1);
  }
  return p;
}

const NUMBERED_LINE = /^\s*(\d+):/;

// The kept lines of a merged item: every numbered line of the contents, the first seen for each
// number, in ascending order; the contents joined as they are when none is numbered.
function mergeContents(contents) {
  const byLine = new Map();
  for (const c of contents) {
    for (const line of String(c === undefined || c === null ? '' : c).split('\n')) {
      const m = NUMBERED_LINE.exec(line);
      if (!m) continue;
      const n = Number(m[1]);
      if (!byLine.has(n)) byLine.set(n, line);
    }
  }
  if (byLine.size === 0) return contents.map((c) => (c === undefined || c === null ? '' : c)).join('\n');
  return [...byLine.keys()].sort((a, b) => a - b).map((n) => byLine.get(n)).join('\n');
}

function maxNullable(a, b) {
  if ((a === null || a === undefined) && (b === null || b === undefined)) return null;
  return Math.max(a || 0, b || 0);
}

// Results of one file whose line ranges overlap or touch become one item, by the rule the MCP
// server applies to its result blocks; the order is that of each item's first position.
function mergeOverlappingResults(results) {
  if (!Array.isArray(results) || results.length < 2) return results;
  const groups = new Map();
  results.forEach((item, position) => {
    const key = String(item.file === undefined || item.file === null ? '' : item.file).replace(/\\/g, '/');
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push({ item, position });
  });
  const out = [];
  for (const members of groups.values()) {
    if (members.length === 1) { out.push({ item: members[0].item, position: members[0].position }); continue; }
    const sorted = members.slice().sort((a, b) => a.item.line_start - b.item.line_start); // stable
    const runs = [];
    for (const { item, position } of sorted) {
      const run = runs[runs.length - 1];
      if (run && item.line_start <= run.item.line_end + 1) {
        run.item.line_end = Math.max(run.item.line_end, item.line_end);
        run.position = Math.min(run.position, position);
        run.item.score = Math.max(run.item.score || 0, item.score || 0);
        run.item.callers = maxNullable(run.item.callers, item.callers);
        run.item.caller_files = maxNullable(run.item.caller_files, item.caller_files);
        run.contents.push(item.content);
      } else {
        runs.push({ item: { ...item }, position, contents: [item.content] });
      }
    }
    for (const run of runs) {
      if (run.contents.length >= 2) run.item.content = mergeContents(run.contents);
      out.push({ item: run.item, position: run.position });
    }
  }
  out.sort((a, b) => a.position - b.position);
  return out.map((o) => o.item);
}

function renderSearchResults(listId, emptyId, items) {
  const list = $(listId);
  list.innerHTML = '';
  const empty = $(emptyId);
  if (!Array.isArray(items) || items.length === 0) { empty.classList.remove('hidden'); return; }
  empty.classList.add('hidden');
  for (const item of mergeOverlappingResults(items)) {
    const card = document.createElement('div');
    card.className = 'search-card rounded border border-gray-300 dark:border-wiki-border';
    const head = document.createElement('div');
    head.className = 'flex items-center justify-between gap-2 px-2 py-1 border-b border-gray-300 dark:border-wiki-border text-sm';
    const loc = document.createElement('span');
    loc.className = 'search-loc font-mono truncate';
    let text = searchRelPath(item.file) + '#L' + item.line_start + '-' + item.line_end;
    if (item.callers !== null && item.callers !== undefined) {
      const files = item.caller_files === null || item.caller_files === undefined ? 0 : item.caller_files;
      text += ' (' + item.callers + '/' + files + 'f)';
    }
    loc.textContent = text;
    const score = document.createElement('span');
    score.className = 'search-score shrink-0 px-1.5 rounded bg-blue-100 text-blue-800 dark:bg-wiki-border dark:text-wiki-heading text-xs';
    score.textContent = Math.round((Number(item.score) || 0) * 100) + '%';
    head.append(loc, score);
    const body = document.createElement('pre');
    body.className = 'search-content overflow-x-auto p-2 text-xs font-mono';
    body.textContent = item.content === undefined || item.content === null ? '' : String(item.content);
    card.append(head, body);
    list.appendChild(card);
  }
}

function activateSearchTab(index) {
  document.querySelectorAll('.search-tab').forEach((tab) => {
    const on = Number(tab.dataset.stab) === index;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.classList.toggle('border-wiki-border-active', on);
    tab.classList.toggle('border-transparent', !on);
  });
  document.querySelectorAll('.search-panel').forEach((panel, i) => panel.classList.toggle('hidden', i !== index));
}

// What opening a repository view does to the Search sub-tab: nothing of an earlier view stays.
function resetRepoSearch() {
  $('search-input').value = '';
  $('search-results').innerHTML = '';
  $('search-prererank').innerHTML = '';
  $('search-results-empty').classList.add('hidden');
  $('search-prererank-empty').classList.add('hidden');
  $('search-error').classList.add('hidden');
  $('search-timing').classList.add('hidden');
  $('search-tabs').classList.add('hidden');
  $('search-rerank-badge').classList.add('hidden');
  const btn = $('search-btn');
  btn.disabled = false;
  btn.textContent = t('repo.search');
}

function rerankBadgeText(rerank) {
  if (!rerank) return null;
  const reason = rerank.skip_reason;
  if (reason && rerank.fallback_used === false && rerank.raw_response === '') return t('search.rerankSkip', { reason });
  if (rerank.fallback_used === true) return t('search.rerankFallback', { reason: reason || 'unknown reason' });
  return null;
}

function timingText(timing) {
  let s = 'embed ' + timing.embed_ms + 'ms · search ' + timing.search_ms + 'ms · graph ' + timing.graph_ms +
    'ms · merge ' + timing.merge_ms + 'ms';
  if (timing.rerank_ms !== null && timing.rerank_ms !== undefined) s += ' · rerank ' + timing.rerank_ms + 'ms';
  return s + ' · total ' + timing.total_ms + 'ms';
}

function showRawText(id, text, emptyKey) {
  $(id).textContent = typeof text === 'string' && text !== '' ? text : t(emptyKey);
}

async function runSearch() {
  const query = $('search-input').value.trim();
  if (!query) return;
  const token = ++searchToken;
  const btn = $('search-btn');
  btn.disabled = true;
  btn.textContent = t('search.searching');
  $('search-error').classList.add('hidden');
  $('search-timing').classList.add('hidden');
  $('search-tabs').classList.add('hidden');
  $('search-results').innerHTML = '';
  const body = { query, top_k: 30 };
  const repo = searchRepo();
  if (repo) body.repo = repo;
  try {
    const res = await fetch('/api/query', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const data = await res.json();
    if (token !== searchToken) return;
    if (!res.ok) {
      const msg = data && typeof data.error === 'string' && data.error ? data.error : t('err.searchFail', { status: res.status });
      $('search-error').textContent = msg;
      $('search-error').classList.remove('hidden');
      return;
    }
    $('search-tabs').classList.remove('hidden');
    activateSearchTab(0);
    renderSearchResults('search-results', 'search-results-empty', data.results);
    renderSearchResults('search-prererank', 'search-prererank-empty', data.pre_rerank_results);
    const rerank = data.rerank || null;
    showRawText('search-llm-req', rerank ? rerank.raw_request : null, 'search.noLlmReq');
    showRawText('search-llm-resp', rerank ? rerank.raw_response : null, 'search.noLlmResp');
    const badge = rerankBadgeText(rerank);
    $('search-rerank-badge').textContent = badge || '';
    $('search-rerank-badge').classList.toggle('hidden', !badge);
    if (data.timing) {
      $('search-timing').textContent = timingText(data.timing);
      $('search-timing').classList.remove('hidden');
    }
  } catch (e) {
    if (token !== searchToken) return;
    $('search-error').textContent = t('err.network', { msg: e.message });
    $('search-error').classList.remove('hidden');
  } finally {
    if (token === searchToken) {
      btn.disabled = false;
      btn.textContent = t('repo.search');
    }
  }
}

function wireSearchTab() {
  $('search-btn').addEventListener('click', runSearch);
  $('search-input').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); runSearch(); } });
  document.querySelectorAll('.search-tab').forEach((tab) => tab.addEventListener('click', () => activateSearchTab(Number(tab.dataset.stab))));
}

wireSearchTab();
