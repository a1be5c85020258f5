// The workspace's stores and the gate: start-up, account, bootstrap, lock. Screens read these;
// only this module decides when the page leaves for the gate.
import { call, invokeRaw, listen, normaliseError, read } from '../bridge.js';
import * as R from '../readers.js';
import { createStore, createSyncedStore, newerOrSame } from './store.js';
import { takeRecoveryNotice } from './recovery-notice.js';
import { listenForUpdates } from './update.js';

// gate: {phase: 'starting'|'signedOut'|'signingIn'|'opening'|'vault'|'locked'|'ready'|'error', ...}
export const gate = createStore({ phase: 'starting' });
export const account = createStore(null);
export const signInPhase = createStore('idle');
// The sign-in page's address, set only when the desktop could not open a browser for it.
export const signInAddress = createStore(null);
export const quitRequested = createStore(false);

export const recording = createSyncedStore({
  event: 'recording-changed', reader: R.RecordingChanged,
  load: () => call('get_recording', undefined, R.RecordingSnapshot),
});
export const jobs = createSyncedStore({
  event: 'jobs-changed', reader: R.JobsChanged, load: () => call('list_jobs', undefined, R.JobList),
});
export const models = createSyncedStore({
  event: 'model-status-changed', reader: R.ModelStatusChanged, load: () => call('model_status', undefined, R.ModelStatus),
});
// The readiness rows have no event of their own: they are read again when the model state or its
// capabilities move (download progress alone does not change a row).
export const setup = createSyncedStore({ load: () => call('setup_status', undefined, R.SetupStatus) });
export const settings = createSyncedStore({ event: 'settings-changed', reader: R.SettingsChanged, load: () => call('get_workspace_settings', undefined, R.WorkspaceSettings) });
export const clients = createSyncedStore({ load: () => call('list_clients', undefined, R.ClientList) });
export const sessions = createSyncedStore({ load: () => call('list_sessions', undefined, R.SessionList) });

const workspaceStores = [recording, jobs, models, setup, settings, clients, sessions];

// Replaces one record in a list store when the reply is not older than what is shown.
export function upsertRecord(store, record, pick = (value) => value) {
  const state = store.get();
  if (state.status !== 'ready') return;
  const list = pick(state.value);
  const index = list.findIndex((item) => item.id === record.id);
  if (index >= 0 && !newerOrSame(list[index], record)) return;
  const next = index >= 0 ? list.map((item, i) => (i === index ? record : item)) : [record, ...list];
  store.set({ ...state, value: pick === identity ? next : { ...state.value, clients: next } });
}
const identity = (value) => value;
export const upsertSession = (record) => upsertRecord(sessions, record, identity);
export const upsertClient = (record) => upsertRecord(clients, record, (value) => value.clients);
// A session whose import or transcription ends is read again, so the status the page shows follows its job.
const importStatuses = new Map();
jobs.subscribe((state) => {
  if (state.status !== 'ready' || !Array.isArray(state.value)) return;
  for (const job of state.value) {
    if (!['audio_import', 'transcription'].includes(job.kind.type) || !job.kind.sessionId) continue;
    const before = importStatuses.get(job.id);
    importStatuses.set(job.id, job.status);
    const ended = !['Queued', 'Running'].includes(job.status);
    if (ended && before !== undefined && before !== job.status) {
      call('get_session', { id: job.kind.sessionId }, R.SessionRecord).then(upsertSession, () => {});
    }
  }
});

export function removeRecord(store, id) {
  const state = store.get();
  if (state.status !== 'ready') return;
  const value = Array.isArray(state.value) ? state.value.filter((item) => item.id !== id)
    : { ...state.value, clients: state.value.clients.filter((item) => item.id !== id) };
  store.set({ ...state, value });
}

let listening = false;
function listenOnce() {
  if (listening) return;
  listening = true;
  listen('account-sign-in', (payload) => {
    try {
      const { phase } = read(R.SignInEvent, payload, 'account-sign-in');
      signInPhase.set(phase);
      if (phase === 'waiting') refreshSignInAddress();
    } catch { /* a malformed phase leaves the card as it is */ }
  });
  listen('app-lock', (locked) => {
    if (locked === true) lockPage();
    else if (locked === false && gate.get().phase === 'locked') openWorkspace();
  });
  listen('quit-recording-requested', () => quitRequested.set(true));
  for (const store of workspaceStores) store.attach();
  listenForUpdates();
  let readiness = null;
  models.subscribe((state) => {
    if (state.status !== 'ready') return;
    const next = `${state.value.state.kind}:${JSON.stringify(state.value.capabilities)}`;
    if (next === readiness) return;
    readiness = next;
    if (gate.get().phase === 'ready') setup.refresh();
  });
}

function dropWorkspaceState() {
  for (const store of workspaceStores) store.reset();
}

export function lockPage() {
  dropWorkspaceState();
  gate.set({ phase: 'locked' });
}

