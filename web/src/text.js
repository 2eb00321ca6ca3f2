// Pure helpers of the page: no DOM, no network, no timers. They are tested
// with node's own test runner (tests/web/).
import { LANGS, textTable } from './languages.js';

export function normalizeLang(code) {
  return LANGS.some((l) => l.code === code) ? code : 'en';
}

// The text of a key in a language, else in English, else the key itself.
export function lookup(lang, key) {
  const table = textTable(lang) || textTable('en');
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  const en = textTable('en');
  if (Object.prototype.hasOwnProperty.call(en, key)) return en[key];
  return key;
}

// A text is markup when it holds a tag start or a named entity.
export function isMarkup(text) {
  return /<[A-Za-z0-9_]/.test(text) || /&[a-z]+;/i.test(text);
}

// A text with {name} placeholders filled in; an unknown name stays as it is.
export function fill(text, vars = {}) {
  return String(text).replace(/\{(\w+)\}/g, (m, name) => (Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m));
}

// The folder of a path: all before its last slash or backslash.
export function folderOfPath(p) {
  const s = String(p || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i > 0 ? s.slice(0, i) : s;
}

// A number with a fixed count of decimals in a language's own way ("141,0"
// in German); English as JavaScript writes it, without grouping.
const fixedFormats = new Map();
export function formatFixed(v, digits, lang = 'en') {
  if (lang === 'en') return v.toFixed(digits);
  const key = lang + digits;
  if (!fixedFormats.has(key)) {
    fixedFormats.set(key, new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits,
                                                        useGrouping: false }));
  }
  return fixedFormats.get(key).format(v);
}

export function humanSize(bytes = 0, lang = 'en') {
  let v = Number(bytes);
  if (!Number.isFinite(v)) v = 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  // Whole bytes have no fraction: "84 B", not "84.0 B".
  return (i === 0 ? formatFixed(Math.round(v), 0, lang) : formatFixed(v, 1, lang)) + ' ' + units[i];
}

// The key of a counted text for n in a language: key_one, key_few, … as the
// language's plural rules name n's form, else key_other.
const pluralRules = new Map();
export function pluralKey(lang, key, n) {
  if (!pluralRules.has(lang)) pluralRules.set(lang, new Intl.PluralRules(lang));
  const form = key + '_' + pluralRules.get(lang).select(n);
  const table = textTable(lang) || textTable('en');
  return Object.prototype.hasOwnProperty.call(table, form) ? form : key + '_other';
}

// The page's words in one language: texts by key, with placeholders and by
// count, and numbers and sizes in the language's format.
export function wordsFor(lang) {
  const t = (key) => lookup(lang, key);
  return {
    lang,
    t,
    tf: (key, vars) => fill(t(key), vars),
    // {n} is the count, written in the language's format.
    tp: (key, n, vars = {}) => fill(t(pluralKey(lang, key, n)), { ...vars, n: new Intl.NumberFormat(lang).format(n) }),
    size: (bytes) => humanSize(bytes, lang),
    fixed: (v, digits) => formatFixed(v, digits, lang),
  };
}
const ENGLISH = wordsFor('en');

export function mkSafe(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0;
}

// A size in few digits ("2.5 MiB", "140 MiB"); with unitOf, the number alone
// in the unit that unitOf is written in ("120" of "420 MiB").
function compactSize(bytes, lang, unitOf = bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  for (let u = Math.max(0, num(unitOf)); u >= 1024 && i < units.length - 1; u /= 1024) i++;
  const v = Math.max(0, num(bytes)) / 1024 ** i;
  const text = new Intl.NumberFormat(lang, { maximumFractionDigits: v < 10 && i > 0 ? 1 : 0, useGrouping: false }).format(v);
  return unitOf === bytes ? text + ' ' + units[i] : text;
}

