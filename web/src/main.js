// The main page: the configuration check, the series list, the one-button
// run (analyse, then synchronise when needed), its summary and file list,
// and the page's controls.
import { ApiFailure, apiFetch, apiFetchNoRoot, apiFetchWithHeaders, ServerUnreachable, storeRoot } from './api.js';
import { applyI18n, flagOf, loadLanguage, setLang, t, tf, tp, updateLangButtons, words } from './i18n.js';
import { progress, showNotRunning } from './live.js';
import { _log, showToast } from './log.js';
import { alertTitle, clearAlert, failureKindOf, showAlert } from './alerts.js';
import { hidePlan, showConflictChoice, showPlan } from './plan.js';
import { noteAnalysis, refreshRuns, renderEndState, watchRuns } from './runs.js';
import { refocus } from './focus.js';
import { isSettingsOpen, refreshSelectedPathAndCheck, showSettingsMenu } from './settings/panel.js';
import { filesOf, num, planOf, seriesCollator, seriesLoadedTexts, seriesNamesFrom, sizeOf, summaryOf } from './text.js';
import { groupLabel, loadServers, serverQuery } from './servers.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// True with a root, false without one (the panel is open then), null when
// the local server cannot be reached.
export async function ensureConfigured() {
  let answer = null;
  try {
    answer = await apiFetchNoRoot('/api/setup/current');
  } catch (e) {
    if (e instanceof ServerUnreachable) {
      // Nothing is wrong with the setup: the tool itself is gone. Callers
      // tell a missing setup (false) from this (null).
      showNotRunning();
      return null;
    }
    _log(t('setupCurrentFailedPrefix') + ' ' + e.message);
  }
  progress.offline = false;
  if (answer && answer.ok === true && typeof answer.root === 'string' && answer.root.trim()) {
    storeRoot(answer.root);
    if (isSettingsOpen()) refreshSelectedPathAndCheck().catch(() => {});
    _log(t('configFound'));
    return true;
  }
  _log(t('noPathOpeningSettings'));
  await showSettingsMenu();
  return false;
}

function errorText(e) {
  return e instanceof ServerUnreachable ? t('notRunning') : e.message;
}

