// The recording view: elapsed time and level large, pause/resume/finish, the live transcript (a
// draft made while the clinician talks) and the focus view that fills the window.
import { useLocation } from 'preact-iso';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { clock, longDate } from '../format.js';
import { useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { SHORTCUTS, label, matches } from '../shortcuts.js';
import { focusView } from '../stores/focus.js';
import { applyLiveUpdate } from '../stores/store.js';
import { account, clients, handleGateError, models, recording, sessions, settings, upsertSession } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Kbd, LevelMeter } from '../ui/primitives.jsx';
import { RecordingConsent } from './recording-consent.jsx';
import { finishRecording, getLiveTranscript, pauseRecording, recordingElapsed, resumeRecording, setRecordingFocus } from '../stores/recording.js';

const LIVE_KEY = 'talvorin.liveTranscript';
const LIVE_OFF = 'Live transcription is off until the on-device models are ready. The recording is kept; transcribe it once the models are ready.';

// Without the speech models there is no live draft to prepare: the page says so instead of waiting.
function useLiveOff(snapshot) {
  const modelState = useStore(models);
  return !snapshot.liveReady && !snapshot.liveStopped && modelState.status === 'ready'
    && !modelState.value.capabilities.transcription;
}
const POLL_MS = 1000;
const LIMIT_SECONDS = 2.5 * 3600;

function limitLeft(left) {
  const h = Math.max(0, Math.floor(left / 3600));
  const m = Math.max(0, Math.floor((left % 3600) / 60));
  return `${h}\u00a0h ${m}\u00a0min left before the 2.5-hour limit`;
}

function readLivePreference() {
  try { return localStorage.getItem(LIVE_KEY) !== 'hidden'; } catch { return true; }
}

// Polls the live draft with the last applied revision; a delta on another base asks for a snapshot.
function useLiveTranscript(sessionId, enabled) {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const current = useRef(null);
  useEffect(() => {
    if (!enabled || !sessionId) return undefined;
    let live = true;
    let timer = null;
    const poll = async () => {
      try {
        const update = await getLiveTranscript(sessionId, current.current?.revision);
        if (!live) return;
        const next = applyLiveUpdate(current.current, update);
        if (next) {
          current.current = next;
          setState(next);
        } else current.current = null; // stale base: the next read asks for a snapshot
        setError(null);
      } catch (failure) {
        if (live && !handleGateError(failure)) setError(failure);
      }
      if (live) timer = setTimeout(poll, POLL_MS);
    };
    poll();
    return () => { live = false; clearTimeout(timer); };
  }, [sessionId, enabled]);
  return { lines: state?.lines ?? [], error };
}

function LiveTranscript({ sessionId, snapshot }) {
  const [shown, setShown] = useState(readLivePreference());
  const { lines, error } = useLiveTranscript(sessionId, shown);
  const end = useRef();
  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [lines.length]);
  const toggle = () => {
    const next = !shown;
    setShown(next);
    try { localStorage.setItem(LIVE_KEY, next ? 'shown' : 'hidden'); } catch { /* applies for this run only */ }
  };
  const off = useLiveOff(snapshot);
  // Without the models there is no live transcript to show: the switch is off with the badge, and
  // the clinician's choice is kept for a recording that has one. A hidden panel is never "Live".
  const showing = shown && !off;
  const stage = snapshot.liveStopped ? 'Stopped' : off ? 'Off' : !showing ? 'Hidden' : snapshot.liveReady ? 'Live' : 'Preparing';
  return (
    <section class="live" aria-labelledby="live-title">
      <div class="live-head">
        <h2 id="live-title">Live transcript</h2>
        <span class={`badge ${stage === 'Live' ? 'badge-accent' : 'badge-neutral'}`}>{stage === 'Live' && <span class="live-dot" />}{stage}</span>
        <label class="switch"><input type="checkbox" role="switch" id="live-switch" checked={showing} disabled={off} onChange={toggle} /><span>Show live transcript</span></label>
      </div>
      {showing || off ? (
        <div class="live-lines" aria-live="polite">
          {error && <p class="field-error"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
          {!lines.length && !error && <p class="quiet">{snapshot.liveStopped ? 'Live transcription stopped. The full transcript is made after you finish.'
            : snapshot.liveReady ? 'Listening… words appear here as they are recognised.' : off ? LIVE_OFF : 'Preparing live transcription…'}</p>}
          {lines.map((line) => (
            <div class={`live-line ${line.confirmed ? '' : 'pending'}`} key={line.id}>
              <span class="time num">{clock(line.startSeconds)}</span><p>{line.text}</p>
            </div>
          ))}
          <span ref={end} />
        </div>
      ) : <p class="quiet pad">The live transcript is hidden. Recording continues.</p>}
      {showing && !snapshot.liveStopped && (
        <p class="meta with-icon live-foot"><Icon name="info" size={16} />A draft made while you talk. Speakers are named, and the full transcript is made, after you finish.</p>
      )}
    </section>
  );
}