// The words for what is special about a file being fetched (see
// ByteTally.currentNote): "resuming: 120 of 420 MiB already here",
// "fetching 3 MiB of 140 MiB by blocks"; '' for a plain transfer.
export function transferNote(words, note) {
  if (!note || !(note.size > 0)) return '';
  const size = compactSize(note.size, words.lang);
  if (note.resumed > 0) return words.tf('transferResuming', { have: compactSize(note.resumed, words.lang, note.size), size });
  if (note.blocks > 0) return words.tf('transferByBlocks', { part: compactSize(note.size - note.blocks, words.lang), size });
  return '';
}

// Seconds as "m:ss" or "h:mm:ss".
export function clockDuration(seconds) {
  const s = Math.max(0, Math.round(num(seconds)));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

// English log messages that the log shows in the current language (their
// English forms are what callers pass; see _log).
const LOG_PREFIXES = [
  ['Series loaded:', 'seriesLoadedPrefix'],
  ['Reset response:', 'resetResponsePrefix'],
  ['setup/current attempt failed:', 'setupCurrentFailedPrefix'],
  ['Error:', 'errorPrefix'],
];
const LOG_WHOLE = {
  'Native selection saved. config.json updated.': 'nativeSelectionSaved',
  'Config found. Configuration file loaded successfully.': 'configFound',
  'No path in config.json. Opening settings.': 'noPathOpeningSettings',
  'Synchronization completed': 'syncComplete',
  'Setup not completed - limited functionality.': 'setupNotCompletedLimited',
  'Setup not completed.': 'setupNotCompleted',
  'Setup not completed (after reset).': 'setupNotCompletedAfterReset',
};

export function translateLogMessage(msg, t) {
  for (const [prefix, key] of LOG_PREFIXES) {
    if (msg.startsWith(prefix)) return t(key) + msg.slice(prefix.length);
  }
  if (msg.startsWith('Analysis: all up to date')) {
    // A detail after the whole English text (the series) stays.
    const whole = lookup('en', 'analysisUpToDate');
    return t('analysisUpToDate') + (msg.startsWith(whole) ? msg.slice(whole.length) : '');
  }
  if (Object.prototype.hasOwnProperty.call(LOG_WHOLE, msg)) return t(LOG_WHOLE[msg]);
  return msg;
}

// Names from a series list in any of its shapes; [] when there are none.
export function seriesNamesFrom(data) {
  if (typeof data === 'string') {
    let parsed;
    try {
      parsed = JSON.parse(data);
    } catch (e) {
      return data.split(',').map((s) => s.trim()).filter(Boolean);
    }
    return Array.isArray(parsed) ? seriesNamesFrom(parsed) : [];
  }
  if (!Array.isArray(data)) return [];
  if (data.every((x) => typeof x === 'string')) return data.slice();
  const names = [];
  for (const item of data) {
    if (typeof item === 'string') names.push(item);
    else if (item && typeof item === 'object') {
      for (const k of ['folder', 'id', 'name']) if (typeof item[k] === 'string') names.push(item[k]);
    }
  }
  return [...new Set(names)].filter(Boolean);
}

// Offered auto-sync names: a list, a JSON list as text, or lines/commas.
export function namesList(value) {
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch (e) {
      value = value.split(/[\r\n,]+/).map((s) => s.trim()).filter(Boolean);
    }
  }
  return Array.isArray(value) ? value.filter((x) => typeof x === 'string') : [];
}

export const seriesCollator = new Intl.Collator('en', { numeric: true });

// The status line after loading: the count and at most five names.
export function seriesLoadedTexts(names, w = ENGLISH) {
  const first = names.slice(0, 5).join(', ');
  const short = names.length <= 5 ? first : w.tf('seriesAndMore', { names: first, n: names.length - 5 });
  return {
    status: w.tp('seriesLoadedStatus', names.length, { names: short }),
    title: names.join(', '),
    log: `${names.length} — ${first}${names.length > 5 ? ' …' : ''}`,
  };
}