// A link only to what a community profile may name (the server checked it).
function linkTo(href, text) {
  const a = document.createElement('a');
  a.textContent = text;
  if (/^(https:\/\/|mailto:)/i.test(href)) a.href = href;
  else if (/^[^@\s]+@[^@\s]+$/.test(href)) a.href = 'mailto:' + href;
  else return document.createTextNode(text);
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

// Which community's server the series come from: its name (a link to its
// web site), its support contact and the server's address.
export async function renderCommunity() {
  const line = document.getElementById('community');
  if (!line) return;
  let info;
  try {
    info = await apiFetchNoRoot('/api/community' + serverQuery(selectedServer()));
  } catch (e) {
    return;
  }
  line.textContent = '';
  const name = info && typeof info.name === 'string' ? info.name : '';
  if (name) {
    line.appendChild(info.website ? linkTo(String(info.website), name) : document.createTextNode(name));
    line.appendChild(document.createTextNode(' · '));
  } else {
    const label = document.createElement('span');
    label.setAttribute('data-i18n', 'trustServer');
    label.textContent = t('trustServer');
    line.append(label, ' ');
  }
  line.appendChild(document.createTextNode(String((info && info.server) || '')));
  if (info && info.support) {
    line.appendChild(document.createTextNode(' · '));
    const support = linkTo(String(info.support), t('communitySupport'));
    support.setAttribute('data-i18n', 'communitySupport');
    line.appendChild(support);
  }
}

// The server of the series chosen ('' for the main one).
export function selectedServer() {
  const select = document.getElementById('series');
  const opt = select && select.selectedOptions && select.selectedOptions[0];
  return (opt && opt.dataset.server) || '';
}

// The series chosen as the log names it: with its community's name when it
// is not the main server's.
function seriesShown(series) {
  const opt = document.getElementById('series').selectedOptions[0];
  const group = opt && opt.dataset.server && opt.parentElement;
  return group && group.label ? `${series} (${group.label})` : series;
}

function seriesOption(name, server) {
  const opt = document.createElement('option');
  opt.value = name;
  opt.textContent = name;
  if (server) opt.dataset.server = server;
  return opt;
}

// The series last chosen (by name and server) is chosen again after a
// reload or a new series list, so the page shows its end state; else the
// first one.
function selectRemembered(select) {
  let want = null;
  try {
    want = JSON.parse(localStorage.getItem('series') || 'null');
  } catch (e) { /* nothing usable stored */ }
  const options = [...select.options];
  const i = want && typeof want === 'object'
    ? options.findIndex((o) => o.value === want.series && (o.dataset.server || '') === (want.server || '')) : -1;
  select.selectedIndex = i >= 0 ? i : 0;
  if (!select.dataset.remembers) {
    select.dataset.remembers = '1';
    select.addEventListener('change', () => {
      try {
        localStorage.setItem('series', JSON.stringify({ series: select.value, server: selectedServer() }));
      } catch (e) { /* storage unavailable: the choice lives for this page only */ }
    });
  }
}

export async function loadSeries() {
  const status = document.getElementById('statusText');
  const select = document.getElementById('series');
  status.textContent = t('loadingSeries');
  try {
    const servers = await loadServers(apiFetchNoRoot);
    let names;
    if (servers.length < 2) {
      names = seriesNamesFrom(await apiFetch('/api/list_projects'));
      if (!names.length) throw new Error(t('noSeriesFound'));
      names.sort(seriesCollator.compare);
      select.textContent = '';
      for (const n of names) select.appendChild(seriesOption(n, ''));
    } else {
      // Several communities: their series grouped under each one's name. A
      // server out of reach leaves its group out; the others are offered.
      const groups = [];
      let firstError = null;
      for (const s of servers) {
        try {
          const list = seriesNamesFrom(await apiFetch('/api/list_projects' + serverQuery(s.main ? '' : s.server)));
          if (list.length) groups.push({ s, list: list.sort(seriesCollator.compare) });
        } catch (e) {
          firstError = firstError || e;
        }
      }
      if (!groups.length) throw firstError || new Error(t('noSeriesFound'));
      select.textContent = '';
      names = [];
      for (const { s, list } of groups) {
        const group = document.createElement('optgroup');
        group.label = groupLabel(s);
        for (const n of list) group.appendChild(seriesOption(n, s.main ? '' : s.server));
        select.appendChild(group);
        names.push(...list.map((n) => (s.main ? n : `${n} (${group.label})`)));
      }
    }
    selectRemembered(select);
    const texts = seriesLoadedTexts(names, words());
    status.textContent = texts.status;
    status.title = texts.title;
    clearAlert();
    renderEndState();
    _log(`${t('seriesLoadedPrefix')} ${texts.log}`);
  } catch (e) {
    status.textContent = t('errorPrefix') + ' ' + (alertTitle(e) || errorText(e));
    // The list of before stays: a series the server offered a moment ago
    // can still be chosen once it is back.
    if (!(e instanceof ApiFailure)) select.textContent = '';
    if (e instanceof ApiFailure || e instanceof ServerUnreachable) showAlert(e);
  }
  // After the list: the server reads the community's profile with it.
  await renderCommunity();
}

export function renderSummary(result, files) {
  const s = summaryOf(result, files, words());
  document.getElementById('missing').textContent = s.missing;
  document.getElementById('mismatch').textContent = s.mismatch;
  document.getElementById('volume').textContent = s.volume;
}

// The files an analysis names, in a collapsible list. Rows are built only
// when the list is opened, a slice per frame, so a long list never holds
// the page up.
const ROWS_PER_FRAME = 500;
let fileListRun = 0;

function showFileList(files) {
  const box = document.getElementById('fileList');
  const items = document.getElementById('fileListItems');
  if (!box || !items) return;
  const run = ++fileListRun;
  items.textContent = '';
  document.getElementById('fileListTitle').textContent = t('fileListTitle');
  document.getElementById('fileListCount').textContent = String(files.length);
  box.hidden = files.length === 0;
  box.open = false;
  let built = 0;
  const more = () => {
    if (run !== fileListRun || !box.open) return;
    const frag = document.createDocumentFragment();
    const end = Math.min(files.length, built + ROWS_PER_FRAME);
    for (; built < end; built++) {
      const f = files[built];
      const li = document.createElement('li');
      li.textContent = `${f && typeof f.relative_path === 'string' ? f.relative_path : ''} — ${words().size(sizeOf(f))}`;
      frag.appendChild(li);
    }
    items.appendChild(frag);
    if (built < files.length) requestAnimationFrame(more);
  };
  box.ontoggle = () => {
    if (box.open && built < files.length) more();
  };
}

async function gameRunning() {
  try {
    const o = await apiFetchNoRoot('/api/autosync/options');
    return !!(o && o.game_running === true);
  } catch (e) {
    return false;
  }
}

// ", fetched 3.1 MiB of 612.0 MiB" when less came from the server than the
// files hold (kept parts continued, files already in place), else nothing.
// Told by the download's answer: its last progress messages may still be
// on their way.
export function fetchedNote(headers, files) {
  const text = headers && headers.get('X-Velkar-Fetched-Bytes');
  if (text === null || text === undefined || !/^\d+$/.test(text)) return '';
  const fetched = Number(text);
  const total = files.reduce((sum, f) => sum + sizeOf(f), 0);
  if (fetched >= total) return '';
  return `, ${t('fetchedPrefix')} ${words().size(fetched)} ${t('fetchedOf')} ${words().size(total)}`;
}

// The log keeps the whole text; the status line and the toast say it in
// the player's words when the server named the kind of failure (the alert
// under the summary then tells the rest).
function failRun(e) {
  const raw = errorText(e);
  // An older publish from a cache in front of the server is no failure of
  // the player's: said in the player's language.
  const stale = raw.includes('veraltetes Manifest');
  const msg = stale ? t('staleManifest') : raw;
  const short = (!stale && alertTitle(e)) || msg;
  document.getElementById('statusText').textContent = t('errorPrefix') + ' ' + short;
  _log(t('errorPrefix') + ' ' + msg);
  showToast(t('errorPrefix') + ' ' + short, 'error');
  if (!stale) showAlert(e);
  progress.endRun(1200);
}

// The run under way on this page, so Cancel can stop it: aborting its
// request ends the request's context on the server, which stops the
// analysis or the download there; the ".part" files of a download stay and
// the next run continues them.
let running = null;

class RunCancelled extends Error {
  constructor() {
    super('cancelled');
    this.kind = 'cancelled';
  }
}

// Cancel, beside Synchronize while a run is under way.
function cancelButton() {
  let btn = document.getElementById('cancelSync');
  if (!btn) {
    btn = document.createElement('button');
    btn.id = 'cancelSync';
    btn.type = 'button';
    btn.className = 'btn btn-danger';
    btn.hidden = true;
    btn.addEventListener('click', () => {
      if (running) running.abort();
      else if (attached) apiFetchNoRoot('/api/runs/cancel', { method: 'POST' }).catch(() => {});
    });
    document.getElementById('analyse').insertAdjacentElement('afterend', btn);
  }
  btn.textContent = t('btnCancelSync');
  return btn;
}

function showCancel(on) {
  const btn = cancelButton();
  const had = document.activeElement === btn;
  btn.hidden = !on;
  if (!on && had) document.getElementById('analyse').focus();
}

// The counters named what the analysis found; once a run has fetched it
// all, nothing is left to fetch and they say so.
// The file list stays, as the list of what was fetched.
function clearSummary() {
  renderSummary({ missing_files: 0, hash_mismatches: 0, total_bytes_needed: 0 }, []);
  const title = document.getElementById('fileListTitle');
  if (title) title.textContent = t('fileListFetched');
}

// A path this series shares with another one, whose other content stays
// (it was installed first): the player may let this series' version win.
function offerConflicts(plan) {
  const paths = plan.conflicts.filter((c) => c.kept === 'other').map((c) => c.relative_path);
  showConflictChoice(paths, () => startRun({ take: paths }));
}

// take: paths of conflicts whose content this series' version replaces.
export async function analyseAndMaybeSync({ take = [] } = {}) {
  const name = document.getElementById('series').value;
  if (!name) return;
  const server = selectedServer();
  const series = seriesShown(name);
  const status = document.getElementById('statusText');
  const run = new AbortController();
  running = run;
  showCancel(true);
  try {
    clearAlert();
    hidePlan();
    showConflictChoice([]);
    progress.beginAnalysis();
    let result = await apiFetch('/api/analyse/' + encodeURIComponent(name) + serverQuery(server),
                                { method: 'POST', signal: run.signal });
    if (typeof result === 'string') result = JSON.parse(result);
    const files = filesOf(result);
    renderSummary(result, files);
    showFileList(files);
    const plan = planOf(result, files);
    noteAnalysis(name, server, files.length > 0 || plan.needsConfirm);
    if (!files.length && !plan.needsConfirm && !take.length) {
      status.textContent = t('statusAllPresent');
      _log(t('analysisUpToDate') + ' — ' + series);
      offerConflicts(plan);
      progress.endRun(800);
      return;
    }
    if (plan.spaceShort) {
      // The server would refuse it before fetching a byte: said before asking.
      showPlan(plan);
      failRun({ kind: 'disk_full', message: tf('planSpaceShort', { free: words().size(plan.spaceFree),
                                                                    need: words().size(plan.spaceNeeded) }) });
      return;
    }
    // What the run will do; it waits for the player's word where it removes
    // files or overwrites files the player changed.
    let choice = { go: true, remove: false, allowMany: false };
    if (plan.needsConfirm) {
      status.textContent = t('planWaiting');
      choice = await showPlan(plan, { ask: true, signal: run.signal });
      if (run.signal.aborted) throw new RunCancelled();
      if (!choice.go) {
        hidePlan();
        status.textContent = t('statusReady');
        _log(t('planDeclined') + ' — ' + series);
        progress.endRun(0);
        return;
      }
    } else {
      showPlan(plan);
      // Kept from the first version of the page: the analysis's last progress
      // messages travel apart from its answer and are shown for a moment
      // before the download takes the bar.
      await sleep(250);
    }
    if (run.signal.aborted) throw new RunCancelled();
    const removing = choice.remove && plan.removals.length > 0;
    if (!files.length && !removing && !take.length) {
      hidePlan();
      status.textContent = t('statusAllPresent');
      _log(t('analysisUpToDate') + ' — ' + series);
      offerConflicts(plan);
      progress.endRun(800);
      return;
    }
    // Files the running game holds open can't be replaced (Windows), or are
    // swapped under it: the player decides.
    if (await gameRunning() && !window.confirm(t('gameRunningConfirm'))) {
      status.textContent = t('statusReady');
      _log(t('gameRunningSkipped') + ' — ' + series);
      progress.endRun(0);
      return;
    }
    progress.beginDownload(files);
    // Removals go through the plan's own endpoint, which analyses again and
    // applies only what both the new plan and the player named.
    const answer = removing || take.length
      ? await apiFetchWithHeaders('/api/apply/' + encodeURIComponent(name) + serverQuery(server), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ remove: removing ? plan.removals.map((r) => r.relative_path) : [],
                               allow_many: removing && choice.allowMany, take_conflicts: take }),
        signal: run.signal,
      })
      : await apiFetchWithHeaders('/api/download/' + encodeURIComponent(name) + '?parallel=8' + serverQuery(server, '&'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(files),
        signal: run.signal,
      });
    // Shown whole: late progress messages of the run must not replace it.
    const n = files.length;
    progress.draw({ value: n, max: n, badge: `${n} / ${n} (100%)`, status: t('syncComplete'), file: '',
                    detail: '' });
    _log(`${t('syncComplete')} — ${series}: ${tp('nFiles', n)}` + fetchedNote(answer.headers, files));
    if (removing && answer.data && Array.isArray(answer.data.removed)) {
      const d = answer.data;
      _log(tf('planAppliedLog', { removed: d.removed.length, kept: (d.kept_aside || []).length,
                                  restored: (d.restored || []).length }) + ' — ' + series);
    }
    hidePlan();
    clearSummary();
    if (!take.length) offerConflicts(plan);
    progress.endRun(1200);
  } catch (e) {
    // Stopped here, or from another window (the server says "cancelled").
    if (run.signal.aborted || (e && e.name === 'AbortError') || failureKindOf(e) === 'cancelled') stopRun(series);
    else if (failureKindOf(e) === 'sync_running') await followOtherRun(e);
    else failRun(e);
  } finally {
    running = null;
    showCancel(!!attached);
  }
}

