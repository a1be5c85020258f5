// Strict readers of the note commands' replies (those that hold a session's records are in
// stores/notes.js, beside the session's readers). A note document passes only if it has the structure
// the editor holds; anything else is drift, not a half-shown note.
import * as v from 'valibot';
import { isNoteDocument } from './structure.js';

const text = v.string();
const revision = v.pipe(v.number(), v.integer());
const version = v.pipe(v.number(), v.integer(), v.minValue(1));
const SourceKind = v.picklist(['Transcript', 'ClinicianRecap']);

export const NoteDocument = v.pipe(v.looseObject({ type: v.literal('doc'), content: v.array(v.unknown()) }),
  v.check(isNoteDocument, 'not a note document'));

export const NoteFormat = v.object({
  id: text,
  name: text,
  sections: v.array(v.object({
    clientShareable: v.boolean(), followUp: v.boolean(), key: text, title: text, kind: v.picklist(['prose', 'list']), guidance: text,
  })),
  length: v.picklist(['brief', 'standard', 'detailed']),
  personTerm: v.picklist(['client', 'patient', 'serviceUser']),
  revision,
});
export const NoteFormatList = v.array(NoteFormat);

// The formats every workspace has; the desktop lists only the clinician's own.
export const BUILT_IN_FORMATS = [
  ['summary', 'Talvorin summary'], ['soap', 'SOAP'], ['dap', 'DAP'], ['birp', 'BIRP'], ['girp', 'GIRP'],
].map(([id, name]) => ({ id, name }));

export const SummaryView = v.object({
  document: NoteDocument,
  generated: NoteDocument,
  format: NoteFormat,
  coverageReviewSections: v.array(text),
  edited: v.boolean(),
  sourceRevision: revision,
  sourceKind: SourceKind,
  stale: v.boolean(),
  createdAt: text,
  revision,
});

export const SummaryState = v.variant('kind', [
  v.object({ kind: v.literal('empty') }),
  v.object({ kind: v.literal('draft'), draft: SummaryView }),
  v.object({ kind: v.literal('streaming'), document: v.nullable(NoteDocument), format: NoteFormat }),
  v.object({ kind: v.literal('noRelevantInformation'), sourceRevision: revision, sourceKind: SourceKind, stale: v.boolean(), createdAt: text }),
]);


export const NoteVersionInfo = v.object({
  version,
  finalisedAt: text,
  finalisedBy: v.object({ name: text, role: text }),
  sha256: v.pipe(text, v.regex(/^[0-9a-f]{64}$/)),
});
export const NoteVersionList = v.array(NoteVersionInfo);
export const NoteVersion = v.object({
  info: NoteVersionInfo,
  format: NoteFormat,
  document: NoteDocument,
  sourceRevision: v.nullable(revision),
  sourceSpeakerRevision: v.nullable(revision),
  sourceKind: v.nullable(SourceKind),
});

export const VocabularyEntry = v.object({
  language: text, id: text, term: text, aliases: v.array(text), source: v.picklist(['manual', 'suggested']), approved: v.boolean(),
  revision, updatedAt: text,
});
export const NoteSourcesSettings = v.object({ showSources: v.boolean() });
