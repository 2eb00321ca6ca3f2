// The settings panel: a modal dialog built from the settings template, with
// the native pick, the reset, the autostart switch and the auto-sync section.
// Its own messages ("Dialog already running…", "List refreshed.", …) are
// English in every language on purpose: they are part of the page's fixed texts.
import { apiFetch, apiFetchNoRoot, forgetRoot, loadTpl, plainPost, readRoot, storeRoot } from './api.js';
import { applyI18n, initLangFlags, t, updateLangButtons } from './i18n.js';
import { _log, showToast } from './log.js';
import { ensureConfigured, loadSeries, refocus } from './main.js';
import { mkSafe, namesList, seriesCollator } from './text.js';

let settingsOverlay = null;
let settingsOpening = null;
let nativePickInFlight = false;
let closeSettings = () => {};

export function isSettingsOpen() {
  return settingsOverlay !== null;
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
// Where the focus goes when the panel opens or is asked for again: its first
// control (the pick button), not the flags above it or the panel itself.
const FIRST_CONTROL = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"]):not(.lang-emoji)';

function focusFirst(root, selector) {
  const el = root && root.querySelector(selector);
  if (el) el.focus();
}

export function showSettingsMenu() {
  if (settingsOpening) return settingsOpening;
  if (settingsOverlay) {
    focusFirst(settingsOverlay, FIRST_CONTROL);
    return Promise.resolve();
  }
  settingsOpening = buildSettingsPanel()
    .catch((e) => {
      console.error('showSettingsMenu error', e);
      showToast('Could not load settings: ' + e.message, 'error');
    })
    .finally(() => {
      settingsOpening = null;
    });
  return settingsOpening;
}

// Tab and Shift+Tab go round inside the open dialog.
function trapFocus(overlay, ev) {
  const items = [...overlay.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.offsetParent !== null);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const inside = overlay.contains(document.activeElement);
  if (ev.shiftKey && (document.activeElement === first || !inside)) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && (document.activeElement === last || !inside)) {
    ev.preventDefault();
    first.focus();
  }
}

async function buildSettingsPanel() {
  const markup = await loadTpl('settings_menu');
  const tpl = document.createElement('template');
  tpl.innerHTML = markup.trim();
  const modal = tpl.content.querySelector('.modal');
  if (!modal) throw new Error('settings_menu.html does not contain a .modal element');
  const dialog = modal.querySelector('.modal-dialog');

  const overlay = document.createElement('div');
  overlay.className = 'ac-settings-overlay';
  Object.assign(overlay.style, {
    position: 'fixed', inset: '0', display: 'flex', alignItems: 'center', justifyContent: 'center',
    background: 'rgba(0,0,0,0.45)', zIndex: '99999', padding: '20px', boxSizing: 'border-box',
  });
  const panel = document.createElement('div');
  panel.className = 'ac-settings-panel';
  panel.tabIndex = -1;
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-modal', 'true');
  panel.setAttribute('aria-labelledby', 'settings-title');
  Object.assign(panel.style, {
    width: '100%', maxWidth: '1200px', maxHeight: '92vh', overflow: 'auto', outline: 'none',
  });
  if (dialog) panel.appendChild(document.importNode(dialog, true));
  overlay.appendChild(panel);
  document.body.appendChild(overlay);
  settingsOverlay = overlay;
  // The page behind the dialog is out of reach for keyboard and screen readers.
  const behind = document.querySelector('body > .container');
  if (behind) behind.inert = true;

  try {
    initLangFlags(overlay);
    updateLangButtons();
  } catch (e) { /* flags are optional */ }

  setTimeout(() => focusFirst(overlay, FIRST_CONTROL), 30);

  const onKey = (ev) => {
    if (ev.key === 'Escape') closeSettings();
    else if (ev.key === 'Tab') trapFocus(overlay, ev);
  };
  closeSettings = () => {
    document.removeEventListener('keydown', onKey);
    overlay.remove();
    if (behind) behind.inert = false;
    if (settingsOverlay === overlay) settingsOverlay = null;
    closeSettings = () => {};
    const opener = document.getElementById('openSettingsBtn');
    if (opener) opener.focus();
  };
  document.addEventListener('keydown', onKey);
  // The dialog lets clicks beside its content through; those count as the backdrop.
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay || ev.target === panel) closeSettings();
  });
  const doneBtn = overlay.querySelector('#settings-close-bottom');
  if (doneBtn) doneBtn.addEventListener('click', () => closeSettings());

  const pickBtn = overlay.querySelector('#pickExeNativeBtn');
  if (pickBtn) pickBtn.addEventListener('click', () => pickInstallation(pickBtn));
  const resetBtn = overlay.querySelector('#clearSettings');
  if (resetBtn) resetBtn.addEventListener('click', () => askReset(overlay, resetBtn));

  updateSelectedIndicatorInSettings();
  applyI18n(overlay);

  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    const cfg = overlay.querySelector('#configPathText');
    if (cfg && typeof cur.cfg_path === 'string') {
      cfg.textContent = cur.cfg_path + (cur.cfg_exists === false ? ' (' + t('willBeCreatedOnSave') + ')' : '');
    }
    showSelection(overlay, cur);
  } catch (e) { /* keeps "(loading …)" */ }

  await renderAutostartUI(overlay);
  await renderTrustUI(overlay);
  await renderAutoSyncUI(overlay);
  await renderAutoSyncOptionsUI(overlay);
}

