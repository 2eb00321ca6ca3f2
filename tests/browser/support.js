// Browser-test support: a sync server (nginx) with generated series, the real
// executable in a sandbox with a controllable file picker, and headless
// Chromium driven by playwright-core. Everything listens on 127.0.0.1 only.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const VELKAR_BIN = process.env.VELKAR_BIN || path.join(SOURCE_DIR, 'build', 'release', 'velkar');
const SHOTS_DIR = process.env.VELKAR_SHOTS || path.join(SOURCE_DIR, 'test-results', 'browser');

// Processes and folders to clean up however the test file ends.
const children = new Set();
const folders = new Set();
function cleanupNow() {
  for (const c of children) {
    try { process.kill(c.pid, 'SIGKILL'); } catch (e) { /* gone */ }
  }
  for (const d of folders) fs.rmSync(d, { recursive: true, force: true });
}
process.on('exit', cleanupNow);

function tempDir(prefix = 'velkar-browser-') {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(d);
  return d;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitFor(cond, timeoutMs = 10000, stepMs = 25) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (await cond()) return true;
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// As waitFor, for a condition the test cannot go on without: a wait in
// vain fails the test there, naming the condition.
async function until(cond, timeoutMs = 60000, stepMs = 25) {
  if (!(await waitFor(cond, timeoutMs, stepMs))) throw new Error(`waited ${timeoutMs} ms in vain for ${cond}`);
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

function stop(child, signal = 'SIGTERM', timeoutMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    children.delete(child);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }, timeoutMs);
    child.once('exit', () => { clearTimeout(timer); children.delete(child); resolve(); });
    child.kill(signal);
  });
}

// A sync server: docroot with list_projects, file_list/<series>.json and
// download_file/<series>/<path>, served by nginx.
class SyncServer {
  // limitRate: an nginx rate ("64k") for file downloads, so progress shows.
  constructor({ limitRate } = {}) {
    this.limitRate = limitRate;
    this.root = tempDir('velkar-sync-');
    this.docroot = path.join(this.root, 'www');
    fs.mkdirSync(this.docroot, { recursive: true });
    this.list = [];
  }

  // files: [{ rel, content }]
  addSeries(name, files) {
    const manifest = files.map((f) => ({
      relative_path: f.rel,
      size: Buffer.byteLength(f.content),
      mtime: 1700000000,
      hash: crypto.createHash('sha256').update(f.content).digest('hex'),
    }));
    write(path.join(this.docroot, 'file_list', name + '.json'), JSON.stringify(manifest));
    for (const f of files) write(path.join(this.docroot, 'download_file', name, f.rel), f.content);
    this.list.push(name);
    this.writeList();
  }

  setList(names) {
    this.list = names.slice();
    this.writeList();
  }

  writeList() {
    write(path.join(this.docroot, 'list_projects'), JSON.stringify(this.list));
  }

  async start() {
    this.port = await freePort();
    const d = this.root;
    for (const sub of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) fs.mkdirSync(path.join(d, sub), { recursive: true });
    const user = process.getuid && process.getuid() === 0 ? 'user root;\n' : '';
    const conf = `${user}worker_processes 1;\ndaemon off;\npid ${d}/nginx.pid;\nerror_log ${d}/error.log;\n` +
      'events { worker_connections 256; }\n' +
      'http {\n  access_log off;\n  default_type application/octet-stream;\n' +
      `  client_body_temp_path ${d}/body;\n  proxy_temp_path ${d}/proxy;\n  fastcgi_temp_path ${d}/fastcgi;\n` +
      `  uwsgi_temp_path ${d}/uwsgi;\n  scgi_temp_path ${d}/scgi;\n` +
      `  server {\n    listen 127.0.0.1:${this.port};\n    root ${this.docroot};\n` +
      (this.limitRate ? `    location /download_file/ { limit_rate ${this.limitRate}; }\n` : '') +
      '  }\n}\n';
    write(path.join(d, 'nginx.conf'), conf);
    this.proc = spawn('nginx', ['-p', d, '-e', path.join(d, 'error.log'), '-c', path.join(d, 'nginx.conf')],
                      { stdio: 'ignore' });
    children.add(this.proc);
    if (!(await waitFor(() => portOpen(this.port), 5000))) throw new Error('nginx did not start');
    return this;
  }

  get baseURL() { return `http://127.0.0.1:${this.port}`; }

  async stop() { await stop(this.proc, 'SIGQUIT'); }
}

