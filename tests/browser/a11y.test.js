// Keyboard and screen-reader use, axe-core's WCAG 2 A/AA rules, and the
// settings panel on a narrow window in four languages (with screenshots).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;

before(async () => {
  sync = new s.SyncServer();
  for (const name of ['GT 3', 'Drift', 'Series 10']) sync.addSeries(name, [{ rel: 'x.txt', content: name }]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

async function startApp(language = 'en') {
  const app = new s.Velkar({ syncURL: sync.baseURL });
  s.write(path.join(app.configDir, 'config.json'),
          JSON.stringify({ assetto_corsa_main_dir: app.makeGame(), configured: true, language }));
  return app.start();
}

// Serious and critical findings of axe-core's WCAG 2.x A and AA rules.
async function axeFindings(page) {
  await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
  }));
  return result.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '')).join(' | ')}`);
}

// The series list is in, in whatever language the page speaks.
const seriesLoaded = (page) => page.locator('#series option').first().waitFor({ state: 'attached' });

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.id || a.dataset.lang || a.className || a.tagName) : null;
});

test('axe-core finds nothing serious on the main page and with the panel open', async () => {
  const app = await startApp();
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await seriesLoaded(page);
    assert.deepEqual(await axeFindings(page), []);
    await page.click('#openSettingsBtn');
    await page.locator('.autosync-series-cb').first().waitFor();
    await page.click('#clearSettings');
    assert.deepEqual(await axeFindings(page), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('keyboard: flags, the modal panel, focus after saves, and the named regions', async () => {
  const app = await startApp();
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await seriesLoaded(page);
    // The status line is a polite live region that names the bar; the log is reachable and named.
    assert.deepEqual(await page.evaluate(() => {
      const st = document.getElementById('statusText').closest('[role="status"]');
      const log = document.getElementById('log');
      return [st && st.getAttribute('aria-live'), document.getElementById('bar').getAttribute('aria-labelledby'),
              log.tabIndex, log.getAttribute('aria-label')];
    }), ['polite', 'statusText', 0, 'Log']);

    // Tab reaches the flags; focus shows as a clear outline.
    await page.focus('#openSettingsBtn');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'en');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'de');
    assert.deepEqual(await page.evaluate(() => {
      const st = getComputedStyle(document.activeElement);
      return [st.outlineStyle, st.outlineWidth];
    }), ['solid', '3px']);
    await s.screenshot(page, 'keyboard-focus-flag');
    await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
    await page.locator('#analyse', { hasText: 'Synchronisieren' }).waitFor();
    await seriesLoaded(page);
    await page.focus('#langEmojis [data-lang="en"]');
    await Promise.all([page.waitForNavigation(), page.keyboard.press(' ')]);
    await page.locator('#analyse', { hasText: 'Synchronize' }).waitFor();
    await seriesLoaded(page);

    // The panel: a labelled modal dialog that keeps the focus inside.
    await page.focus('#openSettingsBtn');
    await page.keyboard.press('Enter');
    await page.locator('.autosync-series-cb').first().waitFor();
    await s.until(async () => (await active(page)) === 'pickExeNativeBtn');
    assert.deepEqual(await page.evaluate(() => {
      const d = document.querySelector('.ac-settings-overlay [role="dialog"]');
      return [d.getAttribute('aria-modal'), document.getElementById(d.getAttribute('aria-labelledby')).textContent];
    }), ['true', 'Settings']);
    const inside = () => page.evaluate(() => document.querySelector('.ac-settings-overlay').contains(document.activeElement));
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inside(), `Tab ${i + 1} left the panel`);
    }
    await page.focus('.ac-settings-overlay #langEmojisSettings [data-lang="en"]');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'settings-close-bottom');
    assert.deepEqual(await page.evaluate(() => {
      const st = getComputedStyle(document.activeElement);
      return [st.outlineStyle, st.outlineWidth];
    }), ['solid', '3px']);
    await s.screenshot(page, 'keyboard-focus-panel');

    // A save disables its control; the focus comes back to it.
    await page.focus('#autostart-enabled');
    await page.keyboard.press(' ');
    await page.locator('#ac-toast-container > div', { hasText: 'Autostart setting saved.' }).waitFor();
    assert.equal(await active(page), 'autostart-enabled');
    await page.focus('.autosync-series-cb >> nth=0');
    await page.keyboard.press(' ');
    await page.locator('#ac-toast-container > div', { hasText: 'AutoSync settings saved successfully.' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('autosync-series-cb')), true);

    // Escape closes it and gives the focus back to the Settings button.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.ac-settings-overlay').count(), 0);
    assert.equal(await active(page), 'openSettingsBtn');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }
});

test('narrow and wide: the reset card keeps its buttons and toasts keep off the used control', async () => {
  for (const lang of ['en', 'de', 'fr', 'hu']) {
    const app = await startApp(lang);
    try {
      for (const width of [1280, 420]) {
        const page = await s.openPage(browser, app.url, { storage: { lang }, viewport: { width, height: 860 } });
        await seriesLoaded(page);
        if (width === 420) await s.screenshot(page, `main-${lang}-${width}`);
        await page.click('#openSettingsBtn');
        await page.locator('.autosync-series-cb').first().waitFor();
        await page.click('#clearSettings');
        const out = await page.evaluate(() => {
          const card = document.querySelector('.ac-clear-confirm-card').getBoundingClientRect();
          return [...document.querySelectorAll('.ac-clear-confirm-card button')].map((b) => {
            const r = b.getBoundingClientRect();
            return r.left >= card.left && r.right <= card.right && r.top >= card.top && r.bottom <= card.bottom;
          });
        });
        assert.deepEqual(out, [true, true], `${lang} at ${width}px`);
        await page.locator('.ac-clear-confirm-card').scrollIntoViewIfNeeded();
        await s.screenshot(page, `panel-${lang}-${width}`);

        // The autostart switch at the bottom right corner, where toasts appear.
        await page.evaluate(() => document.getElementById('autostart-enabled').closest('.card')
          .scrollIntoView({ block: 'end' }));
        await page.locator('.custom-switch:has(#autostart-enabled)').click({ position: { x: 14, y: 12 } });
        const toast = page.locator('#ac-toast-container > div').last();
        await toast.waitFor();
        const [t, sw] = [await toast.boundingBox(), await page.locator('.custom-switch:has(#autostart-enabled)').boundingBox()];
        const overlap = t.x < sw.x + sw.width && sw.x < t.x + t.width && t.y < sw.y + sw.height && sw.y < t.y + t.height;
        assert.equal(overlap, false, `${lang} at ${width}px: toast over the switch`);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    } finally {
      await app.stop();
    }
  }
});
