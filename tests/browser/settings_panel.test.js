// The settings panel against the real endpoints: reset with its confirmation,
// the autostart switch (also when the system refuses it) and the auto-sync
// chips with their instant saves.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;

before(async () => {
  sync = new s.SyncServer();
  for (const name of ['GT 3', 'Series 10', 'Series 2']) sync.addSeries(name, [{ rel: 'x.txt', content: name }]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

async function startConfigured(extra = {}) {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const root = app.makeGame();
  s.write(path.join(app.configDir, 'config.json'),
          JSON.stringify({ assetto_corsa_main_dir: root, configured: true, ...extra }));
  await app.start();
  return { app, root };
}

async function openPanel(page) {
  await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
  await page.click('#openSettingsBtn');
  await page.locator('.ac-settings-overlay #autosync-refresh-btn').waitFor();
  await page.locator('#autosync-series-list label, #autosync-series-empty:visible').first().waitFor();
}

// Where a player clicks a switch: on the drawn knob, left of its empty label.
const flip = (page, id) => page.locator(`.custom-switch:has(#${id})`).click({ position: { x: 14, y: 12 } });

const toast = (page, text) => page.locator('#ac-toast-container > div', { hasText: text });

test('reset: one confirmation card, Cancel changes nothing, Yes clears the settings', async () => {
  const { app, root } = await startConfigured({ autostart: false, language: 'en' });
  try {
    const page = await s.openPage(browser, app.url);
    await openPanel(page);
    await page.locator('#selectedExeNameSettings', { hasText: root + ' ✅' }).waitFor();

    await page.click('#clearSettings');
    await page.click('#clearSettings');
    assert.equal(await page.locator('.ac-clear-confirm-card').count(), 1);
    assert.equal(await page.locator('.ac-clear-confirm-card strong').textContent(), 'reset all settings');
    await page.click('.ac-clear-confirm-card >> text=Cancel');
    await toast(page, 'Reset cancelled.').waitFor();
    assert.equal(await page.locator('.ac-clear-confirm-card').count(), 0);
    assert.equal(app.config().assetto_corsa_main_dir, root);

    await page.click('#clearSettings');
    await page.click('.ac-clear-confirm-card >> text=Yes, reset');
    await toast(page, 'All settings have been reset.').waitFor();
    assert.equal(await page.locator('.ac-clear-confirm-card').count(), 0);
    await page.locator('#selectedExeNameSettings.muted', { hasText: '— no selection —' }).waitFor();
    assert.equal(await page.locator('#series option').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('ac_root')), null);
    const log = await s.logLines(page);
    assert.ok(log.some((l) => l.startsWith('Reset response: {') && l.includes('"Einstellungen zurückgesetzt"')), log.join('\n'));
    await s.until(async () => (await s.logLines(page)).includes('Setup not completed (after reset).'));
    assert.equal(app.config().assetto_corsa_main_dir, '');
    assert.equal(app.config().configured, false);
    assert.equal(await page.locator('.ac-settings-overlay').count(), 1);
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('forget key: one confirmation card, Cancel keeps the pin, Yes forgets it', async () => {
  const { app } = await startConfigured({ language: 'en' });
  try {
    const server = (await (await fetch(app.url + '/api/trust')).json()).server;
    const { publicKey } = require('node:crypto').generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const point = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
    const fingerprint = require('node:crypto').createHash('sha256').update(point).digest('hex');
    const trustFile = path.join(app.configDir, 'trust.json');
    s.write(trustFile, JSON.stringify({ servers: { [server]: {
      key: point.toString('hex'), pinned_by: 'first-use', configured_key: '', generations: { 'GT 3': 7 } } } }));

    const page = await s.openPage(browser, app.url);
    await openPanel(page);
    // In groups of four digits, as velkar join and velkar-publish invite print it.
    await page.locator('#trust-fingerprint', { hasText: fingerprint.match(/.{4}/g).join(' ') }).waitFor();
    assert.equal(await page.locator('#trust-generations').textContent(), 'GT 3: 7');

    await page.click('#trust-reset-btn');
    await page.click('#trust-reset-btn');
    assert.equal(await page.locator('.ac-trust-confirm').count(), 1);
    await page.locator('.ac-trust-confirm').scrollIntoViewIfNeeded();
    await s.screenshot(page, 'panel-en-trust-confirm');
    await page.click('.ac-trust-confirm >> text=Cancel');
    assert.equal(await page.locator('.ac-trust-confirm').count(), 0);
    assert.ok(JSON.parse(fs.readFileSync(trustFile, 'utf8')).servers[server]);

    await page.click('#trust-reset-btn');
    await page.click('.ac-trust-confirm >> text=Yes, reset');
    await toast(page, 'Key forgotten.').waitFor();
    assert.equal(await page.locator('.ac-trust-confirm').count(), 0);
    await page.locator('#trust-state', { hasText: 'No key pinned' }).waitFor();
    assert.equal(JSON.parse(fs.readFileSync(trustFile, 'utf8')).servers[server], undefined);
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('pick: one dialog at a time, from this page and from another one', async () => {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    const browses = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/setup/browse')) browses.push(r.url()); });
    await page.locator('.ac-settings-overlay #pickExeNativeBtn').waitFor();
    const root = app.makeGame();
    app.pick(path.join(root, 'AssettoCorsa.exe'));
    app.hold(true);
    await page.click('#pickExeNativeBtn');
    assert.ok(await s.waitFor(() => app.pickerAsked()));
    assert.equal(await page.locator('#pickExeNativeBtn').textContent(), 'Opening native dialog…');
    assert.equal(await page.locator('#pickExeNativeBtn').isDisabled(), true);

    // Closed and opened again meanwhile: the new button knows a pick is out.
    await page.click('#settings-close-bottom');
    await page.click('#openSettingsBtn');
    await page.locator('#pickExeNativeBtn:enabled').waitFor();
    await page.click('#pickExeNativeBtn');
    await toast(page, 'Dialog already running…').waitFor();
    assert.equal(browses.length, 1);

    // Another page asks while the dialog is open: the server says no.
    const other = await s.openPage(browser, app.url);
    await other.locator('.ac-settings-overlay #pickExeNativeBtn').waitFor();
    await other.click('#pickExeNativeBtn');
    await toast(other, 'The file dialog is already open on the desktop.').waitFor();
    await other.locator('#pickExeNativeBtn:enabled').waitFor();

    app.hold(false);
    await toast(page, 'Path accepted: ' + root).waitFor();
    await page.locator('#selectedExeNameSettings', { hasText: root + ' ✅' }).waitFor();
    await page.locator('#pickExeNativeBtn:enabled').waitFor();
    assert.equal(await page.locator('.ac-settings-overlay').count(), 1);
    assert.deepEqual(page.errors, []);
  } finally {
    app.hold(false);
    await app.stop();
  }
});

test('autostart: saved when allowed, put back with the reason when refused', async () => {
  const { app } = await startConfigured();
  try {
    const page = await s.openPage(browser, app.url);
    await openPanel(page);
    const box = page.locator('#autostart-enabled');
    assert.equal(await box.isChecked(), false);
    await flip(page, 'autostart-enabled');
    await toast(page, 'Autostart setting saved.').waitFor();
    assert.equal(await box.isChecked(), true);
    assert.equal(await box.isEnabled(), true);
    assert.equal(app.config().autostart, true);

    // A file where the autostart folder belongs: the system refuses the entry.
    const folder = path.join(app.sandbox, 'xdg', 'autostart');
    fs.rmSync(folder, { recursive: true, force: true });
    s.write(folder, 'not a folder');
    await flip(page, 'autostart-enabled');
    const refused = toast(page, 'Could not change autostart:');
    await refused.waitFor();
    assert.match(await refused.textContent(), /server returned 500 .*Autostart konnte nicht gesetzt werden/);
    assert.equal(await box.isChecked(), true);
    assert.equal(await box.isEnabled(), true);
    assert.equal(app.config().autostart, true);
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('auto-sync: chips sorted, one toggle and one save per click wherever it lands', async () => {
  const { app } = await startConfigured({ auto_sync_enabled: false, auto_sync_series: ['Series 2', 'Gone'] });
  try {
    const page = await s.openPage(browser, app.url);
    const saves = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/autosync')) saves.push(JSON.parse(r.postData()));
    });
    await openPanel(page);
    const names = await page.locator('#autosync-series-list .autosync-series-cb').evaluateAll(
      (cbs) => cbs.map((cb) => [cb.dataset.series, cb.id, cb.checked]));
    assert.deepEqual(names, [['GT 3', 'as_GT_3', false], ['Series 2', 'as_Series_2', true], ['Series 10', 'as_Series_10', false]]);
    assert.equal(await page.locator('#autosync-series-empty').isVisible(), false);

    const chip = (name) => page.locator('#autosync-series-list label', { hasText: name });
    const saved = async (n) => {
      await s.until(() => saves.length >= n);
      await page.locator('#autosync-enabled:enabled').waitFor();
      await page.waitForFunction(() => ![...document.querySelectorAll('.autosync-series-cb')].some((cb) => cb.disabled));
    };
    await chip('GT 3').locator('span').click();                       // on the name
    await saved(1);
    await chip('Series 10').click({ position: { x: 3, y: 3 } });       // on the chip's padding
    await saved(2);
    await chip('Series 2').locator('input').click();                  // on the box itself
    await saved(3);
    await flip(page, 'autosync-enabled');
    await saved(4);
    assert.deepEqual(saves, [
      { enabled: false, series: ['GT 3', 'Series 2'] },
      { enabled: false, series: ['GT 3', 'Series 2', 'Series 10'] },
      { enabled: false, series: ['GT 3', 'Series 10'] },
      { enabled: true, series: ['GT 3', 'Series 10'] },
    ]);
    await s.until(() => (app.config() || {}).auto_sync_enabled === true);
    assert.deepEqual(app.config().auto_sync_series, ['GT 3', 'Series 10']);
    assert.ok((await page.locator('#ac-toast-container > div').allTextContents())
      .includes('AutoSync settings saved successfully.'));

    // Refresh reloads the list from the server.
    sync.setList(['GT 3', 'Series 10', 'Series 2', 'Endurance']);
    await page.click('#autosync-refresh-btn');
    await toast(page, 'List refreshed.').waitFor();
    await chip('Endurance').waitFor();
    await s.screenshot(page, 'panel-en-autosync');
    assert.deepEqual(page.errors, []);
  } finally {
    sync.setList(['GT 3', 'Series 10', 'Series 2']);
    await app.stop();
  }
});

test('when auto-sync runs: the panel shows and saves the game wait, the limit and the quiet hours', async () => {
  const { app } = await startConfigured({ auto_sync_limit_mibps: 2.5, future_setting: 'kept' });
  try {
    const page = await s.openPage(browser, app.url);
    await page.click('#openSettingsBtn');
    const card = page.locator('#autosync-when-card');
    await card.locator('#autosync-state', { hasText: 'Auto-sync: ready.' }).waitFor();
    assert.equal(await card.locator('.card-header').textContent().then((x) => x.trim()), 'When auto-sync runs');
    assert.equal(await page.locator('#autosync-wait-game').isChecked(), true);
    assert.equal(await page.locator('#autosync-limit').inputValue(), '2.5');
    assert.equal(await page.locator('#quiet-hours-enabled').isChecked(), false);
    assert.equal(await page.locator('#quiet-hours-start').inputValue(), '23:00');

    // Counted by the server's answers: a toast lasts 3.5 s, so on a busy
    // machine the first may be gone before the fourth shows.
    let answered = 0;
    page.on('response', (r) => {
      if (r.request().method() === 'POST' && r.url().endsWith('/api/autosync/options')) answered++;
    });
    const saved = async (n) => {
      assert.ok(await s.waitFor(() => answered >= n, 60000), `save ${n} not answered`);
      await toast(page, 'Auto-sync settings saved.').last().waitFor();
      await page.locator('#quiet-hours-end:enabled').waitFor();
    };
    await page.locator('label[for="autosync-wait-game"]').click();
    await saved(1);
    await page.fill('#autosync-limit', '1');
    await page.locator('#autosync-limit').press('Tab');
    await saved(2);
    await page.locator('label[for="quiet-hours-enabled"]').click();
    await saved(3);
    await page.fill('#quiet-hours-end', '06:30');
    await saved(4);
    const cfg = app.config();
    assert.equal(cfg.auto_sync_wait_for_game, false);
    assert.equal(cfg.auto_sync_limit_mibps, 1);
    assert.equal(cfg.quiet_hours_enabled, true);
    assert.equal(cfg.quiet_hours_start, '23:00');
    assert.equal(cfg.quiet_hours_end, '06:30');
    assert.equal(cfg.future_setting, 'kept');

    // A negative limit is refused on the page and the stored one shown again.
    await page.fill('#autosync-limit', '-3');
    await page.locator('#autosync-limit').press('Tab');
    await toast(page, 'Enter a limit of 0 or more.').waitFor();
    assert.equal(await page.locator('#autosync-limit').inputValue(), '1');
    await s.screenshot(page, 'panel-en-autosync-when');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('auto-sync with the sync server down: the stored switch, the empty note, no error', async () => {
  const app = new s.Velkar({ syncURL: `http://127.0.0.1:${await s.freePort()}` });
  s.write(path.join(app.configDir, 'config.json'),
          JSON.stringify({ assetto_corsa_main_dir: app.makeGame(), configured: true, auto_sync_enabled: true }));
  await app.start();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('#statusText', { hasText: 'Error:' }).waitFor();
    await page.click('#openSettingsBtn');
    await page.locator('#autosync-series-empty').waitFor();
    assert.equal(await page.locator('#autosync-enabled').isChecked(), true);
    await page.click('#autosync-refresh-btn');
    await toast(page, 'List refreshed.').waitFor();
    assert.equal(await toast(page, 'Error loading AutoSync settings.').count(), 0);
  } finally {
    await app.stop();
  }
});
