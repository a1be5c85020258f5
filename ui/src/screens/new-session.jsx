// New session: client, type, date, the consent checklist and the microphone, then record, upload
// or notes only. While a recording runs the same route shows the recording view.
import { useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { today } from '../format.js';
import { useLoad, useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { countsDown, transcriptionBlocker } from '../model-readiness.js';
import { CONSENT_SCOPES, readyToRecord } from '../inputs.js';
import { SHORTCUTS, label, matches } from '../shortcuts.js';
import { account, clients, handleGateError, jobs, models, recording, settings, upsertSession } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { DateField } from '../ui/date-field.jsx';
import { Avatar, Button, Empty, ErrorState, Field, Kbd, LevelMeter, Loading, Segmented } from '../ui/primitives.jsx';
import { RecordingView } from './recording.jsx';
import { getMicrophoneAccess, listMicrophones, prepareLiveTranscription, requestMicrophoneAccess, setMicrophonePreview, startRecording } from '../stores/recording.js';
import { createNotesSession, createSession, pickAudio, SESSION_TYPES } from '../stores/sessions.js';


const SCOPE_LABELS = { recording: 'Recording', transcriptionAndAnalysis: 'Transcription and analysis', voiceRecognition: 'Voice recognition' };

function ConsentChecklist({ therapistName, client, ticks, onChange, notesOnly }) {
  const ready = readyToRecord(ticks);
  const toggle = (who, scope) => onChange({ ...ticks, [who]: { ...ticks[who], [scope]: !ticks[who]?.[scope] } });
  const rows = [['therapist', therapistName || 'You', 'Therapist (you)'], ['client', client?.name ?? 'Client', 'Client']];
  return (
    <section class="card" aria-labelledby="consent-title">
      <div class="card-title-row">
        <h3 id="consent-title">Consent</h3>
        {!notesOnly && (ready ? <span class="badge badge-success"><Icon name="check" size={14} />Ready to record</span>
          : <span class="badge badge-neutral">Consent needed</span>)}
      </div>
      <p class="meta">Ask aloud and tick only what was agreed today. Recording needs consent from both of you.</p>
      <table class="consent">
        <thead><tr><th scope="col">Participant</th>
          {CONSENT_SCOPES.map((scope) => <th scope="col" key={scope}>{SCOPE_LABELS[scope]}{scope === 'voiceRecognition' && <span class="optional">optional</span>}</th>)}</tr></thead>
        <tbody>
          {rows.map(([who, name, role]) => (
            <tr key={who}>
              <th scope="row"><strong>{name}</strong><span class="meta">{role}</span></th>
              {CONSENT_SCOPES.map((scope) => (
                <td key={scope}>
                  <input type="checkbox" id={`consent-${who}-${scope}`} checked={!!ticks[who]?.[scope]} disabled={notesOnly}
                    aria-label={`${name}: ${SCOPE_LABELS[scope]}`} onChange={() => toggle(who, scope)} />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <p class="meta with-icon"><Icon name="info" size={16} />Without voice recognition, you name the client's speaker after the session.</p>
    </section>
  );
}

function MicrophoneCard({ deviceId, onDevice, access, onAccess }) {
  const mics = useLoad(() => listMicrophones(), []);
  // Monitors of outputs come only to say why nothing can be recorded; they are never offered.
  const inputs = mics.status === 'ready' ? mics.value.filter((m) => !m.monitor) : [];
  const monitors = mics.status === 'ready' ? mics.value.filter((m) => m.monitor) : [];
  const snapshot = useStore(recording).value;
  const modelState = useStore(models).value;
  // The download job's notice words the models' state here as on every other screen.
  const jobList = useStore(jobs).value ?? [];
  const [previewError, setPreviewError] = useState(null);
  useEffect(() => {
    if (mics.status === 'ready' && !deviceId && inputs.length) onDevice((inputs.find((m) => m.isDefault) ?? inputs[0]).id);
  }, [mics.status]);
  useEffect(() => {
    if (!deviceId || access !== 'authorized') return undefined;
    setMicrophonePreview(deviceId)
      .then(() => setPreviewError(null), (error) => setPreviewError(error));
    return () => { setMicrophonePreview(null).catch(() => {}); };
  }, [deviceId, access]);
  const requestAccess = async () => {
    try {
      onAccess(await requestMicrophoneAccess());
    } catch (error) {
      setPreviewError(error);
    }
  };
  const transcriptionReady = !!modelState?.capabilities.transcription;
  return (
    <section class="card" aria-labelledby="mic-title">
      <h3 id="mic-title">Microphone</h3>
      {mics.status === 'loading' && <Loading label="Finding microphones…" />}
      {mics.status === 'error' && <ErrorState error={mics.error} retry={mics.retry} />}
      {mics.status === 'ready' && (inputs.length ? (
        <select id="microphone" aria-label="Microphone" value={deviceId ?? ''} onChange={(e) => onDevice(e.currentTarget.value)}>
          {inputs.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
        </select>
      ) : monitors.length ? (
        <p class="callout callout-warning" id="microphone-missing"><Icon name="triangle-alert" size={16} />
          Only output monitors were found ({monitors.map((m) => m.name).join(', ')}): they carry what this computer plays, not your voice.
          Plug in a microphone or headset, or turn one on in the system's sound settings, then open this page again.</p>
      ) : <p class="callout callout-warning" id="microphone-missing"><Icon name="triangle-alert" size={16} />No microphone was found. Plug in a microphone or headset, or turn one on in the system's sound settings, then open this page again.</p>)}
      <LevelMeter level={access === 'authorized' ? snapshot?.level ?? 0 : 0} noSound={snapshot?.noSound} />
      <p class="meta">Speak normally; aim for the middle of the bar.</p>
      {previewError && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(previewError)}</p>}
      <ul class="checks">
        <li>{access === 'authorized' ? <><Icon name="circle-check" class="ok" size={16} />Microphone access allowed</>
          : access === 'notDetermined' ? <><Icon name="clock" size={16} />Microphone access not yet asked <Button size="sm" onClick={requestAccess}>Allow</Button></>
            : access ? <><Icon name="circle-alert" class="bad" size={16} />Microphone access is turned off for Talvorin. Allow it in the system's privacy settings.</>
              : <><Icon name="clock" size={16} />Checking microphone access…</>}</li>
        <li>{transcriptionReady ? <><Icon name="circle-check" class="ok" size={16} />Live transcription ready</>
          : <><Icon name="clock" size={16} /><Clocked id="transcription-later" ticking={countsDown(jobList)}
            text={(now) => `Live transcription is off until the on-device models are ready. ${transcriptionBlocker(modelState ?? null, jobList, now)}`} /></>}</li>
      </ul>
    </section>
  );
}

function SessionForm() {
  const { query, route } = useLocation();
  const clientState = useStore(clients);
  const profile = useStore(settings).value;
  const who = useStore(account);
  const active = (clientState.value?.clients ?? []).filter((c) => !c.archivedAt);
  const [clientId, setClientId] = useState(query.client ?? '');
  const [type, setType] = useState(profile?.sessionDefaults.type ?? 'Follow-up');
  const [date, setDate] = useState(today());
  const [ticks, setTicks] = useState({ therapist: {}, client: {} });
  const [deviceId, setDeviceId] = useState(null);
  const [access, setAccess] = useState(null);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { if (!clientId && active.length) setClientId(active[0].id); }, [active.length]);
  useEffect(() => {
    getMicrophoneAccess().then(setAccess, () => setAccess('notDetermined'));
  }, []);
  // Clear the consent when the client changes: it belongs to today's conversation with this client.
  useEffect(() => setTicks({ therapist: ticks.therapist, client: {} }), [clientId]);
  const client = active.find((c) => c.id === clientId);
  const notesOnly = client?.recordingPreference === 'NotesOnly';
  const run = async (what, body) => {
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
  const record = () => run('record', async () => {
    try { await prepareLiveTranscription(); } catch { /* the recording runs without the live draft */ }
    const session = await startRecording({ clientId, type, date, deviceId: deviceId ?? '', ticks });
    upsertSession(session);
    recording.refresh();
  });
  const upload = () => run('upload', async () => {
    const picked = await pickAudio();
    if (!picked) return;
    const session = await createSession({ clientId, audioToken: picked.token, type, date, ticks });
    upsertSession(session);
    route(`/sessions/${session.id}`);
  });
  const notes = () => run('notes', async () => {
    const session = await createNotesSession({ clientId, type, date });
    upsertSession(session);
    route(`/sessions/${session.id}`);
  });
  useEffect(() => {
    const onKey = (event) => {
      // Only while their buttons can be pressed. Upload audio opens the file chooser itself, so choosing a
      // file is the same button.
      if (matches(SHORTCUTS.record, event)) { event.preventDefault(); if (canRecord && !busy) record(); }
      if (matches(SHORTCUTS.upload, event) || matches(SHORTCUTS.chooseFile, event)) {
        event.preventDefault();
        if (!notesOnly && !busy) upload();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (clientState.status === 'error') return <ErrorState error={clientState.error} retry={() => clients.refresh()} />;
  if (clientState.status !== 'ready') return <Loading />;
  if (!active.length) {
    return <Empty icon="users" title="Add a client first" text="Every session belongs to a client."
      action={<a class="btn btn-primary" href="/clients?new=1"><Icon name="user-round-plus" size={16} /><span>Add client</span></a>} />;
  }
  const therapistName = profile?.profile.name || (who?.status === 'signedIn' ? who.name : '');
  const canRecord = readyToRecord(ticks) && access === 'authorized' && !!deviceId && !notesOnly;
  return (
    <div class="columns">
      <div class="stack-lg">
        <section class="card" aria-labelledby="details-title">
          <h3 id="details-title">Session details</h3>
          <div class="grid-2">
            <Field id="session-client" label="Client">
              <div class="select-with-avatar">
                {client && <Avatar name={client.name} color={client.color} />}
                <select id="session-client" value={clientId} onChange={(e) => setClientId(e.currentTarget.value)}>
                  {active.map((c) => <option key={c.id} value={c.id}>{c.name} · {c.reference}</option>)}
                </select>
              </div>
            </Field>
            <Field id="session-date" label="Date">
              <DateField id="session-date" label="Date" value={date} today={today()} onChange={setDate} />
            </Field>
          </div>
          <div class="field"><span class="label" id="type-label">Session type</span>
            <Segmented label="Session type" value={type} onChange={setType} options={SESSION_TYPES.map((t) => ({ value: t, label: t }))} /></div>
        </section>
        <ConsentChecklist therapistName={therapistName} client={client} ticks={ticks} onChange={setTicks} notesOnly={notesOnly} />
      </div>
      <aside class="stack-lg side">
        {notesOnly ? (
          <section class="card"><p class="callout"><Icon name="info" size={16} />{client.name} prefers sessions without recording. Write notes only.</p></section>
        ) : <MicrophoneCard deviceId={deviceId} onDevice={setDeviceId} access={access} onAccess={setAccess} />}
        <section class="card start-card">
          {!notesOnly && <>
            <Button kind="record" size="lg" class="btn-block" busy={busy === 'record'} disabled={!canRecord || !!busy} onClick={record} id="start-recording">
              <span class="rec-dot" aria-hidden="true" />Start recording</Button>
            <p class="meta center">{readyToRecord(ticks) ? 'The consent above is saved with the session.' : 'Tick recording and transcription consent for both of you to record.'}</p>
            <div class="or"><span>or</span></div>
          </>}
          <div class="grid-2">
            {!notesOnly && <Button icon="upload" busy={busy === 'upload'} disabled={!!busy} onClick={upload} id="upload-audio">Upload audio</Button>}
            <Button icon="notebook-pen" busy={busy === 'notes'} disabled={!!busy} onClick={notes} id="notes-only">Notes only</Button>
          </div>
          {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
          {!notesOnly && <p class="meta center"><Kbd>{label(SHORTCUTS.record)}</Kbd> records · <Kbd>{label(SHORTCUTS.upload)}</Kbd> uploads</p>}
        </section>
      </aside>
    </div>
  );
}

export function NewSession({ focus }) {
  const snapshot = useStore(recording).value;
  if (snapshot && snapshot.phase !== 'Idle' && snapshot.sessionId) return <RecordingView snapshot={snapshot} focus={focus} />;
  return (
    <section class="screen" data-screen="new-session" id="screen">
      <header class="screen-head"><div><h1>New session</h1><p class="meta">Record now, upload audio, or write notes only.</p></div></header>
      <SessionForm />
    </section>
  );
}
