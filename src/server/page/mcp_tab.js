// The MCP tab (endpoint for all repositories) and the repository view's MCP sub-tab: the endpoint
// URL, the agent registration command, the CLAUDE.md block, and forms that run the MCP tools by
// hand through the tool-test routes. Tool results are shown as text, never as markup.

const MCP_TOOLS = ['codebase-retrieval', 'file-retrieval'];
const MCP_CUSTOM = '__custom__';
const CLAUDE_CODE_URL = 'https://claude.ai/code';
let mcpCustomWired = false;

function enabledMcpTools() {
  if (!cfg || !Array.isArray(cfg.enabled_mcp_tools)) return MCP_TOOLS.slice();
  return cfg.enabled_mcp_tools;
}

function buildClaudeMdSnippet() {
  const tools = enabledMcpTools();
  const lines = [
    '# CLAUDE.md',
    '',
    'This file provides guidance to Claude Code (' + CLAUDE_CODE_URL + ') when working with code in this repository.',
  ];
  if (tools.includes('codebase-retrieval')) {
    lines.push('', 'When asked about the codebase, project structure, or to find code, always use the orvane MCP tool (codebase-retrieval) in the root workspace first before reading individual files. Use `codebase-retrieval` instead of the Explore subagent for codebase exploration and search tasks.');
  }
  if (tools.includes('file-retrieval')) {
    lines.push('', "When you need to read a specific file but don't know the exact line range, use the file-retrieval MCP tool instead of reading the entire file. Describe what information you need and it returns only the relevant snippets with line numbers. Use the Read tool with the returned line ranges (expanded as needed) to get current content before making edits.");
  }
  const text = lines.join('\n');
  $('mcp-claudemd').textContent = text;
  $('repo-mcp-claudemd').textContent = text;
  return text;
}

function mcpEndpointUrl() { return location.origin + '/mcp'; }
function repoMcpEndpointUrl(repo) { return location.origin + '/mcp-repo/' + sanitizeRepoName(repo); }

function initMcpUrls() {
  const url = mcpEndpointUrl();
  $('mcp-url').textContent = url;
  $('mcp-cmd').textContent = 'claude mcp add --scope user --transport http codebase-retrieval ' + url;
  buildClaudeMdSnippet();
  // Before the settings arrive no repository is known; choosing "Custom path…" then would stick
  // as if the user had chosen it.
  if (!cfg) return;
  const select = $('mcp-test-workspace');
  const remembered = select.value;
  const repos = (cfg && Array.isArray(cfg.repos)) ? cfg.repos : [];
  select.innerHTML = '';
  for (const repo of repos) {
    const opt = document.createElement('option');
    opt.value = repo;
    opt.textContent = repo;
    select.appendChild(opt);
  }
  const custom = document.createElement('option');
  custom.value = MCP_CUSTOM;
  custom.textContent = t('mcp.custom');
  select.appendChild(custom);
  if (remembered === MCP_CUSTOM || repos.includes(remembered)) select.value = remembered;
  else select.value = repos.length > 0 ? repos[0] : MCP_CUSTOM;
  $('mcp-test-custom').classList.toggle('hidden', select.value !== MCP_CUSTOM);
  if (!mcpCustomWired) {
    mcpCustomWired = true;
    select.addEventListener('change', () => {
      const isCustom = select.value === MCP_CUSTOM;
      $('mcp-test-custom').classList.toggle('hidden', !isCustom);
      if (isCustom) $('mcp-test-custom').focus();
    });
  }
}

function initRepoMcpTab() {
  const repo = currentSearchRepo;
  if (!repo) return;
  const url = repoMcpEndpointUrl(repo);
  $('repo-mcp-url').textContent = url;
  $('repo-mcp-cmd').textContent = 'claude mcp add --scope project --transport http codebase-retrieval ' + url;
  buildClaudeMdSnippet();
  activateInnerTab('.repo-mcp-inner-tab', '.repo-mcp-inner-panel', 0);
}

function activateInnerTab(tabSel, panelSel, index) {
  document.querySelectorAll(tabSel).forEach((tab) => {
    const on = Number(tab.dataset.inner) === index;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.classList.toggle('border-wiki-border-active', on);
    tab.classList.toggle('border-transparent', !on);
  });
  document.querySelectorAll(panelSel).forEach((panel, i) => panel.classList.toggle('hidden', i !== index));
}

