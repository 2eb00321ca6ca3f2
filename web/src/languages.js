// The page's languages and the tables of texts it has loaded. The texts of
// each language are in lang/<code>.js. Every language holds the same keys
// in the same order; a text with markup (a tag or an entity) is put into the
// page as markup, every other text as plain text.
//
// Some keys are in the tables but never shown: the acPicker* keys and
// allUpToDate belong to the two templates that no script loads.

import EN from './lang/en.js';

export const LANGS = [
  { code: 'en', name: 'English', flag: 'gb.svg' },
  { code: 'de', name: 'Deutsch', flag: 'de.svg' },
  { code: 'es', name: 'Español', flag: 'es.svg' },
  { code: 'nl', name: 'Nederlands', flag: 'nl.svg' },
  { code: 'hu', name: 'Magyar', flag: 'hu.svg' },
  { code: 'fr', name: 'Français', flag: 'fr.svg' },
];

export const NBSP = '\u00a0';

// English is always there; another language's table is added once loaded.
const TABLES = { en: EN };

export function textTable(code) {
  return TABLES[code] || null;
}

export function addTextTable(code, table) {
  if (LANGS.some((l) => l.code === code) && table && typeof table === 'object') TABLES[code] = table;
}