// A synchronisation another window or auto-sync started: this page shows it
// (the bar from its messages, Cancel) and starts none of its own until it ended.
let attached = null;

function attach(run) {
  if (!run || typeof run.series !== 'string') return;
  attached = { series: run.series, server: typeof run.server === 'string' ? run.server : '' };
  document.getElementById('analyse').disabled = true;
  showCancel(true);
  let note = document.getElementById('runElsewhere');
  if (!note) {
    note = document.createElement('div');
    note.id = 'runElsewhere';
    note.className = 'small mt-1';
    document.getElementById('progressDetail').insertAdjacentElement('afterend', note);
  }
  progress.follow(run);
  note.textContent = tf(run.started_by === 'auto' ? 'runOfAutoSync' : 'runElsewhere', { series: run.series });
  document.getElementById('statusText').textContent = note.textContent;
  _log(note.textContent);
}

function detach(record) {
  if (!attached) return;
  const series = attached.series;
  attached = null;
  const note = document.getElementById('runElsewhere');
  if (note) note.remove();
  if (!running) {
    document.getElementById('analyse').disabled = false;
    showCancel(false);
  }
  const result = record && record.result;
  const text = result === 'failed' ? t('errorPrefix') + ' ' + (alertTitle({ kind: record.error_kind }) || t('alertOtherTitle'))
    : result === 'stopped' ? t('alertCancelledTitle') : t('syncComplete');
  const n = record ? num(record.files_updated) : 0;
  progress.endRun(1200);
  document.getElementById('statusText').textContent = text;
  _log(`${text} — ${series}` + (result === 'updated' ? `: ${tp('nFiles', n)}` : ''));
  if (result !== 'failed' && record && num(record.files_left) === 0 && series === document.getElementById('series').value &&
      (record.server || '') === selectedServer()) {
    clearSummary();
  }
}

