// The search overlay's state: one search at a time, each with a fresh request id. The first answer
// shows at once; while its phase is interim the refined answer is asked for with the same id and
// shown only if this search is still the desktop's current one. A newer query, clearing the box or
// closing the overlay cancels the search; answers for anything but the latest search are dropped.
// Single-threaded page code; `io.call` is the bridge's `call`.
import { normaliseError } from './bridge.js';
import * as R from './readers.js';
import { createStore } from './stores/store.js';
import { INTERIM_SEARCH_PHASES, SearchResponse } from './stores/search.js';

export const STALE_SEARCH = 'Start a new search to see current results.';

// A version-4 UUID from the page's random source (secure context or not).
export function newRequestId(random = (bytes) => crypto.getRandomValues(bytes)) {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The filters a reply says the query named, each with the entry that makes the desktop ignore it.
export function parsedFilters(parsed, clientName = () => null) {
  const out = [];
  if (parsed.dateRange) {
    const { start, endExclusive } = parsed.dateRange;
    const label = start && endExclusive ? `${start} to before ${endExclusive}` : start ? `From ${start}` : `Before ${endExclusive}`;
    out.push({ entry: 'date', label });
  }
  for (const id of parsed.clientIds) out.push({ entry: `client:${id}`, label: clientName(id) ?? 'A client' });
  if (parsed.speakerScope) out.push({ entry: 'speaker', label: parsed.speakerScope === 'client' ? "Client's words" : 'Your words' });
  for (const kind of parsed.recordKinds) out.push({ entry: `kind:${kind}`, label: kind === 'notes' ? 'Notes' : 'Transcripts' });
  if (parsed.sectionScope) out.push({ entry: 'section', label: 'Homework' });
  return out;
}

// The excerpt as plain and marked pieces, in order.
export function excerptPieces({ text, highlights }) {
  const pieces = [];
  let at = 0;
  for (const h of [...highlights].sort((a, b) => a.start - b.start)) {
    const start = Math.max(h.start, at);
    if (start >= h.end) continue;
    if (start > at) pieces.push({ text: text.slice(at, start), marked: false });
    pieces.push({ text: text.slice(start, h.end), marked: true });
    at = h.end;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), marked: false });
  return pieces;
}

// Where a match opens: its session page, on the tab that holds it, at the transcript line.
export function matchHref(sessionId, match) {
  const base = `/sessions/${encodeURIComponent(sessionId)}`;
  const { source } = match;
  if (source.kind === 'transcript') {
    const params = new URLSearchParams({ tab: 'transcript' });
    if (source.lineIds.length) params.set('line', source.lineIds[0]);
    if (match.startSeconds !== null) params.set('at', String(match.startSeconds));
    return `${base}?${params}`;
  }
  if (source.kind === 'note_section' || source.kind === 'note_document') return `${base}?tab=summary`;
  return `${base}?tab=notes`;
}

export const resultCount = (groups) => groups.reduce((n, g) => n + g.sessions.reduce((m, s) => m + s.matches.length, 0), 0);

const idle = () => ({ status: 'idle', query: '', ignored: [], response: null, refining: false, stale: false, error: null });

export function createSearch(io, makeId = newRequestId) {
  const store = createStore(idle());
  let latest = null; // the request id of the newest search this page started
  const patch = (change) => store.set({ ...store.get(), ...change });
  const mine = (id) => id === latest;

  const cancel = async () => {
    if (!latest) return;
    latest = null;
    try {
      await io.call('cancel_search', undefined);
    } catch {
      // Nothing to drop: the desktop holds no search of ours.
    }
  };

  const refine = async (id) => {
    try {
      const refined = await io.call('search_rerank', { requestId: id }, SearchResponse);
      if (!mine(id)) return;
      const current = await io.call('search_is_current', { requestId: id }, R.Flag);
      if (!mine(id)) return;
      if (current && refined.requestId === id) patch({ response: refined, refining: false });
      else patch({ refining: false, stale: true });
    } catch (error) {
      if (!mine(id)) return;
      const failure = normaliseError(error);
      if (failure.code === 'cancelled') patch({ refining: false, stale: true });
      else patch({ refining: false, error: failure });
    }
  };

  const run = async (query, ignored) => {
    if (!query.trim()) {
      await cancel();
      store.set({ ...idle(), ignored });
      return;
    }
    if (latest) await cancel();
    const id = makeId();
    latest = id;
    patch({ status: 'searching', query, ignored, refining: false, stale: false, error: null });
    const input = { query, requestId: id };
    if (ignored.length) input.ignoredFilters = ignored;
    try {
      const response = await io.call('search', input, SearchResponse);
      if (!mine(id)) return;
      if (response.requestId !== id) throw normaliseError({ code: 'cancelled', message: STALE_SEARCH });
      const refining = INTERIM_SEARCH_PHASES.includes(response.phase);
      patch({ status: 'ready', response, refining });
      if (refining) await refine(id);
    } catch (error) {
      if (!mine(id)) return;
      const failure = normaliseError(error);
      patch({ status: 'error', response: null, refining: false, error: failure });
      if (io.onGateError?.(failure)) latest = null;
    }
  };

  return {
    store,
    search: (query) => run(query, query.trim() ? store.get().ignored : []),
    ignore: (entry) => {
      const { query, ignored } = store.get();
      return ignored.includes(entry) ? Promise.resolve() : run(query, [...ignored, entry]);
    },
    async close() {
      await cancel();
      store.set(idle());
    },
    get requestId() { return latest; },
  };
}
