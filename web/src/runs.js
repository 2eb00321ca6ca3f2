// Runs as the server keeps them (GET /api/runs): the selected series' end
// state and auto-sync's line under the summary, kept across reloads and
// updated whenever any run ends; and the synchronisation another window
// started, which this page follows instead of starting one of its own.
import { apiFetchNoRoot } from './api.js';
import { alertTitle } from './alerts.js';
import { words } from './i18n.js';
import { endStateTexts } from './text.js';

let board = null;
// The page's own latest analysis found work for this series: the end state
// of the run before it no longer says "up to date".
let found = null;

export function noteAnalysis(series, server, work) {
  found = work ? { series, server, at: Date.now() } : null;
  renderEndState();
}

function box() {
  let el = document.getElementById('endState');
  if (!el) {
    const after = document.querySelector('.series-card .summary-bar');
    if (!after) return null;
    el = document.createElement('div');
    el.id = 'endState';
    el.className = 'end-state small mt-2';
    el.setAttribute('role', 'status');
    for (const id of ['endStateHead', 'endStateChange', 'autoSyncLine']) {
      const line = document.createElement('div');
      line.id = id;
      el.appendChild(line);
    }
    after.insertAdjacentElement('afterend', el);
  }
  return el;
}

// The series chosen and its server ('' for the main one).
function selected() {
  const select = document.getElementById('series');
  const opt = select && select.selectedOptions && select.selectedOptions[0];
  return { series: select ? select.value : '', server: (opt && opt.dataset.server) || '' };
}

export function renderEndState() {
  const el = box();
  if (!el) return;
  const { series, server } = selected();
  const texts = endStateTexts(board, series, words(), Date.now(), (kind) => alertTitle({ kind }), server);
  const entry = board && Array.isArray(board.series)
    ? board.series.find((e) => e && e.series === series && (e.server || '') === server) : null;
  const lastAt = entry && entry.last ? Number(entry.last.at) || 0 : 0;
  if (found && found.series === series && found.server === server && lastAt < found.at) {
    texts.head = '';
    texts.tone = '';
  }
  const head = document.getElementById('endStateHead');
  head.textContent = texts.head;
  head.dataset.tone = texts.tone;
  document.getElementById('endStateChange').textContent = texts.change;
  document.getElementById('autoSyncLine').textContent = texts.auto;
  el.hidden = !texts.head && !texts.change && !texts.auto;
}

// Reads the board anew and shows it; the answer (null when it can't be read).
export async function refreshRuns() {
  try {
    board = await apiFetchNoRoot('/api/runs');
  } catch (e) {
    return null;
  }
  renderEndState();
  return board;
}

// Auto-sync's state changes without a run ending (the game starts, quiet
// hours begin): looked at again now and then while the page is shown.
export function watchRuns(everyMs = 60000) {
  setInterval(() => {
    if (document.visibilityState === 'visible') refreshRuns();
  }, everyMs);
  const select = document.getElementById('series');
  if (select) select.addEventListener('change', renderEndState);
}
