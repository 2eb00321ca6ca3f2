// Languages: the choice in the browser and on the server, the flags, the
// texts in place, and screenshots of the page and the panel in German.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;

before(async () => {
  sync = new s.SyncServer();
  sync.addSeries('GT 3', [{ rel: 'content/cars/a/data.acd', content: 'a' }]);
  sync.addSeries('Drift', [{ rel: 'content/cars/d/data.acd', content: 'd' }]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

// A configured app (so no panel opens by itself) with the given stored language.
async function startApp(language) {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  const config = { assetto_corsa_main_dir: app.makeGame(), configured: true };
  if (language !== undefined) config.language = language;
  s.write(path.join(app.configDir, 'config.json'), JSON.stringify(config));
  return app.start();
}

const fixedTexts = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  stored: localStorage.getItem('lang'),
  settings: document.getElementById('openSettingsBtn').textContent,
  sync: document.getElementById('analyse').textContent,
  refresh: document.getElementById('refresh').textContent,
  label: document.querySelector('label[for="series"]').textContent,
  log: document.getElementById('log').closest('.card').querySelector('.card-header').textContent,
  pressed: [...document.querySelectorAll('#langEmojis .lang-emoji[aria-pressed="true"].active')].map((f) => f.dataset.lang),
}));

// The server has seen the page's choice once config.json holds it.
const serverLanguage = (app, want) => s.waitFor(() => (app.config() || {}).language === want, 15000);

test('start-up: English by default, unknown codes become English, the server\'s choice wins', async () => {
  const app = await startApp();
  try {
    let page = await s.openPage(browser, app.url);
    await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
    assert.deepEqual(await fixedTexts(page), {
      lang: 'en', stored: 'en', settings: 'Settings', sync: 'Synchronize', refresh: 'Refresh series',
      label: 'Series', log: 'Log', pressed: ['en'],
    });
    // Six flags, moved to the right of the settings button.
    assert.deepEqual(await page.locator('#langEmojis .lang-emoji').evaluateAll((f) => f.map((x) => x.dataset.lang)),
                     ['en', 'de', 'es', 'nl', 'hu', 'fr']);
    assert.equal(await page.evaluate(() => document.getElementById('openSettingsBtn').nextElementSibling.id), 'langEmojis');
    // Nothing stored on either side: English, and nothing told to the server.
    assert.equal(app.config().language, undefined);

    page = await s.openPage(browser, app.url, { storage: { lang: 'it' } });
    await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
    const it = await fixedTexts(page);
    assert.equal(it.stored, 'en');
    assert.equal(it.lang, 'en');
    assert.equal(it.sync, 'Synchronize');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }

  // Nothing stored in a new browser (or cleared storage): the page takes
  // the server's language and leaves the server's choice alone.
  const fresh = await startApp('hu');
  try {
    for (const width of [1280, 420]) {
      const page = await s.openPage(browser, fresh.url, { viewport: { width, height: 860 } });
      await page.locator('#statusText', { hasText: 'sorozat betöltve' }).waitFor();
      const hu = await fixedTexts(page);
      assert.deepEqual([hu.lang, hu.stored, hu.sync, hu.pressed], ['hu', 'hu', 'Szinkronizálás', ['hu']]);
      assert.equal(fresh.config().language, 'hu');
      await s.screenshot(page, `main-fresh-profile-hu-${width}`);
      await page.context().close();
    }
  } finally {
    await fresh.stop();
  }

  const german = await startApp('de');
  try {
    const page = await s.openPage(browser, german.url, { storage: { lang: 'en' } });
    await page.locator('#analyse', { hasText: 'Synchronisieren' }).waitFor();
    await page.locator('#statusText', { hasText: '2 Serien geladen' }).waitFor();
    const de = await fixedTexts(page);
    assert.deepEqual(de, {
      lang: 'de', stored: 'de', settings: 'Einstellungen', sync: 'Synchronisieren', refresh: 'Serien aktualisieren',
      label: 'Serie', log: 'Protokoll', pressed: ['de'],
    });
    assert.equal(german.config().language, 'de');
    assert.ok((await s.logLines(page)).includes('Konfiguration gefunden und geladen.'));
    await s.screenshot(page, 'main-de');
  } finally {
    await german.stop();
  }
});

