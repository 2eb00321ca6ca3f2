// Writes <folder>/<code>.json for every language of the page but English
// (the page's bundle holds English): the table a page loads when it speaks
// that language. Run at build time: node language_files.mjs <folder>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { I18N } from '../web/src/translations.js';

const out = process.argv[2];
mkdirSync(out, { recursive: true });
for (const [code, table] of Object.entries(I18N)) {
  if (code === 'en') continue;
  const file = join(out, code + '.json');
  const text = JSON.stringify(table);
  let old = null;
  try {
    old = readFileSync(file, 'utf8');
  } catch (e) { /* not written yet */ }
  // Written only when it changes, so its time says when it last did.
  if (old !== text) writeFileSync(file, text);
}
