// The progress display's logic with a fake clock: what it draws, when it
// clears, and what reaches the log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
// Every language's texts (the page itself loads only the one it speaks).
import '../../web/src/translations.js';
import { lookup } from '../../web/src/text.js';

// live.js draws into the page when it loads; these tests use only the class.
globalThis.addEventListener ??= () => {};
const { ProgressDisplay } = await import('../../web/src/live.js');

class Clock {
  constructor() { this.t = 0; this.timers = new Map(); this.next = 1; }
  setTimeout(fn, ms) { const id = this.next++; this.timers.set(id, { at: this.t + ms, fn }); return id; }
  clearTimeout(id) { this.timers.delete(id); }
  advance(ms) {
    const until = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, x]) => x.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      due[1].fn();
    }
    this.t = until;
  }
}

function display() {
  const clock = new Clock();
  const shown = { status: '', badge: '', file: '', detail: '', value: 0, max: 1 };
  const logs = [];
  const d = new ProgressDisplay({
    draw: (v) => { for (const [k, x] of Object.entries(v)) if (x !== undefined) shown[k] = x; },
    log: (l) => logs.push(l),
    text: (k) => lookup('en', k),
    timers: clock,
    now: () => clock.t,
  });
  return { d, clock, shown, logs };
}

test('a finished phase clears 1.5 s later; a total of 0 never arms the clearing', () => {
  const { d, clock, shown } = display();
  d.handle({ phase: 'analysis', Done: 1, Total: 3, File: 'a.txt' });
  assert.deepEqual([shown.status, shown.badge, shown.value, shown.max, shown.file], ['Analysis: 1/3 (33%)', '1 / 3 (33%)', 1, 3, 'a.txt']);
  d.handle({ Done: 2, Total: 8, SpeedMBps: 2.5, File: 'b.txt' });  // a new phase starts afresh
  assert.deepEqual([shown.status, shown.max], ['Sync: 2/8 (25%) 2.50 MiB/s', 8]);
  d.handle({ Done: 0, Total: 0, File: 'c' });
  assert.equal(shown.max, 8);
  d.handle('not an object');
  d.handle([1]);
  clock.advance(5000);
  assert.equal(shown.badge, '0 / 0 (0%)');
  d.handle({ Done: 4, Total: 4, SpeedMBps: 1, File: 'd' });
  clock.advance(1499);
  assert.equal(shown.badge, '4 / 4 (100%)');
  clock.advance(1);
  assert.deepEqual([shown.status, shown.badge, shown.file, shown.value, shown.max], ['Ready', '0 / 0 (0%)', '', 0, 1]);
});

test('the page\'s own download keeps the bar: the analysis\'s clearing does not blank it', () => {
  const { d, clock, shown } = display();
  d.beginAnalysis();
  assert.equal(shown.status, 'Analysis running …');
  d.handle({ phase: 'analysis', Done: 2, Total: 2, File: 'x' });  // arms the 1.5 s clearing
  clock.advance(250);
  d.beginDownload([{ relative_path: 'x', size: 3 * 1048576 }, { relative_path: 'y', size: 1048576 }]);
  // The bar counts bytes: 4 MiB in all.
  assert.deepEqual([shown.status, shown.badge, shown.max], ['Starting synchronization …', '0 / 2 (0%)', 4 * 1048576]);
  // A straggling analysis message and the old clearing time both pass.
  d.handle({ phase: 'analysis', Done: 1, Total: 2, File: 'x' });
  clock.advance(5000);
  assert.deepEqual([shown.status, shown.badge], ['Starting synchronization …', '0 / 2 (0%)']);
  d.handle({ Done: 1, Total: 2, SpeedMBps: 1, ETA: 1e9, File: 'x' });
  assert.deepEqual([shown.status, shown.badge, shown.value], ['Sync: 1/2 (75%) 1.00 MiB/s', '1 / 2 (75%)', 3 * 1048576]);
  assert.equal(shown.detail, 'Done: 3.0 MiB · Left: 1.0 MiB · Time left: 0:01');
  clock.advance(10000);
  assert.equal(shown.badge, '1 / 2 (75%)');
  assert.ok(d.running);
});

test('the page\'s own download counts what came from the server: a continued part does not inflate the speed', () => {
  const { d, clock, shown } = display();
  const MiB = 1048576;
  d.beginDownload([{ relative_path: 'x', size: 600 * MiB }, { relative_path: 'y', size: 600 * MiB }]);
  clock.advance(1000);
  // x was 90 % there already: 60 MiB came in the first second, though its
  // whole size counts as done.
  d.handle({ Done: 1, Total: 2, SpeedMBps: 600, ETA: 1e9, File: 'x', Fetched: 60 * MiB });
  assert.equal(shown.status, 'Sync: 1/2 (50%) 60.00 MiB/s');
  assert.equal(shown.detail, 'Done: 600.0 MiB · Fetched: 60.0 MiB · Left: 600.0 MiB · Time left: 0:10');
  // A message that repeats a file counts it once.
  d.handle({ Done: 1, Total: 2, SpeedMBps: 600, ETA: 1e9, File: 'x', Fetched: 60 * MiB });
  assert.equal(shown.detail, 'Done: 600.0 MiB · Fetched: 60.0 MiB · Left: 600.0 MiB · Time left: 0:10');
});

test('an auto-sync phase change cancels the pending clearing of the phase before', () => {
  const { d, clock, shown } = display();
  d.handle({ phase: 'analysis', Done: 5, Total: 5, File: 'x' });
  clock.advance(1000);
  d.handle({ phase: 'download', Done: 1, Total: 3, SpeedMBps: 1, File: 'y' });
  clock.advance(1000);
  assert.equal(shown.badge, '1 / 3 (33%)');
});

