// Calls to the local server: the API routines, the root hint they send, and
// the template loader.

// The request never reached the local server (it is not running, or the
// connection broke): callers tell the player so instead of blaming the setup.
export class ServerUnreachable extends Error {
  constructor(cause) {
    super(cause && cause.message ? cause.message : 'network error');
    this.name = 'ServerUnreachable';
  }
}

async function send(path, opts) {
  try {
    return await fetch(path, opts);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw new ServerUnreachable(e);
  }
}

export function readRoot() {
  try {
    return localStorage.getItem('ac_root') || '';
  } catch (e) {
    return '';
  }
}

export function storeRoot(root) {
  try {
    localStorage.setItem('ac_root', root);
  } catch (e) { /* ignored */ }
}

export function forgetRoot() {
  try {
    localStorage.removeItem('ac_root');
  } catch (e) { /* ignored */ }
}

// A failed answer of the local server. The message is the one the log and
// the status line have always shown; `kind` is what went wrong in words the
// page acts on (the server's X-Velkar-Error, '' when it names none), `body`
// the server's own text.
export class ApiFailure extends Error {
  constructor(res, body) {
    super('API request failed: server returned ' + res.status + ' (' + res.statusText + '). ' +
          (body ? 'Details: ' + body : ''));
    this.name = 'ApiFailure';
    this.status = res.status;
    this.kind = res.headers.get('X-Velkar-Error') || '';
    this.body = body;
  }
}

async function readAnswer(res) {
  if (!res.ok) {
    let body = '';
    try {
      body = (await res.text()).replace(/\s+$/, '');
    } catch (e) { /* no body */ }
    throw new ApiFailure(res, body);
  }
  const type = (res.headers.get('Content-Type') || '').toLowerCase();
  if (type.includes('application/json') || type.includes('text/json')) return res.json();
  if (res.status === 204) return '';
  return res.text();
}

// Request headers carry bytes, not text: a path with characters outside
// ASCII would reach the server mangled (or make fetch throw), so such a hint
// is left out and the server uses the root it has stored.
function headerSafe(value) {
  return /^[\x20-\x7e]*$/.test(value);
}

function withRoot(options) {
  const opts = Object.assign({}, options || {});
  const headers = new Headers(opts.headers || {});
  const root = readRoot();
  if (root && headerSafe(root)) headers.set('X-Assetto-Root', root);
  opts.headers = headers;
  return opts;
}

export async function apiFetch(path, options) {
  return readAnswer(await send(path, withRoot(options)));
}

// As apiFetch, also giving the answer's headers: { data, headers }.
export async function apiFetchWithHeaders(path, options) {
  const res = await send(path, withRoot(options));
  return { data: await readAnswer(res), headers: res.headers };
}

export async function apiFetchNoRoot(path, options) {
  const opts = Object.assign({}, options || {});
  const headers = new Headers(opts.headers || {});
  headers.delete('X-Assetto-Root');
  opts.headers = headers;
  if (!opts.cache) opts.cache = 'no-store';
  return readAnswer(await send(path, opts));
}

// A plain request (no root hint, default caching), for the native pick.
export function plainPost(path) {
  return send(path, { method: 'POST' });
}

const TPLS = { settings_menu: '/templates/settings_menu.html' };
const tplCache = {};

export async function loadTpl(name) {
  if (Object.prototype.hasOwnProperty.call(tplCache, name)) return tplCache[name];
  const res = await send(TPLS[name], { cache: 'no-store' });
  if (!res.ok) {
    throw new Error(`Error loading template '${name}': server responded ${res.status} (${res.statusText}).`);
  }
  const text = await res.text();
  tplCache[name] = text;
  return text;
}