// A field of the analysis result, or its capitalised twin; undefined when
// neither is there (null counts as absent).
export function field(obj, name, alt) {
  if (obj && obj[name] !== undefined && obj[name] !== null) return obj[name];
  if (obj && obj[alt] !== undefined && obj[alt] !== null) return obj[alt];
  return undefined;
}

export function filesOf(result) {
  const list = field(result, 'files_to_update', 'FilesToUpdate');
  return Array.isArray(list) ? list : [];
}

export function sizeOf(file) {
  return file && typeof file.size === 'number' ? file.size : 0;
}

// The three summary badges of an analysis result.
export function summaryOf(result, files, w = ENGLISH) {
  const missing = field(result, 'missing_files', 'MissingFiles');
  const mismatch = field(result, 'hash_mismatches', 'HashMismatches');
  let bytes = field(result, 'total_bytes_needed', 'TotalBytesNeed');
  if (bytes === undefined) bytes = files.reduce((sum, f) => sum + sizeOf(f), 0);
  return {
    missing: mkSafe(missing === undefined ? files.length : missing),
    mismatch: mkSafe(mismatch === undefined ? 0 : mismatch),
    volume: w.size(bytes),
  };
}

// What the progress display shows for one event message, in the words of
// the page's language.
// pct, when given, stands for the share of files done (the page's own
// download counts it by bytes).
export function progressView(msg, w = ENGLISH, pctOf = null) {
  const done = num(msg.Done);
  const total = num(msg.Total);
  const pct = pctOf !== null ? pctOf : total > 0 ? Math.round((done * 100) / total) : 0;
  let status;
  if (msg.phase === 'analysis') {
    status = w.tf('statusAnalysis', { done, total, pct });
  } else {
    const speed = typeof msg.SpeedMBps === 'number' ? w.fixed(msg.SpeedMBps, 2) + ' MiB/s' : '';
    status = w.tf('statusSync', { done, total, pct, speed });
  }
  return { done, total, pct, badge: `${done} / ${total} (${pct}%)`, status, file: mkSafe(msg.File) };
}

// Where an event message comes from. The page's own download sends no
// phase; auto-sync names its phase. An analysis message with a total of 0
// is an auto-sync outcome for a series (a real analysis has one message per
// manifest entry, so its total is at least 1).
export function messageKind(msg) {
  const phase = typeof msg.phase === 'string' && msg.phase ? msg.phase : 'download';
  if (phase === 'analysis' && num(msg.Total) === 0) {
    return typeof msg.error === 'string' && msg.error ? 'autosync-failed' : 'autosync-uptodate';
  }
  if (msg.phase === 'download') return 'autosync-download';
  if (msg.phase === 'transfer') return 'transfer';
  if (msg.phase === 'run') return 'run';
  return phase === 'analysis' ? 'analysis' : 'download';
}

// Bytes of a download as its per-file messages arrive: the sizes of the
// files named so far, against the sizes of all files asked for, and the
// bytes that came from the server for them (messages that carry Fetched;
// less than the sizes when kept parts were continued).
export class ByteTally {
  constructor(files) {
    this.total = 0;
    this.sizes = new Map();
    for (const f of files) {
      const p = f && typeof f.relative_path === 'string' ? f.relative_path : '';
      this.sizes.set(p, (this.sizes.get(p) || 0) + sizeOf(f));
      this.total += sizeOf(f);
    }
    this.seen = new Set();
    // Files still streaming: path -> { bytes, first } (first: the bytes at
    // the first report, so a resumed beginning does not count as speed).
    this.flowing = new Map();
    this.done = 0;
    this.fetched = 0;
    this.fetchedKnown = false;
  }

  // The files in flight as a transfer message lists them ({File, Bytes}).
  stream(list) {
    for (const x of Array.isArray(list) ? list : []) {
      const p = x && typeof x.File === 'string' ? x.File : '';
      if (this.seen.has(p) || !this.sizes.has(p)) continue;
      const size = this.sizes.get(p);
      const bytes = Math.min(Math.max(0, num(x.Bytes)), size);
      const had = this.flowing.get(p);
      const clamp = (v) => Math.min(Math.max(0, num(v)), size);
      this.flowing.set(p, { bytes, first: had ? had.first : bytes, resumed: clamp(x.resumed), blocks: clamp(x.blocks) });
    }
  }

