// The plan card: what Synchronize will do, shown after the analysis and
// before anything is written. Where the run removes files or overwrites
// files the player changed, it waits for the player's word.
import { t, tf, tp, words } from './i18n.js';

function card() {
  let el = document.getElementById('plan');
  if (!el) {
    const after = document.getElementById('progressDetail');
    if (!after) return null;
    el = document.createElement('div');
    el.id = 'plan';
    el.className = 'plan small mt-2';
    after.insertAdjacentElement('afterend', el);
  }
  return el;
}

export function hidePlan() {
  const el = document.getElementById('plan');
  if (el) el.remove();
}

function line(text, className) {
  const li = document.createElement('li');
  li.textContent = text;
  if (className) li.className = className;
  return li;
}

// A counted line with the paths it names, folded.
function pathsLine(text, paths, className) {
  const li = line('', className);
  const d = document.createElement('details');
  const s = document.createElement('summary');
  s.textContent = text;
  const list = document.createElement('ul');
  list.className = 'plan-paths';
  for (const p of paths.slice(0, 200)) {
    const item = document.createElement('li');
    item.textContent = p;
    list.appendChild(item);
  }
  d.append(s, list);
  li.appendChild(d);
  return li;
}

function checkbox(id, label, checked) {
  const wrap = document.createElement('div');
  wrap.className = 'custom-control custom-checkbox';
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.className = 'custom-control-input';
  input.id = id;
  input.checked = checked;
  const lab = document.createElement('label');
  lab.className = 'custom-control-label';
  lab.htmlFor = id;
  lab.textContent = label;
  wrap.append(input, lab);
  return { wrap, input };
}

// Draws the plan; with ask, adds the choices and resolves with the
// player's word: { go, remove, allowMany }. Without ask, resolves at once
// with go true. An abort (Cancel) resolves with go false.
export function showPlan(plan, { ask = false, signal } = {}) {
  const el = card();
  if (!el) return Promise.resolve({ go: !ask, remove: false, allowMany: false });
  const w = words();
  el.textContent = '';
  el.className = 'plan small mt-2 p-2 rounded ' + (plan.spaceShort ? 'plan-short' : ask ? 'plan-ask' : '');
  const title = document.createElement('strong');
  title.textContent = t('planTitle');
  const list = document.createElement('ul');
  list.className = 'mb-1 pl-3';
  if (plan.files > 0) {
    const files = tp('nFiles', plan.files);
    if (plan.blocksSize > 0) {
      const about = plan.bytes - plan.blocksSize + plan.blocksFetch;
      list.appendChild(line(tf('planFetchAbout', { size: w.size(about), files })));
      list.appendChild(line(tf('planBlocksAbout', { fetch: w.size(plan.blocksFetch), size: w.size(plan.blocksSize) }), 'text-muted plan-blocks'));
    } else {
      list.appendChild(line(tf('planFetch', { size: w.size(plan.bytes), files })));
      if (plan.changed > 0) list.appendChild(line(t('planBlocks'), 'text-muted'));
    }
  }
  if (plan.spaceFree >= 0 && plan.files > 0) {
    const vars = { free: w.size(plan.spaceFree), need: w.size(plan.spaceNeeded) };
    list.appendChild(line(plan.spaceShort ? tf('planSpaceShort', vars) : tf('planSpace', vars), plan.spaceShort ? 'plan-warn' : ''));
  }
  if (plan.removals.length) {
    list.appendChild(pathsLine(tp('planRemove', plan.removals.length), plan.removals.map((r) => r.relative_path)));
  }
  if (plan.localEdits.length) list.appendChild(pathsLine(tp('planLocalEdits', plan.localEdits.length), plan.localEdits));
  if (plan.originals.length) list.appendChild(pathsLine(tp('planOriginals', plan.originals.length), plan.originals));
  if (plan.conflicts.length) {
    list.appendChild(pathsLine(tp('planConflicts', plan.conflicts.length),
                               plan.conflicts.map((c) => `${c.relative_path} — ${c.other_series}`)));
  }
  el.append(title, list);
  if (!ask) return Promise.resolve({ go: true, remove: false, allowMany: false });

  let remove = null;
  let many = null;
  if (plan.removals.length) {
    remove = checkbox('planRemove', t('planRemoveToggle'), !plan.manyHeld);
    el.appendChild(remove.wrap);
    if (plan.manyHeld) {
      const warn = document.createElement('div');
      warn.className = 'plan-warn mt-1';
      warn.textContent = tp('planManyHeld', plan.removals.length);
      many = checkbox('planMany', t('planManyConfirm'), false);
      el.append(warn, many.wrap);
      // Both boxes or none: the second is the confirmation of the first.
      const sync = () => {
        if (many.input.checked) remove.input.checked = true;
      };
      many.input.addEventListener('change', sync);
      remove.input.addEventListener('change', () => {
        if (!remove.input.checked) many.input.checked = false;
      });
    }
  }
  const buttons = document.createElement('div');
  buttons.className = 'mt-2 d-flex';
  buttons.style.gap = '.5rem';
  const go = document.createElement('button');
  go.type = 'button';
  go.id = 'planGo';
  go.className = 'btn btn-primary btn-sm';
  go.textContent = t('planGo');
  const no = document.createElement('button');
  no.type = 'button';
  no.id = 'planNotNow';
  no.className = 'btn btn-secondary btn-sm';
  no.textContent = t('planNotNow');
  buttons.append(go, no);
  el.appendChild(buttons);
  go.focus();
  return new Promise((resolve) => {
    const done = (answer) => {
      go.disabled = true;
      no.disabled = true;
      resolve(answer);
    };
    go.addEventListener('click', () => {
      const removeOn = !!(remove && remove.input.checked) && (!plan.manyHeld || (many && many.input.checked));
      done({ go: true, remove: removeOn, allowMany: plan.manyHeld && removeOn });
    });
    no.addEventListener('click', () => done({ go: false, remove: false, allowMany: false }));
    if (signal) signal.addEventListener('abort', () => done({ go: false, remove: false, allowMany: false }));
  });
}

// Files of this series whose content another series installed first keeps:
// a choice under the end state to let this series' version win (none: gone).
export function showConflictChoice(paths, onTake) {
  let el = document.getElementById('conflictChoice');
  if (!paths.length) {
    if (el) el.remove();
    return;
  }
  if (!el) {
    const after = document.getElementById('endState') || document.querySelector('.series-card .summary-bar');
    if (!after) return;
    el = document.createElement('div');
    el.id = 'conflictChoice';
    el.className = 'small mt-2 d-flex flex-wrap align-items-center';
    el.style.gap = '.5rem';
    after.insertAdjacentElement('afterend', el);
  }
  el.textContent = '';
  const text = document.createElement('span');
  text.textContent = tp('conflictKeptOther', paths.length);
  text.title = paths.slice(0, 50).join('\n');
  const take = document.createElement('button');
  take.type = 'button';
  take.id = 'conflictTake';
  take.className = 'btn btn-secondary btn-sm';
  take.textContent = t('conflictTake');
  take.addEventListener('click', () => onTake());
  el.append(text, take);
}
