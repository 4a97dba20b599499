// The call graph of the Index Explorer: the server's hub symbols and the calls among them, laid
// out by a fixed number of force-directed iterations that finish before anything is drawn (a
// static picture), drawn as SVG, with draggable nodes that open their file on a click.

let graphData = { nodes: [], edges: [] };
let graphTruncated = false;
let graphMeta = null; // {nodes, edges, truncated} or {error} of the last answer
let graphSim = []; // per node: x, y, vx, vy
let graphLinks = []; // [a, b] node indexes
// The source of the random directions that separate nodes placed on the same point; a test may
// swap in a seeded generator to make a layout reproducible.
let graphRandom = Math.random;

const GRAPH_REPULSION = 1400;
const GRAPH_SPRING = 0.02;
const GRAPH_SPRING_LEN = 60;
const GRAPH_CENTER = 0.012;
const GRAPH_MAX_DISP = 40;
const GRAPH_MARGIN = 12;
const GRAPH_GOLDEN_ANGLE = 2.399963;
const GRAPH_SPIRAL_STEP = 6;
const SVG_NS = 'http://www.w3.org/2000/svg';

async function loadExplorerGraph(token) {
  $('graph-loading').classList.remove('hidden');
  $('graph-empty').classList.add('hidden');
  graphMeta = null;
  drawGraphMeta();
  let result;
  try {
    const res = await fetch(repoApi('/graph'));
    result = res.ok ? { ok: true, body: await res.json() } : { ok: false, msg: await replyError(res) };
  } catch (e) {
    result = { ok: false, msg: e.message };
  }
  if (token !== explorerLoadToken) return;
  $('graph-loading').classList.add('hidden');
  if (!result.ok) {
    graphMeta = { error: result.msg };
    drawGraphMeta();
    return;
  }
  const body = result.body || {};
  graphData = {
    nodes: Array.isArray(body.nodes) ? body.nodes : [],
    edges: Array.isArray(body.edges) ? body.edges : [],
  };
  graphTruncated = body.truncated === true;
  graphMeta = { nodes: graphData.nodes.length, edges: graphData.edges.length, truncated: graphTruncated };
  drawGraphMeta();
  renderGraph();
  drawLegend();
}

function drawGraphMeta() {
  const meta = $('graph-meta');
  if (graphMeta === null) { meta.textContent = ''; return; }
  if (graphMeta.error !== undefined) { meta.textContent = t('graph.loadFail', { msg: graphMeta.error }); return; }
  meta.textContent = t('graph.nodesEdges', { nodes: graphMeta.nodes, edges: graphMeta.edges }) + (graphMeta.truncated ? t('graph.capped') : '');
}

function drawLegend() {
  const box = $('graph-legend');
  box.replaceChildren();
  const exts = new Set((graphData.nodes || []).map((n) => fileExt(n.file)));
  const shown = new Set();
  let other = false;
  for (const ext of exts) if (!FILE_LABEL_OF.has(ext)) other = true;
  for (const [ext, label] of FILE_LABELS) {
    if (!exts.has(ext) || shown.has(label)) continue;
    shown.add(label);
    box.appendChild(legendEntry(FILE_COLORS.get(ext), label));
  }
  if (other) box.appendChild(legendEntry(DEFAULT_FILE_COLOR, t('graph.other')));
}

function legendEntry(color, label) {
  const item = el('span', 'legend-entry inline-flex items-center gap-1');
  const dot = el('span', 'inline-block w-2.5 h-2.5 rounded-full');
  dot.style.backgroundColor = color;
  item.append(dot, el('span', 'legend-label', label));
  return item;
}

function graphSize() {
  const svg = $('graph-svg');
  const rect = svg.getBoundingClientRect();
  return { W: rect.width || 700, H: rect.height || 360 };
}