// The server refused a second synchronisation: follow the one that runs.
async function followOtherRun(e) {
  progress.endRun(0);
  const board = await refreshRuns();
  if (board && board.running) attach(board.running);
  else failRun(e);
}

// Messages about runs (from any page or auto-sync): the end state follows
// each end; a synchronisation this page did not start is followed.
function onRunMessage(msg) {
  if (msg.State === 'started' && !running && !attached) {
    attach({ series: String(msg.Series || ''), server: String(msg.Server || ''), files: num(msg.Files),
             bytes: num(msg.Bytes), started_by: String(msg.started_by || '') });
  }
  if (msg.State === 'ended') {
    const rec = msg.Record && typeof msg.Record === 'object' ? msg.Record : null;
    if (attached && attached.series === msg.Series && attached.server === String(msg.Server || '')) detach(rec);
    // A run of the series shown (auto-sync's too) left nothing to fetch: the
    // counters of an analysis before it no longer hold.
    else if (rec && !running && rec.result !== 'failed' && num(rec.files_left) === 0 &&
             rec.series === document.getElementById('series').value && (rec.server || '') === selectedServer()) {
      clearSummary();
    }
    refreshRuns();
  }
}

// At start: the end state as the server kept it, and a run under way.
export async function showRuns() {
  progress.onRun = onRunMessage;
  watchRuns();
  const board = await refreshRuns();
  if (board && board.running && !running && !attached) attach(board.running);
}

