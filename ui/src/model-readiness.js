// What the on-device models being missing means to the clinician: what each capability gives, why
// transcription can't start yet, and what can be done meanwhile. Pure functions of the model status
// (and the model download job, which carries the retry wait).
const MB = 1024 * 1024;
// Nothing is 0 MB; a few bytes are still 1 MB, never rounded away.
export const megabytes = (bytes) => (bytes > 0 ? Math.max(1, Math.round(bytes / MB)) : 0).toLocaleString('en-GB');
// Whole megabytes of each part that add up to the whole's (largest remainders), so the rows of one
// set never add up to more or less than its total says. No part with bytes reads 0 MB: a part of a
// few bytes takes its megabyte from a larger part where there is one.
export function megabyteShares(sizes) {
  const total = sizes.reduce((sum, bytes) => sum + bytes, 0);
  const whole = total > 0 ? Math.max(1, Math.round(total / MB)) : 0;
  const shares = sizes.map((bytes) => (bytes > 0 ? Math.max(1, Math.floor(bytes / MB)) : 0));
  let left = whole - shares.reduce((sum, n) => sum + n, 0);
  const order = sizes.map((bytes, i) => [bytes / MB - shares[i], i]).filter(([, i]) => sizes[i] > 0).sort((a, b) => b[0] - a[0]);
  for (const [, i] of order) {
    if (left <= 0) break;
    shares[i] += 1;
    left -= 1;
  }
  while (left < 0) {
    const giver = [...order].reverse().find(([, i]) => shares[i] > 1);
    if (!giver) break;
    shares[giver[1]] -= 1;
    left += 1;
  }
  return shares;
}

// What each capability row of the setup status gives once ready.
export const CAPABILITY_USE = {
  Transcription: 'Transcripts with who said what',
  MoodAnalysis: 'Mood and emotion charts',
  Summary: 'Notes drafted from a transcript or your recap',
  VoiceRecognition: 'Telling your voice from the client\'s',
  SearchAndLearning: 'Search across sessions and the assistant',
};

const KEPT = 'The recording is kept; transcribe it once the models are ready.';

// The model download's notice while no byte moves, if any: it waits for a connection ("… not
// downloaded yet: waiting for a connection to the model hub.") or for its next attempt ("… no
// connection to the model hub. Trying again in 30 s."). A run that ran out of tries and starts
// again by itself says the same as its failed job: a retry that is coming is a wait, not a
// failure. Every screen words the download's state from this one notice of the job.
const TRYING_AGAIN = /Trying again in (\d+)[ \u00a0]s\./;
export const retryScheduled = (job) => job.kind?.type === 'model_download' && job.status === 'Failed'
  && TRYING_AGAIN.test(job.error ?? '');
export const downloadWaits = (job) => retryScheduled(job) || (job.kind?.type === 'model_download' && job.status === 'Running'
  && /trying again in|waiting for a connection/i.test(job.detail ?? ''));
// "Trying again in N s." counts down from when the job said it (its `updatedAt`), to "Trying again now":
// in whole tens, rounded up, until the last ten seconds, which it counts each second. Every change
// of the text costs the window a repaint, and the download waits for most of an idle offline day.
export function countedDown(notice, updatedAt, now = Date.now()) {
  const said = Date.parse(updatedAt ?? '');
  const found = TRYING_AGAIN.exec(notice ?? '');
  if (!found || Number.isNaN(said)) return notice;
  const exact = Math.ceil(Number(found[1]) - Math.max(0, now - said) / 1000);
  const left = exact > 10 ? Math.ceil(exact / 10) * 10 : exact;
  return notice.replace(TRYING_AGAIN, left > 0 ? `Trying again in ${left}\u00a0s.` : 'Trying again now.');
}
export const waitNotice = (job, now = Date.now()) => countedDown(retryScheduled(job) ? job.error : job.detail, job.updatedAt, now);
export function downloadRetry(jobList, now = Date.now()) {
  const job = (jobList ?? []).find(downloadWaits);
  return job ? waitNotice(job, now) : null;
}
// Whether a notice counts down, so that its screen draws it again each second.
export const countsDown = (jobList) => (jobList ?? []).some((job) => downloadWaits(job) && TRYING_AGAIN.test(job.error ?? job.detail ?? ''));