  // Bytes written of the files in flight, and those that arrived since
  // each was first reported.
  get inFlight() {
    let n = 0;
    for (const f of this.flowing.values()) n += f.bytes;
    return n;
  }

  get arrivedInFlight() {
    let n = 0;
    for (const f of this.flowing.values()) n += f.bytes - f.first;
    return n;
  }

  // The file in flight with the most still to come.
  get current() {
    let best = '';
    let left = -1;
    for (const [p, f] of this.flowing) {
      const l = this.sizes.get(p) - f.bytes;
      if (l > left) [best, left] = [p, l];
    }
    return best;
  }

  // What is special about the file named as current: the beginning a
  // resumed transfer continues after, or the bytes local copies give of a
  // file fetched by blocks.
  get currentNote() {
    const p = this.current;
    const f = p ? this.flowing.get(p) : null;
    return f ? { size: this.sizes.get(p), resumed: f.resumed, blocks: f.blocks } : null;
  }

  // Counts a finished file once; unknown names count nothing.
  finish(path, fetched) {
    if (this.seen.has(path) || !this.sizes.has(path)) return;
    this.seen.add(path);
    this.flowing.delete(path);
    this.done += this.sizes.get(path);
    if (typeof fetched === 'number' && Number.isFinite(fetched) && fetched >= 0) {
      this.fetched += fetched;
      this.fetchedKnown = true;
    }
  }

  get left() {
    return Math.max(0, this.total - this.done - this.inFlight);
  }

  // Share of the batch's bytes written, in whole percent; null without sizes.
  get pct() {
    return this.total > 0 ? Math.min(100, Math.round(((this.done + this.inFlight) * 100) / this.total)) : null;
  }
}

// A moment of a run in the language's words: the time alone today, else
// the day and the time.
export function whenText(ms, lang = 'en', now = Date.now()) {
  const d = new Date(num(ms));
  const time = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (d.toDateString() === new Date(now).toDateString()) return new Intl.DateTimeFormat(lang, time).format(d);
  return new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'short', ...time }).format(d);
}

function runBy(record, w) {
  return w.t(record.mode === 'auto' ? 'runByAuto' : 'runByPage');
}