// Any screen's failure with one of these codes sends the page back to the gate.
export function handleGateError(error) {
  const failure = normaliseError(error);
  if (!failure.sendsToGate) return false;
  if (failure.code === 'vault_locked') lockPage();
  else {
    dropWorkspaceState();
    refreshAccount();
  }
  return true;
}

export async function refreshAccount() {
  try {
    const status = await call('account_status', undefined, R.AccountStatus);
    account.set(status);
    if (status.status === 'signedIn') return openWorkspace();
    if (status.status === 'signingIn') {
      signInPhase.set(status.phase);
      signInAddress.set(status.address ?? null);
      gate.set({ phase: 'signingIn' });
    } else if (status.status === 'unavailable') gate.set({ phase: 'signedOut', unavailable: status.message });
    else gate.set({ phase: 'signedOut' });
  } catch (error) {
    const failure = normaliseError(error);
    if (failure.code === 'vault_locked') return lockPage();
    gate.set({ phase: 'error', error: failure, retry: refreshAccount });
  }
}

function applyBootstrap(boot, marks) {
  if (boot.vault.state !== 'ready') {
    gate.set({ phase: 'vault', vault: boot.vault });
    return;
  }
  if (boot.settings) settings.seed(boot.settings, marks.settings);
  if (boot.clientList) clients.seed(boot.clientList, marks.clients);
  if (boot.sessions) sessions.seed(boot.sessions, marks.sessions);
  if (boot.modelStatus) models.seed(boot.modelStatus, marks.models);
  if (boot.jobs) jobs.seed(boot.jobs, marks.jobs);
  gate.set({ phase: 'ready' });
  takeRecoveryNotice();
  // After unlock the page reads the recording, jobs and model state again (events already attached).
  recording.refresh();
  jobs.refresh();
  models.refresh();
  setup.refresh();
  if (!boot.clientList) clients.refresh();
  if (!boot.sessions) sessions.refresh();
}

export async function openWorkspace(command = 'bootstrap_workspace') {
  gate.set({ phase: 'opening' });
  try {
    const marks = { settings: settings.mark(), clients: clients.mark(), sessions: sessions.mark(), models: models.mark(), jobs: jobs.mark() };
    applyBootstrap(await call(command, undefined, R.WorkspaceBootstrap), marks);
  } catch (error) {
    const failure = normaliseError(error);
    if (failure.code === 'vault_locked') return lockPage();
    if (failure.code === 'account_required' || failure.code === 'account_mismatch') {
      account.set({ status: 'signedOut' });
      gate.set({ phase: 'signedOut', notice: failure.message });
      return;
    }
    gate.set({ phase: 'error', error: failure, retry: () => openWorkspace(command) });
  }
}

// After a restore the workspace under the page is another one: every store is read again.
export function reloadWorkspace() {
  dropWorkspaceState();
  return openWorkspace();
}

export const retryUnlock = () => openWorkspace('retry_workspace_unlock');

export async function startSignIn(intent) {
  gate.set({ phase: 'signingIn' });
  signInPhase.set('waiting');
  signInAddress.set(null);
  try {
    const status = await call('start_sign_in', { intent }, R.AccountStatus);
    account.set(status);
    if (status.status === 'signedIn') return openWorkspace();
    gate.set({ phase: 'signedOut' });
  } catch (error) {
    const failure = normaliseError(error);
    gate.set({ phase: 'signedOut', error: failure });
  } finally {
    signInPhase.set('idle');
    signInAddress.set(null);
  }
}

// While the sign-in waits, whether the desktop had to leave opening its page to the clinician.
async function refreshSignInAddress() {
  try {
    const status = await call('account_status', undefined, R.AccountStatus);
    if (status.status === 'signingIn') signInAddress.set(status.address ?? null);
  } catch { /* the card keeps what it shows */ }
}

export async function cancelSignIn() {
  try {
    account.set(await call('cancel_sign_in', undefined, R.AccountStatus));
  } catch (error) {
    gate.set({ phase: 'signedOut', error: normaliseError(error) });
  }
}

// Signing out closes the workspace behind the page: its state is dropped and the sign-in card shows.
export async function signOut() {
  const status = await call('sign_out', undefined, R.AccountStatus);
  account.set(status);
  if (status.status === 'signedIn') return status;
  dropWorkspaceState();
  gate.set({ phase: status.status === 'signingIn' ? 'signingIn' : 'signedOut' });
  return status;
}

export const reopenSignInPage = () => call('reopen_sign_in_page', undefined).finally(refreshSignInAddress);

// Mount: listeners, then the desktop learns the page is up, then the account decides the rest.
export async function startWorkspace() {
  listenOnce();
  globalThis.performance?.mark?.('talvorin:complete-startup');
  try {
    await invokeRaw('complete_startup');
  } catch (error) {
    console.error('complete_startup', normaliseError(error).message);
  }
  return refreshAccount();
}
