// The installation section of the settings panel: the current selection,
// the native pick, a typed or discovered path, and the reset of all settings.
//
// The section is handed the panel it sits in (`panel`): its element, the
// panel open now (`current()`, none when closed), a way to open it afresh,
// and the main page's configuration check and series list, which a new or
// cleared root makes run again.
import { ApiFailure, apiFetchNoRoot, forgetRoot, plainPost, readRoot, storeRoot } from '../api.js';
import { refocus } from '../focus.js';
import { t, tf } from '../i18n.js';
import { _log, showToast } from '../log.js';
import { folderOfPath, mkSafe } from '../text.js';
import { confirmInline } from './confirm.js';

// One pick at a time per page, whichever panel asked for it.
let nativePickInFlight = false;

function showText(el, text) {
  if (text) {
    el.textContent = text;
    el.classList.remove('muted');
  } else {
    el.textContent = t('noSelection');
    el.classList.add('muted');
  }
}

// The server's view of the root (GET /api/setup/current), with a check mark
// when the game's executable is there.
export function showSelection(root, cur) {
  const el = root && root.querySelector('#selectedExeNameSettings');
  if (!el) return;
  const has = cur && typeof cur.root === 'string' && cur.root.trim();
  showText(el, has ? cur.root + (cur.exe_present === true ? ' ✅' : '') : '');
}

// The root hint the page keeps, before the server has answered.
export function showRootHint(root) {
  const el = root && root.querySelector('#selectedExeNameSettings');
  if (el) showText(el, readRoot());
}

export async function refreshSelection(root) {
  try {
    showSelection(root, await apiFetchNoRoot('/api/setup/current'));
  } catch (e) { /* ignored */ }
}

// Binds the section's buttons and shows the root hint.
export function renderInstallationUI(panel) {
  const root = panel.element;
  const pickBtn = root.querySelector('#pickExeNativeBtn');
  if (pickBtn) pickBtn.addEventListener('click', () => pickInstallation(panel, pickBtn));
  const resetBtn = root.querySelector('#clearSettings');
  if (resetBtn) resetBtn.addEventListener('click', () => askReset(panel, resetBtn));
  showRootHint(root);
  bindPathField(panel);
}

// The configuration file's place and the root, as the server sees them;
// then, without waiting, what discovery finds.
export async function showSetupState(panel) {
  const root = panel.element;
  let current = '';
  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    const cfg = root.querySelector('#configPathText');
    if (cfg && typeof cur.cfg_path === 'string') {
      cfg.textContent = cur.cfg_path + (cur.cfg_exists === false ? ' (' + t('willBeCreatedOnSave') + ')' : '');
    }
    showSelection(root, cur);
    if (cur && cur.exe_present === true && typeof cur.root === 'string') current = cur.root;
  } catch (e) { /* keeps "(loading …)" */ }
  offerDiscovered(panel, current);
}

// A root the server accepted (picked, typed or found): kept as the hint,
// shown, and the main page's check and series list run again before the
// panel opens afresh.
async function adoptRoot(panel, ans, logKey) {
  storeRoot(ans.root);
  // The panel may have been closed and opened again meanwhile.
  showRootHint(panel.current());
  refreshSelection(panel.current());
  if (ans.saved === false) {
    // The game was found but the choice did not reach config.json.
    showToast(mkSafe(ans.message) || 'Config speichern fehlgeschlagen', 'error', 6000);
  } else {
    showToast(t('pathAcceptedPrefix') + ' ' + ans.root, 'success');
    _log(t(logKey));
  }
  await panel.ensureConfigured().catch(() => {});
  await panel.loadSeries().catch(() => {});
  await panel.reopen();
}

const postPath = (path, exePath) => apiFetchNoRoot(path, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ exe_path: exePath }),
});

// The server's reason for refusing a path, in the player's language.
function pathProblem(e) {
  const keys = { not_game_exe: 'setupPathNotExe', file_not_found: 'setupPathNotFound' };
  if (e instanceof ApiFailure) {
    if (e.kind === 'path_missing') return '';
    if (keys[e.kind]) return t(keys[e.kind]);
    return e.body || e.message;
  }
  return e.message;
}

async function usePath(panel, exePath, used) {
  const note = panel.element.querySelector('#setup-path-note');
  const hadFocus = document.activeElement === used;
  used.disabled = true;
  try {
    const ans = await postPath('/api/setup/use', exePath);
    if (ans && ans.ok === true && typeof ans.root === 'string' && ans.root) await adoptRoot(panel, ans, 'setupSaved');
  } catch (e) {
    if (note) note.textContent = pathProblem(e);
    showToast(pathProblem(e) || t('setupPathNotFound'), 'error');
  } finally {
    used.disabled = false;
    refocus(used, hadFocus);
  }
}

