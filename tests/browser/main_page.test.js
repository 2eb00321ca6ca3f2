// The main page against the real executable and nginx: first start and the
// pick, the series list, a synchronisation with live progress, and errors.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;
const GT3 = [
  { rel: 'content/cars/gt3_a/data.acd', content: 'car A '.repeat(4000) },
  { rel: 'content/cars/gt3_b/data.acd', content: 'car B '.repeat(3000) },
  { rel: 'content/tracks/ring/map.png', content: 'ring map' },
  { rel: 'apps/lua/hud/hud.lua', content: 'print("hud")' },
  // Big enough that the download takes seconds at the sync server's 64 KiB/s.
  { rel: 'content/cars/gt3_a/skins/livery.dds', content: 'livery '.repeat(48000) },
];
// What a game folder holding only the hud file and an old map must fetch.
const NEEDED = [GT3[0], GT3[1], GT3[2], GT3[4]];

before(async () => {
  sync = new s.SyncServer({ limitRate: '64k' });
  sync.addSeries('GT 3', GT3);
  // Eleven more, so the list is long and needs numeric ordering.
  sync.setList(['GT 3', ...Array.from({ length: 11 }, (_, i) => `Series ${11 - i}`)]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

async function toastTexts(page) {
  return page.locator('#ac-toast-container > div').allTextContents();
}

test('first start: the panel opens by itself, the pick fills it and the series list', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('.ac-settings-overlay').waitFor();
    await page.locator('#selectedExeNameSettings', { hasText: '— no selection —' }).waitFor();
    assert.ok(await page.locator('#selectedExeNameSettings.muted').count());
    await s.until(async () => (await s.logLines(page)).includes('Setup not completed - limited functionality.'));
    const bootLog = await s.logLines(page);
    assert.ok(bootLog.includes('No path in config.json. Opening settings.'), bootLog.join('\n'));
    assert.equal(await page.locator('#series option').count(), 0);

    const root = app.makeGame();
    app.pick(path.join(root, 'AssettoCorsa.exe'));
    await page.click('#pickExeNativeBtn');
    await page.locator('#ac-toast-container > div', { hasText: 'Path accepted: ' + root }).waitFor();
    await page.locator('#pickExeNativeBtn:enabled').waitFor();
    await page.locator('#selectedExeNameSettings', { hasText: root + ' ✅' }).waitFor();
    assert.equal(await page.locator('.ac-settings-overlay').count(), 1);

    const options = await page.locator('#series option').allTextContents();
    assert.deepEqual(options, ['GT 3', ...Array.from({ length: 11 }, (_, i) => `Series ${i + 1}`)]);
    const log = await s.logLines(page);
    assert.ok(log.includes('Native selection saved. config.json updated.'), log.join('\n'));
    assert.ok(log.includes('Config found. Configuration file loaded successfully.'), log.join('\n'));
    assert.ok(log.includes('Series loaded: 12 — GT 3, Series 1, Series 2, Series 3, Series 4 …'), log.join('\n'));
    assert.equal(app.config().assetto_corsa_main_dir, root);
    assert.equal(await page.evaluate(() => localStorage.getItem('ac_root')), root);

    // A cancelled picker leaves everything as it was and says why.
    app.pick('', 1);
    await page.click('#pickExeNativeBtn');
    await page.locator('#ac-toast-container > div', { hasText: 'abgebrochen' }).waitFor();
    assert.equal(app.config().assetto_corsa_main_dir, root);
    await page.locator('#pickExeNativeBtn:enabled').waitFor();
    await s.screenshot(page, 'panel-en');

    // Escape closes the panel; a click inside it does not.
    await page.click('[data-i18n="autostartDesc"]');
    assert.equal(await page.locator('.ac-settings-overlay').count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.ac-settings-overlay').count(), 0);

    // Opening the panel put the ready text back; Refresh tells the count again.
    await page.click('#refresh');
    await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
    assert.equal(await page.locator('#statusText').textContent(),
                 '12 series loaded — GT 3, Series 1, Series 2, Series 3, Series 4 and 7 more');
    assert.equal(await page.locator('#statusText').getAttribute('title'),
                 options.join(', '));
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('synchronize: progress for the whole download, summary, file list, files on disk', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  // One file present and right, one present but different.
  s.write(path.join(root, GT3[3].rel), GT3[3].content);
  s.write(path.join(root, GT3[2].rel), 'old map');
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true }));
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await page.selectOption('#series', 'GT 3');
    await s.watchProgress(page);
    await page.click('#analyse');
    // Mid-download (the sync server sends 64 KiB/s): progress, bytes and time left.
    // From the recorded states, so a failure shows every state the page went through.
    await s.waitSeen(page, [/^Sync: 3\/4/]);
    assert.match(await page.locator('#progressDetail').textContent(),
                 /^Done: \d+\.\d (B|KiB) · Fetched: \d+\.\d (B|KiB) · Left: \d+\.\d (B|KiB) · Time left: \d+:\d\d$/);
    await s.screenshot(page, 'main-downloading-en');
    // An auto-sync cycle that fails while the page's own download runs still
    // reaches the log (its series is not on the sync server).
    await page.evaluate(() => fetch('/api/autosync', { method: 'POST', body: JSON.stringify({ enabled: true, series: ['Gone'] }) }));
    await s.waitSeen(page, [/^Synchronization complete/, /^Ready \| 0 \/ 0 \(0%\)$/]);
    assert.equal(await page.locator('#analyse').isDisabled(), false);
    const seen = await page.evaluate(() => window.__seen);
    const has = (re) => seen.some((x) => re.test(x));
    assert.ok(has(/^Analysis running …/), seen.join('\n'));
    assert.ok(has(/^Analysis: 5\/5 \(100%\) \| 5 \/ 5 \(100%\)$/), seen.join('\n'));
    assert.ok(has(/^Sync: [1-4]\/4 \(\d+%\) \d+\.\d\d MiB\/s \| [1-4] \/ 4 \(\d+%\)$/), seen.join('\n'));
    // Inside the livery (most of the bytes, seconds long) the share moves
    // while the count of files stands still.
    const during3 = new Set(seen.filter((x) => /^Sync: 3\/4 /.test(x)).map((x) => x.match(/\((\d+)%\)/)[1]));
    assert.ok(during3.size >= 2, seen.join('\n'));
    // From the start of the download to its end the display never goes blank.
    const from = seen.findIndex((x) => x.startsWith('Starting synchronization …'));
    const to = seen.findIndex((x) => x.startsWith('Synchronization complete'));
    assert.ok(from > 0 && to > from, seen.join('\n'));
    const during = seen.slice(from, to);
    assert.deepEqual(during.filter((x) => /^Ready|0 \/ 0 \(0%\)$/.test(x)), [], seen.join('\n'));
    assert.ok(during.every((x) => /^(Starting synchronization …|Sync: )/.test(x)), seen.join('\n'));
    // The run ends on its own final state, whatever progress messages trail
    // it (until the bar is cleared; the auto-sync cycle may draw after that).
    const end = seen.slice(to, seen.indexOf('Ready | 0 / 0 (0%)', to) + 1);
    assert.deepEqual([...new Set(end)], ['Synchronization complete | 4 / 4 (100%)', 'Ready | 0 / 0 (0%)'], seen.join('\n'));

    // Once all arrived nothing is left to fetch, and the counters say so.
    assert.equal(await page.locator('#missing').textContent(), '0');
    assert.equal(await page.locator('#mismatch').textContent(), '0');
    assert.equal(await page.locator('#volume').textContent(), '0 B');
    assert.equal(await page.locator('#fileListTitle').textContent(), 'Files fetched');
    for (const f of GT3) assert.equal(fs.readFileSync(path.join(root, f.rel), 'utf8'), f.content, f.rel);
    const log = await s.logLines(page);
    assert.ok(log.includes('Synchronization complete — GT 3: 4 files'), log.join('\n'));
    // The auto-sync cycle runs on its own and may end after the download.
    assert.ok(await s.waitFor(async () => (await s.logLines(page)).includes('Error: AutoSync Analyse fehlgeschlagen'),
                              60000), (await s.logLines(page)).join('\n'));

    // The files the analysis named, with their sizes, behind a toggle.
    assert.equal(await page.locator('#fileListItems li').count(), 0);
    await page.click('#fileList summary');
    // The rows are built on the next frames, not by the click itself.
    await page.locator('#fileListItems li').nth(NEEDED.length - 1).waitFor();
    const size = (n) => (n >= 1024 ? (n / 1024).toFixed(1) + ' KiB' : n + ' B');
    assert.deepEqual((await page.locator('#fileListItems li').allTextContents()).sort(),
                     NEEDED.map((f) => `${f.rel} — ${size(Buffer.byteLength(f.content))}`).sort());
    await s.screenshot(page, 'main-after-download-en');

    // Nothing left to fetch the second time.
    await s.watchProgress(page);
    await page.click('#analyse');
    const again = await s.waitSeen(page, [/^All present/, /^Ready \| 0 \/ 0 \(0%\)$/]);
    const last = again.slice(again.findIndex((x) => x.startsWith('All present')));
    assert.deepEqual([...new Set(last.map((x) => x.split(' | ')[0]))], ['All present — no synchronization needed.', 'Ready'],
                     again.join('\n'));
    assert.equal(await page.locator('#missing').textContent(), '0');
    assert.ok(await page.locator('#fileList').isHidden());
    assert.ok((await s.logLines(page)).includes('Analysis: all up to date - no sync required. — GT 3'));
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('a download that continues a kept part says how much came from the server', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  for (const f of GT3.slice(0, 4)) s.write(path.join(root, f.rel), f.content);
  // Nine tenths of the livery kept from a download cut short, with the
  // record of what it is the beginning of (nginx's validator of the file).
  const livery = GT3[4];
  const size = Buffer.byteLength(livery.content);
  const kept = Math.floor(size * 0.9);
  const served = fs.statSync(path.join(sync.docroot, 'download_file', 'GT 3', livery.rel));
  const etag = `"${Math.floor(served.mtimeMs / 1000).toString(16)}-${size.toString(16)}"`;
  const hash = crypto.createHash('sha256').update(livery.content).digest('hex');
  s.write(path.join(root, livery.rel + '.part'), livery.content.slice(0, kept));
  s.write(path.join(root, livery.rel + '.part.meta'),
          `velkar-part 1\n${size}\n1700000000\n${hash}\n${etag}\n${served.mtime.toUTCString()}\n`);
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true }));
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await page.selectOption('#series', 'GT 3');
    await page.click('#analyse');
    const kib = (n) => (n / 1024).toFixed(1) + ' KiB';
    const line = `Synchronization complete — GT 3: 1 file, fetched ${kib(size - kept)} of ${kib(size)}`;
    await s.until(async () => (await s.logLines(page)).includes(line));
    assert.equal(fs.readFileSync(path.join(root, livery.rel), 'utf8'), livery.content);
    assert.ok(!fs.existsSync(path.join(root, livery.rel + '.part')));
    await s.screenshot(page, 'main-fetched-of-en');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('errors: sync server down, installation removed, names shown as text', async () => {
  const closedPort = await s.freePort();
  const down = new s.Velkar({ syncURL: `http://127.0.0.1:${closedPort}` });
  const root = down.makeGame();
  fs.writeFileSync(path.join(down.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true }));
  await down.start();
  try {
    const page = await s.openPage(browser, down.url);
    await page.locator('#statusText', { hasText: /^Error: / }).waitFor();
    // The status line in the player's words; the log keeps the whole text.
    assert.equal(await page.locator('#statusText').textContent(), "Error: Can't reach the community's server.");
    assert.equal(await page.locator('#series option').count(), 0);

    // Synchronize with the game folder gone: what to do in a toast and the
    // alert, the server's reason in the log.
    fs.rmSync(root, { recursive: true });
    sync.setList(['GT 3']);
    await page.evaluate(() => {
      const o = document.createElement('option');
      o.value = o.textContent = 'GT 3';
      document.getElementById('series').appendChild(o);
    });
    await page.click('#analyse');
    const toast = page.locator('#ac-toast-container > div', { hasText: "Error: The Assetto Corsa folder can't be found." });
    await toast.waitFor();
    assert.equal(await page.locator('#statusText').textContent(), "Error: The Assetto Corsa folder can't be found.");
    assert.match(await page.locator('#runAlert').textContent(), /Choose the installation again in the settings\..*AssettoCorsa root existiert nicht oder ist kein Verzeichnis/);
    await s.screenshot(page, 'main-error-en');
    assert.ok((await s.logLines(page)).includes(
      'Error: API request failed: server returned 400 (Bad Request). Details: AssettoCorsa root existiert nicht oder ist kein Verzeichnis'));
  } finally {
    await down.stop();
  }

  // A series name that looks like markup stays text.
  const evil = '<img src=x onerror="window.__owned=1">';
  sync.setList([evil, 'GT 3']);
  const app = new s.Velkar({ syncURL: sync.baseURL });
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: app.makeGame(), configured: true }));
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
    assert.ok((await page.locator('#series option').allTextContents()).includes(evil));
    assert.ok((await page.locator('#statusText').textContent()).includes(evil));
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  } finally {
    await app.stop();
    sync.setList(['GT 3', ...Array.from({ length: 11 }, (_, i) => `Series ${11 - i}`)]);
  }
});

