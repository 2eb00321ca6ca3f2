// The signing state of the sync server in the settings panel.
import { apiFetchNoRoot } from '../api.js';
import { t } from '../i18n.js';
import { showToast } from '../log.js';
import { seriesCollator } from '../text.js';
import { confirmInline } from './confirm.js';
import { groupLabel, loadServers, serverQuery } from '../servers.js';

// The signing state of the configured sync server: whether a key is pinned,
// its fingerprint and the generations last accepted; "Forget key" asks first,
// like the reset of all settings.
export async function renderTrustUI(root) {
  const state = root && root.querySelector('#trust-state');
  const resetBtn = root && root.querySelector('#trust-reset-btn');
  if (!state || !resetBtn) return;
  const details = root.querySelector('#trust-details');
  // With several communities followed, a choice of whose server is shown.
  let current = '';
  const servers = await loadServers(apiFetchNoRoot);
  if (servers.length > 1 && !root.querySelector('#trust-server-pick')) {
    const pick = document.createElement('select');
    pick.id = 'trust-server-pick';
    pick.className = 'form-control form-control-sm mb-2';
    pick.setAttribute('aria-label', t('trustServer'));
    for (const s of servers) {
      const opt = document.createElement('option');
      opt.value = s.main ? '' : s.server;
      opt.textContent = groupLabel(s);
      pick.appendChild(opt);
    }
    pick.addEventListener('change', () => {
      current = pick.value;
      load();
    });
    state.insertAdjacentElement('beforebegin', pick);
  }
  const load = async () => {
    let info;
    try {
      info = await apiFetchNoRoot('/api/trust' + serverQuery(current));
    } catch (e) {
      console.error('trust load failed', e);
      state.textContent = t('trustUnsigned');
      return;
    }
    root.querySelector('#trust-server').textContent = info && info.server ? String(info.server) : '';
    const pinned = !!(info && info.signed);
    const by = { config: 'trustPinnedConfig', 'first-use': 'trustPinnedFirstUse', rotation: 'trustPinnedRotation' };
    state.textContent = pinned
      ? t('trustSigned') + (by[info.pinned_by] ? ' ' + t(by[info.pinned_by]) : '')
      : t('trustUnsigned');
    details.style.display = pinned ? '' : 'none';
    resetBtn.style.display = pinned ? '' : 'none';
    // In groups of four digits, as the admin's invitation prints it, to compare by eye.
    const fingerprint = pinned ? String(info.fingerprint || '') : '';
    root.querySelector('#trust-fingerprint').textContent = (fingerprint.match(/.{1,4}/g) || []).join(' ');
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
        await apiFetchNoRoot('/api/trust/reset' + serverQuery(current), { method: 'POST' });
        close();
        showToast(t('trustResetDone'), 'success');
        await load();
      },
    });
  });
  await load();
}
