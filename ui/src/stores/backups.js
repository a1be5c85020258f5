// The backups section's state: the backup settings and the backup job started from the page, the
// recovery key's open step, and the restore flow (choose, prove with the key, preview, confirm).
// Every refusal is kept with the control the person used, word for word. Single-threaded page code.
import * as v from 'valibot';
import { call, normaliseError } from '../bridge.js';
import { beginRecoveryKeyInput, confirmRecoveryKeyInput, idInput, verifyBackupInput } from '../inputs.js';
import { count, FileResult, maybeText, Nullish } from '../readers.js';
import { createStore } from './store.js';
import { handleGateError, jobs } from './workspace.js';
import { JobRecord } from './jobs.js';

// Backups, the recovery key and restore. A chosen backup file comes back as an id only.
const uuid = v.pipe(v.string(), v.uuid());

export const BackupSettings = v.object({
  destinationName: maybeText,
  automatic: v.boolean(),
  lastSuccessAtMs: v.nullable(count),
  recoveryKeyConfigured: v.boolean(),
  overdue: v.boolean(),
});

export const MaybeBackupSettings = v.nullable(BackupSettings);

const group = v.pipe(v.number(), v.integer(), v.minValue(1), v.maxValue(13));

export const RecoveryKeyReveal = v.object({
  id: uuid,
  key: v.pipe(v.string(), v.regex(/^([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}$/)),
  confirmationGroups: v.nullable(v.tuple([group, group])),
});

export const MaybeBackupHandle = v.nullable(v.object({ id: uuid }));

export const RestorePreview = v.object({ id: uuid, createdAtMs: count, clients: count, sessions: count, notes: count });
import { clockTime, weekdayDate } from '../dates.js';

const ENDED = ['Completed', 'Failed', 'Cancelled'];

// A refusal that closed the workspace sends the page to the gate; any other is shown where it happened.
const refusal = (error) => {
  const failure = normaliseError(error);
  return handleGateError(failure) ? null : failure;
};

// The job the card shows: the one started here while it is known, else a backup running on its own.
export function backupJob(list, startedId) {
  if (!Array.isArray(list)) return null;
  const backups = list.filter((job) => job.kind.type === 'backup');
  return backups.find((job) => job.id === startedId) ?? backups.find((job) => !ENDED.includes(job.status)) ?? null;
}

export function createBackups() {
  const store = createStore({ settings: null, loadError: null, busy: null, error: null, startedId: null });
  const set = (change) => store.set({ ...store.get(), ...change });
  let watched = null;

  const act = async (busy, work) => {
    set({ busy, error: null });
    try {
      const next = await work();
      if (next) set({ settings: next });
      return next;
    } catch (error) {
      set({ error: { at: busy, error: refusal(error) } });
      return null;
    } finally {
      set({ busy: null });
    }
  };

  const backups = {
    ...store,
    async load() {
      set({ loadError: null });
      try {
        const settings = await call('get_backup_settings', undefined, BackupSettings);
        // A refused Back up now named what was missing (the folder, the recovery key); with the settings
        // read again it may be there now, and a new press says so if it is not.
        const { error } = store.get();
        set({ settings, error: error?.at === 'backup' ? null : error });
      } catch (error) {
        const failure = refusal(error);
        if (failure) set({ loadError: failure });
      }
    },
    chooseFolder: () => act('folder', () => call('choose_backup_destination', undefined, MaybeBackupSettings)),
    setAutomatic: (automatic) => act('automatic', () => call('save_backup_automatic', { automatic }, BackupSettings)),
    // The job's end is heard on jobs-changed; the settings are read again then for the last result.
    async backUpNow() {
      await act('backup', async () => {
        const job = await call('back_up_now', undefined, JobRecord);
        watched = job.id;
        set({ startedId: job.id });
        // A short backup may have ended before its reply arrived.
        const now = jobs.get().value;
        if (Array.isArray(now) && now.some((j) => j.id === job.id && ENDED.includes(j.status))) backups.load();
        return null;
      });
    },
    watchJobs() {
      const seen = new Map();
      return jobs.subscribe((state) => {
        if (state.status !== 'ready' || !Array.isArray(state.value)) return;
        let ended = false;
        for (const job of state.value) {
          if (job.kind.type !== 'backup') continue;
          const before = seen.get(job.id);
          seen.set(job.id, job.status);
          if (ENDED.includes(job.status) && before !== job.status && (before !== undefined || job.id === watched)) ended = true;
        }
        if (ended) backups.load();
      });
    },
  };
  return backups;
}

// The recovery key's open step. phase: 'closed' | 'secret' (the app lock's secret asked first) |
// 'opening' | 'key' (shown, with print and save) | 'confirm' (two groups typed back) | 'done'.
const closedStep = { phase: 'closed', action: null, reveal: null, error: null, busy: null, kept: [] };

export function createRecoveryStep({ onSaved = () => {} } = {}) {
  const store = createStore(closedStep);
  const set = (change) => store.set({ ...store.get(), ...change });
  const fail = (error) => set({ error: refusal(error), busy: null });

  const begin = async (action, secret) => {
    set({ phase: 'opening', action, error: null });
    try {
      const reveal = await call('begin_recovery_key', beginRecoveryKeyInput(action, secret), RecoveryKeyReveal);
      set({ phase: 'key', reveal });
    } catch (error) {
      // A wrong secret asks again; any other refusal stays with the step that was being opened.
      const back = action !== 'create' && secret !== undefined ? 'secret' : 'failed';
      set({ phase: back });
      fail(error);
    }
  };

  const step = {
    ...store,
    // Showing or replacing a stored key confirms the person first: with the app lock's secret when
    // there is one, else the desktop asks for the computer account password itself.
    open(action, lockMethod) {
      if (action !== 'create' && (lockMethod === 'pin' || lockMethod === 'password')) {
        store.set({ ...closedStep, phase: 'secret', action, lockMethod });
        return Promise.resolve();
      }
      store.set({ ...closedStep, action });
      return begin(action);
    },
    submitSecret: (secret) => begin(store.get().action, secret),
    async output(command) {
      const { reveal } = store.get();
      if (!reveal) return;
      set({ busy: command, error: null });
      try {
        const result = await call(command, idInput(reveal.id), FileResult);
        const kept = result === 'saved' ? [...new Set([...store.get().kept, command])] : store.get().kept;
        set({ busy: null, kept });
      } catch (error) {
        fail(error);
      }
    },
    toConfirmation: () => set({ phase: 'confirm', error: null }),
    backToKey: () => set({ phase: 'key', error: null }),
    async confirm(answers) {
      const { reveal } = store.get();
      set({ busy: 'confirm', error: null });
      try {
        await call('confirm_recovery_key', confirmRecoveryKeyInput(reveal.id, answers), Nullish);
        set({ phase: 'done', busy: null, reveal: null });
        onSaved();
      } catch (error) {
        fail(error);
      }
    },
    // Leaving the step makes the desktop forget the key (and stop a print of it).
    async close() {
      const { reveal } = store.get();
      store.set(closedStep);
      if (!reveal) return;
      try {
        await call('close_recovery_key', idInput(reveal.id), Nullish);
      } catch (error) {
        refusal(error);
      }
    },
  };
  return step;
}

// Restore. step: 'closed' | 'choose' | 'key' | 'preview' | 'restoring'. `mode` 'check' ends at the
// preview: the backup is proved readable with its key and nothing is replaced.
const closedRestore = { step: 'closed', mode: 'restore', id: null, preview: null, error: null, busy: null };

export function createRestore({ onRestored = () => {} } = {}) {
  const store = createStore(closedRestore);
  const set = (change) => store.set({ ...store.get(), ...change });
  const fail = (error) => set({ error: refusal(error), busy: null });
  const release = async (id) => {
    if (!id) return;
    try {
      await call('close_restore', idInput(id), Nullish);
    } catch (error) {
      refusal(error);
    }
  };

  return {
    ...store,
    open: (mode = 'restore') => store.set({ ...closedRestore, step: 'choose', mode }),
    async choose() {
      const before = store.get().id;
      set({ busy: 'choose', error: null });
      try {
        const handle = await call('pick_backup', undefined, MaybeBackupHandle);
        if (!handle) {
          set({ busy: null });
          return;
        }
        if (before && before !== handle.id) release(before);
        set({ step: 'key', id: handle.id, preview: null, busy: null });
      } catch (error) {
        fail(error);
      }
    },
    async verify(key) {
      set({ busy: 'verify', error: null });
      try {
        const preview = await call('verify_backup', verifyBackupInput(store.get().id, key), RestorePreview);
        set({ step: 'preview', preview, busy: null });
      } catch (error) {
        fail(error);
      }
    },
    // The cut-over: the desktop locks, replaces and opens the workspace again before it answers.
    async confirm() {
      const { preview } = store.get();
      set({ step: 'restoring', busy: 'restore', error: null });
      try {
        await call('confirm_restore', idInput(store.get().id), Nullish);
        store.set(closedRestore);
        onRestored(preview);
      } catch (error) {
        // The verified selection is used up by a failed cut-over: the file is chosen again.
        set({ step: 'choose', id: null, preview: null });
        fail(error);
      }
    },
    async close() {
      const { id, step } = store.get();
      if (step === 'restoring') return;
      store.set(closedRestore);
      await release(id);
    },
  };
}

// "Today, 09:12", "Yesterday, 17:40", else "Monday, 14 December 2026, 08:12" (en-GB).
export function backupTime(ms, now = Date.now()) {
  const at = new Date(ms);
  const time = clockTime(at);
  const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(new Date(now)) - day(at)) / 86400000);
  if (days === 0) return `Today, ${time}`;
  if (days === 1) return `Yesterday, ${time}`;
  return `${weekdayDate(at)}, ${time}`;
}

// "Monday, 14 December 2026, 08:12" (en-GB)
export const backupDate = (ms) => {
  const at = new Date(ms);
  return `${weekdayDate(at)}, ${clockTime(at)}`;
};