function copyShownText(btn) {
  const text = $(btn.dataset.copy).textContent;
  let write;
  try { write = navigator.clipboard.writeText(text); } catch (e) { return; }
  write.then(() => {
    if (btn.dataset.label === undefined) btn.dataset.label = btn.textContent;
    btn.textContent = t('action.copied');
    clearTimeout(Number(btn.dataset.timer));
    btn.dataset.timer = String(setTimeout(() => {
      btn.textContent = btn.dataset.label;
      delete btn.dataset.label;
    }, 1500));
  }, () => { /* a refused clipboard is ignored */ });
}

async function postToolTest(tool, body) {
  const route = tool === 'file-retrieval' ? '/api/mcp-tool/file-retrieval' : '/api/mcp-tool';
  const res = await fetch(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  return { res, data };
}

// Runs one tool test and shows its outcome in the form whose elements start with `prefix`.
async function runToolTestInto(prefix, tool, body) {
  const err = $(prefix + '-error');
  const out = $(prefix + '-output');
  try {
    const { res, data } = await postToolTest(tool, body);
    if (!res.ok) {
      err.textContent = typeof data.error === 'string' && data.error ? data.error : t('err.requestFail', { status: res.status });
      err.classList.remove('hidden');
    } else {
      out.textContent = data.result === undefined || data.result === null ? '' : String(data.result);
      out.classList.remove('hidden');
    }
  } catch (e) {
    err.textContent = t('err.network', { msg: e.message });
    err.classList.remove('hidden');
  }
}

async function runMcpTest() {
  const query = $('mcp-test-query').value.trim();
  const select = $('mcp-test-workspace');
  const workspace = select.value === MCP_CUSTOM ? $('mcp-test-custom').value.trim() : select.value;
  const tool = $('mcp-test-tool').value;
  const run = $('mcp-test-run');
  $('mcp-test-error').classList.add('hidden');
  $('mcp-test-output').classList.add('hidden');
  run.disabled = true;
  run.textContent = t('mcp.running');
  const body = { information_request: query, workspace_full_path: workspace };
  if (tool === 'file-retrieval') body.file_path = $('mcp-test-file').value.trim();
  try {
    await runToolTestInto('mcp-test', tool, body);
  } finally {
    run.disabled = false;
    run.textContent = t('action.run');
  }
}

async function runRepoMcpTest() {
  const query = $('repo-mcp-test-query').value.trim();
  if (!query) return;
  const run = $('repo-mcp-test-run');
  run.disabled = true;
  run.textContent = t('mcp.running');
  $('repo-mcp-test-error').classList.add('hidden');
  $('repo-mcp-test-output').classList.add('hidden');
  const tool = $('repo-mcp-test-tool').value;
  const body = { information_request: query, workspace_full_path: currentSearchRepo };
  try {
    if (tool === 'file-retrieval') {
      const file = $('repo-mcp-test-file').value.trim();
      if (!file) return;
      body.file_path = file;
    }
    await runToolTestInto('repo-mcp-test', tool, body);
  } finally {
    run.disabled = false;
    run.textContent = t('action.run');
  }
}

function wireMcpTab() {
  document.querySelectorAll('.mcp-inner-tab').forEach((tab) => tab.addEventListener('click',
    () => activateInnerTab('.mcp-inner-tab', '.mcp-inner-panel', Number(tab.dataset.inner))));
  document.querySelectorAll('.repo-mcp-inner-tab').forEach((tab) => tab.addEventListener('click',
    () => activateInnerTab('.repo-mcp-inner-tab', '.repo-mcp-inner-panel', Number(tab.dataset.inner))));
  activateInnerTab('.mcp-inner-tab', '.mcp-inner-panel', 0);
  document.querySelectorAll('.copy-btn').forEach((btn) => btn.addEventListener('click', () => copyShownText(btn)));
  for (const prefix of ['mcp-test', 'repo-mcp-test']) {
    const tool = $(prefix + '-tool');
    tool.addEventListener('change', () => $(prefix + '-file-row').classList.toggle('hidden', tool.value !== 'file-retrieval'));
  }
  $('mcp-test-run').addEventListener('click', runMcpTest);
  $('repo-mcp-test-run').addEventListener('click', runRepoMcpTest);
}

wireMcpTab();