// A failed model download that does not run again by itself runs again when the workspace next opens.
const NEXT_OPENING = 'Talvorin tries again when the workspace next opens.';
const retryAfterFailure = (state) => (state.retryable ? NEXT_OPENING : '');


// Why an action that runs one of the on-device models (`capability`: "summary", "moodAnalysis", …)
// can't start now, or null when it can: said beside the action before it is pressed.
export const MODELS_PENDING = 'Available when the on-device models are ready.';
export function modelBlocker(status, capability, jobList = [], now = Date.now()) {
  if (!status) return 'Checking the on-device models…';
  if (status.capabilities[capability]) return null;
  if (status.state.kind === 'unsupported') return status.state.reason;
  const retry = downloadRetry(jobList, now);
  return retry ? `${MODELS_PENDING} ${retry}` : MODELS_PENDING;
}

// Why the assistant can't answer yet, or null when it can: said before a question is sent. The
// assistant answers with the summary model.
export function assistantBlocker(status, jobList = [], now = Date.now()) {
  if (!status) return 'Checking the on-device models…';
  if (status.capabilities.summary) return null;
  const model = status.models.find((m) => m.name === 'Summary model');
  const size = model ? ` (${megabytes(model.totalBytes)} MB)` : '';
  const needs = `The assistant needs its on-device model${size}, which is not ready yet.`;
  const state = status.state;
  const retry = downloadRetry(jobList, now);
  switch (state.kind) {
    case 'downloading':
      return retry ? `${needs} ${retry}` : `${needs} The models are downloading (${megabytes(state.bytesDownloaded)} of ${megabytes(state.totalBytes)} MB).`;
    case 'paused': return `${needs} The model download is paused.`;
    case 'preparing': return `${needs} The models are being prepared on this computer.`;
    case 'failed': return retry ? `${needs} ${retry}` : `${needs} ${state.message} ${retryAfterFailure(state)}`.trim();
    case 'unsupported': return `${needs} ${state.reason}`;
    default: return `${needs} Available when the on-device models are ready.`;
  }
}

// Why transcription can't start now, or null when it can. `status` is the model status.
export function transcriptionBlocker(status, jobList = [], now = Date.now()) {
  if (!status) return 'Checking the on-device models…';
  if (status.capabilities.transcription) return null;
  const state = status.state;
  const retry = downloadRetry(jobList, now);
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
      if (retry) return `${retry} ${KEPT}`;
      return `${state.message} ${retryAfterFailure(state)} ${KEPT}`.replace(/\s+/g, ' ');
    case 'unsupported':
      return `${state.reason} The recording and your notes are kept.`;
    default:
      return `Transcription isn't ready yet. ${KEPT}`;
  }
}

// The line under the model card: what the download is doing and what works meanwhile.
export function modelsMeanwhile(status, jobList = [], now = Date.now()) {
  if (!status || (status.capabilities.transcription && status.capabilities.summary)) return null;
  const size = status.totalBytes > 0 ? ` (${megabytes(status.totalBytes)} MB in all)` : '';
  const retry = downloadRetry(jobList, now);
  const doing = {
    checking: 'Checking the models on this computer.',
    downloading: retry ?? `Downloading the models${size}.`,
    paused: `The download is paused${size}.`,
    preparing: 'Preparing the downloaded models.',
    failed: retry ?? `Setup stopped for the reason above. ${retryAfterFailure(status.state)}`.trim(),
    unsupported: 'The models cannot run on this computer.',
    ready: '',
  }[status.state.kind] ?? '';
  return `${doing} Meanwhile you can record, import audio and write notes: recordings are kept, and transcripts and drafted notes follow once the models are ready.`.trim();
}
