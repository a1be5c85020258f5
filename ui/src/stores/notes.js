// A session's note: drafting it, its sources and terminology, its versions, finalising and amending,
// the clinician's own notes, and the note leaving by clipboard or PDF. The readers of the note
// itself are in note/readers.js, beside the editor that reads them too; those that hold a
// session's records are here.
import { call } from '../bridge.js';
import { createDraftSaver } from '../note/note-state.js';
import * as v from 'valibot';
import { NoteSourcesSettings, NoteVersion, NoteVersionList, SummaryState,
  VocabularyEntry } from '../note/readers.js';
import { FileResult, Nullish, text } from '../readers.js';
import { SessionDetailRecord, SessionSpeaker } from './sessions.js';

const seconds = v.pipe(v.number(), v.minValue(0));

export const FinaliseNoteResult = v.object({ session: SessionDetailRecord, newLearningOfferIds: v.array(text) });
export const EvidenceSource = v.variant('kind', [
  v.object({ kind: v.literal('transcriptLine'), lineId: text }),
  v.object({ kind: v.literal('recapSentence'), index: v.pipe(v.number(), v.integer(), v.minValue(0)) }),
]);
export const NoteSourceRow = v.variant('kind', [
  v.object({
    kind: v.literal('transcriptLine'), lineId: text, text, speaker: SessionSpeaker, speakerIdentityChecked: v.boolean(),
    startSeconds: seconds, endSeconds: seconds, editedSinceDraft: v.boolean(),
  }),
  v.object({ kind: v.literal('recapSentence'), index: v.pipe(v.number(), v.integer(), v.minValue(0)), text, editedSinceDraft: v.boolean() }),
  v.object({ kind: v.literal('stale'), source: EvidenceSource }),
]);
export const NoteSourceGroups = v.array(v.object({ sources: v.array(EvidenceSource), rows: v.array(NoteSourceRow) }));
export const NoteSourceContext = v.object({ before: v.nullable(NoteSourceRow), after: v.nullable(NoteSourceRow) });

export const getSummary = (id) => call('get_summary', { id }, SummaryState);
export const startSummary = (sessionId, clientSpeakerId, formatId) => call('start_summary', { sessionId, clientSpeakerId, formatId });
export const draftNoteFromRecap = (sessionId, formatId) => call('draft_note_from_recap', { sessionId, formatId });
// Saves the draft's edits against the revision last answered.
export const createNoteDraftSaver = (sessionId, revision) => createDraftSaver({ call, sessionId, revision });

export const getNoteSources = (input) => call('get_note_sources_batch', input, NoteSourceGroups);
export const getNoteSourceContext = (input) => call('get_note_source_context', input, NoteSourceContext);
export const getNoteSourcesSettings = () => call('get_note_sources_settings', undefined, NoteSourcesSettings);
export const saveNoteSourcesSettings = (showSources) => call('save_note_sources_settings', { showSources }, NoteSourcesSettings);
export const addNoteTerminology = (preferred, unwanted) => call('add_note_terminology', { preferred, unwanted }, VocabularyEntry);
export const saveLearningCoverageReview = (input) => call('save_learning_coverage_review', input, Nullish);

export const listNoteVersions = (id) => call('list_note_versions', { id }, NoteVersionList);
export const getNoteVersion = (sessionId, version) => call('get_note_version', { sessionId, version }, NoteVersion);
export const finaliseNote = (sessionId, expectedRevision) => call('finalise_note', { sessionId, expectedRevision }, FinaliseNoteResult);
export const amendNote = (sessionId, expectedRevision) => call('amend_note', { sessionId, expectedRevision }, SessionDetailRecord);
export const saveClinicianNotes = (sessionId, notes, expectedRevision) =>
  call('save_clinician_notes', { sessionId, notes, expectedRevision }, SessionDetailRecord);

// `input` names the session and, when one is shown, the version.
export const copyNoteToClipboard = (input, format) => call('copy_note', { ...input, format }, Nullish);
export const saveNotePdf = (input, password) => call('export_note_pdf', password === undefined ? input : { ...input, password }, FileResult);
