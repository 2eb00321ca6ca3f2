// The autostart switch of the settings panel.
import { apiFetchNoRoot } from '../api.js';
import { refocus } from '../focus.js';
import { t } from '../i18n.js';
import { showToast } from '../log.js';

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
