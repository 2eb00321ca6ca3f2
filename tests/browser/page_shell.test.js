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
  for (const p of ['/vendor/darkly.min.css', '/app.js', '/logo.svg', '/flags/fr.svg']) {
    assert.ok(urls.includes(app.url + p), p);
  }
  // The theme is a whole Bootstrap build; the plain sheet is still served
  // for those who name it, but the page does not load it.
  assert.ok(!urls.includes(app.url + '/vendor/bootstrap.min.css'));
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

// One raw request: node's fetch would decode and hide the encoding.
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    require('node:http').get(url, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

test('static files: compressed for those who take gzip, validated on reload', async () => {
  const zlib = require('node:zlib');
  for (const p of ['/app.js', '/vendor/darkly.min.css', '/', '/templates/settings_menu.html']) {
    const plain = await rawGet(app.url + p);
    const gz = await rawGet(app.url + p, { 'Accept-Encoding': 'gzip, deflate, br' });
    assert.equal(plain.status, 200, p);
    assert.equal(gz.headers['content-encoding'], 'gzip', p);
    assert.ok(gz.body.length < plain.body.length / 2, p);
    assert.deepEqual(zlib.gunzipSync(gz.body), plain.body, p);
    assert.equal(gz.headers['vary'], 'Accept-Encoding', p);
    assert.equal(gz.headers['cache-control'], 'no-cache', p);
    const again = await rawGet(app.url + p, { 'Accept-Encoding': 'gzip', 'If-None-Match': gz.headers['etag'] });
    assert.equal(again.status, 304, p);
    assert.equal(again.body.length, 0, p);
  }

});

test('the log keeps the newest 1,000 lines and the reader\'s place', async () => {
  const page = await s.openPage(browser, null);
  let socket;
  await page.routeWebSocket(/\/ws$/, (ws) => { socket = ws; });
  await page.goto(app.url + '/');
  await page.locator('.ac-settings-overlay').waitFor();
  await page.keyboard.press('Escape');
  await s.until(() => socket !== undefined);
  // The page's own start-up line comes first, however late its request
  // answers; the lines sent below are then the newest.
  await s.until(async () => (await s.logLines(page)).includes('Setup not completed - limited functionality.'));
  const fail = (n) => JSON.stringify({ phase: 'analysis', Done: 0, Total: 0, File: 'S', error: 'e' + n });
  for (let i = 0; i < 1100; i++) socket.send(fail(i));
  await s.until(async () => (await s.logLines(page)).includes('Error: e1099'));
  const lines = await s.logLines(page);
  assert.equal(lines.length, 1000);
  assert.equal(lines[lines.length - 1], 'Error: e1099');
  assert.equal(await page.evaluate(() => { const l = document.getElementById('log'); return l.scrollHeight - l.scrollTop - l.clientHeight < 4; }), true);

  // Scrolled back to read: new lines neither move the view nor pull it to the end.
  const topLine = () => page.evaluate(() => {
    const l = document.getElementById('log');
    const r = l.getBoundingClientRect();
    const at = document.caretRangeFromPoint(r.left + 5, r.top + 5);
    return at.startContainer.nodeValue;
  });
  await page.evaluate(() => { document.getElementById('log').scrollTop = 2000; });
  const before = await topLine();
  for (let i = 1100; i < 1150; i++) socket.send(fail(i));
  await s.until(async () => (await s.logLines(page)).includes('Error: e1149'));
  assert.equal(await topLine(), before);
  assert.equal((await s.logLines(page)).length, 1000);
  assert.deepEqual(page.errors, []);
});