function showSelection(root, cur) {
  const el = root && root.querySelector('#selectedExeNameSettings');
  if (!el) return;
  if (cur && typeof cur.root === 'string' && cur.root.trim()) {
    el.textContent = cur.root + (cur.exe_present === true ? ' ✅' : '');
    el.classList.remove('muted');
  } else {
    el.textContent = t('noSelection');
    el.classList.add('muted');
  }
}

export function updateSelectedIndicatorInSettings() {
  const el = settingsOverlay && settingsOverlay.querySelector('#selectedExeNameSettings');
  if (!el) return;
  const root = readRoot();
  if (root) {
    el.textContent = root;
    el.classList.remove('muted');
  } else {
    el.textContent = t('noSelection');
    el.classList.add('muted');
  }
}

export async function refreshSelectedPathAndCheck() {
  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    showSelection(settingsOverlay, cur);
  } catch (e) { /* ignored */ }
}

async function pickInstallation(btn) {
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
      updateSelectedIndicatorInSettings();
      refreshSelectedPathAndCheck().catch(() => {});
      if (ans.saved === false) {
        // The game was found but the choice did not reach config.json.
        showToast(mkSafe(ans.message) || 'Config speichern fehlgeschlagen', 'error', 6000);
      } else {
        showToast(t('pathAcceptedPrefix') + ' ' + ans.root, 'success');
        _log(t('nativeSelectionSaved'));
      }
      await ensureConfigured().catch(() => {});
      await loadSeries().catch(() => {});
      closeSettings();
      await showSettingsMenu();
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

// An inline "really?" card with a danger button and Cancel, for what cannot be
// undone. place(card) puts it into the page and returns the element to remove
// when it closes. onYes runs with both buttons disabled and closes the card
// itself when it is done; if it throws, the buttons come back with the reason.
function confirmInline({ questionHtml, extraClass = '', place, onYes, onCancel, what }) {
  const card = document.createElement('div');
  card.className = ('ac-clear-confirm-card ' + extraClass).trim();
  // Wraps on a narrow window, so the buttons stay inside the card in every language.
  Object.assign(card.style, {
    marginTop: '12px', padding: '12px', borderRadius: '8px', background: '#2b3b45',
    border: '1px solid rgba(255,255,255,0.06)', color: '#eaeef2', display: 'flex', gap: '12px',
    alignItems: 'center', boxShadow: '0 6px 18px rgba(0,0,0,0.35)', flexWrap: 'wrap', maxWidth: '100%',
    minWidth: '0', boxSizing: 'border-box',
  });
  const question = document.createElement('div');
  Object.assign(question.style, { flex: '1 1 12rem', minWidth: '0', fontSize: '13px', lineHeight: '1.2' });
  question.innerHTML = questionHtml;
  const buttons = document.createElement('div');
  Object.assign(buttons.style, { display: 'flex', gap: '8px', flex: '0 1 auto', flexWrap: 'wrap', minWidth: '0' });
  const yes = document.createElement('button');
  yes.type = 'button';
  yes.className = 'btn btn-danger btn-sm';
  yes.textContent = t('yesReset');
  const no = document.createElement('button');
  no.type = 'button';
  no.className = 'btn btn-secondary btn-sm';
  no.textContent = t('cancel');
  for (const b of [yes, no]) Object.assign(b.style, { padding: '6px 10px', cursor: 'pointer', whiteSpace: 'normal' });
  buttons.append(yes, no);
  card.append(question, buttons);
  const holder = place(card);
  const close = () => holder.remove();

  no.addEventListener('click', () => {
    close();
    onCancel();
  });
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    no.disabled = true;
    try {
      await onYes(close);
    } catch (e) {
      console.error(what + ' failed', e);
      showToast(t('resetFailed') + ' ' + e.message + '. Please try again or contact support.', 'error');
      yes.disabled = false;
      no.disabled = false;
      yes.focus();
    }
  });
}