// The typed path, checked as it is typed (a pause of 400 ms), and used on
// the button or Enter.
function bindPathField(panel) {
  const root = panel.element;
  const field = root.querySelector('#setup-path');
  const useBtn = root.querySelector('#setup-path-use');
  const note = root.querySelector('#setup-path-note');
  if (!field || !useBtn || !note) return;
  let timer = null;
  let asked = 0;
  const check = async () => {
    const mine = ++asked;
    const value = field.value.trim();
    if (!value) {
      note.textContent = '';
      return;
    }
    let text;
    try {
      let ans = await postPath('/api/setup/validate', value);
      // The answer is JSON sent as plain text.
      if (typeof ans === 'string') ans = JSON.parse(ans);
      text = '✓ ' + tf('setupPathOk', { folder: ans && ans.root ? ans.root : '' });
    } catch (e) {
      text = pathProblem(e);
    }
    if (mine === asked) note.textContent = text;
  };
  field.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(check, 400);
  });
  const use = () => {
    clearTimeout(timer);
    if (field.value.trim()) usePath(panel, field.value.trim(), useBtn);
    else check();
  };
  useBtn.addEventListener('click', use);
  field.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      use();
    }
  });
}

// What discovery found in the usual Steam places: offered when it is not
// the root already in use; every candidate is also a suggestion of the path field.
async function offerDiscovered(panel, currentRoot) {
  let found;
  try {
    found = await apiFetchNoRoot('/api/setup/auto_discover');
    if (typeof found === 'string') found = JSON.parse(found);
  } catch (e) {
    return;
  }
  const root = panel.element;
  const list = root.querySelector('#setup-candidates');
  const candidates = found && Array.isArray(found.candidates) ? found.candidates.filter((c) => typeof c === 'string') : [];
  if (list) {
    list.textContent = '';
    for (const c of candidates) {
      const o = document.createElement('option');
      o.value = c;
      list.appendChild(o);
    }
  }
  const best = found && typeof found.best === 'string' ? found.best : '';
  const box = root.querySelector('#setup-found');
  if (!best || !box || folderOfPath(best) === currentRoot) return;
  root.querySelector('#setup-found-text').textContent = tf('setupFound', { folder: folderOfPath(best) });
  const btn = root.querySelector('#setup-use-found');
  btn.addEventListener('click', () => usePath(panel, best, btn));
  box.style.display = 'flex';
}

async function pickInstallation(panel, btn) {
  if (nativePickInFlight) {
    showToast(t('dialogRunning'), 'info');
    return;
  }
  nativePickInFlight = true;
  const label = btn.textContent;
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  btn.textContent = t('dialogOpening');
  try {
    const res = await plainPost('/api/setup/browse');
    if (res.status === 409) {
      showToast(t('dialogOpenedServer'), 'info');
      return;
    }
    if (!res.ok) {
      let body = '';
      try {
        body = (await res.text()).replace(/\s+$/, '');
      } catch (e) { /* no body */ }
      showToast(`${t('selectionErrorPrefix')} ${res.status} (${res.statusText}). ${body ? 'Details: ' + body : ''}`, 'error');
      return;
    }
    const ans = await res.json();
    if (ans && ans.ok === true && typeof ans.root === 'string' && ans.root) {
      await adoptRoot(panel, ans, 'nativeSelectionSaved');
      return;
    }
    if (ans && ans.kind === 'no_dialog') {
      // Nothing could open: the path field is the way on.
      showToast(t('setupNoDialog'), 'info', 8000);
      const cur = panel.current();
      const note = cur && cur.querySelector('#setup-path-note');
      if (note) note.textContent = t('setupNoDialog');
      const field = cur && cur.querySelector('#setup-path');
      if (field) field.focus();
      return;
    }
    showToast(mkSafe(ans && (ans.message || ans.error)) || t('noPathReturned'), 'info');
  } catch (e) {
    console.error('Native pick error', e);
    showToast(tf('pickFailed', { reason: e.message }), 'error');
  } finally {
    nativePickInFlight = false;
    btn.disabled = false;
    btn.textContent = label;
    refocus(btn, hadFocus);
  }
}

function askReset(panel, resetBtn) {
  const root = panel.element;
  if (root.querySelector('.ac-clear-confirm-card')) return;
  confirmInline({
    questionHtml: t('resetConfirmHtml'),
    what: 'reset',
    place: (card) => {
      const row = document.createElement('div');
      row.className = 'ac-clear-confirm-row';
      Object.assign(row.style, { width: '100%', display: 'flex', justifyContent: 'center' });
      row.appendChild(card);
      (resetBtn.closest('.card-body') || root).appendChild(row);
      return row;
    },
    onCancel: () => {
      showToast(t('resetCancelled'), 'info');
      resetBtn.focus();
    },
    onYes: async (close) => {
      const ans = await apiFetchNoRoot('/api/setup/reset', { method: 'POST' });
      // The server answers 200 also when it could not save the cleared settings.
      if (ans && typeof ans === 'object' && ans.ok === false) throw new Error(mkSafe(ans.message));
      _log(t('resetResponsePrefix') + ' ' + (typeof ans === 'string' ? ans : JSON.stringify(ans)));
      forgetRoot();
      showRootHint(root);
      refreshSelection(root);
      document.getElementById('series').textContent = '';
      showToast(t('resetSuccess'), 'success');
      close();
      if (resetBtn.isConnected) resetBtn.focus();
      if ((await panel.ensureConfigured()) === false) _log(t('setupNotCompletedAfterReset'));
    },
  });
}
