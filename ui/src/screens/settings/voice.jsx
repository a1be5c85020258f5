// Settings, voice: the clinician's own voice profile (set up by reading three passages aloud, skipped,
// or forgotten) and whether clients' voices are recognised. The passage being read is shown large;
// a take shows its level and length, and every kept passage can be listened to and read again.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorMessage } from '../../bridge.js';
import { useStore } from '../../hooks.js';
import { PASSAGES, capturing, checking, createVoiceSetup } from '../../stores/voice-setup.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Dialog, ErrorState, LevelMeter, Loading, Refusal, toast } from '../../ui/primitives.jsx';

const ORDINALS = ['first', 'second', 'third'];
const STATE_BADGES = {
  enrolled: ['success', 'circle-check', 'Set up'],
  skipped: ['neutral', 'info', 'Skipped'],
  required: ['warning', 'triangle-alert', 'Not set up'],
};
const seconds = (value) => `0:${String(Math.min(59, Math.floor(value))).padStart(2, '0')}`;

function ProfileCard({ setup, state }) {
  const { settings, busy, error, ended } = state;
  const [confirming, setConfirming] = useState(false);
  const [tone, icon, word] = STATE_BADGES[settings.therapist];
  const enrolled = settings.therapist === 'enrolled';
  const forget = async () => {
    if (await setup.forget()) {
      setConfirming(false);
      toast('Your voice profile was forgotten.');
    }
  };
  return (
    <section class="card" aria-labelledby="voice-profile-title" id="voice-profile" data-state={settings.therapist}>
      <div class="card-head"><h2 id="voice-profile-title">Your voice</h2>
        <span class={`badge badge-${tone}`} id="voice-profile-state"><Icon name={icon} size={14} />{word}</span></div>
      <div class="card-body">
        {enrolled && (
          <p id="voice-profile-summary">Your voice profile is stored in this workspace, on this computer ({settings.therapistSamples}{' '}
            {settings.therapistSamples === 1 ? 'sample' : 'samples'}). Talvorin uses it to tell you apart from the people you see.</p>
        )}
        {settings.therapist === 'required' && (
          <p id="voice-profile-summary">Read three short passages aloud so that Talvorin can tell your voice apart from your
            clients’ voices in transcripts. It takes about a minute.</p>
        )}
        {settings.therapist === 'skipped' && (
          <p id="voice-profile-summary">Voice setup is skipped: transcripts name the speakers without recognising you. You can
            set up your voice at any time.</p>
        )}
        {ended && <Refusal error={ended} id="voice-ended" />}
        {!confirming && <Refusal error={error} id="voice-profile-error" onReload={setup.reload} />}
        <div class="row form-actions">
          {enrolled && <Button kind="danger-ghost" icon="trash-2" disabled={!!busy} onClick={() => setConfirming(true)}
            id="voice-forget">Forget my voice…</Button>}
          {settings.therapist === 'required' && <Button busy={busy === 'skip'} disabled={!!busy} onClick={setup.skipSetup}
            id="voice-skip-setup">Skip voice setup</Button>}
          <Button kind="primary" icon="mic" busy={busy === 'begin'} disabled={!!busy} onClick={setup.begin} id="voice-begin">
            {enrolled ? 'Set up again' : 'Set up your voice'}</Button>
        </div>
        <Dialog open={confirming} title="Forget your voice?" onClose={() => setConfirming(false)}
          actions={<>
            <Button autofocus onClick={() => setConfirming(false)}>Keep my voice</Button>
            <Button kind="danger" busy={busy === 'forget'} onClick={forget} id="voice-forget-confirm">Forget voice</Button>
          </>}>
          <p>Your voice profile is deleted from this workspace. Talvorin no longer recognises you until you set up your voice again.</p>
          {confirming && error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
        </Dialog>
      </div>
    </section>
  );
}

function Steps({ run, locked, onShow }) {
  return (
    <ol class="enrol-steps" aria-label="Passages">
      {PASSAGES.map((_, index) => {
        const kept = index < run.kept;
        const current = index === run.shown;
        return (
          <li key={index} class={`enrol-step ${kept ? 'kept' : ''} ${current ? 'current' : ''}`} data-kept={kept ? 'true' : 'false'}>
            <button type="button" disabled={locked || index > Math.min(run.kept, 2)} aria-current={current ? 'step' : undefined}
              onClick={() => onShow(index)} id={`voice-step-${index}`}>
              <span class="enrol-step-mark">{kept ? <Icon name="check" size={14} /> : index + 1}</span>
              <span>Passage {index + 1}</span>
            </button>
          </li>
        );
      })}
    </ol>
  );
}

// The controls of the passage shown: a take under way, a playback, or what can be done next.
function PassageControls({ setup, run, busy }) {
  const { status, shown } = run;
  const kept = shown < run.kept;
  if (capturing(status) && status.clipIndex === shown) {
    return (
      <div class="enrol-take" data-seconds={status.seconds}>
        <div class="row">
          <span class="badge badge-recording"><span class="rec-dot" aria-hidden="true" />{status.phase === 'recording' ? 'Recording' : 'Starting'}</span>
          <span class="num enrol-seconds" role="timer" aria-live="off" id="voice-seconds">{seconds(status.seconds)}</span>
        </div>
        <LevelMeter level={status.level} label="Your voice" />
        <div class="row">
          <Button kind="primary" icon="square" busy={busy === 'stop' || status.phase === 'stopping'} disabled={!!busy && busy !== 'record'}
            onClick={setup.stop} id="voice-stop">Stop</Button>
        </div>
      </div>
    );
  }
  const playing = status?.phase === 'playing' && run.listening === shown;
  return (
    <div class="row">
      {playing && <span class="badge badge-accent" id="voice-playing"><Icon name="play" size={14} />Playing</span>}
      <Button kind={kept ? 'secondary' : 'record'} icon="mic" busy={busy === 'record'} disabled={!!busy} onClick={() => setup.record(shown)}
        id="voice-record">
        {kept ? 'Read again' : 'Start reading'}</Button>
      {kept && (playing
        ? <Button icon="square" busy={busy === 'stop'} disabled={!!busy} onClick={setup.stop} id="voice-listen-stop">Stop listening</Button>
        : <Button icon="play" busy={busy === 'listen'} disabled={!!busy} onClick={() => setup.listen(shown)} id="voice-listen">Listen back</Button>)}
      {kept && shown < 2 && <Button icon="chevron-right" disabled={!!busy} onClick={() => setup.show(shown + 1)} id="voice-next">
        Next passage</Button>}
    </div>
  );
}

function SetupCard({ setup, state }) {
  const { run, busy, error } = state;
  const { status } = run;
  const inCheck = checking(status) || busy === 'finish';
  const taking = capturing(status);
  const ready = run.kept === 3 && !taking && status?.phase !== 'playing';
  return (
    <section class="card" aria-labelledby="voice-setup-title" id="voice-setup" data-phase={status?.phase ?? 'ready'}
      data-kept={run.kept} data-shown={run.shown}>
      <div class="card-head"><h2 id="voice-setup-title">Set up your voice</h2>
        <span class="meta num">{run.kept} of 3 read</span></div>
      <div class="card-body enrol-body">
        <Steps run={run} locked={taking || inCheck || !!busy} onShow={setup.show} />
        {inCheck ? (
          <div class="enrol-check" id="voice-checking">
            <Loading label={status?.message ?? 'Checking your voice…'} />
          </div>
        ) : (
          <>
            <p class="meta">Read the {ORDINALS[run.shown]} passage aloud at your usual pace, then choose Stop.</p>
            <blockquote class="enrol-passage" id="voice-passage" lang="en">{PASSAGES[run.shown]}</blockquote>
            <PassageControls setup={setup} run={run} busy={busy} />
            {status?.message && <p class="callout callout-warning" role="status" id="voice-message">
              <Icon name="triangle-alert" size={16} /><span>{status.message}</span></p>}
          </>
        )}
        <Refusal error={error} id="voice-setup-error" />
      </div>
      <div class="card-foot row">
        <Button kind="ghost" busy={busy === 'cancel'} disabled={!!busy && busy !== 'finish'} onClick={setup.cancel} id="voice-cancel">
          Cancel setup</Button>
        <span class="grow" />
        {!ready && !inCheck && <span class="meta">Read all three passages, then check your voice.</span>}
        <Button kind="primary" icon="fingerprint" busy={busy === 'finish'} disabled={!ready || !!busy} onClick={async () => {
          if (await setup.finish()) toast('Your voice is set up.');
        }} id="voice-finish">Check my voice</Button>
      </div>
    </section>
  );
}

function RecognitionCard({ setup, state }) {
  const { settings, busy } = state;
  const change = async (event) => {
    const box = event.currentTarget;
    if (await setup.saveSettings(box.checked)) toast('Voice settings saved.');
    else box.checked = setup.get().settings.clientVoiceRecognition;  // refused: the box shows what is saved
  };
  return (
    <section class="card" aria-labelledby="voice-recognition-title" id="voice-settings"
      data-client-recognition={settings.clientVoiceRecognition ? 'true' : 'false'}>
      <div class="card-head"><h2 id="voice-recognition-title">Recognising clients</h2></div>
      <div class="card-body">
        <label class="switch-row">
          <input type="checkbox" id="voice-client-recognition" checked={settings.clientVoiceRecognition} disabled={!!busy}
            onChange={change} />
          <span>Recognise clients’ voices</span>
        </label>
        <p class="hint">With a client’s consent, Talvorin learns their voice from a reviewed session and names them in later
          transcripts.</p>
        <Refusal error={state.failed === 'save' ? state.error : null} id="voice-settings-error" onReload={setup.reload} />
      </div>
    </section>
  );
}

export function VoiceSection() {
  const setup = useMemo(createVoiceSetup, []);
  const state = useStore(setup);
  useEffect(() => {
    setup.load();
    return () => setup.detach();
  }, []);
  if (state.loadError) return <section class="card"><ErrorState error={state.loadError} retry={() => setup.load()} /></section>;
  if (!state.settings) return <section class="card"><Loading /></section>;
  // The recognition card shows its own refusals; the others show beside the voice profile.
  const shared = { ...state, error: state.failed === 'save' ? null : state.error };
  return (
    <>
      {state.run ? <SetupCard setup={setup} state={shared} /> : <ProfileCard setup={setup} state={shared} />}
      <RecognitionCard setup={setup} state={state} />
    </>
  );
}