// The executable in a sandbox: own config folder, HOME, TMPDIR, XDG folders,
// no desktop bus, and a stand-in "zenity" as the file picker. The stand-in
// waits while <sandbox>/hold exists, then prints the contents of
// <sandbox>/pick and exits with <sandbox>/code.
class Velkar {
  // dialog: false leaves out the stand-in picker, and every other program:
  // the system then has no file dialog at all.
  constructor({ syncURL, config, env = {}, dialog = true } = {}) {
    this.dialog = dialog;
    this.sandbox = tempDir('velkar-app-');
    this.configDir = path.join(this.sandbox, 'cfg');
    this.syncURL = syncURL;
    this.extraEnv = env;
    fs.mkdirSync(this.configDir, { recursive: true });
    if (config) write(path.join(this.configDir, 'config.json'), JSON.stringify(config));
    const bin = path.join(this.sandbox, 'bin');
    const d = this.sandbox;
    write(path.join(bin, 'zenity'),
      '#!/bin/sh\n' +
      `: > '${d}/asked'\n` +
      `while [ -f '${d}/hold' ]; do sleep 0.05; done\n` +
      `cat '${d}/pick' 2>/dev/null\n` +
      `exit "$(cat '${d}/code' 2>/dev/null || echo 0)"\n`);
    fs.chmodSync(path.join(bin, 'zenity'), 0o755);
    this.binDir = bin;
    this.stderr = '';
  }

  emptyBin() {
    const d = path.join(this.sandbox, 'nobin');
    fs.mkdirSync(d, { recursive: true });
    return d;
  }

  // The picker answers with this path (or cancels when code is not 0).
  pick(file, code = 0) {
    write(path.join(this.sandbox, 'pick'), file ? file + '\n' : '');
    write(path.join(this.sandbox, 'code'), String(code));
  }

  // While held, the picker stays open (as a player who has not chosen yet).
  hold(on) {
    const f = path.join(this.sandbox, 'hold');
    if (on) write(f, '');
    else fs.rmSync(f, { force: true });
  }

  // True once the picker has been opened.
  pickerAsked() { return fs.existsSync(path.join(this.sandbox, 'asked')); }

  // A fake installation inside the sandbox; returns its root folder.
  makeGame(name = 'Assetto Corsa') {
    const root = path.join(this.sandbox, 'games', name);
    write(path.join(root, 'AssettoCorsa.exe'), 'MZ');
    return root;
  }

  async start() {
    this.port = await freePort();
    const env = {
      PATH: this.dialog ? this.binDir + ':' + (process.env.PATH || '/usr/bin:/bin') : this.emptyBin(),
      LANG: 'C.UTF-8',
      VELKAR_PORT: String(this.port),
      VELKAR_CONFIG_DIR: this.configDir,
      HOME: path.join(this.sandbox, 'home'),
      TMPDIR: this.sandbox,
      XDG_CONFIG_HOME: path.join(this.sandbox, 'xdg'),
      XDG_RUNTIME_DIR: path.join(this.sandbox, 'run'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${this.sandbox}/no-bus`,
      ...(this.syncURL ? { VELKAR_SYNC_URL: this.syncURL } : {}),
      ...this.extraEnv,
    };
    fs.mkdirSync(env.HOME, { recursive: true });
    this.proc = spawn(VELKAR_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(this.proc);
    this.proc.stderr.on('data', (b) => { this.stderr += b.toString(); });
    const up = await waitFor(async () => this.proc.exitCode === null && (await portOpen(this.port)), 10000);
    if (!up) throw new Error('velkar did not start:\n' + this.stderr);
    return this;
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  config() {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.configDir, 'config.json'), 'utf8'));
    } catch (e) {
      return null;
    }
  }

  async stop() { await stop(this.proc, 'SIGTERM'); }
}

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Playwright gives every launch a new, empty profile folder of its own.
async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A fresh context (empty local storage) and page; localStorage entries are
// set before any script of the page runs. Page errors fail the caller's
// checks through page.errors.
async function openPage(browser, url, { storage = {}, viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport });
  // Generous: the machine may be busy building while the tests run.
  context.setDefaultTimeout(60000);
  if (Object.keys(storage).length) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (url) await page.goto(url);
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  const file = path.join(SHOTS_DIR, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Records every text the status line and the badge show, as
// "status | badge", in window.__seen; states that last a moment are kept too.
async function watchProgress(page) {
  await page.evaluate(() => {
    window.__seen = [];
    const note = () => window.__seen.push(
      document.getElementById('statusText').textContent + ' | ' + document.getElementById('progressBadge').textContent);
    const mo = new MutationObserver(note);
    for (const id of ['statusText', 'progressBadge']) {
      mo.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    }
  });
}

// Waits until recorded states match the regular expressions one after the
// other; returns all states so far.
async function waitSeen(page, sequence, timeoutMs = 60000) {
  let seen = [];
  const matched = () => {
    let i = 0;
    for (const x of seen) if (i < sequence.length && sequence[i].test(x)) i++;
    return i === sequence.length;
  };
  const ok = await waitFor(async () => {
    seen = await page.evaluate(() => window.__seen.slice());
    return matched();
  }, timeoutMs, 50);
  if (!ok) throw new Error(`no states matched ${sequence.join(', ')}:\n${seen.join('\n')}`);
  return seen;
}

// Lines of the page's log area without their time stamps.
async function logLines(page) {
  const text = await page.locator('#log').textContent();
  return text.split('\n').filter(Boolean).map((l) => l.replace(/^.*? - /, ''));
}

module.exports = {
  SOURCE_DIR, VELKAR_BIN, SHOTS_DIR, tempDir, freePort, waitFor, until, write,
  SyncServer, Velkar, launchBrowser, openPage, screenshot, logLines, watchProgress, waitSeen,
};
