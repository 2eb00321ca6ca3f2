// The inline confirmation card of the settings panel, for what cannot be undone.
import { t } from '../i18n.js';
import { showToast } from '../log.js';

// An inline "really?" card with a danger button and Cancel, for what cannot be
// undone. place(card) puts it into the page and returns the element to remove
// when it closes. onYes runs with both buttons disabled and closes the card
// itself when it is done; if it throws, the buttons come back with the reason.
export function confirmInline({ questionHtml, extraClass = '', place, onYes, onCancel, what }) {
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
      showToast(t('resetFailed') + ' ' + e.message + t('tryAgainSuffix'), 'error');
      yes.disabled = false;
      no.disabled = false;
      yes.focus();
    }
  });
}
