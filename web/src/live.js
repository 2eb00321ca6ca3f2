// Live progress: the event connection and the progress display it drives.
import { t, words } from './i18n.js';
import { _log } from './log.js';
import { ByteTally, clockDuration, messageKind, num, progressView, transferNote, wordsFor } from './text.js';

// The display's own logic, apart from the page: it is handed how to draw,
// how to log and the timers, so it runs under node's test runner as well.
//
// Events of every run reach every page: this page's own analysis and
// download, runs started elsewhere and auto-sync cycles. Errors and
// auto-sync outcomes always go to the log; only the drawing of the bar is
// held back while this page shows the end of its own run.
export class ProgressDisplay {
  constructor({ draw, log, text, words = () => wordsFor('en'), timers = globalThis, now = () => Date.now() }) {
    this.draw = draw;
    this.log = log;
    this.t = text;
    this.w = words;
    this.timers = timers;
    this.now = now;
    this.phase = null;       // phase of the last message shown
    this.clearTimer = null;  // pending clearing after a finished run
    this.quietUntil = 0;     // this page's final state stays until then
    this.own = null;         // this page's run: { step: 'analysis'|'download', tally }
    this.offline = false;    // the local server has gone: the idle text says so
    this.onRun = null;       // hears the "run" messages (a run started or ended)
    this.followed = null;    // another window's synchronisation this page shows
  }

  cancelClearing() {
    if (this.clearTimer) this.timers.clearTimeout(this.clearTimer);
    this.clearTimer = null;
  }

  clearAfter(ms) {
    this.cancelClearing();
    this.clearTimer = this.timers.setTimeout(() => {
      this.clearTimer = null;
      this.phase = null;
      this.clear();
    }, ms);
  }

  clear() {
    const status = this.t(this.offline ? 'notRunning' : 'statusReady');
    this.draw({ value: 0, max: 1, badge: '0 / 0 (0%)', status, file: '', detail: '' });
  }

  // Immediate clearing that also forgets the phase (a new run of the bar).
  reset() {
    this.cancelClearing();
    this.phase = null;
    this.clear();
  }

  handle(msg) {
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const kind = messageKind(msg);
    if (typeof msg.error === 'string' && msg.error) this.log(this.t('errorPrefix') + ' ' + msg.error);
    if (kind === 'autosync-uptodate') this.log(this.t('autosyncUpToDatePrefix') + ' ' + String(msg.File || ''));
    if (kind === 'autosync-download' && num(msg.Total) > 0 && num(msg.Done) >= num(msg.Total)) {
      this.log(this.t('autosyncDownloadedPrefix') + ' ' + num(msg.Total));
    }

    if (kind === 'transfer') {
      this.transfers(msg);
      return;
    }
    // A run started or ended: the page's own business, not the bar's.
    if (kind === 'run') {
      if (this.onRun) this.onRun(msg);
      return;
    }
    if (this.now() < this.quietUntil) return;
    // During this page's download the bar is its own: analysis messages are
    // stragglers of the analysis before it, and auto-sync (which names its
    // phase) is only logged.
    if (this.own && this.own.step === 'download' && kind !== 'download') return;
    const phase = typeof msg.phase === 'string' && msg.phase ? msg.phase : 'download';
    if (phase !== this.phase) {
      this.cancelClearing();
      this.phase = phase;
      this.clear();
    }
    if (this.followed && !this.own && (kind === 'download' || kind === 'autosync-download')) {
      const f = this.followed;
      const file = String(msg.File || '');
      f.done = Math.max(f.done, num(msg.Done));
      f.doneBytes += f.sizes.get(file) || 0;
      f.sizes.delete(file);
      f.inFlight = 0;
      this.drawFollowed(file);
      return;
    }
    const ownDownload = this.own && this.own.step === 'download' && kind === 'download';
    // Two files that end at once may be told in either order: the count
    // never goes back.
    if (ownDownload && this.own.last && num(msg.Done) < this.own.last.Done) msg = { ...msg, Done: this.own.last.Done };
    const detail = ownDownload ? this.detail(msg) : undefined;
    // The page's own download shows the speed of what came from the server:
    // a continued part finishes at once, and counting its whole size would
    // show a speed (and a time left) that nothing else of the run keeps up.
    const v = progressView(ownDownload && this.own.fetchedSpeed !== null ? { ...msg, SpeedMBps: this.own.fetchedSpeed }
                                                                         : msg, this.w(), ownDownload ? this.own.tally.pct : null);
    const out = { badge: v.badge, status: v.status, file: v.file, value: v.done };
    if (v.total > 0) out.max = v.total;
    if (ownDownload) {
      // The bar by bytes over the whole batch; the file named is one still coming.
      this.own.last = { Done: v.done, Total: v.total };
      Object.assign(out, this.byBytes());
      if (this.own.tally.current) out.file = this.own.tally.current;
    }
    if (detail !== undefined) out.detail = detail;
    this.draw(out);
    if (v.total > 0 && v.done >= v.total) this.clearAfter(1500);
  }