// Stopped by the player: no error, what was fetched stays.
function stopRun(series) {
  document.getElementById('statusText').textContent = t('alertCancelledTitle');
  _log(t('alertCancelledTitle') + ' — ' + series);
  showAlert(new RunCancelled());
  progress.endRun(1200);
}

// A language change outside the panel reloads the page, which would leave a
// running synchronisation unwatched: the player is asked first.
function mayLeave() {
  return !progress.running || window.confirm(t('runLeaveConfirm'));
}

function chooseFlag(flag) {
  if (!isSettingsOpen() && !mayLeave()) return;
  const told = setLang(flag.dataset.lang);
  if (isSettingsOpen()) {
    loadLanguage(flag.dataset.lang).then(() => {
      applyI18n(document);
      updateLangButtons();
    });
    return;
  }
  // The new page reads the server's language at start, so the choice must
  // have reached the server before the reload (a reload would abort it).
  Promise.race([told, sleep(2000)]).then(() => {
    try {
      location.reload();
    } catch (e) {
      applyI18n(document);
      updateLangButtons();
    }
  });
}

// A run from Synchronize (or from the conflict choice, with its paths).
async function startRun(options) {
  const sync = document.getElementById('analyse');
  if (sync.disabled || attached) return;
  const hadFocus = document.activeElement === sync;
  sync.disabled = true;
  try {
    const ok = await ensureConfigured();
    if (ok === false) _log(t('setupNotCompleted'));
    if (!ok) return;
    await analyseAndMaybeSync(options);
  } finally {
    sync.disabled = !!attached;
    refocus(sync, hadFocus);
  }
}

export function bindControls() {
  document.getElementById('openSettingsBtn').addEventListener('click', () => { showSettingsMenu(); });
  // The community line follows the series chosen.
  document.getElementById('series').addEventListener('change', () => { renderCommunity(); });
  document.getElementById('refresh').addEventListener('click', async () => {
    const ok = await ensureConfigured();
    if (ok === false) _log(t('setupNotCompleted'));
    if (!ok) return;
    await loadSeries();
  });
  // Runs started here never overlap: Synchronize stays disabled from the
  // click until the run has ended. Runs from other pages or the scheduler are
  // kept apart by the server, which never lets two downloads write one file.
  const sync = document.getElementById('analyse');
  sync.addEventListener('click', () => startRun());
  document.addEventListener('click', (ev) => {
    const flag = flagOf(ev);
    if (flag) chooseFlag(flag);
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    const flag = flagOf(ev);
    if (!flag) return;
    ev.preventDefault();
    chooseFlag(flag);
  });
  // A reload or closing the tab during a run asks first.
  addEventListener('beforeunload', (ev) => {
    if (!progress.running) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
  updateLangButtons();
}