function renderGraph() {
  const svg = $('graph-svg');
  svg.replaceChildren();
  graphSim = [];
  graphLinks = [];
  const nodes = graphData.nodes || [];
  if (nodes.length === 0) { $('graph-empty').classList.remove('hidden'); return; }
  $('graph-empty').classList.add('hidden');
  const { W, H } = graphSize();
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  const index = new Map();
  nodes.forEach((n, i) => { if (!index.has(n.id)) index.set(n.id, i); });
  const degree = new Array(nodes.length).fill(0);
  for (const e of graphData.edges || []) {
    const a = index.get(e.source);
    const b = index.get(e.target);
    if (a === undefined || b === undefined || a === b) continue;
    graphLinks.push([a, b]);
    degree[a]++;
    degree[b]++;
  }
  for (let i = 0; i < nodes.length; i++) {
    const a = i * GRAPH_GOLDEN_ANGLE;
    const r = GRAPH_SPIRAL_STEP * Math.sqrt(i);
    graphSim.push({ x: W / 2 + r * Math.cos(a), y: H / 2 + r * Math.sin(a), vx: 0, vy: 0 });
  }
  runForceLayout(graphSim, graphLinks, W, H);
  drawGraph(nodes, degree);
}

function runForceLayout(sim, links, W, H) {
  const n = sim.length;
  const ITER = n > 120 ? 180 : 300;
  const x = Float64Array.from(sim, (s) => s.x);
  const y = Float64Array.from(sim, (s) => s.y);
  const vx = new Float64Array(n);
  const vy = new Float64Array(n);
  const la = Int32Array.from(links, (l) => l[0]);
  const lb = Int32Array.from(links, (l) => l[1]);
  for (let it = 0; it < ITER; it++) {
    // One call per iteration (not one long loop) lets the engine optimise the hot part early.
    layoutStep(x, y, vx, vy, la, lb, W, H, 1 - it / ITER);
  }
  for (let i = 0; i < n; i++) {
    sim[i].x = x[i];
    sim[i].y = y[i];
    sim[i].vx = vx[i];
    sim[i].vy = vy[i];
  }
}

function layoutStep(x, y, vx, vy, la, lb, W, H, cool) {
  const n = x.length;
  // Repulsion from the positions at the start of the step; it replaces the velocity.
  for (let i = 0; i < n; i++) {
    const xi = x[i];
    const yi = y[i];
    let fx = 0;
    let fy = 0;
    for (let j = 0; j < n; j++) {
      if (j === i) continue;
      let dx = xi - x[j];
      let dy = yi - y[j];
      let d2 = dx * dx + dy * dy;
      if (d2 < 0.01) {
        d2 = 0.01;
        dx = graphRandom() - 0.5;
        dy = graphRandom() - 0.5;
      }
      const f = GRAPH_REPULSION / d2 / Math.sqrt(d2);
      fx += dx * f;
      fy += dy * f;
    }
    vx[i] = fx;
    vy[i] = fy;
  }
  for (let k = 0; k < la.length; k++) {
    const a = la[k];
    const b = lb[k];
    const dx = x[b] - x[a];
    const dy = y[b] - y[a];
    const d = Math.sqrt(dx * dx + dy * dy) || 0.01;
    const f = GRAPH_SPRING * (d - GRAPH_SPRING_LEN) / d;
    vx[a] += dx * f;
    vy[a] += dy * f;
    vx[b] -= dx * f;
    vy[b] -= dy * f;
  }
  for (let i = 0; i < n; i++) {
    vx[i] += (W / 2 - x[i]) * GRAPH_CENTER;
    vy[i] += (H / 2 - y[i]) * GRAPH_CENTER;
    let sx = vx[i] * cool;
    let sy = vy[i] * cool;
    const len = Math.sqrt(sx * sx + sy * sy);
    if (len > GRAPH_MAX_DISP) { sx = sx / len * GRAPH_MAX_DISP; sy = sy / len * GRAPH_MAX_DISP; }
    x[i] = Math.min(W - GRAPH_MARGIN, Math.max(GRAPH_MARGIN, x[i] + sx));
    y[i] = Math.min(H - GRAPH_MARGIN, Math.max(GRAPH_MARGIN, y[i] + sy));
  }
}

function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

