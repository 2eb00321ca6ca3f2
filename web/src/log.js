// The log area and the toasts.
import { t } from './i18n.js';
import { translateLogMessage } from './text.js';

// The log keeps the newest lines only; a long session would otherwise grow
// the page without end.
export const LOG_CAP = 1000;

function atEnd(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < 4;
}

function lineTop(node) {
  const r = document.createRange();
  r.selectNodeContents(node);
  return r.getBoundingClientRect().top;
}

// The first line (a text node) that reaches into the view.
function topLine(el) {
  const lines = el.childNodes;
  const edge = el.getBoundingClientRect().top;
  let lo = 0;
  let hi = lines.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const r = document.createRange();
    r.selectNodeContents(lines[mid]);
    if (r.getBoundingClientRect().bottom <= edge) lo = mid + 1;
    else hi = mid;
  }
  return lines[lo] || null;
}

// One line: local time, " - ", the message (English fixed forms are shown
// in the current language). The view follows new lines only while the
// player is at the end; someone reading older lines keeps their place.
export function _log(message) {
  const el = document.getElementById('log');
  if (!el) return;
  const follow = atEnd(el);
  const line = new Date().toLocaleTimeString() + ' - ' + translateLogMessage(String(message), t) + '\n';
  el.appendChild(document.createTextNode(line));
  if (el.childNodes.length > LOG_CAP) {
    // The line at the top of the view stays where it is while older ones go.
    const anchor = follow ? null : topLine(el);
    const was = anchor && lineTop(anchor);
    while (el.childNodes.length > LOG_CAP) el.removeChild(el.firstChild);
    if (anchor && anchor.isConnected) el.scrollTop += lineTop(anchor) - was;
  }
  if (follow) el.scrollTop = el.scrollHeight;
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

function toastBox() {
  let box = document.getElementById('ac-toast-container');
  if (!box) {
    box = document.createElement('div');
    box.id = 'ac-toast-container';
    Object.assign(box.style, {
      position: 'fixed', right: '18px', bottom: '18px', zIndex: '200000',
      display: 'flex', flexDirection: 'column', gap: '8px', alignItems: 'flex-end',
    });
    document.body.appendChild(box);
  }
  return box;
}

// The box a control is drawn in: a switch's input is invisible, its
// container is what the player sees and clicks.
function usedBox(el) {
  return el.closest('.custom-control') || el.closest('button, input, select, label, [role="button"]');
}

// The control the player used last (a save may have disabled it since, which
// takes the focus away from it).
let lastUsed = null;
export function trackUsedControls() {
  const note = (ev) => {
    const el = ev.target instanceof Element ? usedBox(ev.target) : null;
    if (el) lastUsed = el;
  };
  document.addEventListener('click', note, true);
  document.addEventListener('keydown', note, true);
}

// Toasts sit at the bottom right, or at the top right while the bottom
// would cover the control that was just used (on a narrow window the
// settings panel's buttons reach that corner).
function placeAwayFrom(box, control) {
  box.style.top = '';
  box.style.bottom = '18px';
  if (!control || control === document.body || !control.getBoundingClientRect) return;
  const used = control.getBoundingClientRect();
  if (!used.width && !used.height) return;
  if (!overlaps(box.getBoundingClientRect(), used)) return;
  box.style.bottom = '';
  box.style.top = '18px';
}

export function showToast(message, type = 'info', timeout = 3500) {
  const box = toastBox();
  const toast = document.createElement('div');
  toast.className = 'ac-toast ac-toast-' + type;
  toast.setAttribute('role', type === 'error' ? 'alert' : 'status');
  toast.textContent = String(message);
  const bg = type === 'error' ? '#ffdddd' : type === 'success' ? '#ddffdd' : '#e8f0ff';
  Object.assign(toast.style, {
    minWidth: '180px', maxWidth: 'min(420px, calc(100vw - 36px))', padding: '8px 12px', borderRadius: '8px',
    color: '#0b0b0b', background: bg, boxShadow: '0 6px 18px rgba(0,0,0,0.25)',
    fontSize: '13px', lineHeight: '1.2', overflowWrap: 'anywhere',
    transition: 'opacity .25s, transform .25s',
  });
  box.appendChild(toast);
  const active = document.activeElement;
  const focused = active && active !== document.body ? usedBox(active) || active : null;
  placeAwayFrom(box, focused || (lastUsed && lastUsed.isConnected ? lastUsed : null));
  setTimeout(() => {
    toast.style.opacity = '0';
    toast.style.transform = 'translateY(6px)';
    setTimeout(() => toast.remove(), 300);
  }, timeout);
}
