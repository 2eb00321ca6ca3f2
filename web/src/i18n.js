// The current language: lookup, storage in the browser, announcement to the
// server, the texts in the page and the language flags.
import { addTextTable, LANGS, textTable } from './languages.js';
import { fill, isMarkup, lookup, normalizeLang, wordsFor } from './text.js';
import { apiFetchNoRoot } from './api.js';

let currentLang = 'en';

// The stored code, or null when nothing usable is stored.
export function storedLang() {
  try {
    const v = localStorage.getItem('lang');
    return normalizeLang(v) === v ? v : null;
  } catch (e) {
    return null;
  }
}

export function getLang() {
  return storedLang() || 'en';
}

export function t(key) {
  return lookup(currentLang, key);
}

// The text of a key with its {name} placeholders filled from vars.
export function tf(key, vars) {
  return fill(t(key), vars);
}

export function currentLanguage() {
  return currentLang;
}

// The words of the current language: counted texts, numbers and sizes.
let currentWords = wordsFor('en');
export function words() {
  if (currentWords.lang !== currentLang) currentWords = wordsFor(currentLang);
  return currentWords;
}

export function tp(key, n, vars) {
  return words().tp(key, n, vars);
}

// The page's language; stored in the browser unless store is false (a
// page that has not learnt the player's choice yet).
export function rememberLang(code, { store = true } = {}) {
  currentLang = normalizeLang(code);
  try {
    if (store) localStorage.setItem('lang', currentLang);
  } catch (e) { /* storage unavailable: the choice lives for this page only */ }
  document.documentElement.setAttribute('lang', currentLang);
  return currentLang;
}

// The texts of a language other than English come with the page only when
// it speaks them: loaded once, before they are drawn. A language that fails
// to load is shown in English (lookup falls back key by key).
const loading = new Map();
export function loadLanguage(code) {
  if (textTable(code)) return Promise.resolve(true);
  if (!loading.has(code)) {
    loading.set(code, fetch('/lang/' + encodeURIComponent(code) + '.json')
      .then((res) => (res.ok ? res.json() : null))
      .then((table) => {
        addTextTable(code, table);
        return !!textTable(code);
      })
      .catch(() => false)
      .finally(() => loading.delete(code)));
  }
  return loading.get(code);
}

export function announceLang(code) {
  return apiFetchNoRoot('/api/language', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ language: code }),
  }).catch(() => {});
}

// Stores and announces a language; the promise settles when the server has
// answered (or failed), which callers need not wait for.
export function setLang(code) {
  return announceLang(rememberLang(code));
}

function setFirstText(el, text) {
  if (!el) return;
  if (el.firstChild && el.firstChild.nodeType === Node.TEXT_NODE) el.firstChild.nodeValue = text;
  else el.insertBefore(document.createTextNode(text), el.firstChild);
}

export function applyI18n(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n]').forEach((el) => {
    const text = t(el.getAttribute('data-i18n'));
    if (isMarkup(text)) el.innerHTML = text;
    else el.textContent = text;
  });
  const set = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  set('openSettingsBtn', t('btnSettings'));
  const label = document.querySelector('label[for="series"]');
  if (label) label.textContent = t('labelSeries');
  set('statusText', t('statusReady'));
  set('refresh', t('btnRefresh'));
  set('analyse', t('btnSynchronize'));
  const parts = document.querySelectorAll('.summary-bar > div');
  ['summaryMissing', 'summaryMismatch', 'summaryVolume'].forEach((key, i) => {
    setFirstText(parts[i], t(key) + ' ');
  });
  const log = document.getElementById('log');
  const header = log && log.closest('.card') && log.closest('.card').querySelector('.card-header');
  if (header) header.textContent = t('sectionLog');
  // Names for assistive technology follow the language too.
  if (log) log.setAttribute('aria-label', t('sectionLog'));
  for (const g of document.querySelectorAll('.lang-emoji-group')) g.setAttribute('aria-label', t('labelLanguage'));
  const fileList = document.getElementById('fileListTitle');
  if (fileList) fileList.textContent = t('fileListTitle');
}

function buildFlags(group) {
  group.textContent = '';
  group.setAttribute('role', 'group');
  LANGS.forEach((l) => {
    const span = document.createElement('span');
    span.className = 'lang-emoji';
    span.setAttribute('role', 'button');
    // Flags are buttons for the keyboard as well (Enter and Space, see onFlagKey).
    span.tabIndex = 0;
    span.title = l.name;
    span.dataset.lang = l.code;
    span.setAttribute('aria-pressed', 'false');
    span.style.cursor = 'pointer';
    span.style.lineHeight = '1';
    const img = document.createElement('img');
    img.className = 'flag-icon';
    img.src = '/flags/' + l.flag;
    img.alt = l.name;
    span.appendChild(img);
    group.appendChild(span);
  });
}

// Fills the header group and, when given, the settings panel's group.
export function initLangFlags(panel) {
  const header = document.getElementById('langEmojis');
  if (header) buildFlags(header);
  const inPanel = panel && panel.querySelector('#langEmojisSettings');
  if (inPanel) buildFlags(inPanel);
  const btn = document.getElementById('openSettingsBtn');
  if (header && btn && btn.nextSibling !== header) btn.after(header);
  if (header) header.style.marginLeft = '.35rem';
}

export function updateLangButtons() {
  document.querySelectorAll('#langEmojis .lang-emoji, #langEmojisSettings .lang-emoji').forEach((el) => {
    const on = el.dataset.lang === currentLang;
    el.setAttribute('aria-pressed', on ? 'true' : 'false');
    el.classList.toggle('active', on);
  });
}

// The flag under an event's target, if it lies in one of the two groups.
export function flagOf(ev) {
  const flag = ev.target instanceof Element ? ev.target.closest('.lang-emoji') : null;
  return flag && flag.closest('#langEmojis, #langEmojisSettings') ? flag : null;
}
