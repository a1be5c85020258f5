// Dashboard: the interrupted-recording cards, recent sessions, background jobs and model readiness.
import { useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { longDate, minutes, sessionWhen, todayHeading } from '../format.js';
import { useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { recordingElapsed } from '../stores/recording.js';
import { CAPABILITY_USE, countsDown, downloadRetry, megabyteShares, megabytes, modelsMeanwhile } from '../model-readiness.js';
import { clients, handleGateError, jobs, models, recentSessions, recording, sessions, setup, upsertSession } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Avatar, Button, Dialog, Empty, ErrorState, Kbd, Loading, Progress, StatusBadge } from '../ui/primitives.jsx';
import { JobList } from './jobs.jsx';
import { dashboardSessions, RECENT_ROWS, removeSession, sessionActions } from '../stores/sessions.js';

export function clientIndex(clientState) {
  return new Map((clientState.value?.clients ?? []).map((client) => [client.id, client]));
}

function InterruptedCard({ session, client }) {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [confirm, setConfirm] = useState(false);
  const act = async (command) => {
    setBusy(command);
    setError(null);
    try {
      if (command === 'keep_interrupted_recording') upsertSession(await sessionActions[command](session.id));
      else {
        await sessionActions[command](session.id);
        removeSession(session.id);
      }
      setConfirm(false);
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(null);
    }
  };
  return (
    <article class="card card-warning interrupted" aria-labelledby={`interrupted-${session.id}`}>
      <div class="disc disc-warning"><Icon name="triangle-alert" /></div>
      <div class="interrupted-body">
        <h3 id={`interrupted-${session.id}`}>Recording interrupted</h3>
        <p class="strong-line">{client?.name ?? 'Client'} · {session.type} · {longDate(session.date)} · {minutes(session.durationSeconds)} of audio saved</p>
        <div class="interrupted-foot">
          <p class="meta">Talvorin closed during this recording. Keep the audio to transcribe it, or discard it.</p>
          <div class="row">
            <Button kind="danger-ghost" onClick={() => setConfirm(true)}>Discard…</Button>
            <Button kind="primary" busy={busy === 'keep_interrupted_recording'} onClick={() => act('keep_interrupted_recording')}>Keep saved audio</Button>
          </div>
        </div>
        {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      </div>
      <Dialog open={confirm} title="Discard this recording?" onClose={() => setConfirm(false)}
        actions={<><Button autofocus onClick={() => setConfirm(false)}>Keep it</Button>
          <Button kind="danger" busy={busy === 'discard_recording'} onClick={() => act('discard_recording')}>Discard recording</Button></>}>
        <p>The saved audio of this session is deleted from this computer. This can't be undone.</p>
      </Dialog>
    </article>
  );
}

// `rowProps`: a long list's place attributes for the row (virtual-rows.jsx).
export function SessionRow({ session, client, actions, rowProps }) {
  const snapshot = useStore(recording).value;
  const live = snapshot && snapshot.phase !== 'Idle' && snapshot.sessionId === session.id ? snapshot : null;
  return (
    <li class="session-row" data-session={session.id} {...rowProps}>
      <a href={`/sessions/${session.id}`} class="session-link">
        <span class="cell-client"><Avatar name={client?.name ?? '?'} color={client?.color} />
          <span><strong>{client?.name ?? 'Unknown client'}</strong><span class="meta">{client?.reference}</span></span></span>
        <span class="cell-session"><span>{session.type}</span><Clocked class="meta session-when" ticking={live?.phase === 'Recording'}
          text={(now) => sessionWhen(session, live && recordingElapsed(live, now))} /></span>
        <span class="cell-status"><StatusBadge status={session.status} /></span>
        {!actions && <Icon name="chevron-right" class="chev" />}
      </a>
      {actions}
    </li>
  );
}

function RecentSessions() {
  const state = useStore(sessions);
  const shown = dashboardSessions(state, useStore(recentSessions));
  const clientState = useStore(clients);
  if (state.status === 'error') return <ErrorState error={state.error} retry={() => sessions.refresh()} />;
  if (!shown) return <Loading />;
  const byId = clientIndex(clientState);
  const list = shown.filter((s) => !s.archived && s.status !== 'Recording interrupted').slice(0, RECENT_ROWS);
  if (!list.length) {
    return <Empty icon="calendar-clock" title="No sessions yet" text="Record, upload or write up your first session."
      action={<a class="btn btn-primary" href="/new-session"><Icon name="plus" size={16} /><span>New session</span></a>} />;
  }
  return (
    <div class="table">
      <div class="table-head" aria-hidden="true"><span>Client</span><span>Session</span><span>Status</span></div>
      <ul class="rows">{list.map((s) => <SessionRow key={s.id} session={s} client={byId.get(s.clientId)} />)}</ul>
    </div>
  );
}

const STATE_WORD = { checking: 'Checking', unsupported: 'Not supported on this computer', preparing: 'Preparing', ready: 'Ready',
  failed: 'Failed', paused: 'Paused', downloading: 'Downloading' };
const ROW_LOOK = {
  ready: ['circle-check', 'ok'], active: ['download', ''], preparing: ['loader-circle', 'spin'], waiting: ['clock', ''], error: ['circle-alert', 'bad'],
};
// The card's rows from the setup status; the row being fetched carries the bytes, taken from the live
// model state while a download moves and from the setup read otherwise. `retry`: the download job's
// notice while it only waits (for a connection or its next try, within a run or for the next run):
// no bar moves then, and the row being fetched waits with its size, the notice saying why.
export function readinessRows(setup, live, retry = null) {
  const moving = live && (live.kind === 'downloading' || live.kind === 'paused');
  const done = moving ? live.bytesDownloaded : setup.bytesDone;
  const total = moving ? live.totalBytes : setup.bytesTotal;
  // Each row its own models' size, in shares that add up to the set's total.
  const shares = megabyteShares(setup.capabilities.map((row) => row.totalBytes ?? 0));
  const rows = setup.capabilities.map((row, i) => {
    const waiting = (row.state === 'active' || row.state === 'error') && !!retry;
    const [icon, tone] = ROW_LOOK[waiting ? 'waiting' : row.state];
    const size = shares[i] ? ` · ${shares[i].toLocaleString('en-GB')} MB` : '';
    const word = row.state === 'ready' ? 'Ready' : row.state === 'waiting' || waiting ? `Waiting${size}`
      : row.state === 'active' && row.totalBytes ? `Downloading${size}`
        : row.state === 'active' && total > 0 ? `${megabytes(done)} of ${megabytes(total)} MB`
          : STATE_WORD[(live ?? setup.state).kind];
    const percent = row.state === 'active' && !waiting && total > 0 ? (100 * done) / total : null;
    return { id: row.id, label: row.label, icon, tone, word, percent };
  });
  return { rows, ready: rows.filter((row) => row.icon === 'circle-check').length };
}

function ModelCard() {
  const state = useStore(setup);
  const live = useStore(models);
  const jobState = useStore(jobs);
  if (state.status === 'error') return <ErrorState error={state.error} retry={() => setup.refresh()} />;
  if (state.status !== 'ready') return <Loading />;
  const current = live.status === 'ready' ? live.value.state : state.value.state;
  const jobList = jobState.status === 'ready' ? jobState.value : [];
  const retry = downloadRetry(jobList);
  const { rows, ready } = readinessRows(state.value, current, retry);
  // The count is one text: as a text node of its own it was written again on every render, a repaint each.
  return (
    <>
      <div class="card-head"><h3>On-device models</h3><span class="badge badge-accent">{`${ready} of ${rows.length} ready`}</span></div>
      <ul class="models">
        {rows.map((row) => (
          <li key={row.id} data-capability={row.id}>
            <Icon name={row.icon} class={row.tone} />
            <span class="grow">{row.label}
              {row.icon !== 'circle-check' && CAPABILITY_USE[row.id] && <span class="meta model-use">{CAPABILITY_USE[row.id]}</span>}</span>
            <span class="meta num">{row.word}</span>
            {row.percent !== null && <Progress value={row.percent} label={`${row.label} download`} />}
          </li>
        ))}
      </ul>
      {current.kind === 'failed' && !retry && <p class="card-section field-error" role="alert"><Icon name="circle-alert" size={16} />{current.message}</p>}
      {current.kind === 'unsupported' && <p class="card-section meta">{current.reason}</p>}
      <Clocked as="p" class="card-foot meta" id="models-meanwhile" ticking={countsDown(jobList)}
        text={(now) => (live.status === 'ready' && modelsMeanwhile(live.value, jobList, now))
          || 'Models download once and run on this computer. You can record while they finish.'} />
    </>
  );
}

export function Dashboard() {
  const shown = dashboardSessions(useStore(sessions), useStore(recentSessions));
  const byId = clientIndex(useStore(clients));
  const interrupted = (shown ?? []).filter((s) => s.status === 'Recording interrupted' && !s.archived);
  return (
    <section class="screen" data-screen="dashboard" id="screen">
      <header class="screen-head">
        <div><h1>Dashboard</h1><p class="meta">{todayHeading()}</p></div>
        <a class="btn btn-secondary" href="/clients?new=1"><Icon name="user-round-plus" size={16} /><span>Add client</span></a>
      </header>
      <div class="columns">
        <div class="stack-lg">
          {interrupted.map((s) => <InterruptedCard key={s.id} session={s} client={byId.get(s.clientId)} />)}
          <section class="card" aria-labelledby="recent-title">
            <div class="card-head"><h3 id="recent-title">Recent sessions</h3><a href="/sessions" class="link">All sessions</a></div>
            <RecentSessions />
          </section>
        </div>
        <aside class="stack-lg side">
          <section class="card" aria-label="Background jobs">
            <div class="card-head"><h3>Background jobs</h3><Kbd>Ctrl J</Kbd></div>
            <JobList limit={3} />
          </section>
          <section class="card" aria-label="On-device models"><ModelCard /></section>
        </aside>
      </div>
    </section>
  );
}