function askReset(root, resetBtn) {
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
      updateSelectedIndicatorInSettings();
      refreshSelectedPathAndCheck().catch(() => {});
      document.getElementById('series').textContent = '';
      showToast(t('resetSuccess'), 'success');
      close();
      if (resetBtn.isConnected) resetBtn.focus();
      if ((await ensureConfigured()) === false) _log(t('setupNotCompletedAfterReset'));
    },
  });
}

export async function renderAutostartUI(root) {
  const box = root && root.querySelector('#autostart-enabled');
  if (!box) return;
  let saving = false;
  // By the time "click" reaches a listener the box has already flipped.
  box.addEventListener('click', () => {
    box.dataset.prev = box.checked ? 'false' : 'true';
  }, true);
  box.addEventListener('change', async () => {
    if (saving) return;
    saving = true;
    const hadFocus = document.activeElement === box;
    box.disabled = true;
    try {
      await apiFetchNoRoot('/api/autostart', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled: box.checked }),
      });
      showToast(t('autostartSaved'), 'success');
    } catch (e) {
      box.checked = box.dataset.prev === 'true';
      showToast(t('autostartFailedPrefix') + ' ' + e.message, 'error');
    } finally {
      box.disabled = false;
      saving = false;
      refocus(box, hadFocus);
    }
  });
  try {
    const ans = await apiFetchNoRoot('/api/autostart');
    box.checked = !!(ans && ans.enabled === true);
  } catch (e) {
    box.checked = false;
  }
}

