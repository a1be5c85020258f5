// The update state shown in the shell's banner, and the install confirmation the desktop asks for.
// The shell's banner follows the events; the settings screen also reads `update_status` when it opens.
// Single-threaded page code; no locks.
import * as v from 'valibot';
import { call, listen, normaliseError, read } from '../bridge.js';
import { Nullish, text } from '../readers.js';
import { createStore, createSyncedStore } from './store.js';

// The update state as the desktop sends it: `state` names the variant (camelCase), its fields follow
// with their own spelling (`checked_at` stays snake_case).
export const UPDATE_WAIT_REASONS = ['recording', 'job', 'backup', 'unsaved'];

export const UPDATE_FAILED_STAGES = ['check', 'download', 'verify', 'install', 'backup'];

const bytes = v.pipe(v.number(), v.integer(), v.minValue(0));

export const UpdateView = v.variant('state', [
  v.object({ state: v.literal('idle') }),
  v.object({ state: v.literal('checking') }),
  v.object({ state: v.literal('available'), version: text, notes: text, date: text, size: v.nullable(bytes) }),
  v.object({ state: v.literal('waiting'), reason: v.picklist(UPDATE_WAIT_REASONS) }),
  v.object({ state: v.literal('downloading'), done: bytes, total: v.nullable(bytes) }),
  v.object({ state: v.literal('verifying') }),
  v.object({ state: v.literal('installing') }),
  v.object({ state: v.literal('restarting') }),
  v.object({ state: v.literal('failed'), stage: v.picklist(UPDATE_FAILED_STAGES), message: text }),
  v.object({ state: v.literal('upToDate'), checked_at: v.pipe(v.number(), v.integer(), v.minValue(0)) }),
]);

// The install waits for the page's answer to this nonce; an empty one could never be answered.
export const UpdateInstallConfirmation = v.object({ nonce: v.pipe(v.string(), v.minLength(1)) });

export const update = createSyncedStore({
  event: 'update-changed', reader: UpdateView, load: () => call('update_status', undefined, UpdateView),
});

// null, or {nonce, busy, error, stale}: the open question. It survives a lock (the update state is
// not workspace data), so an answer can still be given after unlocking.
export const installConfirmation = createStore(null);

let stopConfirmation = null;
export function listenForUpdates() {
  update.attach();
  if (stopConfirmation) return;
  stopConfirmation = listen('update-install-confirmation', (payload) => {
    try {
      const { nonce } = read(UpdateInstallConfirmation, payload, 'update-install-confirmation');
      // A newer question replaces the one shown: only the latest nonce can be answered.
      installConfirmation.set({ nonce, busy: false, error: null, stale: false });
    } catch { /* drift was logged; without a nonce there is nothing to answer */ }
  });
}

// Answers the open question. A refusal stays in the dialog with the desktop's sentence; a conflict
// means the question is gone, so only closing is left.
export async function answerInstallConfirmation(proceed) {
  const open = installConfirmation.get();
  if (!open || open.busy || open.stale) return;
  installConfirmation.set({ ...open, busy: true, error: null });
  try {
    await call('acknowledge_update_install', { nonce: open.nonce, proceed }, Nullish);
    if (installConfirmation.get()?.nonce === open.nonce) installConfirmation.set(null);
  } catch (raw) {
    const error = normaliseError(raw);
    if (installConfirmation.get()?.nonce !== open.nonce) return;
    installConfirmation.set({ ...open, busy: false, error, stale: error.code === 'conflict' });
  }
}

export const closeInstallConfirmation = () => installConfirmation.set(null);

// The banner's own actions: start the install of the offered release, or hide the offer. A
// refusal is kept for the banner to show in place of its text until the next view.
export const updateActionError = createStore(null);
update.subscribe?.(() => updateActionError.set(null));

export async function installUpdate() {
  updateActionError.set(null);
  try {
    await call('install_update', undefined, Nullish);
  } catch (raw) {
    updateActionError.set(normaliseError(raw));
  }
}

export async function dismissUpdate(version) {
  updateActionError.set(null);
  try {
    await call('dismiss_update', { version }, Nullish);
  } catch (raw) {
    updateActionError.set(normaliseError(raw));
  }
}

// A check the user asked for: its steps arrive as views, its end is also the reply.
export async function checkForUpdate() {
  updateActionError.set(null);
  try {
    await call('check_for_update', undefined, UpdateView);
  } catch (raw) {
    updateActionError.set(normaliseError(raw));
  }
}
