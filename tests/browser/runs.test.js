// What the page keeps of runs and what it says before one: the end state
// after a reload and a restart, a second window that follows a running
// synchronisation instead of starting another, and the plan that asks
// before files are removed or a changed file is overwritten.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const s = require('./support');

let browser;
before(async () => {
  browser = await s.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

async function startWith(sync, files = {}) {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  for (const [rel, content] of Object.entries(files)) s.write(path.join(root, rel), content);
  fs.writeFileSync(path.join(app.configDir, 'config.json'), JSON.stringify({ assetto_corsa_main_dir: root, configured: true }));
  await app.start();
  return { app, root };
}

async function openOn(app, width, series) {
  const page = await s.openPage(browser, app.url, { viewport: { width, height: 860 } });
  await page.locator('#series option', { hasText: series }).waitFor({ state: 'attached' });
  await page.selectOption('#series', series);
  return page;
}

const SERIES = [
  { rel: 'content/cars/a/data.acd', content: 'car a '.repeat(500) },
  { rel: 'content/cars/b/data.acd', content: 'car b '.repeat(700) },
];

test('the end state of a series stays after a reload and a restart', async () => {
  const sync = new s.SyncServer();
  sync.addSeries('GT 3', SERIES);
  sync.addSeries('Drift', [{ rel: 'content/cars/d/data.acd', content: 'drift' }]);
  await sync.start();
  let { app } = await startWith(sync);
  try {
    for (const width of [1280, 420]) {
      const page = await openOn(app, width, 'GT 3');
      if (width === 1280) {
        await page.click('#analyse');
        await page.locator('#endStateHead', { hasText: /^Up to date — checked \d\d:\d\d \(Synchronize\)$/ }).waitFor();
        // The counters were cleared by the run that fetched what they counted.
        await page.locator('#statusText', { hasText: 'Ready' }).waitFor();
        assert.equal(await page.locator('#missing').textContent(), '0');
        // The series chosen is chosen again after a reload (Drift comes first).
        await page.reload();
        await page.locator('#series option', { hasText: 'GT 3' }).waitFor({ state: 'attached' });
        await page.locator('#endStateHead', { hasText: 'Up to date' }).waitFor();
        assert.equal(await page.locator('#series').inputValue(), 'GT 3');
      }
      await page.locator('#endStateHead[data-tone="ok"]', { hasText: 'Up to date' }).waitFor();
      assert.match(await page.locator('#endStateChange').textContent(),
                   /^Last change \d\d:\d\d \(Synchronize\): 2 files updated, 7\.0 KiB$/);
      // Another series has its own state: none yet.
      await page.selectOption('#series', 'Drift');
      await page.locator('#endState').waitFor({ state: 'hidden' });
      await page.selectOption('#series', 'GT 3');
      await page.locator('#endStateHead', { hasText: 'Up to date' }).waitFor();
      await s.screenshot(page, `runs-end-state-${width}`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }

    // Kept by Velkar itself: a restart and a fresh browser profile see it too,
    // in the player's language.
    await app.stop();
    const cfg = JSON.parse(fs.readFileSync(path.join(app.configDir, 'config.json'), 'utf8'));
    fs.writeFileSync(path.join(app.configDir, 'config.json'), JSON.stringify({ ...cfg, language: 'de' }));
    await app.start();
    const page = await openOn(app, 1280, 'GT 3');
    await page.locator('#endStateHead', { hasText: /^Aktuell — geprüft \d\d:\d\d \(Synchronisieren\)$/ }).waitFor();
    assert.match(await page.locator('#endStateChange').textContent(), /: 2 Dateien aktualisiert, 7,0 KiB$/);
    assert.equal(await page.locator('.summary-bar > div').nth(1).evaluate((e) => e.firstChild.nodeValue), 'Geänderte Dateien: ');
    await page.context().close();
  } finally {
    await app.stop();
    await sync.stop();
  }
});

test('a second window follows the running synchronisation and can stop it; the server starts no second one', async () => {
  const sync = new s.SyncServer({ limitRate: '32k' });
  // Seconds long at the server's rate, so the second window meets it running.
  sync.addSeries('GT 3', [{ rel: 'content/cars/a/skins/livery.dds', content: 'livery '.repeat(60000) }]);
  await sync.start();
  const { app, root } = await startWith(sync);
  try {
    for (const width of [1280, 420]) {
      const first = await openOn(app, width, 'GT 3');
      await first.click('#analyse');
      await first.locator('#cancelSync:visible').waitFor();
      await first.locator('#statusText', { hasText: /^Sync: / }).waitFor();

      const second = await openOn(app, width, 'GT 3');
      await second.locator('#runElsewhere', { hasText: 'Synchronizing GT 3: started in another window.' }).waitFor();
      assert.equal(await second.locator('#analyse').isDisabled(), true);
      // Its bar moves with the bytes of the file still coming.
      await second.waitForFunction(() => {
        const bar = document.getElementById('bar');
        return bar.max > 100000 && bar.value > 0;
      });
      await second.locator('#cancelSync:visible').waitFor();
      // Asked directly, the server refuses a second synchronisation.
      const refused = await second.evaluate(async () => {
        const res = await fetch('/api/download/GT%203', { method: 'POST', body: '[]' });
        return { status: res.status, kind: res.headers.get('X-Velkar-Error'), text: await res.text() };
      });
      assert.deepEqual(refused, { status: 409, kind: 'sync_running', text: 'Ein Abgleich läuft bereits: GT 3\n' });
      await s.screenshot(second, `runs-second-window-${width}`);

      // Cancel in the second window stops the first window's run.
      await second.click('#cancelSync');
      await first.locator('#statusText', { hasText: 'Synchronization stopped.' }).waitFor();
      await second.locator('#runElsewhere').waitFor({ state: 'detached' });
      await second.locator('#analyse:enabled').waitFor();
      await first.locator('#analyse:enabled').waitFor();
      await second.locator('#endStateHead[data-tone="warn"]', { hasText: /^1 file still to fetch — last run/ }).waitFor();
      assert.ok(!fs.existsSync(path.join(root, 'content/cars/a/skins/livery.dds')));
      assert.deepEqual(first.errors, []);
      assert.deepEqual(second.errors, []);
      await first.context().close();
      await second.context().close();
    }
  } finally {
    await app.stop();
    await sync.stop();
  }
});

test('the plan says what a run will do and asks before it removes or overwrites a changed file', async () => {
  const sync = new s.SyncServer();
  const files = [
    { rel: 'content/cars/a/data.acd', content: 'car a v1' },
    { rel: 'content/cars/a/skins/livery.dds', content: 'livery v1' },
    { rel: 'content/cars/old/data.acd', content: 'old car' },
    { rel: 'content/tracks/t/map.png', content: 'map' },
  ];
  sync.addSeries('GT 3', files);
  await sync.start();
  const { app, root } = await startWith(sync);
  try {
    let page = await openOn(app, 1280, 'GT 3');
    await page.click('#analyse');
    // Nothing removed or overwritten: the plan is told and the run goes on.
    await page.locator('#plan', { hasText: 'fetch up to 27 B for 4 files' }).waitFor();
    await page.locator('#endStateHead', { hasText: 'Up to date' }).waitFor();
    await page.context().close();

    // The series drops a car and changes the livery the player edited too.
    sync.addSeries('GT 3', [files[0], { rel: files[1].rel, content: 'livery v2' }, files[3]]);
    sync.setList(['GT 3']);
    s.write(path.join(root, files[1].rel), 'my own livery');
    for (const width of [1280, 420]) {
      page = await openOn(app, width, 'GT 3');
      await page.click('#analyse');
      await page.locator('#planGo').waitFor();
      assert.equal(await page.locator('#statusText').textContent(), 'Waiting for your confirmation …');
      const text = await page.locator('#plan').textContent();
      assert.match(text, /fetch up to 9 B for 1 file/);
      assert.match(text, /remove 1 file the series no longer lists/);
      assert.match(text, /overwrite 1 file you changed \(a copy goes to the backup folder\)/);
      assert.equal(await page.locator('#planRemove').isChecked(), true);
      await s.screenshot(page, `runs-plan-${width}`);
      if (width === 1280) {
        // Not now: nothing changed.
        await page.click('#planNotNow');
        await page.locator('#plan').waitFor({ state: 'detached' });
        await page.locator('#statusText', { hasText: 'Ready' }).waitFor();
        assert.equal(fs.readFileSync(path.join(root, files[1].rel), 'utf8'), 'my own livery');
        assert.ok(fs.existsSync(path.join(root, files[2].rel)));
        assert.ok((await s.logLines(page)).includes('Synchronization not started; nothing was changed. — GT 3'));
      } else {
        await page.click('#planGo');
        await page.locator('#endStateChange', { hasText: '1 file updated, 9 B, 1 file removed, 1 changed file kept in the backup folder' }).waitFor();
        assert.equal(fs.readFileSync(path.join(root, files[1].rel), 'utf8'), 'livery v2');
        assert.ok(!fs.existsSync(path.join(root, files[2].rel)));
        // The player's livery is in the backup folder.
        const kept = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
          e.isDirectory() ? kept(path.join(dir, e.name)) : [fs.readFileSync(path.join(dir, e.name), 'utf8')]);
        assert.ok(kept(path.join(app.configDir, 'installations')).includes('my own livery'));
        assert.ok((await s.logLines(page)).some((l) => l.startsWith('Removed: 1 · kept in the backup folder: 1')));
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  } finally {
    await app.stop();
    await sync.stop();
  }
});

test('the plan says about how much a changed file fetches by blocks', async () => {
  const sync = new s.SyncServer();
  const src = s.tempDir('velkar-src-');
  const publish = (content) => {
    s.write(path.join(src, 'GT 3', 'content/tracks/t/track.kn5'), content);
    const r = spawnSync(path.join(path.dirname(s.VELKAR_BIN), 'velkar-publish'), ['--quiet', src, sync.docroot]);
    assert.equal(r.status, 0, String(r.stderr));
  };
  const old = crypto.randomBytes(3 << 20);
  const fresh = Buffer.from(old);
  fresh.fill(7, 1 << 20, (1 << 20) + 100);
  publish(fresh);
  await sync.start();
  const { app } = await startWith(sync, { 'content/tracks/t/track.kn5': old });
  try {
    for (const width of [1280, 420]) {
      const page = await openOn(app, width, 'GT 3');
      // The run starts at once: the page is only looked at, so the file stays the old one.
      await page.route('**/api/download/**', (route) => route.abort());
      await page.click('#analyse');
      const plan = page.locator('#plan', { hasText: 'by blocks' });
      await plan.waitFor();
      const text = await plan.textContent();
      assert.match(text, /fetch about [0-9.]+ KiB for 1 file/);
      assert.match(text, /about [0-9.]+ KiB of 3\.0 MiB by blocks/);
      assert.doesNotMatch(text, /fetch up to/);
      await s.screenshot(page, `runs-plan-blocks-${width}`);
      await page.context().close();
    }
  } finally {
    await app.stop();
    await sync.stop();
  }
});

test('a file two series ship with other content: the one installed first stays until the player lets the other win', async () => {
  const sync = new s.SyncServer();
  const shared = 'content/cars/shared/skins/livery.dds';
  sync.addSeries('GT 3', [{ rel: shared, content: 'gt3 livery' }, { rel: 'content/cars/g/data.acd', content: 'g' }]);
  sync.addSeries('Drift', [{ rel: shared, content: 'drift livery' }, { rel: 'content/cars/d/data.acd', content: 'd' }]);
  await sync.start();
  const { app, root } = await startWith(sync);
  try {
    let page = await openOn(app, 1280, 'GT 3');
    await page.click('#analyse');
    await page.locator('#endStateHead', { hasText: 'Up to date' }).waitFor();
    await page.selectOption('#series', 'Drift');
    await page.click('#analyse');
    await page.locator('#plan', { hasText: 'leave 1 file another series ships with other content' }).waitFor();
    await page.locator('#conflictTake').waitFor();
    assert.equal(await page.locator('#conflictChoice').textContent(),
                 '1 file of this series is kept as another series installed it first.Use this series’ version');
    assert.equal(fs.readFileSync(path.join(root, shared), 'utf8'), 'gt3 livery');
    await s.screenshot(page, 'runs-conflict-1280');
    await page.click('#conflictTake');
    await page.locator('#conflictChoice').waitFor({ state: 'detached' });
    await page.locator('#statusText', { hasText: 'Ready' }).waitFor();
    assert.equal(fs.readFileSync(path.join(root, shared), 'utf8'), 'drift livery');
    // Now Drift's version is the one kept: nothing to choose for Drift any more.
    await page.click('#analyse');
    await page.locator('#statusText', { hasText: /^All present/ }).waitFor();
    assert.equal(await page.locator('#conflictChoice').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await app.stop();
    await sync.stop();
  }
});

test('a page meets auto-sync running the series: it follows that run, starts none of its own, and its Cancel stops the cycle', async () => {
  const sync = new s.SyncServer({ limitRate: '32k' });
  const livery = { rel: 'content/cars/a/skins/livery.dds', content: 'livery '.repeat(60000) };
  sync.addSeries('GT 3', [livery]);
  await sync.start();
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  // Auto-sync on: its first cycle starts with the app.
  fs.writeFileSync(path.join(app.configDir, 'config.json'), JSON.stringify({
    assetto_corsa_main_dir: root, configured: true, auto_sync_enabled: true, auto_sync_series: ['GT 3'] }));
  await app.start();
  const part = path.join(root, livery.rel + '.part');
  try {
    const page = await openOn(app, 1280, 'GT 3');
    await page.locator('#runElsewhere', { hasText: 'Auto-sync is synchronizing GT 3.' }).waitFor();
    assert.equal(await page.locator('#analyse').isDisabled(), true);
    await page.waitForFunction(() => {
      const bar = document.getElementById('bar');
      return bar.max > 100000 && bar.value > 0;
    });
    // A page's synchronisation of any series waits for auto-sync's.
    const refused = await page.evaluate(async () => {
      const res = await fetch('/api/download/GT%203', { method: 'POST', body: '[]' });
      return { status: res.status, kind: res.headers.get('X-Velkar-Error'), text: await res.text() };
    });
    assert.deepEqual(refused, { status: 409, kind: 'sync_running', text: 'Ein Abgleich läuft bereits: GT 3\n' });
    await s.screenshot(page, 'runs-follows-auto-sync-1280');

    await page.click('#cancelSync');
    await page.locator('#runElsewhere').waitFor({ state: 'detached' });
    await page.locator('#statusText', { hasText: 'Synchronization stopped.' }).waitFor();
    await page.locator('#endStateHead[data-tone="warn"]', { hasText: /^1 file still to fetch — last run .*\(auto-sync\)/ }).waitFor();
    // The file that was cut short is not told as fetched.
    assert.ok(!(await s.logLines(page)).some((l) => l.startsWith('Auto-sync, files downloaded')));
    const board = await page.evaluate(() => fetch('/api/runs').then((r) => r.json()));
    assert.equal(board.running, null);
    assert.equal(board.series[0].last.result, 'stopped');
    assert.equal(board.series[0].last.mode, 'auto');
    // What arrived is kept; the page's own run continues it.
    assert.ok(fs.existsSync(part) && fs.statSync(part).size > 0);
    assert.ok(!fs.existsSync(path.join(root, livery.rel)));
    await page.locator('#analyse:enabled').click();
    await page.locator('#statusText', { hasText: 'Synchronization complete' }).waitFor();
    const log = await s.logLines(page);
    assert.ok(log.some((l) => /^Synchronization complete — GT 3: 1 file, fetched .* of 410\.2 KiB$/.test(l)), log.join('\n'));
    assert.equal(fs.readFileSync(path.join(root, livery.rel), 'utf8'), livery.content);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await app.stop();
    await sync.stop();
  }
});
