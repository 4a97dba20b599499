// The repository view: a full-page view over the main tabs with a back button, the repository key
// as its title and three sub-tabs (Index Explorer, Search, MCP).

function activateSubTab(index) {
  document.querySelectorAll('.repo-sub-tab').forEach((tab) => {
    const on = Number(tab.dataset.sub) === index;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.classList.toggle('border-wiki-border-active', on);
    tab.classList.toggle('border-transparent', !on);
  });
  document.querySelectorAll('.repo-sub-panel').forEach((panel, i) => panel.classList.toggle('hidden', i !== index));
  if (index === 1) $('search-input').focus();
  if (index === 2) initRepoMcpTab();
}

function openRepoSearch(repo) {
  currentSearchRepo = repo;
  $('main-content').classList.add('hidden');
  $('repo-view-title').textContent = repo;
  $('repo-view').classList.remove('hidden');
  resetRepoSearch();
  activateSubTab(0);
}

function closeRepoSearch() {
  currentSearchRepo = null;
  searchToken++;
  $('repo-view').classList.add('hidden');
  $('main-content').classList.remove('hidden');
}

function wireRepoView() {
  $('repo-view-back').addEventListener('click', closeRepoSearch);
  document.querySelectorAll('.repo-sub-tab').forEach((tab) => tab.addEventListener('click', () => activateSubTab(Number(tab.dataset.sub))));
}

wireRepoView();