  byBytes() {
    const tally = this.own.tally;
    return tally.total > 0 ? { value: tally.done + tally.inFlight, max: tally.total } : {};
  }

  // A synchronisation another window or auto-sync started ({ files, bytes } of its
  // batch): its files' messages move this page's bar too, by bytes where the
  // files still streaming tell them. Ends with the next run of this page's own.
  follow(run) {
    this.followed = { files: num(run && run.files), total: num(run && run.bytes), sizes: new Map(), done: 0, doneBytes: 0,
                      inFlight: 0 };
  }

  drawFollowed(file) {
    const f = this.followed;
    const value = Math.min(f.doneBytes + f.inFlight, f.total);
    const pct = f.total > 0 ? Math.floor((value * 100) / f.total) : f.files > 0 ? Math.round((f.done * 100) / f.files) : 0;
    const v = progressView({ Done: f.done, Total: f.files }, this.w(), pct);
    const out = { badge: v.badge, status: v.status, value: f.total > 0 ? value : f.done, max: f.total > 0 ? f.total : Math.max(f.files, 1) };
    if (file !== undefined) out.file = file;
    this.draw(out);
  }

  // Files still streaming (a "transfer" message, at most twice a second):
  // during this page's download the bar, the percentage, the speed and the
  // time left move inside a large file; otherwise only the file is named.
  transfers(msg) {
    if (this.now() < this.quietUntil) return;
    if (this.followed && !this.own && Array.isArray(msg.Transfers)) {
      let inFlight = 0;
      for (const t of msg.Transfers) {
        if (!t || typeof t.File !== 'string') continue;
        this.followed.sizes.set(t.File, num(t.Size));
        inFlight += num(t.Bytes);
      }
      this.followed.inFlight = inFlight;
      const first = msg.Transfers[0];
      this.drawFollowed(first && typeof first.File === 'string' ? first.File : undefined);
      return;
    }
    if (!this.own || this.own.step !== 'download') {
      const first = Array.isArray(msg.Transfers) && msg.Transfers[0];
      if (first && typeof first.File === 'string' && this.phase === 'download') this.draw({ file: first.File });
      return;
    }
    const tally = this.own.tally;
    tally.stream(msg.Transfers);
    const last = this.own.last || { Done: 0, Total: tally.sizes.size };
    const secs = (this.now() - this.own.started) / 1000;
    const moved = (tally.fetchedKnown ? tally.fetched : tally.done) + tally.arrivedInFlight;
    const speed = secs > 0 ? moved / 1048576 / secs : 0;
    const v = progressView({ ...last, SpeedMBps: speed }, this.w(), tally.pct);
    this.draw({ badge: v.badge, status: v.status, file: tally.current || undefined, detail: this.bytesDetail(speed),
                ...this.byBytes() });
  }

  bytesDetail(speed) {
    const tally = this.own.tally;
    const eta = speed > 0 ? tally.left / 1048576 / speed : 0;
    return `${this.t('detailDone')} ${this.w().size(tally.done + tally.inFlight)} · ${this.t('detailLeft')} ` +
           `${this.w().size(tally.left)} · ${this.t('detailTime')} ${clockDuration(eta)}${this.noteOfCurrent()}`;
  }

