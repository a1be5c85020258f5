// The clinician's voice: its setup (three passages read aloud in order, each recorded, listened to
// and read again at will, then checked together), the voice settings and forgetting the profile.
// The desktop knows a passage only by its index; the page holds the texts and works out which
// passages are kept from the statuses it is sent. Single-threaded page code; no locks.
import * as v from 'valibot';
import { call, listen, normaliseError, read } from '../bridge.js';
import { count, maybeText, Nullish } from '../readers.js';
import { createStore } from './store.js';
import { handleGateError } from './workspace.js';

// The clinician's own voice: whether it is set up, the run that records its three passages, and the
// voice settings with the revisions a change quotes back.
export const VOICE_SETUP_STATES = ['required', 'skipped', 'enrolled'];

export const VoiceSetupState = v.picklist(VOICE_SETUP_STATES);

export const ENROLLMENT_PHASES = ['starting', 'recording', 'stopping', 'recorded', 'playing', 'retry', 'checking', 'queued'];

const passageIndex = v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(2));

const finiteAtLeastZero = v.pipe(v.number(), v.finite(), v.minValue(0));

export const EnrollmentId = v.pipe(v.string(), v.uuid());

export const EnrollmentStatus = v.object({
  enrollmentId: EnrollmentId,
  generation: v.nullable(EnrollmentId),
  clipIndex: passageIndex,
  phase: v.picklist(ENROLLMENT_PHASES),
  level: finiteAtLeastZero,
  seconds: finiteAtLeastZero,
  message: maybeText,
});

export const EnrollmentSnapshot = v.nullable(EnrollmentStatus);

export const EnrollmentSaved = v.object({ enrollmentId: EnrollmentId, profileRevision: count });

export const VoiceSettings = v.object({
  revision: count,
  clientVoiceRecognition: v.boolean(),
  therapist: VoiceSetupState,
  therapistRevision: v.nullable(count),
  therapistSamples: count,
});

export const PASSAGES = [
  'The window is open this morning, and I can hear people talking as they walk along the street below. It sounds like the start of a busy day.',
  'Yesterday I put a blue notebook on the top shelf. This afternoon I’ll take it down, find a quiet chair and read a few pages.',
  'Let’s take a moment to get comfortable. There’s no rush at all. When you’re ready, tell me where you’d like to begin today.',
];

const CAPTURE = ['starting', 'recording', 'stopping'];
const CHECK = ['checking', 'queued'];
export const capturing = (status) => Boolean(status && CAPTURE.includes(status.phase));
export const checking = (status) => Boolean(status && CHECK.includes(status.phase));

// How many passages are kept, from the first, once `status` follows `previous` (null: the first
// status seen, after a reload). A take can only start when every earlier passage is kept; under way
// or failed, it has discarded its passage and every later one; ended, it kept its passage. The end
// of a playback changes nothing.
export function keptAfter(kept, previous, status) {
  if (checking(status)) return kept;
  const taking = capturing(status) || status.phase === 'retry';
  if (!previous) return taking ? status.clipIndex : status.clipIndex + 1;
  if (taking) return Math.min(kept, status.clipIndex);
  if (status.phase === 'recorded' && (capturing(previous) || previous.generation !== status.generation)) {
    return status.clipIndex + 1;
  }
  return kept;
}

// The passage shown after a status: the next one once a take is kept, else the take's own.
function shownAfter(run, status) {
  if (checking(status)) return run.shown;
  if (status.phase === 'recorded' && capturing(run.status)) return Math.min(status.clipIndex + 1, 2);
  if (capturing(status) || status.phase === 'retry') return status.clipIndex;
  return run.shown;
}

// A begun run survives a reload of the page by its id: before its first take the desktop has no
// status to give back.
const RUN_KEY = 'talvorin.voiceSetup';
const remembered = {
  get: () => { try { return globalThis.sessionStorage?.getItem(RUN_KEY) ?? null; } catch { return null; } },
  set: (id) => { try { globalThis.sessionStorage?.setItem(RUN_KEY, id); } catch { /* not kept: nothing lost */ } },
  drop: () => { try { globalThis.sessionStorage?.removeItem(RUN_KEY); } catch { /* nothing kept */ } },
};

const STALE = 'This voice setup has ended. Begin again to continue.';

