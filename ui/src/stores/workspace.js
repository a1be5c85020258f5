// The workspace's stores and the gate: start-up, account, bootstrap, lock. Screens read these;
// only this module decides when the page leaves for the gate.
import * as v from 'valibot';
import { call, invokeRaw, listen, normaliseError, read } from '../bridge.js';
import { createStore } from './store.js';
import { takeRecoveryNotice } from './recovery-notice.js';
import { listenForUpdates } from './update.js';
import { maybeText, text } from '../readers.js';
import { clients, ClientList } from './clients.js';
import { JobList, jobs } from './jobs.js';
import { models, ModelStatus, setup } from './models.js';
import { recentSessions, SessionList, sessions } from './sessions.js';
import { settings, WorkspaceSettings } from './settings.js';
import { recording } from './recording.js';

export const AccountStatus = v.variant('status', [
  v.object({ status: v.literal('signedOut') }),
  v.object({ status: v.literal('signingIn'), phase: v.picklist(['idle', 'waiting', 'finishing']), address: v.optional(text) }),
  v.object({ status: v.literal('signedIn'), email: text, name: text }),
  // A build without an identity provider: the sentence says so and nobody can sign in.
  v.object({ status: v.literal('unavailable'), message: text }),
]);

export const SignInEvent = v.object({ phase: v.picklist(['idle', 'waiting', 'finishing']) });

export const VaultState = v.object({
  state: v.picklist(['ready', 'locked', 'key_missing', 'unreadable', 'schema_mismatch', 'error']),
  message: maybeText,
});

export const WorkspaceBootstrap = v.object({
  vault: VaultState,
  settings: v.nullable(WorkspaceSettings),
  clientList: v.nullable(ClientList),
  sessions: v.nullable(SessionList),
  modelStatus: v.nullable(ModelStatus),
  jobs: v.nullable(JobList),
});

// gate: {phase: 'starting'|'signedOut'|'signingIn'|'opening'|'vault'|'locked'|'ready'|'error', ...}
export const gate = createStore({ phase: 'starting' });
export const account = createStore(null);
export const signInPhase = createStore('idle');
// The sign-in page's address, set only when the desktop could not open a browser for it.
export const signInAddress = createStore(null);
export const quitRequested = createStore(false);
// Why the lock card shows: 'asked' (the lock button, its shortcut or the menu), 'idle' (the idle
// timer: the only lock the desktop takes on its own) or 'opened' (the workspace opened locked).
export const lockReason = createStore(null);


// The resources' stores, as screens have long found them here.
export { clients, upsertClient } from './clients.js';
export { jobs } from './jobs.js';
export { models, setup } from './models.js';
export { recording } from './recording.js';
export { recentSessions, sessions, upsertSession } from './sessions.js';
export { settings } from './settings.js';
export { removeRecord, upsertRecord } from './store.js';

const workspaceStores = [recording, jobs, models, setup, settings, clients, sessions];



