// Sessions: their records, the list the page keeps, and the commands on one session.
import * as v from 'valibot';
import { maybeText, revision, text } from '../readers.js';
import { call } from '../bridge.js';
import { createNotesSessionInput, createSessionInput } from '../inputs.js';
import { clients } from './clients.js';
import { createStore, createSyncedStore, removeRecord, upsertRecord } from './store.js';

export const SESSION_TYPES = ['Initial consultation', 'Follow-up', 'Check-in'];

export const SESSION_STATUSES = ['Importing', 'Import failed', 'Notes draft', 'Recording', 'Recording interrupted',
  'Audio ready', 'Transcribing', 'Needs review', 'Completed', 'Transcription failed'];

export const SessionRecord = v.object({
  id: text,
  clientId: text,
  captureMode: v.picklist(['Recorded', 'Uploaded', 'NotesOnly']),
  type: v.picklist(SESSION_TYPES),
  date: text,
  durationSeconds: v.number(),
  status: v.picklist(SESSION_STATUSES),
  failureReason: maybeText,
  interrupted: v.boolean(),
  isRecording: v.boolean(),
  archived: v.boolean(),
  archivedAt: maybeText,
  revision,
  createdAt: text,
  updatedAt: text,
});

// The whole list is every session the workspace holds (thousands over the years): each record is
// checked in place against the same rules, with no copy made, and the first that fails is read with
// `SessionRecord` to say what drifted.
const CAPTURE_MODES = new Set(SessionRecord.entries.captureMode.options);
const TYPES = new Set(SESSION_TYPES);
const STATUSES = new Set(SESSION_STATUSES);
const isText = (value) => typeof value === 'string';
const isMaybeText = (value) => value === null || typeof value === 'string';
const isFlag = (value) => typeof value === 'boolean';
export function isSessionRecord(s) {
  return s !== null && typeof s === 'object' && isText(s.id) && isText(s.clientId) && CAPTURE_MODES.has(s.captureMode)
    && TYPES.has(s.type) && isText(s.date) && typeof s.durationSeconds === 'number' && !Number.isNaN(s.durationSeconds)
    && STATUSES.has(s.status) && isMaybeText(s.failureReason) && isFlag(s.interrupted) && isFlag(s.isRecording)
    && isFlag(s.archived) && isMaybeText(s.archivedAt) && Number.isInteger(s.revision) && isText(s.createdAt)
    && isText(s.updatedAt);
}
function driftOf(list) {
  const at = list.findIndex((s) => !isSessionRecord(s));
  const issues = v.safeParse(SessionRecord, list[at]).issues ?? [];
  return `record ${at}: ${issues.map((issue) => `${v.getDotPath(issue) ?? ''} ${issue.message}`).join('; ')}`;
}
export const SessionList = v.pipe(v.custom((value) => Array.isArray(value), 'Expected a list'),
  v.check((list) => list.every(isSessionRecord), (issue) => driftOf(issue.input)));

// A session as the session page reads it: the list record plus its speakers and transcript state.
export const SPEAKER_ROLES = ['Therapist', 'Client', 'Other', 'Unassigned'];

export const SessionSpeaker = v.object({
  id: text,
  name: text,
  role: v.picklist(SPEAKER_ROLES),
  color: v.nullable(v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(359))),
});

// Where the session's note stands: a draft (with the last finalised version, if any) or finalised.
const noteVersion = v.pipe(v.number(), v.integer(), v.minValue(1));

export const NoteStatus = v.variant('kind', [
  v.object({ kind: v.literal('draft'), latestVersion: v.nullish(noteVersion) }),
  v.object({ kind: v.literal('finalised'), version: noteVersion, finalisedAt: text }),
]);

export const SessionDetailRecord = v.object({
  ...SessionRecord.entries,
  notes: text,
  noteStatus: NoteStatus,
  summaryReady: v.boolean(),
  transcriptReady: v.boolean(),
  speakers: v.array(SessionSpeaker),
  selfSpeakerId: maybeText,
  speakerRevision: revision,
  transcriptRevision: revision,
});

export const sessions = createSyncedStore({ load: () => call('list_sessions', undefined, SessionList) });
// The dashboard's recent rows, as many as the bootstrap carries besides the interrupted ones.
export const RECENT_ROWS = 7;
// The bootstrap's sessions: what the dashboard shows (every interrupted recording and the newest
// others), so it paints before the whole list has arrived. Null before a bootstrap.
export const recentSessions = createStore(null);
// The dashboard's rows: the whole list once it is read, the bootstrap's until then.
export const dashboardSessions = (state, recent) => (state.status === 'ready' ? state.value : recent);

// A client's session count is the desktop's: a session added, removed, archived or restored changes
// it, so the client list is read again (one grouped read); a change of status alone leaves it.
function countsChanged() {
  if (clients.get().status === 'ready') clients.refresh();
}

export function upsertSession(record) {
  const before = (sessions.get().value ?? recentSessions.get())?.find((session) => session.id === record.id);
  upsertRecord(sessions, record);
  const recent = recentSessions.get();
  if (recent) {
    recentSessions.set(before ? recent.map((session) => (session.id === record.id ? record : session)) : [record, ...recent]);
  }
  if (!before || before.archived !== record.archived || before.clientId !== record.clientId) countsChanged();
}

// Archiving or restoring a client archives or restores its sessions with it, and deleting one
// removes them: the list is read again, or loses the client's rows.
export function clientSessionsChanged(clientId, deleted = false) {
  const state = sessions.get();
  if (state.status !== 'ready') return;
  if (deleted) sessions.set({ ...state, value: state.value.filter((session) => session.clientId !== clientId) });
  else sessions.refresh();
}

export function removeSession(id) {
  removeRecord(sessions, id);
  const recent = recentSessions.get();
  if (recent) recentSessions.set(recent.filter((session) => session.id !== id));
  countsChanged();
}

export const getSession = (id) => call('get_session', { id }, SessionDetailRecord);
// The actions on one session, by the command each sends; all but the deletions reply with the record.
export const sessionActions = {
  archive_session: (id) => call('archive_session', { id }, SessionRecord),
  restore_session: (id) => call('restore_session', { id }, SessionRecord),
  delete_session: (id) => call('delete_session', { id }),
  keep_interrupted_recording: (id) => call('keep_interrupted_recording', { id }, SessionRecord),
  discard_recording: (id) => call('discard_recording', { id }),
};

// A chosen audio file comes back as a token the import names; null when nothing was chosen.
const PickedAudio = v.nullable(v.object({ token: v.string(), name: v.string() }));
export const pickAudio = () => call('pick_audio', undefined, PickedAudio);
export const createSession = (form) => call('create_session', createSessionInput(form), SessionRecord);
export const createNotesSession = (form) => call('create_notes_session', createNotesSessionInput(form), SessionRecord);

export const updateSessionSpeakers = (input) => call('update_session_speakers', input, SessionDetailRecord);
