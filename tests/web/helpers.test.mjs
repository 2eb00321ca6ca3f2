// The page's pure helpers and its translation table, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { I18N, LANGS } from '../../web/src/translations.js';
import {
  ByteTally, clockDuration, humanSize, isMarkup, lookup, messageKind, namesList, normalizeLang,
  fill, folderOfPath, progressView, seriesLoadedTexts, seriesNamesFrom, summaryOf, translateLogMessage, wordsFor,
} from '../../web/src/text.js';

test('translations: every language has every English key, markup only where meant', () => {
  const en = Object.keys(I18N.en);
  assert.deepEqual(Object.keys(I18N), LANGS.map((l) => l.code));
  assert.deepEqual(Object.keys(I18N), ['en', 'de', 'es', 'nl', 'hu', 'fr']);
  const problems = [];
  for (const [lang, table] of Object.entries(I18N)) {
    if (Object.keys(table).join() !== en.join()) problems.push(`${lang}: keys differ from English`);
    for (const [k, v] of Object.entries(table)) {
      const meant = ['howText', 'privacyText', 'resetConfirmHtml', 'acPickerBody1', 'trustResetConfirmHtml'].includes(k);
      if (isMarkup(v) !== meant) problems.push(`${lang}.${k}: markup ${isMarkup(v)}`);
      if (!v.trim()) problems.push(`${lang}.${k}: empty`);
    }
  }
  // French: a no-break space, never a plain one, before : ? ! ;
  for (const [k, v] of Object.entries(I18N.fr)) {
    if (/ [:?!;]/.test(v.replace(/<[^>]*>/g, ''))) problems.push(`fr.${k}: plain space before punctuation`);
  }
  assert.deepEqual(problems, []);
  assert.deepEqual([lookup('de', 'btnSynchronize'), lookup('xx', 'btnSynchronize'), lookup('en', 'noSuchKey')],
                   ['Synchronisieren', 'Synchronize', 'noSuchKey']);
  assert.deepEqual(['de', 'it', null, 'EN'].map(normalizeLang), ['de', 'en', 'en', 'en']);
});

test('sizes and durations', () => {
  const sizes = [0, 1023, 1536, 1048576 * 1.25, 2 * 1024 ** 5, 'x', undefined].map((v) => humanSize(v));
  assert.deepEqual(sizes, ['0 B', '1023 B', '1.5 KiB', '1.3 MiB', '2048.0 TiB', '0 B', '0 B']);
  assert.deepEqual([0, 59.4, 61, 3600 * 2 + 5, -3, 'x'].map(clockDuration), ['0:00', '0:59', '1:01', '2:00:05', '0:00', '0:00']);
});

test('series lists in every shape, and the texts after loading', () => {
  const cases = [
    [['B', 'A'], ['B', 'A']],
    [[{ folder: 'GT 3', id: 'gt3', name: 'GT 3' }, { name: 'Drift' }, { id: 7, name: '' }], ['GT 3', 'gt3', 'Drift']],
    ['["X","Y"]', ['X', 'Y']],
    [' X , ,Y ', ['X', 'Y']],
    ['{"a":1}', []],
    [null, []],
    ['null', []],
  ];
  for (const [input, want] of cases) assert.deepEqual(seriesNamesFrom(input), want, JSON.stringify(input));
  assert.deepEqual(namesList('A\nB, C'), ['A', 'B', 'C']);
  assert.deepEqual(namesList(['A', 3]), ['A']);
  const twelve = ['GT 3', ...Array.from({ length: 11 }, (_, i) => `Series ${i + 1}`)];
  assert.deepEqual(seriesLoadedTexts(twelve), {
    status: '12 series loaded — GT 3, Series 1, Series 2, Series 3, Series 4 and 7 more',
    title: twelve.join(', '),
    log: '12 — GT 3, Series 1, Series 2, Series 3, Series 4 …',
  });
  assert.equal(seriesLoadedTexts(['A', 'B']).status, '2 series loaded — A, B');
});

test('summary: server fields, capitalised twins, then what the list says', () => {
  const files = [{ size: 1024 }, { size: 512 }, {}];
  assert.deepEqual(summaryOf({ missing_files: 0, hash_mismatches: 2, total_bytes_needed: 2048 }, files),
                   { missing: '0', mismatch: '2', volume: '2.0 KiB' });
  assert.deepEqual(summaryOf({ MissingFiles: 5, HashMismatches: 1, TotalBytesNeed: 1 }, files),
                   { missing: '5', mismatch: '1', volume: '1 B' });
  assert.deepEqual(summaryOf({ missing_files: null }, files), { missing: '3', mismatch: '0', volume: '1.5 KiB' });
});

test('log lines in their fixed English forms are shown in the current language', () => {
  const de = (k) => lookup('de', k);
  assert.equal(translateLogMessage('Series loaded: 3 — A', de), 'Serien geladen: 3 — A');
  assert.equal(translateLogMessage('Error: boom', de), 'Fehler: boom');
  assert.equal(translateLogMessage('Analysis: all up to date - whatever', de), de('analysisUpToDate'));
  assert.equal(translateLogMessage('Analysis: all up to date - no sync required. — GT 3', de),
               de('analysisUpToDate') + ' — GT 3');
  assert.equal(translateLogMessage('Setup not completed.', de), de('setupNotCompleted'));
  assert.equal(translateLogMessage('anything else', de), 'anything else');
});

