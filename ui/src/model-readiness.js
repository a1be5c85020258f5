// What the on-device models being missing means to the clinician: what each capability gives, why
// transcription can't start yet, and what can be done meanwhile. Pure functions of the model status
// (and the model download job, which carries the retry wait).
const MB = 1024 * 1024;
// Nothing is 0 MB; a few bytes are still 1 MB, never rounded away.
export const megabytes = (bytes) => (bytes > 0 ? Math.max(1, Math.round(bytes / MB)) : 0).toLocaleString('en-GB');

// What each capability row of the setup status gives once ready.
export const CAPABILITY_USE = {
  Transcription: 'Transcripts with who said what',
  MoodAnalysis: 'Mood and emotion charts',
  Summary: 'Notes drafted from a transcript or your recap',
  VoiceRecognition: 'Telling your voice from the client\'s',
  SearchAndLearning: 'Search across sessions and the assistant',
};

const KEPT = 'The recording is kept; transcribe it once the models are ready.';

// The running model download's notice while no byte moves, if any: it waits for a connection
// ("… not downloaded yet: waiting for a connection to the model hub.") or for its next attempt
// ("… no connection to the model hub. Trying again in 30 s."). Every screen words the download's
// state from this one notice of the job.
export const downloadWaits = (job) => job.kind?.type === 'model_download' && job.status === 'Running'
  && /trying again in|waiting for a connection/i.test(job.detail ?? '');
export function downloadRetry(jobList) {
  return (jobList ?? []).find(downloadWaits)?.detail ?? null;
}

// When a failed model download runs again, as its job says it ("Trying again in 600 s."): every
// screen gives that one time. Without one, the next opening of the workspace tries again.
const NEXT_OPENING = 'Talvorin tries again when the workspace next opens.';
export function failedRetry(jobList) {
  const failed = (jobList ?? []).find((job) => job.kind?.type === 'model_download' && job.status === 'Failed');
  return /Trying again in \d+ s\./.exec(failed?.error ?? '')?.[0] ?? null;
}
const retryAfterFailure = (state, jobList) => (state.retryable ? failedRetry(jobList) ?? NEXT_OPENING : '');

// A download that moves no byte, in a word for the row being fetched.
export const waitingWord = (notice) => (/no connection|waiting for a connection/i.test(notice) ? 'Waiting for a connection' : 'Waiting to try again');

// Why the assistant can't answer yet, or null when it can: said before a question is sent. The
// assistant answers with the summary model.
export function assistantBlocker(status, jobList = []) {
  if (!status) return 'Checking the on-device models…';
  if (status.capabilities.summary) return null;
  const model = status.models.find((m) => m.name === 'Summary model');
  const size = model ? ` (${megabytes(model.totalBytes)} MB)` : '';
  const needs = `The assistant needs its on-device model${size}, which is not ready yet.`;
  const state = status.state;
  const retry = downloadRetry(jobList);
  switch (state.kind) {
    case 'downloading':
      return retry ? `${needs} ${retry}` : `${needs} The models are downloading (${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB).`;
    case 'paused': return `${needs} The model download is paused.`;
    case 'preparing': return `${needs} The models are being prepared on this computer.`;
    case 'failed': return `${needs} ${state.message} ${retryAfterFailure(state, jobList)}`.trim();
    case 'unsupported': return `${needs} ${state.reason}`;
    default: return `${needs} Available when the on-device models are ready.`;
  }
}

// Why transcription can't start now, or null when it can. `status` is the model status.
export function transcriptionBlocker(status, jobList = []) {
  if (!status) return 'Checking the on-device models…';
  if (status.capabilities.transcription) return null;
  const state = status.state;
  const retry = downloadRetry(jobList);
  switch (state.kind) {
    case 'checking':
      return 'Checking the on-device models…';
    case 'downloading':
      // The notice already says what is not downloaded yet, and why.
      if (retry) return `${retry} ${KEPT}`;
      // The download carries every model: its bytes are the whole set's, not the speech models' alone.
      return `The on-device models are downloading (${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB in all). ${KEPT}`;
    case 'paused':
      return `The model download is paused at ${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB. ${KEPT}`;
    case 'preparing':
      return `The speech models are being prepared on this computer. ${KEPT}`;
    case 'failed':
      return `${state.message} ${retryAfterFailure(state, jobList)} ${KEPT}`.replace(/\s+/g, ' ');
    case 'unsupported':
      return `${state.reason} The recording and your notes are kept.`;
    default:
      return `Transcription isn't ready yet. ${KEPT}`;
  }
}

// The line under the model card: what the download is doing and what works meanwhile.
export function modelsMeanwhile(status, jobList = []) {
  if (!status || (status.capabilities.transcription && status.capabilities.summary)) return null;
  const size = status.totalBytes > 0 ? ` (${megabytes(status.totalBytes)} MB in all)` : '';
  const retry = downloadRetry(jobList);
  const doing = {
    checking: 'Checking the models on this computer.',
    downloading: retry ?? `Downloading the models${size}.`,
    paused: `The download is paused${size}.`,
    preparing: 'Preparing the downloaded models.',
    failed: status.state.kind === 'failed' && status.state.retryable
      ? `Setup stopped for the reason above. ${retryAfterFailure(status.state, jobList)}`
      : 'Setup stopped for the reason above.',
    unsupported: 'The models cannot run on this computer.',
    ready: '',
  }[status.state.kind] ?? '';
  return `${doing} Meanwhile you can record, import audio and write notes: recordings are kept, and transcripts and drafted notes follow once the models are ready.`.trim();
}
