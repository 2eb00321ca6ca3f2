// What the page says of runs the server kept, and of the plan before one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import '../../web/src/translations.js';
import { endStateTexts, messageKind, planOf, wordsFor } from '../../web/src/text.js';

const NOW = Date.UTC(2027, 0, 3, 12, 0);
const record = (over) => ({ series: 'GT 3', mode: 'page', at: NOW - 60000, result: 'up_to_date', files_updated: 0,
                            files_left: 0, bytes_fetched: 0, bytes_total: 0, removed: 0, kept_aside: 0, restored: 0,
                            error_kind: '', ...over });
const board = (last, lastChange = null, auto = { enabled: false }) => ({
  running: null, series: [{ series: 'GT 3', last, last_change: lastChange }], auto_sync: auto,
});
const T = '\\d\\d:\\d\\d';

test('end state: how the last run ended and what the last change did, in each language', () => {
  const change = record({ mode: 'auto', result: 'updated', files_updated: 3, bytes_fetched: 5 * 1048576,
                          bytes_total: 143 * 1048576, removed: 1, kept_aside: 2 });
  const cases = [
    ['en', board(record(), change), /^Up to date — checked \d\d:\d\d \(Synchronize\)$/, 'ok',
      new RegExp(`^Last change ${T} \\(auto-sync\\): 3 files updated, fetched 5\\.0 MiB of 143\\.0 MiB, 1 file removed, 2 changed files kept in the backup folder$`)],
    ['de', board(record({ result: 'stopped', files_left: 1 })), new RegExp(`^Noch 1 Datei zu laden — letzter Lauf ${T} \\(Synchronisieren\\)$`), 'warn', /^$/],
    ['de', board(record({ files_left: 4, result: 'stopped' })), /^Noch 4 Dateien zu laden/, 'warn', /^$/],
    ['hu', board(record(), record({ result: 'updated', files_updated: 2, bytes_total: 1536, bytes_fetched: 1536 })),
      /^Naprakész/, 'ok', /: 2 fájl frissítve, 1,5 KiB$/],
    ['fr', board(record({ result: 'failed', error_kind: 'unreachable' })),
      new RegExp(`^La dernière exécution a échoué ${T} \\(Synchroniser\\)\u00a0: unreachable-title$`), 'fail', /^$/],
    ['en', board(record({ result: 'failed', error_kind: 'weird' })), /: Something went wrong\.|: [^:]+$/, 'fail', /^$/],
  ];
  for (const [lang, b, head, tone, changeText] of cases) {
    const out = endStateTexts(b, 'GT 3', wordsFor(lang), NOW, (k) => (k === 'unreachable' ? 'unreachable-title' : ''));
    assert.match(out.head, head, lang);
    assert.equal(out.tone, tone, lang);
    assert.match(out.change, changeText, lang);
  }
  // Another series, or nothing kept: nothing to say.
  assert.deepEqual(endStateTexts(board(record()), 'Drift', wordsFor('en'), NOW), { head: '', tone: '', change: '', auto: '' });
  assert.deepEqual(endStateTexts(null, 'GT 3', wordsFor('en'), NOW), { head: '', tone: '', change: '', auto: '' });
});

test('auto-sync line: why it waits, else its last and next run', () => {
  const auto = (state, next = 0) => ({ enabled: true, state, next_run: next });
  const lines = [
    [auto('waiting_for_game'), 'en', /^Auto-sync is waiting for Assetto Corsa to close\.$/],
    [auto('quiet_hours'), 'de', /^Auto-Sync wartet auf das Ende der Ruhezeit\.$/],
    [auto('idle', NOW + 15 * 60000), 'en', new RegExp(`^Auto-sync: last run ${T} · next run ${T}$`)],
    [{ enabled: false, state: 'idle', next_run: NOW }, 'en', /^$/],
  ];
  for (const [a, lang, re] of lines) {
    assert.match(endStateTexts(board(record({ mode: 'auto' }), null, a), 'GT 3', wordsFor(lang), NOW).auto, re, a.state);
  }
});

test('plan: what asks first, what is only told, and the room', () => {
  const files = [{ relative_path: 'a', size: 10 }, { relative_path: 'b', size: 30 }];
  const rm = [{ relative_path: 'old', action: 'remove', restores_original: false }];
  const cases = [
    [{ removals: rm, removals_held: '' }, { confirm: true, removals: 1, many: false }],
    [{ removals: rm, removals_held: 'many' }, { confirm: true, removals: 1, many: true }],
    // Held for a doubt: nothing to remove, nothing to ask.
    [{ removals: rm, removals_held: 'no_ledger' }, { confirm: false, removals: 0, many: false }],
    [{ local_edits: ['mine'] }, { confirm: true, removals: 0, many: false }],
    [{ originals_kept: ['base'], conflicts: [{ relative_path: 'x', other_series: 'Drift', kept: 'other' }] },
      { confirm: false, removals: 0, many: false }],
  ];
  for (const [result, want] of cases) {
    const p = planOf(result, files);
    assert.deepEqual({ confirm: p.needsConfirm, removals: p.removals.length, many: p.manyHeld }, want, JSON.stringify(result));
    assert.equal(p.bytes, 40);
  }
  assert.equal(planOf({ space_needed: 50, space_free: 40 }, files).spaceShort, true);
  assert.equal(planOf({ space_needed: 50, space_free: -1 }, files).spaceShort, false);
  assert.equal(planOf({}, files).spaceShort, false);
  // The estimate of what blocks fetch: only files being fetched, never more than their size.
  const blocks = planOf({ by_blocks: [{ relative_path: 'b', size: 30, fetch: 4 }, { relative_path: 'gone', size: 9, fetch: 1 }] }, files);
  assert.deepEqual([blocks.blocksSize, blocks.blocksFetch], [30, 4]);
  const odd = planOf({ by_blocks: [{ relative_path: 'a', size: 10, fetch: 1e12 }, null, { relative_path: 'b', size: 'x' }] }, files);
  assert.deepEqual([odd.blocksSize, odd.blocksFetch], [10, 10]);
  assert.deepEqual([planOf({}, files).blocksSize, planOf({ by_blocks: 'x' }, files).blocksSize], [0, 0]);
  assert.equal(messageKind({ phase: 'run', State: 'ended' }), 'run');
});