test('event messages: what they show and where they come from', () => {
  const cases = [
    [{ phase: 'analysis', Done: 1, Total: 3, File: 'a.txt' }, 'analysis', 'Analysis: 1/3 (33%)', '1 / 3 (33%)'],
    [{ Done: 2, Total: 8, SpeedMBps: 2.5, ETA: 1e9, File: 'b' }, 'download', 'Sync: 2/8 (25%) 2.50 MiB/s', '2 / 8 (25%)'],
    [{ phase: 'download', Done: 1, Total: 2, SpeedMBps: 1, File: 'c' }, 'autosync-download', 'Sync: 1/2 (50%) 1.00 MiB/s', '1 / 2 (50%)'],
    [{ phase: 'analysis', Done: 0, Total: 0, File: 'GT 3', error: 'AutoSync Analyse fehlgeschlagen' }, 'autosync-failed',
     'Analysis: 0/0 (0%)', '0 / 0 (0%)'],
    [{ phase: 'analysis', Done: 0, Total: 0, File: 'GT 3' }, 'autosync-uptodate', 'Analysis: 0/0 (0%)', '0 / 0 (0%)'],
    [{ Done: '2', Total: null, File: null }, 'download', 'Sync: 2/0 (0%) ', '2 / 0 (0%)'],
  ];
  for (const [msg, kind, status, badge] of cases) {
    assert.equal(messageKind(msg), kind, JSON.stringify(msg));
    const v = progressView(msg);
    assert.deepEqual([v.status, v.badge], [status, badge], JSON.stringify(msg));
  }
  assert.equal(progressView({ File: null }).file, '');
});

test('the words of a language: counts by its plural rules, numbers in its format', () => {
  const files = (lang, n) => wordsFor(lang).tp('nFiles', n);
  assert.deepEqual([0, 1, 2, 1234].map((n) => files('en', n)), ['0 files', '1 file', '2 files', '1,234 files']);
  assert.deepEqual([1, 2].map((n) => files('de', n)), ['1 Datei', '2 Dateien']);
  // French counts 0 and 1 as one; Hungarian keeps the noun singular.
  assert.deepEqual([0, 1, 2].map((n) => files('fr', n)), ['0 fichier', '1 fichier', '2 fichiers']);
  assert.deepEqual([1, 5].map((n) => files('hu', n)), ['1 fájl', '5 fájl']);
  const size = 141 * 1048576;
  assert.deepEqual(['en', 'de', 'fr', 'hu', 'nl', 'es'].map((l) => wordsFor(l).size(size)),
                   ['141.0 MiB', '141,0 MiB', '141,0 MiB', '141,0 MiB', '141,0 MiB', '141,0 MiB']);
  assert.equal(wordsFor('de').size(1023), '1023 B');
  const de = wordsFor('de');
  assert.equal(progressView({ Done: 2, Total: 8, SpeedMBps: 2.5 }, de).status, 'Abgleich: 2/8 (25 %) 2,50 MiB/s');
  assert.equal(progressView({ phase: 'analysis', Done: 1, Total: 4 }, de).status, 'Analyse: 1/4 (25 %)');
  assert.equal(seriesLoadedTexts(['A'], de).status, '1 Serie geladen — A');
  assert.equal(seriesLoadedTexts(['A', 'B', 'C', 'D', 'E', 'F'], de).status,
               '6 Serien geladen — A, B, C, D, E und 1 weitere');
  assert.equal(summaryOf({ total_bytes_needed: 1536 }, [], de).volume, '1,5 KiB');
  assert.equal(fill('{a} and {b}', { a: 1 }), '1 and {b}');
  assert.deepEqual(['C:\\Games\\AC\\AssettoCorsa.exe', '/g/ac/AssettoCorsa.exe'].map(folderOfPath), ['C:\\Games\\AC', '/g/ac']);
  // Every counted text has its "other" form in every language.
  for (const lang of LANGS.map((l) => l.code)) {
    for (const k of Object.keys(I18N.en).filter((x) => x.endsWith('_one'))) {
      assert.ok(I18N[lang][k.replace(/_one$/, '_other')], `${lang}.${k}`);
    }
  }
});

test('bytes of a download: each named file counts once, unknown names not at all', () => {
  const tally = new ByteTally([{ relative_path: 'a', size: 100 }, { relative_path: 'b', size: 50 }, { relative_path: 'c' }]);
  assert.deepEqual([tally.total, tally.done, tally.left], [150, 0, 150]);
  for (const p of ['a', 'a', 'zzz']) tally.finish(p);
  assert.deepEqual([tally.done, tally.left], [100, 50]);
  tally.finish('b');
  assert.deepEqual([tally.done, tally.left], [150, 0]);
});