// What the page shows of a series' runs as the server keeps them (GET
// /api/runs): how the last run ended (head, with its tone: ok, warn, fail),
// what the last run that changed something did (change), and auto-sync's
// state (auto). kindTitle words a failure's kind; server is the series'
// server ('' for the main one).
export function endStateTexts(board, series, w = ENGLISH, now = Date.now(), kindTitle = () => '', server = '') {
  const out = { head: '', tone: '', change: '', auto: '' };
  const list = board && Array.isArray(board.series) ? board.series : [];
  const entry = list.find((e) => e && e.series === series && (e.server || '') === server);
  const last = entry && entry.last && typeof entry.last === 'object' ? entry.last : null;
  if (last) {
    const vars = { when: whenText(last.at, w.lang, now), by: runBy(last, w) };
    if (last.result === 'failed') {
      out.tone = 'fail';
      out.head = w.tf('endFailed', { ...vars, reason: kindTitle(String(last.error_kind || '')) || w.t('alertOtherTitle') });
    } else if (num(last.files_left) > 0) {
      out.tone = 'warn';
      out.head = w.tp('endFilesLeft', num(last.files_left), vars);
    } else {
      out.tone = 'ok';
      out.head = w.tf('endUpToDate', vars);
    }
  }
  const change = entry && entry.last_change && typeof entry.last_change === 'object' ? entry.last_change : null;
  if (change) {
    const parts = [];
    if (num(change.files_updated) > 0) parts.push(w.tp('endUpdated', num(change.files_updated)));
    const total = num(change.bytes_total);
    const fetched = num(change.bytes_fetched);
    if (total > 0) parts.push(fetched < total ? w.tf('endFetchedOf', { fetched: w.size(fetched), total: w.size(total) }) : w.size(total));
    if (num(change.removed) > 0) parts.push(w.tp('endRemoved', num(change.removed)));
    if (num(change.kept_aside) > 0) parts.push(w.tp('endKeptAside', num(change.kept_aside)));
    if (num(change.restored) > 0) parts.push(w.tp('endRestored', num(change.restored)));
    out.change = w.tf('endLastChange', { when: whenText(change.at, w.lang, now), by: runBy(change, w) }) + ' ' + parts.join(', ');
  }
  const auto = board && board.auto_sync;
  if (auto && auto.enabled === true) {
    if (auto.state === 'waiting_for_game') out.auto = w.t('autoWaitingGame');
    else if (auto.state === 'quiet_hours') out.auto = w.t('autoQuietHours');
    else if (auto.state === 'running') out.auto = w.t('autoRunning');
    else {
      const lastAuto = Math.max(0, ...list.map((e) => (e && e.last && e.last.mode === 'auto' ? num(e.last.at) : 0)));
      const parts = [];
      if (lastAuto > 0) parts.push(w.tf('autoLast', { when: whenText(lastAuto, w.lang, now) }));
      if (num(auto.next_run) > 0) parts.push(w.tf('autoNext', { when: whenText(auto.next_run, w.lang, now) }));
      if (parts.length) out.auto = w.t('autoPrefix') + ' ' + parts.join(' · ');
    }
  }
  return out;
}

function pathsOf(list) {
  return Array.isArray(list) ? list.filter((p) => typeof p === 'string') : [];
}

// What Synchronize will do, from an analysis: what it fetches, the room it
// needs, and from the installation's plan what it removes (when the plan
// may be applied at all), overwrites or leaves. A run asks first when it
// removes something or overwrites a file the player changed.
export function planOf(result, files) {
  const removals = (Array.isArray(result && result.removals) ? result.removals : [])
    .filter((r) => r && typeof r.relative_path === 'string');
  const held = typeof (result && result.removals_held) === 'string' ? result.removals_held : '';
  const removable = held === '' || held === 'many' ? removals : [];
  const conflicts = (Array.isArray(result && result.conflicts) ? result.conflicts : []).filter((c) => c && typeof c.relative_path === 'string');
  const localEdits = pathsOf(result && result.local_edits);
  const spaceFree = field(result, 'space_free') === undefined ? -1 : num(result.space_free);
  const spaceNeeded = num(result && result.space_needed);
  const bytes = files.reduce((sum, f) => sum + sizeOf(f), 0);
  // Changed files the server lets come by blocks, with what that is
  // estimated to fetch (only those among the files to fetch).
  const fetching = new Set(files.map((f) => f && f.relative_path));
  let blocksSize = 0;
  let blocksFetch = 0;
  for (const b of Array.isArray(result && result.by_blocks) ? result.by_blocks : []) {
    if (!b || !fetching.has(b.relative_path) || num(b.size) <= 0) continue;
    blocksSize += num(b.size);
    blocksFetch += Math.min(Math.max(num(b.fetch), 0), num(b.size));
  }
  return {
    files: files.length,
    bytes,
    blocksSize,
    blocksFetch,
    changed: num(field(result, 'hash_mismatches', 'HashMismatches')),
    spaceFree,
    spaceNeeded,
    spaceShort: spaceFree >= 0 && spaceNeeded > spaceFree,
    removals: removable,
    manyHeld: held === 'many' && removable.length > 0,
    localEdits,
    originals: pathsOf(result && result.originals_kept),
    conflicts,
    needsConfirm: removable.length > 0 || localEdits.length > 0,
  };
}