export async function renderAutoSyncUI(root) {
  const sw = root.querySelector('#autosync-enabled');
  const list = root.querySelector('#autosync-series-list');
  const empty = root.querySelector('#autosync-series-empty');
  const refreshBtn = root.querySelector('#autosync-refresh-btn');
  const body = sw && sw.closest('.card') && sw.closest('.card').querySelector('.card-body');
  const desc = body && body.querySelector('div');
  if (desc) desc.textContent = t('autosyncEnabledDesc');
  if (!sw || !list || !refreshBtn) {
    console.error('renderAutoSyncUI: required elements not found');
    return;
  }
  let saveInFlight = false;

  const setEnabled = (on) => {
    list.querySelectorAll('.autosync-series-cb').forEach((cb) => { cb.disabled = !on; });
    sw.disabled = !on;
    refreshBtn.disabled = !on;
  };

  const save = async (ev) => {
    if (saveInFlight) return;
    saveInFlight = true;
    const used = ev && ev.target;
    const hadFocus = used && document.activeElement === used;
    setEnabled(false);
    const series = [...list.querySelectorAll('.autosync-series-cb')].filter((cb) => cb.checked).map((cb) => cb.dataset.series);
    try {
      await apiFetchNoRoot('/api/autosync', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled: sw.checked, series }),
      });
      showToast('AutoSync settings saved successfully.', 'success');
    } catch (e) {
      showToast('Save failed: ' + e.message, 'error');
    } finally {
      setEnabled(true);
      saveInFlight = false;
      if (used) refocus(used, hadFocus);
    }
  };

  const draw = (offered, selected) => {
    list.textContent = '';
    if (!offered.length) {
      if (empty) empty.style.display = '';
      return;
    }
    if (empty) empty.style.display = 'none';
    for (const name of offered.slice().sort(seriesCollator.compare)) {
      const chip = document.createElement('label');
      chip.className = 'badge badge-light';
      Object.assign(chip.style, {
        display: 'inline-flex', alignItems: 'center', gap: '8px', padding: '6px 8px', borderRadius: '8px',
        background: 'rgba(255,255,255,0.02)', border: '1px solid rgba(255,255,255,0.03)', fontSize: '13px',
        margin: '4px', cursor: 'pointer', color: '#eaeef2', fontWeight: '400',
      });
      const cb = document.createElement('input');
      cb.type = 'checkbox';
      cb.className = 'autosync-series-cb';
      cb.dataset.series = name;
      cb.id = 'as_' + name.replace(/[^A-Za-z0-9_]+/g, '_');
      cb.checked = selected.includes(name);
      cb.style.margin = '0';
      // The chip is the checkbox's label, so a click anywhere on it flips the box once.
      cb.addEventListener('change', save);
      const text = document.createElement('span');
      text.textContent = name;
      text.style.userSelect = 'none';
      chip.append(cb, text);
      list.appendChild(chip);
    }
  };

  const load = async () => {
    try {
      const ans = await apiFetchNoRoot('/api/autosync');
      sw.checked = !!(ans && ans.enabled === true);
      const selected = ans && Array.isArray(ans.series) ? ans.series : [];
      let offered = ans && Array.isArray(ans.available) && ans.available.length ? ans.available : null;
      if (!offered) {
        try {
          offered = await apiFetchNoRoot('/api/list_projects');
        } catch (e) {
          try {
            offered = await apiFetch('/api/list_projects');
          } catch (e2) {
            offered = null;
          }
        }
      }
      draw(namesList(offered), selected);
    } catch (e) {
      console.error('loading auto-sync settings failed', e);
      draw([], []);
      showToast('Error loading AutoSync settings.', 'error');
    }
  };

  sw.addEventListener('change', save);
  refreshBtn.addEventListener('click', async () => {
    const hadFocus = document.activeElement === refreshBtn;
    refreshBtn.disabled = true;
    await load();
    showToast('List refreshed.', 'success');
    refreshBtn.disabled = false;
    refocus(refreshBtn, hadFocus);
  });
  await load();
}

// The signing state of the configured sync server: whether a key is pinned,
// its fingerprint and the generations last accepted; "Forget key" asks first,
// like the reset of all settings.
export async function renderTrustUI(root) {
  const state = root && root.querySelector('#trust-state');
  const resetBtn = root && root.querySelector('#trust-reset-btn');
  if (!state || !resetBtn) return;
  const details = root.querySelector('#trust-details');
  const load = async () => {
    let info;
    try {
      info = await apiFetchNoRoot('/api/trust');
    } catch (e) {
      console.error('trust load failed', e);
      state.textContent = t('trustUnsigned');
      return;
    }
    const pinned = !!(info && info.signed);
    const by = { config: 'trustPinnedConfig', 'first-use': 'trustPinnedFirstUse', rotation: 'trustPinnedRotation' };
    state.textContent = pinned
      ? t('trustSigned') + (by[info.pinned_by] ? ' ' + t(by[info.pinned_by]) : '')
      : t('trustUnsigned');
    details.style.display = pinned ? '' : 'none';
    resetBtn.style.display = pinned ? '' : 'none';
    root.querySelector('#trust-fingerprint').textContent = pinned ? String(info.fingerprint || '') : '';
    const gens = pinned && info.generations && typeof info.generations === 'object' ? info.generations : {};
    const names = Object.keys(gens).sort(seriesCollator.compare);
    root.querySelector('#trust-generations').textContent = names.length
      ? names.map((n) => n + ': ' + gens[n]).join(', ')
      : '—';
  };
  resetBtn.addEventListener('click', () => {
    if (root.querySelector('.ac-trust-confirm')) return;
    confirmInline({
      questionHtml: t('trustResetConfirmHtml'),
      extraClass: 'ac-trust-confirm',
      what: 'trust reset',
      place: (card) => {
        resetBtn.insertAdjacentElement('afterend', card);
        return card;
      },
      onCancel: () => resetBtn.focus(),
      onYes: async (close) => {
        await apiFetchNoRoot('/api/trust/reset', { method: 'POST' });
        close();
        showToast(t('trustResetDone'), 'success');
        await load();
      },
    });
  });
  await load();
}

