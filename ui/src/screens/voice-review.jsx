// The session's voice card: after the transcript, the clinician says who each speaker track is (you,
// the client, someone else, or the same voice as another track), and may let Talvorin learn the
// client's voice from this session, with the client's consent, or decline. Every change quotes the
// version of the review it was made on, so a review that moved underneath is refused, not merged.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useLoad, useStore } from '../hooks.js';
import { handleGateError, jobs } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button } from '../ui/primitives.jsx';
import { initialChoices, mergeChoice, reviewRows, talkTime } from '../voice-review.js';
import { confirmClientVoice, dismissClientVoice, getSessionVoice, reviewVoiceSpeakers } from '../stores/session-voice.js';

const PERSON_WORDS = { therapist: 'you', client: 'client', someoneElse: 'someone else' };
const VOICE_JOBS = ['voice_recognition', 'voice_learning'];

// The session's voice jobs that have ended: each one may have changed the review.
function useVoiceJobsEnded(sessionId) {
  const list = useStore(jobs).value ?? [];
  return list.filter((job) => job.kind.sessionId === sessionId && VOICE_JOBS.includes(job.kind.type)
    && !['Queued', 'Running', 'Paused'].includes(job.status)).map((job) => `${job.id}:${job.status}`).join(',');
}

function Failure({ error, onReload }) {
  if (!error) return null;
  return (
    <div class="stack voice-error">
      <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>
      {error.code === 'conflict' && <div><Button size="sm" icon="rotate-ccw" onClick={onReload}>Reload</Button></div>}
    </div>
  );
}

function TrackChoice({ track, tracks, choice, clientName, onChoose, onListen }) {
  const id = `voice-choice-${track.speakerId}`;
  return (
    <li class="voice-track" data-speaker-id={track.speakerId}>
      <div class="row"><strong class="grow">{track.name}</strong>
        <span class="meta num">{talkTime(track.talkSeconds)} · {track.lineCount} {track.lineCount === 1 ? 'line' : 'lines'}</span>
        {track.previewStartSeconds !== null && (
          <button type="button" class="icon-button" onClick={() => onListen(track.previewStartSeconds)}
            aria-label={`Listen to ${track.name}`} title={`Listen to ${track.name}`}><Icon name="play" size={16} /></button>
        )}</div>
      {track.quote && <p class="voice-quote">“{track.quote}”</p>}
      {!track.person && track.suggestedPerson && (
        <p class="meta">Sounds like {track.suggestedPerson === 'therapist' ? 'you' : track.suggestedName ?? PERSON_WORDS[track.suggestedPerson]}</p>
      )}
      <label class="sr-only" for={id}>Who is {track.name}?</label>
      <select id={id} value={choice} onChange={(event) => onChoose(track.speakerId, event.currentTarget.value)}>
        <option value="" disabled>Choose who this is</option>
        <option value="therapist">You</option>
        <option value="client">{clientName ? `${clientName} (client)` : 'The client'}</option>
        <option value="someoneElse">Someone else</option>
        {tracks.filter((t) => t.speakerId !== track.speakerId).map((t) => (
          <option key={t.speakerId} value={mergeChoice(t.speakerId)}>Same voice as {t.name}</option>
        ))}
      </select>
    </li>
  );
}

function ReviewForm({ view, clientName, onSaved, onCancel, onReload, onListen }) {
  const [choices, setChoices] = useState(() => initialChoices(view.tracks));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // A new version of the review starts the form again; a re-read of the same one keeps the choices.
  const { generation, transcriptRevision, speakerRevision } = view.version;
  useEffect(() => { setChoices(initialChoices(view.tracks)); setError(null); }, [generation, transcriptRevision, speakerRevision]);
  const rows = reviewRows(view.tracks, choices);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      onSaved(await reviewVoiceSpeakers(view.version, rows));
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack">
      <p class="meta">Say who each voice is, so the transcript and the note name them right.</p>
      <ul class="voice-tracks">
        {view.tracks.map((track) => (
          <TrackChoice key={track.speakerId} track={track} tracks={view.tracks} choice={choices[track.speakerId] ?? ''}
            clientName={clientName} onListen={onListen} onChoose={(id, value) => setChoices((c) => ({ ...c, [id]: value }))} />
        ))}
      </ul>
      <Failure error={error} onReload={onReload} />
      <div class="row">
        <Button kind="primary" icon="check" busy={busy} disabled={!rows.length} onClick={save} id="save-voice-review">Save speakers</Button>
        {onCancel && <Button onClick={onCancel}>Cancel</Button>}
      </div>
    </div>
  );
}

function Reviewed({ view, onChange }) {
  return (
    <div class="stack">
      <ul class="voice-tracks voice-tracks-done">
        {view.tracks.map((track) => (
          <li key={track.speakerId} class="row" data-speaker-id={track.speakerId} data-person={track.person ?? ''}>
            <span class="grow">{track.name}</span>
            <span class="meta">{track.person ? PERSON_WORDS[track.person] : 'not reviewed'}</span>
          </li>
        ))}
      </ul>
      <div><button type="button" class="link-button" onClick={onChange} id="change-voice-review">Change</button></div>
    </div>
  );
}

