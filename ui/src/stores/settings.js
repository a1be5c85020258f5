// The settings screen's state: saving the workspace settings against the revision last read, the
// app lock's form rules, and the activity log read page by page. Single-threaded page code; no locks.
import * as v from 'valibot';
import { call, invokeRaw, normaliseError } from '../bridge.js';
import { activityLogInput, saveWorkspaceSettingsInput, setAppLockInput } from '../inputs.js';
import { count, FileResult, maybeText, Nullish, revision, text, workspaceEvent } from '../readers.js';
import { createStore, createSyncedStore, newerOrSame } from './store.js';
import { SESSION_TYPES } from './sessions.js';

export const SPEECH_LANGUAGES = ['en'];

export const EXPECTED_SPEAKERS = ['2', '3', 'auto'];

export const WorkspaceSettings = v.object({
  profile: v.object({ name: text, role: text }),
  sessionDefaults: v.object({
    type: v.picklist(SESSION_TYPES), language: v.picklist(SPEECH_LANGUAGES), speakers: v.picklist(EXPECTED_SPEAKERS),
  }),
  noteDefaults: v.object({ formatId: text }),
  revision,
  updatedAt: text,
});

// Sequence numbers travel as decimal text; a verified log names its newest entry.
const sequence = v.pipe(v.string(), v.regex(/^[1-9][0-9]{0,18}$/));

export const ActivityLogVerification = v.variant('state', [
  v.object({ state: v.literal('verified'), checkedAtMs: v.pipe(v.number(), v.integer()), headSequence: sequence }),
  v.object({ state: v.literal('altered') }),
]);

export const ActivityLogRow = v.object({
  sequence,
  atMs: v.nullable(v.pipe(v.number(), v.integer())),
  event: v.pipe(v.string(), v.regex(/^[a-z_]+$/)),
  label: text,  // the desktop's words for the event ("Anonymous feedback sent")
  objectKind: text,
  objectId: maybeText,
  objectName: maybeText,
});

export const ActivityLogPage = v.object({
  rows: v.array(ActivityLogRow),
  nextCursor: v.nullable(sequence),
  verification: ActivityLogVerification,
});

export const AppLockEvent = v.boolean();

export const APP_LOCK_METHODS = ['off', 'pin', 'password'];

export const AppLockStatus = v.object({
  locked: v.boolean(),
  method: v.picklist(APP_LOCK_METHODS),
  biometricEnabled: v.boolean(),
  touchIdAvailable: v.boolean(),
  appleWatchAvailable: v.boolean(),
  idleMinutes: count,
  waitSeconds: count,
  requiresSystemAuthentication: v.boolean(),
  recordingBlocksLock: v.boolean(),
  busy: v.boolean(),
  closedBecause: v.nullable(v.string()),
});

export const SettingsChanged = workspaceEvent('settings_changed', 'settings', WorkspaceSettings);

export const settings = createSyncedStore({ event: 'settings-changed', reader: SettingsChanged, load: () => call('get_workspace_settings', undefined, WorkspaceSettings) });

// Saves the form over the settings last read; the reply is the saved state and carries the revision
// for the next save (saving sends no event). A stale revision is refused by the desktop.
export async function saveWorkspaceSettings(form) {
  const current = settings.get().value;
  const saved = await call('save_workspace_settings', saveWorkspaceSettingsInput(current, form), WorkspaceSettings);
  if (newerOrSame(settings.get().value, saved)) settings.set({ status: 'ready', value: saved, error: null });
  return saved;
}

// Which field a refusal of the settings save belongs beside; null: the form as a whole.
export const settingsFieldFor = (message) => (/^Role /.test(message) ? 'role' : null);

// The PIN is 8 digits and the password at least 10 characters; the desktop has the last word.
export const SECRET_RULES = {
  pin: { label: 'PIN', hint: 'Eight digits.', pattern: /^[0-9]{8}$/ },
  password: { label: 'password', hint: 'At least 10 characters.', pattern: /^.{10,}$/su },
};

// Which field of the app-lock form a refusal belongs beside: a current secret that did not match,
// or settings the desktop found invalid (the new secret is the one free-form value).
export function appLockFieldFor(message) {
  if (/^That .+ didn't match\./.test(message)) return 'current';
  if (message === 'The app lock settings are invalid.') return 'secret';
  return null;
}

// The page's own check before sending: the two typings of a new secret must agree.
export function appLockFormProblem(form) {
  if (form.method === 'off' || !form.newSecret) return null;
  if (form.newSecret !== form.confirmSecret) {
    return { field: 'confirm', message: `The two ${SECRET_RULES[form.method].label}s don't match. Type them again.` };
  }
  return null;
}

// A new method needs a new secret; the same method may keep the stored one.
export const needsNewSecret = (form, status) => form.method !== 'off' && form.method !== status.method;

export async function saveAppLock(form) {
  await call('set_app_lock', setAppLockInput(form), Nullish);
  return call('app_lock_status', undefined, AppLockStatus);
}

// The activity log, newest first: a first page, then older pages by the cursor the last one gave.
// A reload drops the replies of reads begun before it; an altered log shows no rows.
const emptyLog = { status: 'idle', rows: [], nextCursor: null, verification: null, error: null, loadingMore: false,
  actionError: null, verifying: false };

export function createActivityLog() {
  const store = createStore(emptyLog);
  let epoch = 0;
  const fail = (mine, key, error) => {
    if (mine === epoch) store.set({ ...store.get(), [key]: normaliseError(error), loadingMore: false, verifying: false });
  };
  const withVerification = (state, verification) => (verification.state === 'altered'
    ? { ...state, rows: [], nextCursor: null, verification } : { ...state, verification });
  return {
    ...store,
    async load() {
      const mine = ++epoch;
      store.set({ ...emptyLog, status: 'loading' });
      try {
        const page = await call('list_activity_log', activityLogInput(), ActivityLogPage);
        if (mine !== epoch) return;
        store.set({ ...emptyLog, status: 'ready', rows: page.rows, nextCursor: page.nextCursor, verification: page.verification });
      } catch (error) {
        if (mine === epoch) store.set({ ...emptyLog, status: 'error', error: normaliseError(error) });
      }
    },
    async more() {
      const state = store.get();
      if (state.status !== 'ready' || !state.nextCursor || state.loadingMore) return;
      const mine = epoch;
      store.set({ ...state, loadingMore: true, actionError: null });
      try {
        const page = await call('list_activity_log', activityLogInput(state.nextCursor), ActivityLogPage);
        if (mine !== epoch) return;
        const current = store.get();
        store.set(withVerification({ ...current, rows: [...current.rows, ...page.rows], nextCursor: page.nextCursor,
          loadingMore: false }, page.verification));
      } catch (error) {
        fail(mine, 'actionError', error);
      }
    },
    async verify() {
      const mine = epoch;
      store.set({ ...store.get(), verifying: true, actionError: null });
      try {
        const verification = await call('verify_audit_log', undefined, ActivityLogVerification);
        if (mine === epoch) store.set(withVerification({ ...store.get(), verifying: false }, verification));
      } catch (error) {
        fail(mine, 'actionError', error);
      }
    },
  };
}

export const exportActivityLog = () => call('export_activity_log', undefined, FileResult);

export const getAppLockStatus = () => call('app_lock_status', undefined, AppLockStatus);

// The clinician is at the keyboard: the app lock's idle clock starts again.
export const reportActivity = () => invokeRaw('report_activity');
