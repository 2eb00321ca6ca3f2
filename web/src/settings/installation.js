// The installation section of the settings panel: the current selection,
// the native pick and the reset of all settings. Its own messages
// ("Dialog already running…", …) are English in every language on purpose.
//
// The section is handed the panel it sits in (`panel`): its element, the
// panel open now (`current()`, none when closed), a way to open it afresh,
// and the main page's configuration check and series list, which a new or
// cleared root makes run again.
import { apiFetchNoRoot, forgetRoot, plainPost, readRoot, storeRoot } from '../api.js';
import { refocus } from '../focus.js';
import { t } from '../i18n.js';
import { _log, showToast } from '../log.js';
import { mkSafe } from '../text.js';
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
}

// The configuration file's place and the root, as the server sees them.
export async function showSetupState(root) {
  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    const cfg = root.querySelector('#configPathText');
    if (cfg && typeof cur.cfg_path === 'string') {
      cfg.textContent = cur.cfg_path + (cur.cfg_exists === false ? ' (' + t('willBeCreatedOnSave') + ')' : '');
    }
    showSelection(root, cur);
  } catch (e) { /* keeps "(loading …)" */ }
}

async function pickInstallation(panel, btn) {
  if (nativePickInFlight) {
    showToast('Dialog already running…', 'info');
    return;
  }
  nativePickInFlight = true;
  const label = btn.textContent;
  const hadFocus = document.activeElement === btn;
  btn.disabled = true;
  btn.textContent = 'Opening native dialog…';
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
      storeRoot(ans.root);
      // The panel may have been closed and opened again while the dialog was up.
      showRootHint(panel.current());
      refreshSelection(panel.current());
      if (ans.saved === false) {
        // The game was found but the choice did not reach config.json.
        showToast(mkSafe(ans.message) || 'Config speichern fehlgeschlagen', 'error', 6000);
      } else {
        showToast(t('pathAcceptedPrefix') + ' ' + ans.root, 'success');
        _log(t('nativeSelectionSaved'));
      }
      await panel.ensureConfigured().catch(() => {});
      await panel.loadSeries().catch(() => {});
      await panel.reopen();
      return;
    }
    showToast(mkSafe(ans && (ans.message || ans.error)) || 'No path returned (cancelled?)', 'info');
  } catch (e) {
    console.error('Native pick error', e);
    showToast('Native file selection failed. An unexpected error occurred: ' + e.message +
              '. Please try again or contact support.', 'error');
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