function ClientOffer({ view, onView, onListen, onReload }) {
  const offer = view.clientOffer;
  const [consent, setConsent] = useState(false);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const run = async (which, work) => {
    setBusy(which);
    setError(null);
    try {
      onView(await work());
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(null);
    }
  };
  const learn = () => run('learn', () => confirmClientVoice(view.version, offer, consent));
  const decline = (neverForClient) => run(neverForClient ? 'never' : 'decline', async () => {
    await dismissClientVoice(view.version, neverForClient);
    return getSessionVoice(view.version.sessionId);
  });
  const speaker = view.tracks.find((t) => t.speakerId === offer.speakerId);
  return (
    <div class="stack voice-offer" id="client-voice-offer" data-speaker-id={offer.speakerId}>
      <h4>Learn {offer.clientName}'s voice?</h4>
      <p class="meta">Talvorin can then recognise {offer.clientName} in later sessions. The voice stays in this workspace, on this computer.</p>
      <div><Button size="sm" icon="play" onClick={() => onListen(offer.previewStartSeconds)} id="listen-client-voice">
        Listen to {speaker?.name ?? 'the voice'}</Button></div>
      <label class="check-row"><input type="checkbox" id="client-voice-consent" checked={consent}
        onChange={(event) => setConsent(event.currentTarget.checked)} />{offer.clientName} agreed to voice recognition</label>
      <Failure error={error} onReload={onReload} />
      {busy === 'learn' && <p class="meta" role="status">Learning client voice…</p>}
      <div class="row">
        <Button kind="primary" icon="fingerprint" busy={busy === 'learn'} disabled={!consent || busy !== null} onClick={learn}
          id="learn-client-voice">Learn voice</Button>
        <Button busy={busy === 'decline'} disabled={busy !== null} onClick={() => decline(false)} id="decline-client-voice">Not now</Button>
      </div>
      <div><button type="button" class="link-button" disabled={busy !== null} onClick={() => decline(true)}
        id="never-client-voice">Never for {offer.clientName}</button></div>
    </div>
  );
}

// `onSpeakers` is told after a change, so the page reads the session's speakers again;
// `onListen` plays the recording from a moment.
export function VoiceReviewCard({ session, clientName, onSpeakers, onListen }) {
  const ended = useVoiceJobsEnded(session.id);
  const state = useLoad(() => getSessionVoice(session.id),
    [session.id, session.speakerRevision, session.transcriptRevision, ended]);
  const [read, setView] = useState(null);
  const [editing, setEditing] = useState(false);
  useEffect(() => { if (state.value) setView(state.value); }, [state.value]);
  // Speakers read as the transcript names them.
  const view = useMemo(() => read && { ...read, tracks: read.tracks.map((track) => ({ ...track,
    name: session.speakers.find((s) => s.id === track.speakerId)?.name ?? track.name })) }, [read, session.speakers]);
  const changed = (next) => {
    setView(next);
    setEditing(false);
    onSpeakers();
  };
  // A session that can't be reviewed says why (archived, no consent, recording gone); a fault offers a retry.
  if (state.status === 'error' && !view) {
    const refusal = ['conflict', 'consent_required', 'not_found'].includes(state.error.code);
    return (
      <section class="card pad stack voice-card" id="voice-review" data-unavailable="true">
        <div class="with-icon"><Icon name="fingerprint" /><h3 class="grow">Voices</h3></div>
        <p class={refusal ? 'meta' : 'field-error'} role={refusal ? undefined : 'alert'}>{errorMessage(state.error)}</p>
        {!refusal && <div><Button size="sm" icon="rotate-ccw" onClick={state.retry}>Retry</Button></div>}
      </section>
    );
  }
  if (!view || !view.tracks.length) return null;
  const reviewing = editing || !view.checked;
  return (
    <section class="card pad stack voice-card" id="voice-review" aria-labelledby="voice-title"
      data-checked={view.checked ? 'true' : 'false'} data-offer={view.clientOffer ? 'true' : 'false'}>
      <div class="with-icon"><Icon name="fingerprint" /><h3 id="voice-title" class="grow">Voices</h3></div>
      {reviewing
        ? <ReviewForm view={view} clientName={clientName} onSaved={changed} onCancel={view.checked ? () => setEditing(false) : null}
          onReload={state.retry} onListen={onListen} />
        : <Reviewed view={view} onChange={() => setEditing(true)} />}
      {!reviewing && view.clientOffer && (
        <ClientOffer key={`${view.clientOffer.speakerId}:${view.version.speakerRevision}`} view={view} onView={changed}
          onListen={onListen} onReload={state.retry} />
      )}
    </section>
  );
}
