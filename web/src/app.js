// The page's script, bundled into the served /app.js. Start-up runs once,
// as soon as the script has loaded (it is the body's last element, so the
// whole page is parsed by then).
import { apiFetchNoRoot } from './api.js';
import { announceLang, applyI18n, currentLanguage, initLangFlags, loadLanguage, rememberLang, setLang, storedLang, t,
         updateLangButtons } from './i18n.js';
import { initWebSocket } from './live.js';
import { _log, trackUsedControls } from './log.js';
import { bindControls, ensureConfigured, loadSeries, showRuns } from './main.js';
import { connectSettings, isSettingsOpen, showSettingsMenu } from './settings/panel.js';
import { normalizeLang } from './text.js';

// The server's language, or null when it can't be read.
async function serverLang() {
  try {
    const ans = await apiFetchNoRoot('/api/language');
    return normalizeLang((ans && ans.language) || 'en');
  } catch (e) {
    return null;
  }
}

async function boot() {
  connectSettings({ ensureConfigured, loadSeries });
  const stored = storedLang();
  if (stored) {
    rememberLang(stored);
  } else {
    // Nothing (usable) stored, as in a new browser profile or after clearing
    // its data: the page takes the language the player chose before (the
    // tray and the notices speak it too) instead of telling the server
    // English. Read before anything is drawn or logged; a failed read
    // leaves English for this page, stored nowhere.
    const server = await serverLang();
    if (server) rememberLang(server);
    else rememberLang('en', { store: false });
  }
  await loadLanguage(currentLanguage());
  try {
    initLangFlags();
  } catch (e) { /* flags are optional */ }
  initWebSocket();
  trackUsedControls();
  bindControls();
  applyI18n(document);
  updateLangButtons();
  if (stored) {
    // A stored choice is told to the server only after the server's own
    // choice has been read, so that read sees what the server had and not
    // what this page just sent (the two requests would otherwise race).
    const server = await serverLang();
    if (server && server !== stored) {
      setLang(server);
      location.reload();
      return;
    }
    announceLang(stored);
  }
  const ok = await ensureConfigured();
  if (ok) await loadSeries();
  else if (ok === false) _log(t('setupNotCompletedLimited'));
  if (ok !== null) await showRuns();
  // The update notice's click leads here: the settings, where the install is.
  if (location.hash === '#update' && !isSettingsOpen()) {
    await showSettingsMenu();
    const card = document.getElementById('update-card');
    if (card) card.scrollIntoView();
  }
}

boot();
