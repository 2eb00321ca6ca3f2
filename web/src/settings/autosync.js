// The auto-sync section of the settings panel: the switch and the series
// it covers.
import { apiFetch, apiFetchNoRoot } from '../api.js';
import { refocus } from '../focus.js';
import { t } from '../i18n.js';
import { showToast } from '../log.js';
import { namesList, seriesCollator } from '../text.js';
import { groupLabel, loadServers, serverQuery } from '../servers.js';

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
    const boxes = [...list.querySelectorAll('.autosync-series-cb')];
    // One choice per server (the main one's without ?server=), the main one last.
    const servers = [...new Set(['', ...boxes.map((cb) => cb.dataset.server || '')])].reverse();
    try {
      for (const server of servers) {
        const series = boxes.filter((cb) => cb.checked && (cb.dataset.server || '') === server)
          .map((cb) => cb.dataset.series);
        await apiFetchNoRoot('/api/autosync' + serverQuery(server), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ enabled: sw.checked, series }),
        });
      }
      showToast(t('autosyncSaved'), 'success');
    } catch (e) {
      showToast(t('saveFailedPrefix') + ' ' + e.message, 'error');
    } finally {
      setEnabled(true);
      saveInFlight = false;
      if (used) refocus(used, hadFocus);
    }
  };

  // groups: [{server ('' for the main one), label ('' with one server), offered, selected}]
  const draw = (groups) => {
    list.textContent = '';
    if (!groups.some((g) => g.offered.length)) {
      if (empty) empty.style.display = '';
      return;
    }
    if (empty) empty.style.display = 'none';
    groups.forEach((g, i) => { if (g.offered.length) drawGroup(g, i); });
  };

  const drawGroup = ({ server, label, offered, selected }, index) => {
    if (label) {
      const head = document.createElement('div');
      head.className = 'autosync-community';
      head.textContent = label;
      Object.assign(head.style, { width: '100%', margin: '6px 4px 0', fontSize: '12px', color: '#9aa4ae' });
      list.appendChild(head);
    }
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
      if (server) cb.dataset.server = server;
      cb.id = 'as_' + (index ? index + '_' : '') + name.replace(/[^A-Za-z0-9_]+/g, '_');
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

  const loadOne = async (server) => {
    const q = serverQuery(server);
    const ans = await apiFetchNoRoot('/api/autosync' + q);
    const selected = ans && Array.isArray(ans.series) ? ans.series : [];
    let offered = ans && Array.isArray(ans.available) && ans.available.length ? ans.available : null;
    if (!offered) {
      try {
        offered = await apiFetchNoRoot('/api/list_projects' + q);
      } catch (e) {
        try {
          offered = await apiFetch('/api/list_projects' + q);
        } catch (e2) {
          offered = null;
        }
      }
    }
    return { ans, selected, offered: namesList(offered) };
  };

  const load = async () => {
    try {
      const servers = await loadServers(apiFetchNoRoot);
      const groups = [];
      for (const s of servers) {
        const server = s.main ? '' : s.server;
        const one = await loadOne(server);
        if (s.main || servers.length === 1) sw.checked = !!(one.ans && one.ans.enabled === true);
        groups.push({ server, label: servers.length > 1 ? groupLabel(s) : '', offered: one.offered,
                      selected: one.selected });
      }
      draw(groups);
    } catch (e) {
      console.error('loading auto-sync settings failed', e);
      draw([]);
      showToast(t('autosyncLoadFailed'), 'error');
    }
  };

  sw.addEventListener('change', save);
  refreshBtn.addEventListener('click', async () => {
    const hadFocus = document.activeElement === refreshBtn;
    refreshBtn.disabled = true;
    await load();
    showToast(t('listRefreshed'), 'success');
    refreshBtn.disabled = false;
    refocus(refreshBtn, hadFocus);
  });
  await load();
}
