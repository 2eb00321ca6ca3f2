// The alert under the summary: what happened, that the player's files are
// safe, and what to do next, by the kind of failure the server names
// (X-Velkar-Error). The status line and the log keep their own lines; the
// server's text stays visible under the alert for whoever needs it.
import { ApiFailure, ServerUnreachable } from './api.js';
import { t } from './i18n.js';

const WORDS = {
  unreachable: ['alertUnreachableTitle', 'alertUnreachableText'],
  server_error: ['alertServerTitle', 'alertServerText'],
  not_found: ['alertNotFoundTitle', 'alertNotFoundText'],
  disk_full: ['alertDiskFullTitle', 'alertDiskFullText'],
  file_in_use: ['alertInUseTitle', 'alertInUseText'],
  access_denied: ['alertDeniedTitle', 'alertDeniedText'],
  transfer_cut: ['alertCutTitle', 'alertCutText'],
  cancelled: ['alertCancelledTitle', 'alertCancelledText'],
  root_missing: ['alertRootTitle', 'alertRootText'],
  root_not_set: ['alertRootTitle', 'alertRootText'],
  not_running: ['notRunning', 'alertNotRunningText'],
  sync_running: ['alertBusyTitle', 'alertBusyText'],
};

export function failureKindOf(e) {
  if (e instanceof ServerUnreachable) return 'not_running';
  return e && typeof e.kind === 'string' ? e.kind : '';
}

// The alert's title for a failure of a known kind, '' for any other.
export function alertTitle(e) {
  const kind = failureKindOf(e);
  if (kind === 'refused_signature') return t('alertRefusedTitle');
  return WORDS[kind] && kind !== 'not_running' ? t(WORDS[kind][0]) : '';
}

function alertBox() {
  let box = document.getElementById('runAlert');
  if (!box) {
    const after = document.querySelector('.series-card .summary-bar');
    if (!after) return null;
    box = document.createElement('div');
    box.id = 'runAlert';
    box.setAttribute('role', 'alert');
    after.insertAdjacentElement('afterend', box);
  }
  return box;
}

export function clearAlert() {
  const box = document.getElementById('runAlert');
  if (box) box.remove();
}

function line(tag, text, style) {
  const el = document.createElement(tag);
  el.textContent = text;
  if (style) Object.assign(el.style, style);
  return el;
}

// Shows the alert for a failure; the kind decides the words, the server's
// own text (when it sent one) follows in small print.
export function showAlert(e) {
  const box = alertBox();
  if (!box) return;
  const kind = failureKindOf(e);
  box.textContent = '';
  box.dataset.kind = kind || 'other';
  const soft = kind === 'cancelled';
  box.className = 'alert mt-3 mb-0 ' + (soft ? 'alert-info' : kind === 'refused_signature' ? 'alert-danger' : 'alert-warning');
  Object.assign(box.style, { fontSize: '14px' });
  if (kind === 'refused_signature') {
    // A card of its own: nothing was installed, who to ask, and the key.
    box.classList.add('ac-refused-card');
    box.append(line('strong', t('alertRefusedTitle')), line('div', t('alertRefusedText')));
    const list = document.createElement('ul');
    list.className = 'mb-0 mt-1 pl-3';
    list.append(line('li', t('alertRefusedContact')), line('li', t('alertRefusedKey')));
    box.append(list);
  } else {
    const [title, text] = WORDS[kind] || ['alertOtherTitle', 'alertOtherText'];
    box.append(line('strong', t(title)), line('div', t(text)));
  }
  const detail = e instanceof ApiFailure ? e.body : kind ? '' : (e && e.message) || '';
  if (detail) box.append(line('small', detail, { display: 'block', opacity: '.8', marginTop: '.25rem', wordBreak: 'break-word' }));
}
