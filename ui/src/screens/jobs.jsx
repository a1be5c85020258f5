// Background jobs: every job with its progress bar from jobs-changed; Cancel only if cancellable,
// Retry only if retryable (Resume for a paused one), Pause only where the job allows it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { countsDown, downloadWaits, retryScheduled, waitNotice } from '../model-readiness.js';
import { jobs } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, ErrorState, Kbd, Loading, Progress } from '../ui/primitives.jsx';
import { jobActions } from '../stores/jobs.js';

// A queued job's stage may already say why it waits ("Queued · recording in progress"); a detail
// that repeats the stage is said once.
function jobLine(job, queued) {
  const head = queued ? (job.stage?.startsWith('Queued') ? job.stage : 'Queued') : job.stage;
  return [head, job.detail !== head && job.detail].filter(Boolean).join(' · ');
}

// Drafting and transcription can stop and resume later, except while they save what they made.
export function canPause(job) {
  if (!['summary', 'transcription'].includes(job.kind.type)) return false;
  if (!['Queued', 'Running'].includes(job.status)) return false;
  return job.transcriptionStage !== 'Saving' && job.summaryStage !== 'Saving';
}

export function JobRow({ job }) {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const act = async (command) => {
    setBusy(command);
    setError(null);
    try {
      await jobActions[command](job.id);
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(null);
    }
  };
  const queued = job.status === 'Queued';
  // A download whose next run comes by itself waits for it, counting down: no failure, no Retry.
  const scheduled = retryScheduled(job);
  const failed = job.status === 'Failed' && !scheduled;
  return (
    <li class="job" data-job={job.id} data-waiting={scheduled ? 'true' : undefined}>
      <div class="job-head">
        <strong>{job.label}</strong>
        {canPause(job) && <Button kind="ghost" size="sm" icon="pause" busy={busy === 'pause_job'} onClick={() => act('pause_job')}
          class="job-pause">Pause</Button>}
        {job.cancellable && <Button kind="ghost" size="sm" busy={busy === 'cancel_job'} onClick={() => act('cancel_job')}>Cancel</Button>}
        {job.retryable && !scheduled && <Button kind="ghost" size="sm" icon={job.status === 'Paused' ? 'play' : 'rotate-ccw'} busy={busy === 'retry_job'}
          onClick={() => act('retry_job')} class="job-retry">{job.status === 'Paused' ? 'Resume' : 'Retry'}</Button>}
      </div>
      {/* A download that moves no byte draws no bar and no percentage: nothing moves until it does. */}
      {!failed && !downloadWaits(job) && <Progress value={queued ? null : job.progress} label={job.label} />}
      <div class="job-meta">
        {!failed && downloadWaits(job) ? <Clocked ticking={countsDown([job])} text={(now) => waitNotice(job, now)} />
          : <span>{failed ? job.error : jobLine(job, queued)}</span>}
        {typeof job.progress === 'number' && !queued && !failed && !downloadWaits(job) && <span class="num">{job.progress}%</span>}
      </div>
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
    </li>
  );
}

export function JobList({ limit }) {
  const state = useStore(jobs);
  if (state.status === 'error') return <ErrorState error={state.error} retry={() => jobs.refresh()} />;
  if (state.status !== 'ready') return <Loading />;
  const list = state.value.filter((job) => job.status !== 'Completed' && job.status !== 'Cancelled');
  if (!list.length) return <p class="quiet">No background work right now.</p>;
  return <ul class="jobs">{list.slice(0, limit).map((job) => <JobRow key={job.id} job={job} />)}</ul>;
}

export function JobsPanel({ open, onClose }) {
  const ref = useRef();
  useEffect(() => {
    if (open) ref.current?.focus();
    const onKey = (event) => { if (open && event.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
  if (!open) return null;
  return (
    <aside class="popover jobs-panel" aria-label="Background jobs" tabIndex={-1} ref={ref}>
      <div class="card-head"><h2>Background jobs</h2><Kbd>Ctrl J</Kbd>
        <button type="button" class="icon-button" aria-label="Close" onClick={onClose}><Icon name="x" size={16} /></button></div>
      <JobList />
    </aside>
  );
}
