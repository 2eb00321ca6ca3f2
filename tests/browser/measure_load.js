// Bytes and requests of a first load and of a reload of the page, as the
// browser's network layer counts them (encoded bytes on the wire, headers
// included). Run by hand: [VELKAR_BIN=build/release/velkar] [VELKAR_MEASURE_LANG=de] node tests/browser/measure_load.js
// (with a language, the player chose it before: the page loads its texts).
'use strict';
const s = require('./support');

async function load(page, cdp, go) {
  const seen = new Map();
  const onResp = (e) => {
    const r = seen.get(e.requestId) || {};
    r.url = e.response.url;
    r.status = e.response.status;
    r.cached = e.response.fromDiskCache || e.response.fromMemoryCache;
    seen.set(e.requestId, r);
  };
  const onDone = (e) => {
    const r = seen.get(e.requestId) || {};
    r.bytes = e.encodedDataLength;
    seen.set(e.requestId, r);
  };
  cdp.on('Network.responseReceived', onResp);
  cdp.on('Network.loadingFinished', onDone);
  await go();
  await page.locator('#langEmojis .lang-emoji').nth(5).waitFor();
  await page.waitForLoadState('networkidle');
  cdp.off('Network.responseReceived', onResp);
  cdp.off('Network.loadingFinished', onDone);
  const files = [...seen.values()].filter((r) => r.url && !r.url.includes('/api/') && !r.url.endsWith('/ws'));
  return {
    requests: files.filter((r) => !r.cached).length,
    bytes: files.reduce((n, r) => n + (r.bytes || 0), 0),
    files: files.map((r) => `${r.status}${r.cached ? ' (cache)' : ''} ${r.bytes} ${r.url.replace(/^http:\/\/[^/]+/, '')}`),
  };
}

(async () => {
  const lang = process.env.VELKAR_MEASURE_LANG;
  const app = new s.Velkar({ syncURL: `http://127.0.0.1:${await s.freePort()}`, config: lang ? { language: lang } : undefined });
  await app.start();
  const browser = await s.launchBrowser();
  try {
    const page = await s.openPage(browser, null);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    const first = await load(page, cdp, () => page.goto(app.url + '/'));
    const again = await load(page, cdp, () => page.reload());
    console.log(JSON.stringify({ first, reload: again }, null, 1));
  } finally {
    await browser.close();
    await app.stop();
  }
})();