function drawGraph(nodes, degree) {
  const dark = document.documentElement.classList.contains('dark');
  const outline = dark ? '#101418' : '#ffffff';
  const edgeColor = dark ? '#2e3a42' : '#d1d5db';
  const labelColor = dark ? '#8899a6' : '#6b7280';
  const svg = $('graph-svg');
  const linkGroup = svgEl('g', { class: 'graph-links' });
  const nodeGroup = svgEl('g', { class: 'graph-nodes' });
  const lines = graphLinks.map(([a, b]) => {
    const line = svgEl('line', {
      class: 'graph-link', x1: graphSim[a].x, y1: graphSim[a].y, x2: graphSim[b].x, y2: graphSim[b].y,
      stroke: edgeColor, 'stroke-width': 1,
    });
    linkGroup.appendChild(line);
    return line;
  });
  const labelAll = nodes.length <= 40;
  nodes.forEach((n, i) => {
    const s = graphSim[i];
    const r = Math.min(11, Math.max(4, 4 + 0.8 * degree[i]));
    const circle = svgEl('circle', {
      class: 'graph-node', cx: s.x, cy: s.y, r, fill: fileColor(n.file), stroke: outline, 'stroke-width': 1.5,
    });
    circle.dataset.index = String(i);
    circle.style.cursor = 'pointer';
    const tip = document.createElementNS(SVG_NS, 'title');
    tip.textContent = n.name + '  (' + n.kind + ')\n' + relPath(n.file) + '#L' + n.line_start + '-' + n.line_end;
    circle.appendChild(tip);
    const label = svgEl('text', {
      class: 'graph-label', x: s.x, y: s.y - r - 3, 'text-anchor': 'middle', 'font-size': 9,
      'font-family': 'ui-monospace, SFMono-Regular, Menlo, monospace', fill: labelColor, 'pointer-events': 'none',
    });
    label.textContent = labelAll || degree[i] >= 2 ? String(n.name) : '';
    nodeGroup.append(circle, label);
    wireGraphNode(circle, label, i, r, n.file, lines);
  });
  svg.append(linkGroup, nodeGroup);
}

// Pointer position in the drawing's coordinates.
function graphPointer(ev) {
  const svg = $('graph-svg');
  const rect = svg.getBoundingClientRect();
  const { W, H } = graphSize();
  const sx = rect.width ? W / rect.width : 1;
  const sy = rect.height ? H / rect.height : 1;
  return { x: (ev.clientX - rect.left) * sx, y: (ev.clientY - rect.top) * sy };
}

function wireGraphNode(circle, label, i, r, file, lines) {
  let drag = null;
  let dragged = false;
  circle.addEventListener('pointerdown', (ev) => {
    dragged = false;
    drag = graphPointer(ev);
    circle.setPointerCapture(ev.pointerId);
    ev.preventDefault();
  });
  circle.addEventListener('pointermove', (ev) => {
    if (!drag) return;
    const p = graphPointer(ev);
    if (Math.abs(p.x - drag.x) > 3 || Math.abs(p.y - drag.y) > 3) dragged = true;
    const s = graphSim[i];
    s.x = p.x;
    s.y = p.y;
    circle.setAttribute('cx', p.x);
    circle.setAttribute('cy', p.y);
    label.setAttribute('x', p.x);
    label.setAttribute('y', p.y - r - 3);
    graphLinks.forEach(([a, b], k) => {
      if (a === i) { lines[k].setAttribute('x1', p.x); lines[k].setAttribute('y1', p.y); }
      if (b === i) { lines[k].setAttribute('x2', p.x); lines[k].setAttribute('y2', p.y); }
    });
  });
  const end = (ev) => {
    if (!drag) return;
    drag = null;
    if (circle.hasPointerCapture(ev.pointerId)) circle.releasePointerCapture(ev.pointerId);
  };
  circle.addEventListener('pointerup', end);
  circle.addEventListener('pointercancel', end);
  circle.addEventListener('click', () => {
    if (dragged) { dragged = false; return; }
    openChunkDetail(file);
  });
}

function resetCallGraph() {
  explorerLoadToken++;
  chunkLoadToken++;
  graphData = { nodes: [], edges: [] };
  graphTruncated = false;
  graphMeta = null;
  graphSim = [];
  graphLinks = [];
  $('graph-svg').replaceChildren();
  $('graph-meta').textContent = '';
  $('graph-legend').replaceChildren();
  $('graph-empty').classList.add('hidden');
  $('graph-loading').classList.add('hidden');
  $('chunk-panel').classList.add('hidden');
}
