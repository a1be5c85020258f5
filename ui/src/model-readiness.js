// What the on-device models being missing means to the clinician: what each capability gives, why
// transcription can't start yet, and what can be done meanwhile. Pure functions of the model status
// (and the model download job, which carries the retry wait).
const MB = 1024 * 1024;
const megabytes = (bytes) => Math.max(1, Math.round(bytes / MB)).toLocaleString('en-GB');

// What each capability row of the setup status gives once ready.
export const CAPABILITY_USE = {
  Transcription: 'Transcripts with who said what',
  MoodAnalysis: 'Mood and emotion charts',
  Summary: 'Notes drafted from a transcript or your recap',
  VoiceRecognition: 'Telling your voice from the client\'s',
  SearchAndLearning: 'Search across sessions and the assistant',
};

const KEPT = 'The recording is kept; transcribe it once the models are ready.';

// The running model download's retry notice ("Download interrupted. Retrying in 8 s…"), if any.
export function downloadRetry(jobList) {
  const job = (jobList ?? []).find((j) => j.kind?.type === 'model_download' && j.status === 'Running');
  return job && /retrying/i.test(job.detail) ? job.detail : null;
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
      if (retry) return `The speech models' download was interrupted and will try again: ${retry} ${KEPT}`;
      return `The speech models are downloading (${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB). ${KEPT}`;
    case 'paused':
      return `The model download is paused at ${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB. ${KEPT}`;
    case 'preparing':
      return `The speech models are being prepared on this computer. ${KEPT}`;
    case 'failed':
      return `${state.message} ${state.retryable ? 'Talvorin tries again when the workspace next opens.' : ''} ${KEPT}`.replace(/\s+/g, ' ');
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
    downloading: retry ? `The download was interrupted: ${retry}` : `Downloading the models${size}.`,
    paused: `The download is paused${size}.`,
    preparing: 'Preparing the downloaded models.',
    failed: status.state.kind === 'failed' && status.state.retryable
      ? 'Setup stopped for the reason above; Talvorin tries again when the workspace next opens.'
      : 'Setup stopped for the reason above.',
    unsupported: 'The models cannot run on this computer.',
    ready: '',
  }[status.state.kind] ?? '';
  return `${doing} Meanwhile you can record, import audio and write notes: recordings are kept, and transcripts and drafted notes follow once the models are ready.`.trim();
}