// The words for what holds auto-sync now, as GET /api/autosync/options reports it.
const STATE_KEYS = {
  idle: 'autosyncStateIdle',
  running: 'autosyncStateRunning',
  waiting_for_game: 'autosyncStateGame',
  quiet_hours: 'autosyncStateQuiet',
};

// When auto-sync runs: waiting for the game, the download limit, the quiet
// hours. Each change is saved at once; a refused one puts the controls back.
export async function renderAutoSyncOptionsUI(root) {
  const state = root.querySelector('#autosync-state');
  const waitGame = root.querySelector('#autosync-wait-game');
  const limit = root.querySelector('#autosync-limit');
  const limitPage = root.querySelector('#autosync-limit-page');
  const quiet = root.querySelector('#quiet-hours-enabled');
  const quietStart = root.querySelector('#quiet-hours-start');
  const quietEnd = root.querySelector('#quiet-hours-end');
  if (!waitGame || !limit || !limitPage || !quiet || !quietStart || !quietEnd) return;
  const controls = [waitGame, limit, limitPage, quiet, quietStart, quietEnd];

  const show = (o) => {
    waitGame.checked = o.wait_for_game !== false;
    limit.value = typeof o.limit_mibps === 'number' ? String(o.limit_mibps) : '0';
    limitPage.checked = o.limit_page_downloads === true;
    quiet.checked = o.quiet_hours_enabled === true;
    // Times stored empty are offered as an evening's usual window.
    quietStart.value = o.quiet_hours_start || '23:00';
    quietEnd.value = o.quiet_hours_end || '07:00';
    if (state && typeof o.state === 'string') state.textContent = t(STATE_KEYS[o.state] || 'autosyncStateIdle');
  };
  let shown = {};
  const load = async () => {
    try {
      shown = await apiFetchNoRoot('/api/autosync/options');
      show(shown);
    } catch (e) {
      console.error('loading auto-sync options failed', e);
    }
  };

  const save = async (fields, used) => {
    const hadFocus = document.activeElement === used;
    controls.forEach((c) => { c.disabled = true; });
    try {
      const ans = await apiFetchNoRoot('/api/autosync/options', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(fields),
      });
      shown = Object.assign({}, shown, ans);
      show(shown);
      showToast(t('autosyncOptionsSaved'), 'success');
    } catch (e) {
      show(shown);
      showToast(t('autosyncOptionsFailedPrefix') + ' ' + e.message, 'error');
    } finally {
      controls.forEach((c) => { c.disabled = false; });
      refocus(used, hadFocus);
    }
  };

  waitGame.addEventListener('change', () => save({ wait_for_game: waitGame.checked }, waitGame));
  limitPage.addEventListener('change', () => save({ limit_page_downloads: limitPage.checked }, limitPage));
  limit.addEventListener('change', () => {
    const v = Number(limit.value === '' ? 0 : limit.value);
    if (!Number.isFinite(v) || v < 0) {
      show(shown);
      showToast(t('autosyncLimitInvalid'), 'error');
      return;
    }
    save({ limit_mibps: v }, limit);
  });
  // The window is saved whole, so switching it on stores the times it shows.
  const saveQuiet = (used) => save({
    quiet_hours_enabled: quiet.checked, quiet_hours_start: quietStart.value, quiet_hours_end: quietEnd.value,
  }, used);
  quiet.addEventListener('change', () => saveQuiet(quiet));
  quietStart.addEventListener('change', () => { if (quietStart.value) saveQuiet(quietStart); });
  quietEnd.addEventListener('change', () => { if (quietEnd.value) saveQuiet(quietEnd); });
  await load();
}
