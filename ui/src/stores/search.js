// The search overlay's state: one search at a time, each with a fresh request id. The first answer
// shows at once; while its phase is interim the refined answer is asked for with the same id and
// shown only if this search is still the desktop's current one. A newer query, clearing the box or
// closing the overlay cancels the search; answers for anything but the latest search are dropped.
// Single-threaded page code; `io.call` is the bridge's `call`.
import * as v from 'valibot';
import { call, normaliseError } from '../bridge.js';
import { newRequestId } from '../search.js';
import { createStore } from './store.js';
import { count, Flag, maybeText, seconds, text } from '../readers.js';

// Search: a reply's results grouped by client, then session; each match with its excerpt, whose
// highlights are UTF-16 offsets (as JavaScript indexes strings).
export const SEARCH_PHASES = ['lexical', 'hybrid', 'hybridWithoutRerank', 'reranked', 'unavailable', 'filtered'];

export const INTERIM_SEARCH_PHASES = ['lexical', 'hybrid'];

const knowledgeNoteVersion = v.nullable(count);

export const KnowledgeSource = v.variant('kind', [
  v.object({ kind: v.literal('transcript'), lineIds: v.array(text), part: count }),
  v.object({ kind: v.literal('note_section'), sectionKey: text, noteVersion: knowledgeNoteVersion, part: count }),
  v.object({ kind: v.literal('note_document'), noteVersion: knowledgeNoteVersion, part: count }),
  v.object({ kind: v.literal('clinician_note'), part: count }),
  v.object({ kind: v.literal('recap'), part: count }),
]);

const Highlight = v.pipe(v.object({ start: count, end: count }), v.check((h) => h.start < h.end, 'empty highlight'));

export const SearchExcerpt = v.pipe(
  v.object({ text, highlights: v.array(Highlight) }),
  v.check((e) => e.highlights.every((h) => h.end <= e.text.length), 'highlight outside the excerpt'),
);

export const SearchMatch = v.object({
  chunkId: text,
  kind: v.picklist(['transcript', 'note_section', 'clinician_note', 'recap']),
  excerpt: SearchExcerpt,
  source: KnowledgeSource,
  speakerRole: v.picklist(['unknown', 'therapist', 'client', 'other']),
  speakerName: maybeText,
  startSeconds: v.nullable(seconds),
});

export const SearchQuery = v.object({
  freeText: text,
  dateRange: v.nullable(v.object({ start: maybeText, endExclusive: maybeText })),
  clientIds: v.array(text),
  speakerScope: v.nullable(v.picklist(['client', 'therapist'])),
  recordKinds: v.array(v.picklist(['notes', 'transcripts'])),
  sectionScope: v.nullable(v.literal('homework')),
});

export const SearchResponse = v.object({
  requestId: text,
  parsed: SearchQuery,
  phase: v.picklist(SEARCH_PHASES),
  groups: v.array(v.object({
    clientId: text,
    clientName: text,
    sessions: v.array(v.object({ sessionId: text, encounterDate: text, title: text, matches: v.array(SearchMatch) })),
  })),
});

export const STALE_SEARCH = 'Start a new search to see current results.';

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
      const current = await io.call('search_is_current', { requestId: id }, Flag);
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

// The overlay's search against the desktop; a refusal that closed the workspace goes to `onGateError`.
export const openSearch = (onGateError) => createSearch({ call, onGateError });