test('auto-sync errors and outcomes reach the log, also while the page holds its own final state', () => {
  const { d, clock, shown, logs } = display();
  d.beginAnalysis();
  d.beginDownload([{ relative_path: 'x', size: 1 }]);
  // During the page's download: another series of an auto-sync cycle fails.
  d.handle({ phase: 'analysis', Done: 0, Total: 0, File: 'GT 3', error: 'AutoSync Analyse fehlgeschlagen' });
  assert.equal(shown.status, 'Starting synchronization …');
  shown.status = 'Synchronization complete';
  d.endRun(1200);
  // In the quiet time after the run: an up-to-date series and a finished auto-sync download.
  d.handle({ phase: 'analysis', Done: 0, Total: 0, File: 'Drift' });
  d.handle({ phase: 'download', Done: 2, Total: 2, SpeedMBps: 1, File: 'z' });
  d.handle({ phase: 'analysis', Done: 0, Total: 0, File: 'GT 4', error: 'AutoSync Analyse fehlgeschlagen' });
  assert.equal(shown.status, 'Synchronization complete');
  assert.deepEqual(logs, [
    'Error: AutoSync Analyse fehlgeschlagen',
    'Auto-sync, up to date: Drift',
    'Auto-sync, files downloaded: 2',
    'Error: AutoSync Analyse fehlgeschlagen',
  ]);
  clock.advance(1200);
  assert.equal(shown.status, 'Ready');
  assert.equal(d.running, false);
});

test('once the local server has gone, the cleared display says so instead of "Ready"', () => {
  const { d, clock, shown } = display();
  d.handle({ Done: 3, Total: 3, SpeedMBps: 1, File: 'x' });  // arms the clearing
  d.offline = true;
  clock.advance(1500);
  assert.deepEqual([shown.status, shown.badge], ['Velkar is not running', '0 / 0 (0%)']);
});

test('bytes in flight: a single large file moves the bar, the speed and the time left while it streams', () => {
  const { d, clock, shown } = display();
  const MiB = 1048576;
  d.beginDownload([{ relative_path: 'track.kn5', size: 420 * MiB }, { relative_path: 'ui.png', size: 4 * MiB }]);
  clock.advance(500);
  // The track was 120 MiB there already (a resumed download): that is no speed.
  d.handle({ Transfers: [{ File: 'track.kn5', Bytes: 120 * MiB, Size: 420 * MiB }], phase: 'transfer' });
  assert.deepEqual([shown.value, shown.badge, shown.file], [120 * MiB, '0 / 2 (28%)', 'track.kn5']);
  clock.advance(9500);
  d.handle({ Transfers: [{ File: 'track.kn5', Bytes: 220 * MiB, Size: 420 * MiB }, { File: 'ui.png', Bytes: 2 * MiB }],
             phase: 'transfer' });
  // 100 MiB arrived in 10 s since each file was first seen; 202 MiB still to come.
  assert.deepEqual([shown.status, shown.badge, shown.value], ['Sync: 0/2 (52%) 10.00 MiB/s', '0 / 2 (52%)', 222 * MiB]);
  assert.equal(shown.detail, 'Done: 222.0 MiB · Left: 202.0 MiB · Time left: 0:20');
  assert.equal(shown.file, 'track.kn5');
  // The small file ends: it counts once, at its size, and leaves the files in flight.
  d.handle({ Done: 1, Total: 2, SpeedMBps: 0.4, ETA: 0, File: 'ui.png', Fetched: 4 * MiB });
  assert.deepEqual([shown.value, shown.badge, shown.file], [224 * MiB, '1 / 2 (53%)', 'track.kn5']);
  // Names it never asked for, and another page's transfers, move nothing.
  d.handle({ Transfers: [{ File: 'other.bin', Bytes: 999 * MiB }], phase: 'transfer' });
  assert.equal(shown.value, 224 * MiB);
});

test('the progress line says what of the file being fetched was there already, in the page\'s language', async () => {
  const { transferNote, wordsFor } = await import('../../web/src/text.js');
  const { d, shown } = display();
  const MiB = 1048576;
  d.beginDownload([{ relative_path: 'track.kn5', size: 420 * MiB }, { relative_path: 'car.kn5', size: 140 * MiB }]);
  d.handle({ Transfers: [{ File: 'track.kn5', Bytes: 130 * MiB, Size: 420 * MiB, blocks: 0, resumed: 120 * MiB }],
             phase: 'transfer' });
  assert.match(shown.detail, / · resuming: 120 of 420 MiB already here$/);
  // The track ends; the car is fetched by blocks, 137 MiB of it from the old file.
  d.handle({ Done: 1, Total: 2, SpeedMBps: 1, ETA: 0, File: 'track.kn5', Fetched: 300 * MiB });
  d.handle({ Transfers: [{ File: 'car.kn5', Bytes: 40 * MiB, Size: 140 * MiB, blocks: 137 * MiB, resumed: 0 }],
             phase: 'transfer' });
  assert.match(shown.detail, / · fetching 3 MiB of 140 MiB by blocks$/);
  // A plain transfer (or a server that sends neither field) adds nothing.
  d.handle({ Transfers: [{ File: 'car.kn5', Bytes: 50 * MiB, Size: 140 * MiB }], phase: 'transfer' });
  assert.doesNotMatch(shown.detail, /resuming|blocks/);
  const de = wordsFor('de');
  assert.equal(transferNote(de, { size: 420 * MiB, resumed: 120.5 * MiB, blocks: 0 }), 'wird fortgesetzt: 121 von 420 MiB schon da');
  assert.equal(transferNote(de, { size: 140 * MiB, resumed: 0, blocks: 137.5 * MiB }), 'lädt 2,5 MiB von 140 MiB blockweise');
});
