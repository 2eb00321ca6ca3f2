// The settings panel: a modal dialog built from the settings template, its
// opening, focus and closing. Each section of it lives in a module of its
// own in this folder and is handed the panel it sits in.
//
// The panel knows the main page only through the two routines start-up
// hands it (`connectSettings`): the configuration check and the series list,
// which a pick or a reset runs again. The main page imports the panel, never
// the other way round.
import { loadTpl } from '../api.js';
import { applyI18n, initLangFlags, t, updateLangButtons } from '../i18n.js';
import { showToast } from '../log.js';
import { renderAutostartUI } from './autostart.js';
import { renderAutoSyncUI } from './autosync.js';
import { renderAutoSyncOptionsUI } from './autosync_options.js';
import { refreshSelection, renderInstallationUI, showRootHint, showSetupState } from './installation.js';
import { renderTrustUI } from './trust.js';
import { renderUpdateUI } from './update.js';

let settingsOverlay = null;
let settingsOpening = null;
let closeSettings = () => {};
let page = {
  ensureConfigured: async () => false,
  loadSeries: async () => {},
};

export function connectSettings({ ensureConfigured, loadSeries }) {
  page = { ensureConfigured, loadSeries };
}

export function isSettingsOpen() {
  return settingsOverlay !== null;
}

// The root hint in the open panel's selection text.
export function updateSelectedIndicatorInSettings() {
  showRootHint(settingsOverlay);
}

// The server's view of the root in the open panel.
export async function refreshSelectedPathAndCheck() {
  if (settingsOverlay) await refreshSelection(settingsOverlay);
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
      showToast(t('settingsLoadFailedPrefix') + ' ' + e.message, 'error');
    })
    .finally(() => {
      settingsOpening = null;
    });
  return settingsOpening;
}

// Closes the open panel (if any) and opens it afresh, so every section shows
// the new state.
async function reopenSettings() {
  closeSettings();
  await showSettingsMenu();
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

  const section = {
    element: overlay,
    current: () => settingsOverlay,
    reopen: reopenSettings,
    ensureConfigured: () => page.ensureConfigured(),
    loadSeries: () => page.loadSeries(),
  };
  renderInstallationUI(section);
  applyI18n(overlay);
  await showSetupState(section);

  await renderAutostartUI(overlay);
  await renderTrustUI(overlay);
  await renderUpdateUI(overlay);
  await renderAutoSyncUI(overlay);
  await renderAutoSyncOptionsUI(overlay);
}
