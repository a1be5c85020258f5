// Search: the replies to a query, grouped by client and session.
import * as v from 'valibot';
import { count, maybeText, seconds, text } from '../readers.js';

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