// state: settings (VoiceSettings | null), loadError, run ({id, status, kept, shown, listening} |
// null), busy (the action under way), error and failed (the last refusal and the action refused),
// ended (why a run is gone, shown once).
export function createVoiceSetup() {
  const store = createStore({ settings: null, loadError: null, run: null, busy: null, error: null, failed: null,
    ended: null });
  const patch = (change) => store.set({ ...store.get(), ...change });
  let events = 0;
  let stopListening = null;

  // Runs that ended here: a status of theirs still on its way brings none back.
  const gone = new Set();
  const adopt = (status) => {
    const { run } = store.get();
    if ((run && run.id !== status.enrollmentId) || gone.has(status.enrollmentId)) return;
    // Taken up after a reload: the next passage to read is shown.
    const base = run ?? { id: status.enrollmentId, status: null, kept: 0, shown: Math.min(keptAfter(0, null, status), 2),
      listening: null };
    const listening = status.phase === 'playing' ? base.listening : null;
    patch({ run: { ...base, status, kept: keptAfter(base.kept, base.status, status), shown: shownAfter(base, status),
      listening } });
  };
  const endRun = (ended = null) => {
    const id = store.get().run?.id;
    if (id) gone.add(id);
    remembered.drop();
    patch({ run: null, ended });
  };

  // One action at a time; a refusal shows beside the setup, a closed workspace sends to the gate,
  // and a run the desktop no longer has is let go.
  // `over` names the one action this one may interrupt (a setup is cancelled while it is checked).
  async function act(name, work, over = null) {
    const { busy } = store.get();
    if (busy && busy !== over) return undefined;
    patch({ busy: name, error: null, failed: null, ended: null });
    try {
      return await work();
    } catch (raw) {
      const error = normaliseError(raw);
      if (handleGateError(error)) return undefined;
      if (error.code === 'conflict' && error.message === STALE) endRun(error);
      else patch({ error, failed: name });
      return undefined;
    } finally {
      if (store.get().busy === name) patch({ busy: null });
    }
  }
  // A command's status stands only when no event came while it ran: events are the newer word.
  async function commandStatus(command, input) {
    const before = events;
    const status = await call(command, input, EnrollmentStatus);
    if (events === before) adopt(status);
    return status;
  }
  const runId = () => store.get().run?.id;

  const setup = {
    ...store,
    attach() {
      if (stopListening) return;
      stopListening = listen('voice-enrollment', (payload) => {
        events += 1;
        try {
          adopt(read(EnrollmentStatus, payload, 'voice-enrollment'));
        } catch (error) {
          patch({ error: normaliseError(error) });
        }
      });
    },
    detach() {
      stopListening?.();
      stopListening = null;
    },
    // The settings, the setup's own state and the run under way (a run begun before a reload with
    // nothing recorded yet is let go: it holds nothing, and a new one cannot begin beside it). The
    // setup state is the word on whether setup is still asked for: the start-up setup may have
    // been skipped or finished since the settings were last saved.
    async load() {
      setup.attach();
      patch({ loadError: null });
      try {
        const [settings, therapist, status] = await Promise.all([call('get_voice_settings', undefined, VoiceSettings),
          call('get_voice_setup_state', undefined, VoiceSetupState),
          call('get_voice_enrollment', undefined, EnrollmentSnapshot)]);
        patch({ settings: { ...settings, therapist } });
        const earlier = remembered.get();
        if (status) {
          adopt(status);
          remembered.set(status.enrollmentId);
        } else if (earlier && !store.get().run) {
          remembered.drop();
          await call('skip_voice_enrollment', { enrollmentId: earlier }, Nullish).catch(() => null);
        }
      } catch (error) {
        if (!handleGateError(error)) patch({ loadError: normaliseError(error) });
      }
    },
    async refreshSettings() {
      const settings = await call('get_voice_settings', undefined, VoiceSettings);
      patch({ settings });
      return settings;
    },
    begin: () => act('begin', async () => {
      const id = await call('begin_voice_enrollment', undefined, EnrollmentId);
      gone.delete(id);
      remembered.set(id);
      patch({ run: { id, status: null, kept: 0, shown: 0, listening: null } });
    }),
    // Shows a kept passage, or the next one to read.
    show(index) {
      const { run } = store.get();
      if (!run || index < 0 || index > Math.min(run.kept, 2) || capturing(run.status) || checking(run.status)) return;
      patch({ run: { ...run, shown: index } });
    },
    record: (index) => act('record', () => commandStatus('record_voice_enrollment', { enrollmentId: runId(), clipIndex: index })),
    // Ends the take, or the playback, under way.
    stop: () => act('stop', () => commandStatus('stop_voice_enrollment',
      { enrollmentId: runId(), generation: store.get().run?.status?.generation ?? '' })),
    listen: (index) => act('listen', async () => {
      patch({ run: { ...store.get().run, listening: index } });
      await call('listen_voice_enrollment', { enrollmentId: runId(), clipIndex: index }, Nullish);
    }),
    // The check of the three passages. Refused before it starts, the run stays; once it has run, the
    // run is gone whatever the outcome, and a failed check needs three new passages.
    finish: () => act('finish', async () => {
      const id = runId();
      try {
        await call('finish_voice_enrollment', { enrollmentId: id }, EnrollmentSaved);
      } catch (error) {
        if (normaliseError(error).sendsToGate) throw error;
        // Cancelled from the page: the cancel says how it ended.
        if (store.get().busy === 'cancel') return false;
        const still = await call('get_voice_enrollment', undefined, EnrollmentSnapshot).catch(() => null);
        if (still?.enrollmentId === id && !checking(still)) throw error;
        endRun(normaliseError(error));
        return false;
      }
      endRun();
      await setup.refreshSettings();
      return true;
    }),
    cancel: () => act('cancel', async () => {
      await call('skip_voice_enrollment', { enrollmentId: runId() }, Nullish);
      endRun();
    }, 'finish'),
    skipSetup: () => act('skip', async () => {
      const therapist = await call('skip_voice_setup', undefined, VoiceSetupState);
      endRun();
      const { settings } = store.get();
      patch({ settings: settings && { ...settings, therapist } });
    }),
    saveSettings: (clientVoiceRecognition) => act('save', async () => {
      const settings = await call('save_voice_settings',
        { expectedRevision: store.get().settings.revision, clientVoiceRecognition }, VoiceSettings);
      patch({ settings });
      return settings;
    }),
    forget: () => act('forget', async () => {
      const settings = await call('forget_voice_profile',
        { clientId: null, expectedProfileRevision: store.get().settings.therapistRevision }, VoiceSettings);
      patch({ settings });
      return settings;
    }),
    // A refusal over a stale revision offers to read the settings again.
    reload: () => act('reload', () => setup.refreshSettings()),
  };
  return setup;
}