let listening = false;
function listenOnce() {
  if (listening) return;
  listening = true;
  listen('account-sign-in', (payload) => {
    try {
      const { phase } = read(SignInEvent, payload, 'account-sign-in');
      signInPhase.set(phase);
      if (phase === 'waiting') refreshSignInAddress();
      // A sign-out the desktop ran on its own (a refused grant) locks the workspace first and says
      // 'idle' when it has ended: the account decides what the page shows, never the dead lock.
      // The lock may also have come before the reply of a bootstrap that opened the workspace.
      if (phase === 'idle') idlesHeard += 1;
      if (phase === 'idle' && gate.get().phase === 'locked') {
        signedOutBehindLock = true;
        refreshAccount();
      } else if (phase === 'idle' && gate.get().phase === 'ready') leaveIfSignedOut();
      else if (phase === 'idle' && gate.get().phase === 'signedOut' && signedOutBehindLock) openIfSignedIn();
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

// While the workspace shows, only an account that has gone changes what the page shows.
async function leaveIfSignedOut() {
  const status = await call('account_status', undefined, AccountStatus).catch(() => null);
  if (status?.status === 'signedIn' || gate.get().phase !== 'ready') return;
  dropWorkspaceState();
  await refreshAccount();
}

// Set when the desktop signed out behind a locked page. A sign-in that finishes such a sign-out first
// says 'idle' twice, the first time while still signed out: the second opens the workspace. The card
// keeps its notice otherwise.
let signedOutBehindLock = false;

async function openIfSignedIn() {
  const status = await call('account_status', undefined, AccountStatus).catch(() => null);
  if (status?.status !== 'signedIn' || gate.get().phase !== 'signedOut') return;
  account.set(status);
  await openWorkspace();
}

function dropWorkspaceState() {
  for (const store of workspaceStores) store.reset();
  recentSessions.set(null);
}

// Counted so that a bootstrap knows what came while it was answered. The bootstrap starts the token
// refresh, and a refused grant's sign-out, which locks first and says 'idle' at its end, may reach
// the page before the bootstrap's reply.
let locksHeard = 0;
let idlesHeard = 0;

// Set while the page's own lock request is under way: its app-lock event may come before its reply.
let lockAsked = false;

export function lockPage() {
  locksHeard += 1;
  const phase = gate.get().phase;
  if (phase !== 'locked') lockReason.set(lockAsked ? 'asked' : phase === 'ready' ? 'idle' : 'opened');
  lockAsked = false;
  dropWorkspaceState();
  // A sign-in first finishes a sign-out left unfinished, which locks the workspace; the sign-in's
  // own end opens the workspace or shows the lock, so its card stays until then.
  if (gate.get().phase === 'signingIn') return;
  gate.set({ phase: 'locked' });
}

// Any screen's failure with one of these codes sends the page back to the gate.
export function handleGateError(error) {
  const failure = normaliseError(error);
  if (!failure.sendsToGate) return false;
  if (failure.code === 'vault_locked') {
    // Signed out there is nothing to unlock: a screen's late refusal leaves the sign-in card in place.
    if (!['signedOut', 'signingIn'].includes(gate.get().phase)) lockPage();
  } else {
    dropWorkspaceState();
    refreshAccount();
  }
  return true;
}

export async function refreshAccount() {
  try {
    const status = await call('account_status', undefined, AccountStatus);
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
    // The account's own lock is a sign-out left to finish, which the next sign-in finishes: no
    // unlock opens it, so the sign-in card shows, with the sentence.
    if (failure.code === 'vault_locked') {
      account.set({ status: 'signedOut' });
      gate.set({ phase: 'signedOut', notice: failure.message });
      return;
    }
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
  // The bootstrap carries the dashboard's sessions only: it paints from them while the whole
  // list is read behind it.
  recentSessions.set(boot.sessions ?? null);
  if (boot.modelStatus) models.seed(boot.modelStatus, marks.models);
  if (boot.jobs) jobs.seed(boot.jobs, marks.jobs);
  signedOutBehindLock = false;
  gate.set({ phase: 'ready' });
  takeRecoveryNotice();
  // After unlock the page reads the recording, jobs and model state again (events already attached).
  recording.refresh();
  jobs.refresh();
  models.refresh();
  setup.refresh();
  if (!boot.clientList) clients.refresh();
  // The whole list is read once the dashboard has painted from the bootstrap's rows: in a long
  // caseload its reply is large, and taking it in before that frame would hold the frame back.
  afterNextPaint(() => sessions.refresh());
}

// After the frame that shows what was just set. A hidden page draws no frames, so it runs at once
// there, and in any case after half a second.
function afterNextPaint(run) {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    run();
  };
  if (typeof requestAnimationFrame !== 'function' || globalThis.document?.hidden) return void setTimeout(once);
  requestAnimationFrame(() => setTimeout(once));
  setTimeout(once, 500);
}

export async function openWorkspace(command = 'bootstrap_workspace') {
  gate.set({ phase: 'opening' });
  try {
    const marks = { settings: settings.mark(), clients: clients.mark(), models: models.mark(), jobs: jobs.mark() };
    const [locks, idles] = [locksHeard, idlesHeard];
    const boot = await call(command, undefined, WorkspaceBootstrap);
    // A lock since then closed the workspace this reply describes: the account decides again.
    if (locksHeard !== locks) return refreshAccount();
    applyBootstrap(boot, marks);
    // A sign-out that ended meanwhile found no workspace shown to leave.
    if (idlesHeard !== idles) leaveIfSignedOut();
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
    const status = await call('start_sign_in', { intent }, AccountStatus);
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
    const status = await call('account_status', undefined, AccountStatus);
    if (status.status === 'signingIn') signInAddress.set(status.address ?? null);
  } catch { /* the card keeps what it shows */ }
}

export async function cancelSignIn() {
  try {
    account.set(await call('cancel_sign_in', undefined, AccountStatus));
  } catch (error) {
    gate.set({ phase: 'signedOut', error: normaliseError(error) });
  }
}

// Signing out closes the workspace behind the page: its state is dropped and the sign-in card shows.
export async function signOut() {
  const status = await call('sign_out', undefined, AccountStatus);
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

// The app lock from the page: locking now, and the three ways the lock card unlocks.
export async function lockNow() {
  lockAsked = true;
  try {
    return await call('lock_now');
  } catch (error) {
    lockAsked = false;
    throw error;
  }
}
export const unlockWithSecret = (secret) => call('unlock_with_secret', { secret });
export const unlockWithBiometrics = () => call('unlock_with_biometrics');
export const unlockWithSystemAuthentication = () => call('unlock_with_system_authentication');
