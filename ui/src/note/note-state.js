// The note tab's decisions apart from its view: what the tab shows for a session and its drafting
// state, which speaker is offered as the client, and the saving of edits, one at a time, each with
// the revision the previous save answered (edits made meanwhile go in the next save, never lost).
// Single-threaded page code.
import { normaliseError } from '../bridge.js';
import { createStore } from '../stores/store.js';
import { SummaryView } from './readers.js';

export const ARCHIVED_SENTENCE = 'Restore this session before editing its draft or notes.';
const ACTIVE = ['Queued', 'Running', 'Paused'];

// The summary job of the session still at work, if any.
export const summaryJob = (jobs, sessionId) => (jobs ?? []).find((job) => job.kind.sessionId === sessionId
  && job.kind.type === 'summary' && ACTIVE.includes(job.status)) ?? null;

// The session's last summary job, when it failed: its error is shown where the draft would be.
export function failedSummary(jobs, sessionId) {
  const own = (jobs ?? []).filter((job) => job.kind.sessionId === sessionId && job.kind.type === 'summary');
  const last = own.reduce((latest, job) => (!latest || job.updatedAt > latest.updatedAt ? job : latest), null);
  return last?.status === 'Failed' ? last : null;
}

// What the tab shows: 'noTranscript' (a recording not yet transcribed), 'empty', 'streaming',
// 'nothing' (the model found nothing to draft), 'draft' (editable) or 'finalised' (read only until
// amended); an archived session shows its note read only.
export function noteView(session, state, job) {
  if (state?.kind === 'streaming' || (job && state?.kind !== 'draft')) return 'streaming';
  if (state?.kind === 'draft') return session.noteStatus.kind === 'finalised' ? 'finalised' : 'draft';
  if (state?.kind === 'noRelevantInformation') return 'nothing';
  if (session.captureMode !== 'NotesOnly' && !session.transcriptReady) return 'noTranscript';
  return 'empty';
}

export const editable = (session, view) => view === 'draft' && !session.archived;

// The speaker offered as the person in care: the one marked Client, else the first who is not the
// clinician.
export function defaultClientSpeaker(session) {
  const speakers = session.speakers ?? [];
  return (speakers.find((s) => s.role === 'Client') ?? speakers.find((s) => s.id !== session.selfSpeakerId && s.role !== 'Therapist')
    ?? speakers[0])?.id ?? null;
}

// state: {status: 'saved'|'pending'|'saving'|'error', savedAt, error, revision}.
export function createDraftSaver({ call, sessionId, revision, now = () => new Date() }) {
  const store = createStore({ status: 'saved', savedAt: null, error: null, revision });
  let latest = null; // the newest document not yet sent
  let running = null;
  const patch = (change) => store.set({ ...store.get(), ...change });

  const drain = async () => {
    while (latest) {
      const document = latest;
      latest = null;
      patch({ status: 'saving' });
      try {
        const view = await call('save_summary_edits', { sessionId, document, expectedRevision: store.get().revision }, SummaryView);
        patch({ revision: view.revision, savedAt: now(), status: latest ? 'pending' : 'saved', error: null, view });
      } catch (error) {
        // The unsent edits stay: the clinician can retry, or reload on a conflict.
        latest = latest ?? document;
        patch({ status: 'error', error: normaliseError(error) });
        return;
      }
    }
  };

  return {
    store,
    // Takes the newest document; saves now unless a save is running (then it goes next).
    edit(document) {
      latest = document;
      if (store.get().status !== 'error') patch({ status: running ? store.get().status : 'pending' });
    },
    flush() {
      if (!latest) return running ?? Promise.resolve();
      if (!running) running = drain().finally(() => { running = null; });
      return running;
    },
    retry() {
      if (store.get().status !== 'error') return Promise.resolve();
      patch({ status: 'pending', error: null });
      return this.flush();
    },
    get dirty() { return latest !== null || running !== null; },
    // A newer revision from elsewhere (a finalise or amend) is the base of the next save.
    rebase(next) { patch({ revision: next }); },
  };
}
