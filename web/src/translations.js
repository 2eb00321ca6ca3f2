// Every language's table at once, for the tests and the build of the served
// language files (lang/<code>.json); the page itself loads English and the
// language it speaks only (languages.js).
import { addTextTable, LANGS, NBSP } from './languages.js';
import en from './lang/en.js';
import de from './lang/de.js';
import es from './lang/es.js';
import nl from './lang/nl.js';
import hu from './lang/hu.js';
import fr from './lang/fr.js';

export { LANGS, NBSP };
export const I18N = { en, de, es, nl, hu, fr };
for (const [code, table] of Object.entries(I18N)) addTextTable(code, table);