test('honest state: a flag or a reload during a run asks first; a stopped tool is named', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true, language: 'en' }));
  await app.start();
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await page.selectOption('#series', 'GT 3');
    await page.click('#analyse');
    await page.locator('#statusText', { hasText: /^Starting synchronization|^Sync: / }).waitFor();
    await page.evaluate(() => { window.__sameLife = true; });
    const asked = [];
    page.on('dialog', (d) => { asked.push([d.type(), d.message()]); d.dismiss(); });
    await page.click('#langEmojis [data-lang="de"]');
    await page.close({ runBeforeUnload: true });
    await s.until(() => asked.length === 2);
    assert.deepEqual(asked.map((a) => a[0]), ['confirm', 'beforeunload']);
    assert.match(asked[0][1], /^A synchronization is running\./);
    assert.equal(page.isClosed(), false);
    assert.equal(await page.evaluate(() => window.__sameLife), true);
    assert.equal(app.config().language, 'en');
    await page.locator('#statusText', { hasText: 'Synchronization complete' }).waitFor();

    // The tool stops: the page says so, and a click blames no setup.
    await app.stop();
    await page.locator('#statusText', { hasText: 'Velkar is not running' }).waitFor();
    await page.click('#analyse');
    await s.until(async () => (await s.logLines(page)).filter((l) => l === 'Velkar is not running').length === 2);
    const log = await s.logLines(page);
    assert.ok(!log.includes('No path in config.json. Opening settings.'), log.join('\n'));
    assert.ok(!log.includes('Setup not completed.'), log.join('\n'));
    assert.equal(await page.locator('.ac-settings-overlay').count(), 0);
    // Still so once the finished run's display has been cleared.
    await page.locator('#progressBadge', { hasText: '0 / 0 (0%)' }).waitFor();
    assert.equal(await page.locator('#statusText').textContent(), 'Velkar is not running');
    await s.screenshot(page, 'main-not-running-en');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('the game runs: the page asks before replacing files, and a No fetches nothing', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true, language: 'en' }));
  // A stand-in program of the game's name.
  const game = path.join(app.sandbox, 'acs.exe');
  fs.copyFileSync('/bin/sleep', game);
  fs.chmodSync(game, 0o755);
  const stand = require('node:child_process').spawn(game, ['60'], { stdio: 'ignore' });
  await app.start();
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await page.selectOption('#series', 'GT 3');
    const asked = [];
    page.on('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await page.click('#analyse');
    await s.until(async () => (await s.logLines(page)).some((l) => l.startsWith('Synchronization not started')));
    assert.equal(asked.length, 1);
    assert.match(asked[0], /^Assetto Corsa is running\. .* Synchronize anyway\?$/);
    assert.equal(fs.existsSync(path.join(root, GT3[0].rel)), false);
    assert.equal(await page.locator('#analyse').isDisabled(), false);
    assert.deepEqual(page.errors, []);
  } finally {
    stand.kill('SIGKILL');
    await app.stop();
  }
});

