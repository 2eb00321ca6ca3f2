// The page's script, bundled into the served /app.js. Start-up runs once,
// as soon as the script has loaded (it is the body's last element, so the
// whole page is parsed by then).
import { apiFetchNoRoot } from './api.js';
import { announceLang, applyI18n, initLangFlags, rememberLang, setLang, storedLang, t, updateLangButtons } from './i18n.js';
import { initWebSocket } from './live.js';
import { _log, trackUsedControls } from './log.js';
import { bindControls, ensureConfigured, loadSeries } from './main.js';
import { connectSettings } from './settings/panel.js';
import { normalizeLang } from './text.js';

async function boot() {
  connectSettings({ ensureConfigured, loadSeries });
  const stored = storedLang();
  rememberLang(stored || 'en');
  try {
    initLangFlags();
  } catch (e) { /* flags are optional */ }
  initWebSocket();
  trackUsedControls();
  bindControls();
  applyI18n(document);
  updateLangButtons();
  if (!stored) {
    // Nothing (usable) stored: the page is English and tells the server so.
    announceLang('en');
  } else {
    // A stored choice is told to the server only after the server's own
    // choice has been read, so that read sees what the server had and not
    // what this page just sent (the two requests would otherwise race).
    try {
      const ans = await apiFetchNoRoot('/api/language');
      const server = normalizeLang((ans && ans.language) || 'en');
      if (server !== stored) {
        setLang(server);
        location.reload();
        return;
      }
      announceLang(stored);
    } catch (e) {
      announceLang(stored);
    }
  }
  const ok = await ensureConfigured();
  if (ok) await loadSeries();
  else if (ok === false) _log(t('setupNotCompletedLimited'));
}

boot();
