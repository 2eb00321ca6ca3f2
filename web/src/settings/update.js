// Velkar's own updates in the settings panel: the running version, what the
// update task found or does, its two settings, a check and the install.
import { apiFetchNoRoot } from '../api.js';
import { t, tf } from '../i18n.js';
import { showToast } from '../log.js';

// The state's text; the package manager installs where Velkar does not.
export function updateStateText(info, text = t, textf = tf) {
  const version = { version: String(info.available || '') };
  switch (info.state) {
    case 'off': return text('updateStateOff');
    case 'checking': return text('updateStateChecking');
    case 'up_to_date': return text('updateStateUpToDate');
    case 'available':
      return textf(info.installs_itself ? 'updateStateAvailable' : 'updateStateReadyPackage', version);
    case 'downloading': return textf('updateStateDownloading', version);
    case 'ready': return textf('updateStateReady', version);
    case 'waiting_for_sync': return text('updateStateWaitingSync');
    case 'waiting_for_game': return text('updateStateWaitingGame');
    case 'installing': return textf('updateStateInstalling', version);
    case 'failed': return textf('updateStateFailed', { error: String(info.error || '') });
    default: return text('updateStateIdle');
  }
}

export async function renderUpdateUI(root) {
  const state = root && root.querySelector('#update-state');
  if (!state) return;
  const mode = root.querySelector('#update-mode');
  const channel = root.querySelector('#update-channel');
  const checkBtn = root.querySelector('#update-check-btn');
  const installBtn = root.querySelector('#update-install-btn');
  const notes = root.querySelector('#update-notes');
  let timer = null;
  const load = async () => {
    let info;
    try {
      info = await apiFetchNoRoot('/api/update');
    } catch (e) {
      console.error('update load failed', e);
      return;
    }
    root.querySelector('#update-running').textContent = String(info.running || '');
    if (!info.enabled) {
      state.textContent = t('updateDisabled');
      for (const el of [mode, channel, checkBtn]) el.disabled = true;
      return;
    }
    state.textContent = updateStateText(info);
    mode.value = info.mode;
    channel.value = info.channel;
    const installable = info.installs_itself && ['available', 'ready', 'failed'].includes(info.state) && info.available;
    installBtn.style.display = installable ? '' : 'none';
    installBtn.textContent = tf('updateInstallBtn', { version: String(info.available || '') });
    const link = typeof info.notes === 'string' && info.notes.startsWith('https://') ? info.notes : '';
    notes.style.display = link && info.available ? '' : 'none';
    if (link) notes.href = link;
    // While the task works, the state is looked at again; the panel's closing ends it.
    clearTimeout(timer);
    if (['checking', 'downloading', 'waiting_for_sync', 'waiting_for_game'].includes(info.state) && root.isConnected)
      timer = setTimeout(load, 1000);
  };
  const save = async () => {
    try {
      await apiFetchNoRoot('/api/update', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ mode: mode.value, channel: channel.value }),
      });
      showToast(t('updateSaved'), 'success');
    } catch (e) {
      showToast(t('autosyncOptionsFailedPrefix') + ' ' + e.message, 'error');
    }
    await load();
  };
  mode.addEventListener('change', save);
  channel.addEventListener('change', save);
  checkBtn.addEventListener('click', async () => {
    checkBtn.disabled = true;
    try {
      await apiFetchNoRoot('/api/update/check', { method: 'POST' });
      state.textContent = t('updateStateChecking');
      setTimeout(load, 500);
    } catch (e) {
      showToast(e.message, 'error');
    } finally {
      checkBtn.disabled = false;
    }
  });
  installBtn.addEventListener('click', async () => {
    installBtn.disabled = true;
    try {
      await apiFetchNoRoot('/api/update/install', { method: 'POST' });
      setTimeout(load, 500);
    } catch (e) {
      showToast(e.message, 'error');
    } finally {
      installBtn.disabled = false;
    }
  });
  await load();
}