test('cancel during a download keeps what arrived; the next run continues it', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  for (const f of GT3.slice(0, 4)) s.write(path.join(root, f.rel), f.content);
  fs.writeFileSync(path.join(app.configDir, 'config.json'),
                   JSON.stringify({ assetto_corsa_main_dir: root, configured: true, language: 'en' }));
  await app.start();
  try {
    for (const width of [1280, 420]) {
      const page = await s.openPage(browser, app.url, { storage: { lang: 'en' }, viewport: { width, height: 860 } });
      await page.locator('#series option').first().waitFor({ state: 'attached' });
      await page.selectOption('#series', 'GT 3');
      await page.click('#analyse');
      const livery = path.join(root, GT3[4].rel);
      // Stopped once some of the livery has arrived (at 64 KiB/s it takes seconds).
      await page.locator('#cancelSync:visible').waitFor();
      assert.ok(await s.waitFor(() => fs.existsSync(livery + '.part') && fs.statSync(livery + '.part').size > 0, 60000));
      if (width === 1280) {
        await s.screenshot(page, 'main-cancel-visible-1280');
        await page.click('#cancelSync');
        await page.locator('#runAlert', { hasText: 'Synchronization stopped.' }).waitFor();
        assert.match(await page.locator('#runAlert').textContent(), /Files fetched so far are kept/);
        assert.equal(await page.locator('#statusText').textContent(), 'Synchronization stopped.');
        await page.locator('#cancelSync').waitFor({ state: 'hidden' });
        await s.screenshot(page, 'main-cancelled-1280');
        // The server stopped too: the part stays, the target is not there.
        assert.ok(await s.waitFor(() => !fs.existsSync(livery) && fs.existsSync(livery + '.part'), 60000));
      } else {
        // The second run continues the kept part and says so.
        await page.locator('#statusText', { hasText: 'Synchronization complete' }).waitFor();
        const log = await s.logLines(page);
        assert.ok(log.some((l) => /^Synchronization complete — GT 3: 1 file, fetched .* of 328\.1 KiB$/.test(l)), log.join('\n'));
        assert.equal(fs.readFileSync(livery, 'utf8'), GT3[4].content);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  } finally {
    await app.stop();
  }
});
