// The sync servers this Velkar follows (GET /api/servers), the main one
// first. Every call about a series of another server names it with
// ?server=URL; the main one's calls stay as they were.

// [{server, name, main}]; one entry for the main server alone when the list
// can't be had (an older Velkar, say).
export async function loadServers(fetchJson) {
  try {
    const list = await fetchJson('/api/servers');
    if (Array.isArray(list) && list.length) {
      return list.map((s) => ({ server: String(s.server || ''), name: String(s.name || ''), main: s.main === true }));
    }
  } catch (e) {
    // The main server's series are still offered.
  }
  return [{ server: '', name: '', main: true }];
}

// The query part naming server ('' for the main one): first is '?' or '&'.
export function serverQuery(server, first = '?') {
  return server ? first + 'server=' + encodeURIComponent(server) : '';
}

// What a group of series is headed with: the community's name, else the
// server's address.
export function groupLabel(s) {
  return s.name || s.server;
}
