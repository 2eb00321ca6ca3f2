// Setting up without a file dialog: the installation discovery found is
// offered, and a typed path is checked as it is typed and then used.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;

before(async () => {
  sync = new s.SyncServer();
  sync.addSeries('GT 3', [{ rel: 'x.txt', content: 'x' }]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

const toast = (page, text) => page.locator('#ac-toast-container > div', { hasText: text });

for (const width of [1280, 420]) {
  test(`no dialog program at ${width} px: a clear word, the found game offered, a typed path checked`, async () => {
    const app = new s.Velkar({ syncURL: sync.baseURL, dialog: false });
    // Where Steam keeps the game on Linux, under the sandbox's HOME.
    const steamGame = path.join(app.sandbox, 'home', '.local', 'share', 'Steam', 'steamapps', 'common', 'assettocorsa');
    s.write(path.join(steamGame, 'AssettoCorsa.exe'), 'MZ');
    const other = app.makeGame('Other AC');
    await app.start();
    try {
      const page = await s.openPage(browser, app.url, { viewport: { width, height: 860 } });
      await page.locator('#setup-found', { hasText: `Found Assetto Corsa in ${steamGame}.` }).waitFor();
      await s.screenshot(page, `setup-found-${width}`);

      await page.click('#pickExeNativeBtn');
      const noDialog = 'No file dialog is available on this computer.';
      await toast(page, noDialog).waitFor();
      await page.locator('#setup-path-note', { hasText: noDialog }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'setup-path');
      assert.ok(!(app.config() || {}).assetto_corsa_main_dir);

      // Checked as it is typed, in the page's words.
      const field = page.locator('#setup-path');
      const note = page.locator('#setup-path-note');
      await field.fill(path.join(other, 'Other.exe'));
      await note.filter({ hasText: 'The path must end in AssettoCorsa.exe.' }).waitFor();
      await field.fill(path.join(app.sandbox, 'nowhere', 'AssettoCorsa.exe'));
      await note.filter({ hasText: 'There is no AssettoCorsa.exe at this path.' }).waitFor();
      await field.fill(path.join(other, 'AssettoCorsa.exe'));
      await note.filter({ hasText: `✓ Found: the folder ${other} will be used.` }).waitFor();
      await s.screenshot(page, `setup-typed-${width}`);

      if (width === 1280) {
        await page.click('#setup-use-found');
        await toast(page, 'Path accepted: ' + steamGame).waitFor();
        await page.locator('#selectedExeNameSettings', { hasText: steamGame + ' ✅' }).waitFor();
        assert.equal(app.config().assetto_corsa_main_dir, steamGame);
        // The game in use is offered no more.
        await page.locator('#setup-found').waitFor({ state: 'hidden' });
      } else {
        await field.press('Enter');
        await toast(page, 'Path accepted: ' + other).waitFor();
        await page.locator('#selectedExeNameSettings', { hasText: other + ' ✅' }).waitFor();
        assert.equal(app.config().assetto_corsa_main_dir, other);
      }
      await page.locator('#series option', { hasText: 'GT 3' }).waitFor({ state: 'attached' });
      assert.ok((await s.logLines(page)).includes('Installation saved. config.json updated.'));
      assert.deepEqual(page.errors, []);
    } finally {
      await app.stop();
    }
  });
}
