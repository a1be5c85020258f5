// Background jobs: their records, the list the desktop pushes, and the commands on one job.
import * as v from 'valibot';
import { maybeText, text, workspaceEvent } from '../readers.js';
import { call } from '../bridge.js';
import { createSyncedStore } from './store.js';
import { SessionRecord, upsertSession } from './sessions.js';

export const JOB_STATUSES = ['Queued', 'Running', 'Paused', 'Completed', 'Failed', 'Cancelled'];

export const JobRecord = v.object({
  id: text,
  kind: v.object({ type: text, sessionId: v.optional(text) }),
  label: text,
  detail: text,
  stage: maybeText,
  status: v.picklist(JOB_STATUSES),
  progress: v.nullable(v.number()),
  cancellable: v.boolean(),
  retryable: v.boolean(),
  error: maybeText,
  updatedAt: text,
  transcriptionStage: v.optional(maybeText),
  summaryStage: v.optional(maybeText),
});

export const JobList = v.array(JobRecord);

export const JobsChanged = workspaceEvent('jobs_changed', 'jobs', JobList);

export const jobs = createSyncedStore({
  event: 'jobs-changed', reader: JobsChanged, load: () => call('list_jobs', undefined, JobList),
});
// A session whose import or transcription ends is read again, so the status the page shows follows its job.
const importStatuses = new Map();
jobs.subscribe((state) => {
  if (state.status !== 'ready' || !Array.isArray(state.value)) return;
  for (const job of state.value) {
    if (!['audio_import', 'transcription'].includes(job.kind.type) || !job.kind.sessionId) continue;
    const before = importStatuses.get(job.id);
    importStatuses.set(job.id, job.status);
    const ended = !['Queued', 'Running'].includes(job.status);
    if (ended && before !== undefined && before !== job.status) {
      call('get_session', { id: job.kind.sessionId }, SessionRecord).then(upsertSession, () => {});
    }
  }
});

// The actions on one job, by the command each sends; each replies with the job.
export const jobActions = {
  pause_job: (id) => call('pause_job', { id }, JobRecord),
  cancel_job: (id) => call('cancel_job', { id }, JobRecord),
  retry_job: (id) => call('retry_job', { id }, JobRecord),
};