  // " · resuming: 120 of 420 MiB already here" for the file named, or ''.
  noteOfCurrent() {
    const note = transferNote(this.w(), this.own.tally.currentNote);
    return note ? ' · ' + note : '';
  }

  // Bytes done and left, and the time left. When the server tells what came
  // over the line (Fetched), that is shown too, and speed and time left are
  // reckoned from it rather than from the sizes of the finished files.
  detail(msg) {
    const tally = this.own.tally;
    tally.finish(String(msg.File || ''), msg.Fetched);
    let eta = num(msg.ETA) / 1e9;
    let fetched = '';
    this.own.fetchedSpeed = null;
    if (tally.fetchedKnown) {
      const secs = (this.now() - this.own.started) / 1000;
      const speed = secs > 0 ? tally.fetched / 1048576 / secs : 0;
      this.own.fetchedSpeed = speed;
      eta = speed > 0 ? tally.left / 1048576 / speed : 0;
      fetched = `${this.t('detailFetched')} ${this.w().size(tally.fetched)} · `;
    }
    return `${this.t('detailDone')} ${this.w().size(tally.done + tally.inFlight)} · ${fetched}${this.t('detailLeft')} ` +
           `${this.w().size(tally.left)} · ${this.t('detailTime')} ${clockDuration(eta)}${this.noteOfCurrent()}`;
  }

  // This page's run: its analysis starts.
  beginAnalysis() {
    this.followed = null;
    this.quietUntil = 0;
    this.own = { step: 'analysis', tally: null };
    this.reset();
    this.draw({ status: this.t('analysisRunning'), file: '' });
  }

  // This page's download starts: a new run of the bar, so a clearing still
  // pending from the analysis must not blank it.
  beginDownload(files) {
    this.cancelClearing();
    this.own = { step: 'download', tally: new ByteTally(files), started: this.now(), fetchedSpeed: null };
    this.phase = 'download';
    const total = files.length;
    const bytes = this.own.tally.total;
    this.draw({ value: 0, max: bytes > 0 ? bytes : Math.max(total, 1), badge: `0 / ${total} (0%)`, status: this.t('startingSync'),
                file: '', detail: '' });
  }

  // This page's run has ended: its last state (drawn by the caller) stays
  // for ms, whatever late messages of the run arrive, then the bar clears.
  endRun(ms) {
    this.own = null;
    this.followed = null;
    this.cancelClearing();
    this.quietUntil = this.now() + ms;
    this.clearTimer = this.timers.setTimeout(() => {
      this.clearTimer = null;
      this.quietUntil = 0;
      this.phase = null;
      this.clear();
    }, ms);
  }

  get running() {
    return this.own !== null;
  }
}

function drawOnPage(view) {
  const bar = document.getElementById('bar');
  if (bar) {
    if (view.max !== undefined) bar.max = view.max;
    if (view.value !== undefined) bar.value = view.value;
  }
  const set = (id, text) => {
    const el = document.getElementById(id);
    if (el && text !== undefined && el.textContent !== text) el.textContent = text;
  };
  set('progressBadge', view.badge);
  set('statusText', view.status);
  set('progressDetail', view.detail);
  const file = document.getElementById('statusFile');
  if (file && view.file !== undefined) {
    file.textContent = view.file;
    file.title = view.file;
  }
}

export const progress = new ProgressDisplay({ draw: drawOnPage, log: _log, text: t, words });

// The event connection: opened once per page load, never reopened. When it
// closes, the local server has gone (stopped, or the tool quit): the page
// says so rather than failing on the next click.
export function initWebSocket() {
  try {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(scheme + '://' + location.host + '/ws');
    ws.onopen = () => _log(t('wsConnected'));
    ws.onclose = () => {
      _log(t('wsDisconnected'));
      if (!pageLeaving) showNotRunning();
    };
    ws.onerror = (e) => console.error('WS-Error', e);
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        console.warn('WS: invalid JSON', ev.data);
        return;
      }
      progress.handle(msg);
    };
  } catch (e) {
    console.error('WebSocket init failed', e);
  }
}

let pageLeaving = false;
addEventListener('pagehide', () => { pageLeaving = true; });

export function showNotRunning() {
  progress.offline = true;
  progress.reset();
  _log(t('notRunning'));
}