test('flags: a click reloads in the new language; with the panel open it changes the texts in place', async () => {
  const app = await startApp();
  try {
    const page = await s.openPage(browser, app.url);
    await page.locator('#statusText', { hasText: 'series loaded' }).waitFor();
    await Promise.all([page.waitForNavigation(), page.click('#langEmojis [data-lang="nl"]')]);
    await page.locator('#analyse', { hasText: 'Synchroniseren' }).waitFor();
    assert.equal(app.config().language, 'nl');
    assert.equal((await fixedTexts(page)).stored, 'nl');

    // The current language's flag still announces it and reloads.
    await page.evaluate(() => { window.__sameLife = true; });
    await Promise.all([page.waitForNavigation(), page.click('#langEmojis [data-lang="nl"]')]);
    await page.locator('#analyse', { hasText: 'Synchroniseren' }).waitFor();
    assert.equal(await page.evaluate(() => window.__sameLife), undefined);

    // With the panel open: no reload, the panel and the page change at once.
    await page.locator('#statusText', { hasText: '2 series geladen' }).waitFor();
    await page.click('#openSettingsBtn');
    await page.locator('#settings-title', { hasText: 'Instellingen' }).waitFor();
    await page.evaluate(() => { window.__sameLife = true; });
    await page.click('#langEmojisSettings [data-lang="fr"]');
    await page.locator('#settings-title', { hasText: 'Paramètres' }).waitFor();
    assert.equal(await page.evaluate(() => window.__sameLife), true);
    const fr = await fixedTexts(page);
    assert.equal(fr.sync, 'Synchroniser');
    assert.equal(fr.stored, 'fr');
    assert.deepEqual(fr.pressed, ['fr']);
    assert.deepEqual(await page.locator('#langEmojisSettings .lang-emoji.active').evaluateAll((f) => f.map((x) => x.dataset.lang)),
                     ['fr']);
    assert.equal(await page.locator('#statusText').textContent(), 'Prêt');
    assert.equal(await page.locator('[data-i18n="done"]').textContent(), 'Terminé');
    assert.ok(await serverLanguage(app, 'fr'));

    // Markup keys show their formatting; French puts a no-break space before
    // colons, and the page an ordinary space after the summary labels.
    assert.equal(await page.locator('[data-i18n="howText"] code').textContent(), 'AssettoCorsa.exe');
    assert.equal(await page.locator('[data-i18n="howText"] em').count(), 1);
    const labels = await page.evaluate(() => [...document.querySelectorAll('.summary-bar > div')].map((d) => d.firstChild.nodeValue));
    assert.deepEqual(labels, ['Fichiers manquants\u00a0: ', 'Fichiers modifiés\u00a0: ', 'Volume à télécharger\u00a0: ']);
    assert.equal(await page.locator('[data-i18n="configLocationLabel"]').textContent(), 'Emplacement\u00a0:');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('a run in German: every status text, counts and sizes in German', async () => {
  const app = await startApp('de');
  try {
    for (const width of [1280, 420]) {
      const page = await s.openPage(browser, app.url, { storage: { lang: 'de' }, viewport: { width, height: 860 } });
      await page.locator('#statusText', { hasText: '2 Serien geladen — Drift, GT 3' }).waitFor();
      await page.selectOption('#series', 'GT 3');
      await s.watchProgress(page);
      await page.click('#analyse');
      // The first run fetches the file; the second finds it there.
      const end = width === 1280 ? /^Synchronisierung abgeschlossen/ : /^Alles vorhanden — kein Abgleich nötig\. \|/;
      const seen = await s.waitSeen(page, [/^Analyse läuft …/, end, /^Bereit \| 0 \/ 0/]);
      const texts = [...new Set(seen.map((x) => x.split(' | ')[0]))];
      // Nothing English on the status line, from the click to the end.
      assert.deepEqual(texts.filter((x) => /Ready|Sync:|Analysis|Starting|complete/.test(x)), [], texts.join('\n'));
      const log = await s.logLines(page);
      if (width === 1280) {
        assert.ok(log.includes('Synchronisierung abgeschlossen — GT 3: 1 Datei'), log.join('\n'));
        assert.equal(await page.locator('#volume').textContent(), '0 B');
      }
      await s.screenshot(page, `main-run-de-${width}`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  } finally {
    await app.stop();
  }
});
