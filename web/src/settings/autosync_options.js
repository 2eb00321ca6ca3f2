// When auto-sync runs, in the settings panel: waiting for the game, the
// download limit, the quiet hours.
import { apiFetchNoRoot } from '../api.js';
import { refocus } from '../focus.js';
import { t } from '../i18n.js';
import { showToast } from '../log.js';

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