export function RecordingView({ snapshot, focus }) {
  const { route } = useLocation();
  const session = (useStore(sessions).value ?? []).find((s) => s.id === snapshot.sessionId);
  const client = (useStore(clients).value?.clients ?? []).find((c) => c.id === session?.clientId);
  const profile = useStore(settings).value?.profile;
  const who = useStore(account);
  const names = { therapist: profile?.name || (who?.status === 'signedIn' ? who.name : 'You'), client: client?.name ?? 'Client' };
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const paused = snapshot.phase === 'Paused';
  const finishing = snapshot.phase === 'Finishing';

  const act = async (what, body) => {
    setBusy(what);
    setError(null);
    try {
      await body();
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(null);
    }
  };
  const pauseOrResume = () => act('pause', async () => {
    const since = recording.mark();
    recording.seed(await (paused ? resumeRecording() : pauseRecording()), since);
  });
  const setFocus = (focused) => act('focus', async () => {
    await setRecordingFocus(focused);
    focusView.set(focused);
  });
  const finish = () => act('finish', async () => {
    const record = await finishRecording();
    upsertSession(record);
    if (focusView.get()) {
      focusView.set(false);
      setRecordingFocus(false).catch(() => {});
    }
    recording.refresh();
    route(`/sessions/${record.id}`);
  });
  useEffect(() => {
    const onKey = (event) => {
      if (matches(SHORTCUTS.pauseRecording, event)) { event.preventDefault(); if (!busy && !finishing) pauseOrResume(); }
      // Record's key finishes the recording it started, as Finish session does.
      if (matches(SHORTCUTS.record, event)) { event.preventDefault(); if (!busy && !finishing) finish(); }
      if (event.key === 'Escape' && focus) setFocus(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  // The focus view ends with the recording.
  useEffect(() => () => { if (focusView.get() && recording.get().value?.phase === 'Idle') focusView.set(false); }, []);

  const liveOff = useLiveOff(snapshot);
  return (
    <section class={`recording ${focus ? 'recording-focus' : ''}`} data-screen="recording" id="screen" data-phase={snapshot.phase}>
      <header class="recording-bar">
        <span class={`pill ${paused ? 'pill-paused' : 'pill-recording'}`}><span class="dot" aria-hidden="true" />{paused ? 'Paused' : finishing ? 'Finishing' : 'Recording'}</span>
        <span class="who"><strong>{client?.name ?? 'Session'}</strong>{session && ` · ${session.type} · ${longDate(session.date)}`}</span>
        <span class="saved with-icon"><Icon name="shield-check" size={16} />Audio saved to the encrypted workspace as you record</span>
        <Button kind="ghost" icon={focus ? 'minimize-2' : 'maximize-2'} onClick={() => setFocus(!focus)} id="focus-toggle">
          {focus ? 'Leave focus view' : 'Focus view'}</Button>
      </header>
      <div class="recording-body">
        <div class="recording-side">
          <p class="label">Elapsed</p>
          <Clocked as="p" class="timer num" role="timer" aria-live="off" id="elapsed" ticking={snapshot.phase === 'Recording'}
            text={(now) => clock(recordingElapsed(snapshot, now))} />
          <div class="device with-icon"><Icon name="mic" size={16} /><span>{snapshot.deviceName}</span></div>
          <LevelMeter level={snapshot.level} paused={paused} noSound={snapshot.noSound} label="Level" />
          <div class="grid-2 controls">
            <Button size="lg" icon={paused ? 'play' : 'pause'} busy={busy === 'pause'} disabled={finishing || !!busy} onClick={pauseOrResume} id="pause-resume">
              {paused ? 'Resume' : 'Pause'}</Button>
            <Button kind="primary" size="lg" icon="square" busy={busy === 'finish' || finishing} disabled={!!busy} onClick={finish} id="finish-recording">Finish session</Button>
          </div>
          <p class="meta"><Kbd>{label(SHORTCUTS.pauseRecording)}</Kbd> pauses or resumes. Finishing saves the audio and starts the full transcript.</p>
          <ul class="checks" aria-live="polite">
            {snapshot.deviceLost && <li class="bad"><Icon name="circle-alert" size={16} />The microphone was disconnected. Reconnect it; the audio so far is saved.</li>}
            {snapshot.noSound && !paused && <li class="warn"><Icon name="triangle-alert" size={16} />No sound is reaching the microphone.</li>}
            {snapshot.liveStopped ? <li><Icon name="circle-alert" size={16} />Live transcription stopped; the full transcript is made after you finish.</li>
              : snapshot.liveReady ? <li><Icon name="circle-check" class="ok" size={16} />Live transcription running</li>
                : liveOff ? <li id="live-off"><Icon name="clock" size={16} />Live transcription is off until the on-device models are ready.</li>
                  : <li><Icon name="loader-circle" class="spin" size={16} />Preparing live transcription…</li>}
            <li class={snapshot.nearingLimit ? 'warn' : ''}><Icon name="clock" size={16} /><Clocked ticking={snapshot.phase === 'Recording'}
              text={(now) => limitLeft(LIMIT_SECONDS - recordingElapsed(snapshot, now))} /></li>
            {snapshot.error && <li class="bad"><Icon name="circle-alert" size={16} />{snapshot.error}</li>}
          </ul>
          {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
          <RecordingConsent sessionId={snapshot.sessionId} names={names} />
        </div>
        <LiveTranscript sessionId={snapshot.sessionId} snapshot={snapshot} />
      </div>
    </section>
  );
}
