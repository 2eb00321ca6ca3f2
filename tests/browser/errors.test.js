// Failures as the player sees them: an alert in the page's language that
// says what happened, that the files are safe and what to do next, beside
// the status line's and the log's own lines.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const s = require('./support');

let browser;
let sync;

before(async () => {
  sync = new s.SyncServer();
  sync.addSeries('GT 3', [{ rel: 'content/cars/a/data.acd', content: 'a' }]);
  await sync.start();
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sync) await sync.stop();
});

// A sync server in this process: handler(req, res) answers every request.
async function fakeServer(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

async function configured(syncURL, extra = {}) {
  const app = new s.Velkar({ syncURL });
  const root = app.makeGame();
  s.write(path.join(app.configDir, 'config.json'),
          JSON.stringify({ assetto_corsa_main_dir: root, configured: true, language: 'en', ...extra }));
  await app.start();
  return { app, root };
}

const alert = (page) => page.locator('#runAlert');

async function analyseGT3(page) {
  await page.evaluate(() => {
    const sel = document.getElementById('series');
    if (![...sel.options].some((o) => o.value === 'GT 3')) {
      const o = document.createElement('option');
      o.value = o.textContent = 'GT 3';
      sel.appendChild(o);
    }
    sel.value = 'GT 3';
  });
  await page.click('#analyse');
}

test('the series list: server unreachable, then a server error, each its alert; the list stays', async () => {
  const closed = `http://127.0.0.1:${await s.freePort()}`;
  const { app } = await configured(closed);
  try {
    for (const width of [1280, 420]) {
      const page = await s.openPage(browser, app.url, { storage: { lang: 'en' }, viewport: { width, height: 860 } });
      await alert(page).locator('strong', { hasText: "Can't reach the community's server." }).waitFor();
      assert.equal(await alert(page).getAttribute('data-kind'), 'unreachable');
      assert.match(await alert(page).textContent(), /Nothing was changed on your computer\./);
      // The status line in the same words; the server's text under the alert.
      assert.equal(await page.locator('#statusText').textContent(), "Error: Can't reach the community's server.");
      assert.match(await alert(page).locator('small').textContent(), /Couldn't connect to server|Failed to connect/);
      await s.screenshot(page, `alert-unreachable-${width}`);
      await page.context().close();
    }
  } finally {
    await app.stop();
  }

  const broken = await fakeServer((req, res) => { res.writeHead(503); res.end('down for maintenance'); });
  const other = await configured(broken.url, { language: 'de' });
  try {
    const page = await s.openPage(browser, other.app.url, { storage: { lang: 'de' } });
    await alert(page).locator('strong', { hasText: 'Der Server der Community hat einen Fehler gemeldet.' }).waitFor();
    assert.equal(await alert(page).getAttribute('data-kind'), 'server_error');
    assert.match(await alert(page).locator('small').textContent(), /503 Service Unavailable/);
    await s.screenshot(page, 'alert-server-error-de');
  } finally {
    await other.app.stop();
    await broken.close();
  }
});

test('a run: series gone, signature refused (its own card), installation gone, transfer cut', async () => {
  // The series is not on the server (any more).
  let { app, root } = await configured(sync.baseURL);
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await page.evaluate(() => {
      const o = document.createElement('option');
      o.value = o.textContent = 'Gone';
      document.getElementById('series').appendChild(o);
      document.getElementById('series').value = 'Gone';
    });
    await page.click('#analyse');
    await alert(page).locator('strong', { hasText: 'The server does not offer this series.' }).waitFor();

    // The installation folder removed: the server's reason, in the page's words.
    fs.rmSync(root, { recursive: true });
    await analyseGT3(page);
    await alert(page).locator('strong', { hasText: "The Assetto Corsa folder can't be found." }).waitFor();
    assert.equal(await alert(page).getAttribute('data-kind'), 'root_missing');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
  }

  // A key pinned for the server, and a manifest without a signature.
  ({ app, root } = await configured(sync.baseURL));
  try {
    const server = (await (await fetch(app.url + '/api/trust')).json()).server;
    const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const point = publicKey.export({ format: 'der', type: 'spki' }).subarray(-65);
    s.write(path.join(app.configDir, 'trust.json'), JSON.stringify({ servers: { [server]: {
      key: point.toString('hex'), pinned_by: 'first-use', configured_key: '', generations: {} } } }));
    for (const width of [1280, 420]) {
      const page = await s.openPage(browser, app.url, { storage: { lang: 'en' }, viewport: { width, height: 860 } });
      await page.locator('#series option').first().waitFor({ state: 'attached' });
      await analyseGT3(page);
      const card = page.locator('#runAlert.ac-refused-card');
      await card.waitFor();
      assert.equal(await card.locator('strong').textContent(), 'Signature refused: nothing was installed.');
      assert.deepEqual(await card.locator('li').allTextContents(), [
        "Contact your community's admin.", 'Do not forget the key in the settings unless the admin announced a new one.']);
      assert.ok(!fs.existsSync(path.join(root, 'content/cars/a/data.acd')));
      await s.screenshot(page, `alert-refused-${width}`);
      await page.context().close();
    }
  } finally {
    await app.stop();
  }

  // The file's body ends early, every time.
  const body = 'x'.repeat(4096);
  const hash = crypto.createHash('sha256').update(body).digest('hex');
  const cutter = await fakeServer((req, res) => {
    if (req.url === '/list_projects') return res.end('["GT 3"]');
    if (req.url.startsWith('/file_list/GT%203.json')) {
      return res.end(JSON.stringify([{ relative_path: 'big.bin', size: body.length, mtime: 1700000000, hash }]));
    }
    if (req.url.startsWith('/download_file/')) {
      res.writeHead(200, { 'Content-Length': String(body.length) });
      res.write(body.slice(0, 1000));
      return setTimeout(() => res.destroy(), 50);
    }
    res.writeHead(404);
    res.end();
  });
  ({ app, root } = await configured(cutter.url));
  try {
    const page = await s.openPage(browser, app.url, { storage: { lang: 'en' } });
    await page.locator('#series option').first().waitFor({ state: 'attached' });
    await analyseGT3(page);
    await alert(page).locator('strong', { hasText: 'The download was cut off.' }).waitFor();
    assert.match(await alert(page).textContent(), /What arrived is kept/);
    assert.ok((await s.logLines(page)).some((l) => l.startsWith('Error: API request failed: server returned 502')));
    await s.screenshot(page, 'alert-transfer-cut');
    assert.deepEqual(page.errors, []);
  } finally {
    await app.stop();
    await cutter.close();
  }
});
