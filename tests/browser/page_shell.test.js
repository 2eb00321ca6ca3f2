// The page's files as the executable serves them: the acsm variant, the
// built-in style sheets, the icon, and that nothing is asked of anyone else.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let browser;
let app;

before(async () => {
  app = new s.Velkar({ syncURL: `http://127.0.0.1:${await s.freePort()}` });
  await app.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

test('the acsm paths have a transparent body, the page itself the dark theme', async () => {
  const page = await s.openPage(browser, app.url + '/');
  assert.equal(await bodyBackground(page), 'rgb(34, 34, 34)');
  assert.equal(await page.evaluate(() => document.documentElement.outerHTML.slice(0, 16)), '<html lang="en">');
  for (const p of ['/acsm', '/acsm/', '/acsm.html']) {
    await page.goto(app.url + p);
    assert.equal(await page.getAttribute('html', 'data-page'), 'acsm', p);
    assert.equal(await bodyBackground(page), 'rgba(0, 0, 0, 0)', p);
    await page.locator('#langEmojis .lang-emoji').nth(5).waitFor();
  }

  // Served without the server's help (a plain file server), the page marks itself.
  const raw = fs.readFileSync(path.join(s.SOURCE_DIR, 'web', 'index.html'), 'utf8');
  await page.route('**/acsm/', (route) => route.fulfill({ body: raw, contentType: 'text/html; charset=utf-8' }));
  await page.route('**/other', (route) => route.fulfill({ body: raw, contentType: 'text/html; charset=utf-8' }));
  await page.goto(app.url + '/acsm/');
  assert.equal(await page.getAttribute('html', 'data-page'), 'acsm');
  assert.equal(await bodyBackground(page), 'rgba(0, 0, 0, 0)');
  await page.goto(app.url + '/other');
  assert.equal(await page.getAttribute('html', 'data-page'), null);
  assert.equal(await bodyBackground(page), 'rgb(34, 34, 34)');
  assert.deepEqual(page.errors, []);
});

test('everything the page loads comes from the local server', async () => {
  const page = await s.openPage(browser, null);
  const urls = [];
  page.context().on('request', (r) => urls.push(r.url()));
  await page.goto(app.url + '/');
  await page.locator('.ac-settings-overlay').waitFor();
  await page.locator('#autosync-series-empty').waitFor();
  const foreign = urls.filter((u) => !u.startsWith(app.url + '/') && !u.startsWith('data:'));
  assert.deepEqual(foreign, []);
  for (const p of ['/vendor/bootstrap.min.css', '/vendor/darkly.min.css', '/app.js', '/logo.svg', '/flags/fr.svg']) {
    assert.ok(urls.includes(app.url + p), p);
  }
  // The built-in sheets are self-contained: no web-font import, no source map.
  for (const p of ['/vendor/bootstrap.min.css', '/vendor/darkly.min.css']) {
    const res = await fetch(app.url + p);
    assert.equal(res.status, 200, p);
    assert.match(res.headers.get('content-type'), /^text\/css/);
    const css = await res.text();
    assert.ok(css.length > 100000, p);
    assert.doesNotMatch(css, /@import|sourceMappingURL|https?:\/\/fonts/, p);
  }
  // The logo and all six flags are images the browser can draw.
  const broken = await page.evaluate(() => [...document.querySelectorAll('img')]
    .filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
  assert.deepEqual(broken, []);
});

test('favicon.ico holds one 256 x 256 PNG; the empty files are empty', async () => {
  const ico = Buffer.from(await (await fetch(app.url + '/favicon.ico')).arrayBuffer());
  assert.equal(ico.readUInt16LE(0), 0);
  assert.equal(ico.readUInt16LE(2), 1);
  assert.equal(ico.readUInt16LE(4), 1);
  assert.equal(ico[6], 0);  // 0 stands for 256
  assert.equal(ico[7], 0);
  assert.equal(ico.readUInt16LE(12), 32);
  const size = ico.readUInt32LE(14);
  const offset = ico.readUInt32LE(18);
  assert.equal(offset + size, ico.length);
  const png = ico.subarray(offset);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(png.readUInt32BE(16), 256);  // IHDR width
  assert.equal(png.readUInt32BE(20), 256);  // IHDR height
  assert.equal(png[25], 6);                 // colour type RGBA
  assert.deepEqual(ico, fs.readFileSync(path.join(s.SOURCE_DIR, 'web', 'favicon.ico')));

  for (const p of ['/app.js.new', '/i18n.js', '/translations.js']) {
    const res = await fetch(app.url + p);
    assert.equal(res.status, 200, p);
    assert.equal((await res.arrayBuffer()).byteLength, 0, p);
  }
});

test('texts: every language has every English key, markup only where meant', async () => {
  const page = await s.openPage(browser, app.url);
  const report = await page.evaluate(() => {
    const en = Object.keys(I18N.en);
    const out = { count: en.length, langs: Object.keys(I18N), problems: [] };
    for (const [lang, table] of Object.entries(I18N)) {
      const keys = Object.keys(table);
      if (keys.join() !== en.join()) out.problems.push(`${lang}: keys differ from English`);
      for (const k of keys) {
        const markup = isMarkup(table[k]);
        const meant = ['howText', 'privacyText', 'resetConfirmHtml', 'acPickerBody1'].includes(k);
        if (markup !== meant) out.problems.push(`${lang}.${k}: markup ${markup}`);
        if (!table[k].trim()) out.problems.push(`${lang}.${k}: empty`);
      }
    }
    // French: a no-break space, never a plain one, before : ? ! ;
    for (const [k, v] of Object.entries(I18N.fr)) {
      if (/ [:?!;]/.test(v.replace(/<[^>]*>/g, ''))) out.problems.push(`fr.${k}: plain space before punctuation`);
    }
    return out;
  });
  assert.equal(report.count, 76);
  assert.deepEqual(report.langs, ['en', 'de', 'es', 'nl', 'hu', 'fr']);
  assert.deepEqual(report.problems, []);
  assert.deepEqual(await page.evaluate(() => [t('btnSynchronize'), t('noSuchKey')]), ['Synchronize', 'noSuchKey']);
});

test('pure helpers: sizes and the shapes of a series list', async () => {
  const page = await s.openPage(browser, app.url);
  const sizes = await page.evaluate(() => [0, 1023, 1536, 1048576 * 1.25, 2 * 1024 ** 5, 'x', undefined].map((v) => humanSize(v)));
  assert.deepEqual(sizes, ['0.0 B', '1023.0 B', '1.5 KiB', '1.3 MiB', '2048.0 TiB', '0.0 B', '0.0 B']);
  const cases = [
    [['B', 'A'], ['B', 'A']],
    [[{ folder: 'GT 3', id: 'gt3', name: 'GT 3' }, { name: 'Drift' }, { id: 7, name: '' }], ['GT 3', 'gt3', 'Drift']],
    ['["X","Y"]', ['X', 'Y']],
    [' X , ,Y ', ['X', 'Y']],
    ['{"a":1}', []],
    [null, []],
    ['null', []],
  ];
  for (const [input, want] of cases) {
    assert.deepEqual(await page.evaluate((v) => seriesNamesFrom(v), input), want, JSON.stringify(input));
  }
});

test('progress display: phases, speed, totals of 0, errors into the log', async () => {
  const page = await s.openPage(browser, app.url);
  await page.locator('.ac-settings-overlay').waitFor();
  await page.keyboard.press('Escape');
  const show = (msg) => page.evaluate((m) => {
    handleProgressMessage(m);
    const bar = document.getElementById('bar');
    return [document.getElementById('statusText').textContent, document.getElementById('progressBadge').textContent,
            bar.value, bar.max, document.getElementById('statusFile').textContent];
  }, msg);
  assert.deepEqual(await show({ phase: 'analysis', Done: 1, Total: 3, File: 'a.txt' }),
                   ['Analysis: 1/3 (33%)', '1 / 3 (33%)', 1, 3, 'a.txt']);
  assert.deepEqual(await show({ Done: 2, Total: 8, SpeedMBps: 2.5, ETA: 1e9, File: 'b.txt' }),
                   ['Sync: 2/8 (25%) 2.50 MiB/s', '2 / 8 (25%)', 2, 8, 'b.txt']);
  assert.deepEqual(await show({ phase: 'download', Done: 0, Total: 0, File: 'c' }),
                   ['Sync: 0/0 (0%) ', '0 / 0 (0%)', 0, 8, 'c']);
  assert.deepEqual(await show('not an object'), ['Sync: 0/0 (0%) ', '0 / 0 (0%)', 0, 8, 'c']);
  await show({ phase: 'analysis', Done: 0, Total: 0, File: 'GT 3', error: 'AutoSync Analyse fehlgeschlagen' });
  assert.ok((await s.logLines(page)).includes('Error: AutoSync Analyse fehlgeschlagen'));
  // The message that reaches its total clears the display 1.5 s later.
  await show({ Done: 4, Total: 4, SpeedMBps: 1, File: 'd' });
  await page.locator('#progressBadge', { hasText: '0 / 0 (0%)' }).waitFor();
  assert.equal(await page.locator('#statusText').textContent(), 'Ready');
  assert.deepEqual(page.errors, []);
});
