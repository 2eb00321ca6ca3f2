// A community's profile in the page: its name and support contact on the
// main page, the server in the trust card, and its server manager's origin
// framing the acsm variant, which no other origin may frame.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const s = require('./support');

const MANAGER = 'https://acsm.club.example';
const STRANGER = 'https://acsm.other.example';

let browser;
let sync;
let app;

before(async () => {
  sync = new s.SyncServer();
  sync.addSeries('GT3', [{ rel: 'cars/car.kn5', content: 'car' }]);
  s.write(path.join(sync.docroot, 'community.json'), JSON.stringify({
    name: 'Nordschleife Club', website: 'https://club.example/', support: 'mailto:help@club.example',
    origins: [MANAGER],
  }));
  await sync.start();
  app = new s.Velkar({ syncURL: sync.baseURL });
  s.write(path.join(app.configDir, 'config.json'),
          JSON.stringify({ assetto_corsa_main_dir: app.makeGame(), configured: true }));
  await app.start();
  // Read once at start, before any page asks for the series.
  const read = await s.waitFor(async () => (await (await fetch(app.url + '/api/community')).json()).profile);
  assert.ok(read, 'the profile was not read at start:\n' + app.stderr);
  browser = await s.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (sync) await sync.stop();
});

// A page of `origin` (answered by the test, never by the network) that
// frames `framed`; resolves to the frame once its load has settled.
async function framedBy(origin, framed) {
  const page = await s.openPage(browser, null);
  // What the player allows when the browser asks whether the site may reach
  // this computer: granted to both origins, so only the page's own policy decides.
  await page.context().grantPermissions(['local-network-access'], { origin });
  await page.route(origin + '/**', (route) => route.fulfill({
    contentType: 'text/html; charset=utf-8',
    body: `<!doctype html><title>manager</title><iframe id="velkar" src="${framed}" width="900" height="600"></iframe>`,
  }));
  await page.goto(origin + '/');
  const frame = await (await page.locator('#velkar').elementHandle()).contentFrame();
  await frame.waitForLoadState('load').catch(() => {});
  return { page, frame };
}

async function showsThePage(frame) {
  try {
    return await frame.evaluate(() => document.documentElement.getAttribute('data-page'));
  } catch (e) {
    return null;
  }
}

test('the server manager the profile names frames the acsm variant; other origins and the plain page are refused', async () => {
  const own = await framedBy(MANAGER, app.url + '/acsm');
  await own.frame.locator('#series option', { hasText: 'GT3' }).waitFor({ state: 'attached' });
  assert.equal(await showsThePage(own.frame), 'acsm');
  await s.screenshot(own.page, 'community-acsm-framed');

  const stranger = await framedBy(STRANGER, app.url + '/acsm');
  assert.equal(await showsThePage(stranger.frame), null);
  const plain = await framedBy(MANAGER, app.url + '/');
  assert.equal(await showsThePage(plain.frame), null);

  const csp = (await fetch(app.url + '/acsm')).headers.get('content-security-policy');
  assert.match(csp, /^frame-ancestors 'self' \S+ https:\/\/acsm\.club\.example$/);
  assert.doesNotMatch((await fetch(app.url + '/')).headers.get('content-security-policy'), /club/);
  for (const p of [own.page, stranger.page, plain.page]) await p.close();
});

test('the main page names the community, its support contact and the server', async () => {
  const page = await s.openPage(browser, app.url + '/');
  const line = page.locator('#community');
  await line.locator('a', { hasText: 'Nordschleife Club' }).waitFor();
  assert.equal(await line.locator('a').first().getAttribute('href'), 'https://club.example/');
  assert.equal(await line.locator('a', { hasText: 'Support' }).getAttribute('href'), 'mailto:help@club.example');
  assert.match(await line.textContent(), new RegExp(sync.baseURL.replace(/\./g, '\\.')));
  await s.screenshot(page, 'community-main-en');
  await page.click('#openSettingsBtn');
  await page.locator('#trust-server', { hasText: sync.baseURL }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('with two communities followed the series are grouped by community, each synced from its server', async () => {
  const second = new s.SyncServer();
  second.addSeries('GT3', [{ rel: 'cars/beta/beta.kn5', content: 'beta car' }]);
  s.write(path.join(second.docroot, 'community.json'), JSON.stringify({ name: 'Beta Club' }));
  await second.start();
  const both = new s.Velkar({ syncURL: sync.baseURL });
  const game = both.makeGame();
  s.write(path.join(both.configDir, 'config.json'), JSON.stringify({
    assetto_corsa_main_dir: game, configured: true, sync_servers: [{ url: second.baseURL }],
  }));
  await both.start();
  try {
    const page = await s.openPage(browser, both.url + '/');
    const groups = page.locator('#series optgroup');
    await page.locator('#series optgroup[label="Beta Club"] option').waitFor({ state: 'attached' });
    assert.deepEqual(await groups.evaluateAll((gs) => gs.map((g) => g.label)), ['Nordschleife Club', 'Beta Club']);
    await page.evaluate(() => {
      const select = document.getElementById('series');
      select.querySelector('optgroup[label="Beta Club"] option').selected = true;
      select.dispatchEvent(new Event('change'));
    });
    await page.locator('#community', { hasText: 'Beta Club' }).waitFor();
    await page.click('#analyse');
    await page.locator('#log', { hasText: 'Synchronization complete — GT3 (Beta Club)' }).waitFor({ timeout: 30000 });
    assert.equal(require('node:fs').readFileSync(path.join(game, 'cars/beta/beta.kn5'), 'utf8'), 'beta car');
    await s.screenshot(page, 'community-two-grouped');
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await both.stop();
    await second.stop();
  }
});
