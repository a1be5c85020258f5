// Consent while recording: who agreed to what, and a change (withdrawing recording consent ends the
// recording; the desktop does that). Changes carry the consent revision they were made against.
import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { CONSENT_SCOPES } from '../inputs.js';
import { getSessionConsent, setSessionConsent } from '../stores/consent.js';
import { handleGateError } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog } from '../ui/primitives.jsx';

const keyOf = (participant) => `${participant.kind}:${participant.clientId ?? participant.speakerId ?? ''}`;

// The standing decision per participant and scope: the latest record wins.
export function consentGrid(consent) {
  const grid = new Map();
  for (const record of [...consent.records].sort((a, b) => a.sequence - b.sequence)) {
    grid.set(`${keyOf(record.participant)}|${record.scope}`, record.decision === 'granted');
  }
  return grid;
}

// Only the boxes that differ from the standing decision become changes.
export function consentEdits(consent, wanted) {
  const grid = consentGrid(consent);
  const changes = [];
  for (const participant of consent.participants) {
    for (const scope of CONSENT_SCOPES) {
      const key = `${keyOf(participant)}|${scope}`;
      if (key in wanted && !!grid.get(key) !== wanted[key]) {
        changes.push({ participant, scope, decision: wanted[key] ? 'granted' : 'withdrawn' });
      }
    }
  }
  return changes;
}

const SCOPE_ICON = { recording: 'mic', transcriptionAndAnalysis: 'notebook-pen', voiceRecognition: 'activity' };
const SCOPE_SHORT = { recording: 'Recording', transcriptionAndAnalysis: 'Transcription', voiceRecognition: 'Voice' };

export function RecordingConsent({ sessionId, names }) {
  const [consent, setConsent] = useState(null);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = () => getSessionConsent(sessionId).then(setConsent, (failure) => {
    if (!handleGateError(failure)) setError(failure);
  });
  useEffect(() => { load(); }, [sessionId]);
  const label = (p) => (p.kind === 'therapist' ? `${names.therapist} (you)` : p.kind === 'client' ? `${names.client} (client)` : 'Guest');
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const changes = consentEdits(consent, editing);
      if (changes.length) setConsent(await setSessionConsent(sessionId, consent.revision, changes));
      setEditing(null);
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
      if (failure.code === 'conflict') load();
    } finally {
      setBusy(false);
    }
  };
  const grid = consent ? consentGrid(consent) : new Map();
  return (
    <section class="card consent-card" aria-labelledby="rec-consent-title">
      <div class="card-title-row"><h3 id="rec-consent-title">Consent</h3>
        <Button kind="ghost" size="sm" disabled={!consent} onClick={() => setEditing(Object.fromEntries(grid))}>Change…</Button></div>
      {consent && (
        <table class="consent consent-compact">
          <thead><tr><th scope="col"><span class="sr-only">Participant</span></th>
            {CONSENT_SCOPES.map((s) => <th scope="col" key={s} title={SCOPE_SHORT[s]}><Icon name={SCOPE_ICON[s]} size={16} /><span class="sr-only">{SCOPE_SHORT[s]}</span></th>)}</tr></thead>
          <tbody>{consent.participants.map((p) => (
            <tr key={keyOf(p)}><th scope="row">{label(p)}</th>
              {CONSENT_SCOPES.map((s) => <td key={s}>{grid.get(`${keyOf(p)}|${s}`)
                ? <Icon name="check" size={16} class="ok" /> : <span class="meta" aria-label="not given">—</span>}</td>)}</tr>
          ))}</tbody>
        </table>
      )}
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      <Dialog open={!!editing} title="Change consent" onClose={() => setEditing(null)}
        actions={<><Button autofocus onClick={() => setEditing(null)}>Cancel</Button><Button kind="primary" busy={busy} onClick={save}>Save consent</Button></>}>
        <p>Withdrawing consent to recording ends the recording now; the audio so far is kept.</p>
        {consent?.participants.map((p) => (
          <fieldset key={keyOf(p)} class="consent-edit"><legend>{label(p)}</legend>
            {CONSENT_SCOPES.map((s) => {
              const key = `${keyOf(p)}|${s}`;
              return (
                <label key={s} class="check-row"><input type="checkbox" checked={!!editing?.[key]}
                  onChange={() => setEditing({ ...editing, [key]: !editing[key] })} />{SCOPE_SHORT[s]}</label>
              );
            })}
          </fieldset>
        ))}
      </Dialog>
    </section>
  );
}
