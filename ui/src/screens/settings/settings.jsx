// Settings: one route with sections, deep-linked by `?section=`: profile and session defaults,
// vocabulary and learning (their own files), privacy and security (app lock, activity log), backups (its own file),
// appearance, account. Every refusal of the desktop
// shows beside its field, word for word.
import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { APPEARANCES, appearance, setAppearance } from '../../appearance.js';
import { errorMessage } from '../../bridge.js';
import { useLoad, useStore } from '../../hooks.js';
import { IDLE_MINUTES } from '../../inputs.js';
import { appLockFieldFor, appLockFormProblem, createActivityLog, exportActivityLog, getAppLockStatus, needsNewSecret, saveAppLock, saveWorkspaceSettings, SECRET_RULES, settingsFieldFor } from '../../stores/settings.js';
import { account, handleGateError, settings, signOut } from '../../stores/workspace.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Dialog, ErrorState, Field, Loading, Refusal, Segmented, toast } from '../../ui/primitives.jsx';
import { AssistantSection } from './assistant.jsx';
import { BackupsSection } from './backups.jsx';
import { LearningSection } from './learning.jsx';
import { NotesSection } from './notes.jsx';
import { PartnersSection } from './partners.jsx';
import { VocabularySection } from './vocabulary.jsx';
import { VoiceSection } from './voice.jsx';
import { UpdateSettingsCard } from '../update.jsx';
import { SESSION_TYPES } from '../../stores/sessions.js';
import { openWebsite } from '../../stores/system.js';
import { fullDateTime } from '../../dates.js';

const SECTIONS = [
  ['profile', 'Profile and defaults', 'user-round'],
  ['notes', 'Note formats', 'file-text'],
  ['voice', 'Voice', 'fingerprint'],
  ['vocabulary', 'Vocabulary', 'spell-check'],
  ['learning', 'Learning', 'list-checks'],
  ['assistant', 'Assistant', 'sparkles'],
  ['security', 'Privacy and security', 'shield-check'],
  ['backups', 'Backups', 'hard-drive'],
  ['appearance', 'Appearance', 'palette'],
  ['account', 'Account', 'key-round'],
  ['partners', 'Partner programme', 'user-round-plus'],
  ['updates', 'Updates', 'download'],
];

const SPEAKERS = [{ value: '2', label: 'Two' }, { value: '3', label: 'Three' }, { value: 'auto', label: 'Automatic' }];

// An input with its label, and the desktop's sentence beside it when that field was refused.
function TextField({ id, label, hint, error, optional, ...props }) {
  return (
    <Field id={id} label={label} hint={hint} error={error} optional={optional}>
      <input id={id} aria-invalid={error ? 'true' : undefined}
        aria-describedby={error ? `${id}-error` : hint ? `${id}-hint` : undefined} {...props} />
    </Field>
  );
}

// A read refused because the workspace closed sends the page to the gate.
function useGate(error) {
  useEffect(() => { if (error) handleGateError(error); }, [error]);
}

function ProfileForm({ saved }) {
  const initial = { role: saved.profile.role, type: saved.sessionDefaults.type, speakers: saved.sessionDefaults.speakers };
  const [form, setForm] = useState(initial);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const dirty = Object.keys(initial).some((key) => initial[key] !== form[key]);
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await saveWorkspaceSettings(form);
      toast('Settings saved.');
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const field = error?.code === 'validation' ? settingsFieldFor(error.message) : null;
  return (
    <form class="stack-lg" onSubmit={submit} aria-label="Profile and session defaults">
      <section class="card" aria-labelledby="profile-title">
        <h3 id="profile-title">Profile</h3>
        <div class="card-body">
          <div class="field">
            <span class="label">Name</span>
            <p id="settings-name">{saved.profile.name}</p>
            <p class="hint">Your name comes from your Talvorin account.</p>
          </div>
          <TextField id="settings-role" label="Role" value={form.role} autocomplete="off"
            error={field === 'role' ? error.message : null}
            onInput={(event) => setForm({ ...form, role: event.currentTarget.value })} />
        </div>
      </section>
      <section class="card" aria-labelledby="defaults-title">
        <h3 id="defaults-title">New sessions</h3>
        <div class="card-body">
          <div class="grid-2">
            <Field id="settings-session-type" label="Session type">
              <select id="settings-session-type" value={form.type} onChange={(event) => setForm({ ...form, type: event.currentTarget.value })}>
                {SESSION_TYPES.map((type) => <option key={type} value={type}>{type}</option>)}
              </select>
            </Field>
            <div class="field">
              <span class="label">Speech language</span>
              <p class="readonly-value">English</p>
            </div>
          </div>
          <div class="field">
            <span class="label" id="settings-speakers-label">Expected speakers</span>
            <Segmented label="Expected speakers" value={form.speakers} options={SPEAKERS}
              onChange={(speakers) => setForm({ ...form, speakers })} />
          </div>
        </div>
      </section>
      <Refusal error={field ? null : error} id="settings-error" onReload={() => { setError(null); settings.refresh(); }} />
      <div class="row form-actions">
        <Button onClick={() => { setForm(initial); setError(null); }} disabled={!dirty || busy}>Discard changes</Button>
        <Button kind="primary" type="submit" busy={busy} disabled={!dirty} id="settings-save">Save changes</Button>
      </div>
    </form>
  );
}

function ProfileSection() {
  const state = useStore(settings);
  // Opening the section reads the settings again: the reply of the last save is what shows.
  useEffect(() => { settings.refresh(); }, []);
  useGate(state.error);
  if (state.value) return <ProfileForm key={state.value.revision} saved={state.value} />;
  if (state.status === 'error') {
    return <section class="card"><ErrorState error={state.error} retry={() => settings.refresh()} /></section>;
  }
  return <section class="card"><Loading /></section>;
}

const METHODS = [{ value: 'off', label: 'Off' }, { value: 'pin', label: 'PIN' }, { value: 'password', label: 'Password' }];
const idleLabel = (minutes) => (minutes === 60 ? '1 hour' : `${minutes} ${minutes === 1 ? 'minute' : 'minutes'}`);

function lockSummary(status) {
  if (status.method === 'off') return 'No app lock is set up: the workspace stays open while you are away.';
  const by = status.method === 'pin' ? 'your PIN' : 'your password';
  return `Talvorin locks after ${idleLabel(status.idleMinutes)} without activity and opens with ${by}.`;
}

function AppLockForm({ status, onSaved }) {
  const [form, setForm] = useState({ method: status.method, newSecret: '', confirmSecret: '', currentSecret: '',
    biometric: status.biometricEnabled, idleMinutes: status.idleMinutes });
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });
  const submit = async (event) => {
    event.preventDefault();
    setError(null);
    const problem = appLockFormProblem(form);
    if (problem) {
      setError({ field: problem.field, message: problem.message });
      return;
    }
    setBusy(true);
    try {
      const next = await saveAppLock(form);
      toast('App lock saved.');
      onSaved(next);
    } catch (failure) {
      // Typed secrets are never kept after an attempt.
      setForm((now) => ({ ...now, newSecret: '', confirmSecret: '', currentSecret: '' }));
      if (!handleGateError(failure)) setError({ field: appLockFieldFor(failure.message), message: errorMessage(failure) });
    } finally {
      setBusy(false);
    }
  };
  const errorFor = (field) => (error?.field === field ? error.message : null);
  const changed = form.method !== status.method || Boolean(form.newSecret) || (form.method !== 'off'
    && (form.biometric !== status.biometricEnabled || form.idleMinutes !== status.idleMinutes));
  const rule = SECRET_RULES[form.method];
  const current = SECRET_RULES[status.method];
  const pin = form.method === 'pin';
  const secretProps = (key) => ({
    type: 'password', autocomplete: 'new-password', value: form[key], onInput: set(key),
    inputMode: pin ? 'numeric' : undefined, maxLength: pin ? 8 : undefined,
  });
  return (
    <form class="card-body" onSubmit={submit} aria-label="App lock" data-method={status.method}>
      <p id="app-lock-summary">{lockSummary(status)}</p>
      <div class="field">
        <span class="label">Lock with</span>
        <Segmented label="Lock with" value={form.method} options={METHODS}
          onChange={(method) => { setForm({ ...form, method, newSecret: '', confirmSecret: '' }); setError(null); }} />
      </div>
      {rule && (
        <div class="grid-2">
          {/* With the method kept, an empty field keeps the stored secret: the hint says so. */}
          <TextField id="app-lock-secret" label={needsNewSecret(form, status) ? capital(rule.label) : `New ${rule.label}`}
            hint={needsNewSecret(form, status) ? rule.hint : `${rule.hint} Leave it empty to keep your ${rule.label}.`}
            error={errorFor('secret')} {...secretProps('newSecret')} />
          <TextField id="app-lock-confirm" label={`Type the ${rule.label} again`} error={errorFor('confirm')}
            disabled={!form.newSecret} {...secretProps('confirmSecret')} />
        </div>
      )}
      {form.method !== 'off' && (
        <div class="grid-2">
          <Field id="app-lock-idle" label="Lock after">
            <select id="app-lock-idle" value={form.idleMinutes}
              onChange={(event) => setForm({ ...form, idleMinutes: Number(event.currentTarget.value) })}>
              {IDLE_MINUTES.map((m) => <option key={m} value={m}>{idleLabel(m)} without activity</option>)}
            </select>
          </Field>
          {status.touchIdAvailable && (
            <label class="check-row check-field">
              <input type="checkbox" id="app-lock-fingerprint" checked={form.biometric}
                onChange={(event) => setForm({ ...form, biometric: event.currentTarget.checked })} />
              <span>Unlock with fingerprint</span>
            </label>
          )}
        </div>
      )}
      {current && (
        <div class="grid-2">
          <TextField id="app-lock-current" label={`Current ${current.label}`} autocomplete="off" type="password"
            value={form.currentSecret} onInput={set('currentSecret')} error={errorFor('current')}
            hint="Or leave it empty and confirm with your computer account password." />
        </div>
      )}
      {!current && <p class="hint">You confirm the change with your computer account password.</p>}
      {error && !error.field && <Refusal error={error} id="app-lock-error" />}
      {busy && !form.currentSecret && <p class="meta" role="status">Confirm with your computer account password in the dialog that opens.</p>}
      <div class="row form-actions">
        <Button kind="primary" type="submit" busy={busy} disabled={!changed} id="app-lock-save">Save app lock</Button>
      </div>
    </form>
  );
}

const capital = (word) => word.charAt(0).toUpperCase() + word.slice(1);

function AppLockCard({ onSaved }) {
  const status = useLoad(() => getAppLockStatus());
  const saved = (next) => { status.set(next); onSaved(); };
  useGate(status.error);
  return (
    <section class="card" aria-labelledby="app-lock-title" id="app-lock">
      <div class="card-head"><h2 id="app-lock-title">App lock</h2>
        {status.status === 'ready' && <span class={`badge ${status.value.method === 'off' ? 'badge-neutral' : 'badge-success'}`}>
          <Icon name={status.value.method === 'off' ? 'info' : 'lock'} size={14} />
          {status.value.method === 'off' ? 'Off' : status.value.method === 'pin' ? 'PIN' : 'Password'}</span>}
      </div>
      {status.status === 'loading' && <Loading />}
      {status.status === 'error' && <ErrorState error={status.error} retry={status.retry} />}
      {status.status === 'ready' && <AppLockForm key={JSON.stringify(status.value)} status={status.value} onSaved={saved} />}
    </section>
  );
}

const when = (ms) => (ms === null ? 'Time unknown' : fullDateTime(new Date(ms)));

function Verification({ verification }) {
  if (!verification) return null;
  if (verification.state === 'altered') {
    return <p class="callout callout-danger" role="alert" id="activity-verification"><Icon name="circle-alert" size={16} />This activity log has been altered.</p>;
  }
  return (
    <p class="row" id="activity-verification" data-state="verified">
      <span class="badge badge-success"><Icon name="shield-check" size={14} />Verified</span>
      <span class="meta">Checked {when(verification.checkedAtMs)}; the newest entry is number {verification.headSequence}.</span>
    </p>
  );
}

function ActivityLogCard({ log }) {
  const state = useStore(log);
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState(null);
  useEffect(() => { log.load(); }, []);
  useGate(state.error ?? state.actionError ?? exportError);
  const exportLog = async () => {
    setExporting(true);
    setExportError(null);
    try {
      if ((await exportActivityLog()) === 'saved') toast('Activity log exported.');
    } catch (error) {
      setExportError(error);
    } finally {
      setExporting(false);
    }
  };
  return (
    <section class="card" aria-labelledby="activity-title" id="activity-log">
      <div class="card-head"><h2 id="activity-title">Activity log</h2>
        <Button size="sm" icon="shield-check" busy={state.verifying} disabled={state.status !== 'ready'} onClick={() => log.verify()}
          id="activity-verify">Verify</Button>
        <Button size="sm" icon="file-down" busy={exporting} disabled={state.status !== 'ready'} onClick={exportLog} id="activity-export">
          Export CSV</Button>
      </div>
      <div class="card-body">
        <p class="meta">A sealed record of sign-ins, unlocks and changes to records. Verifying checks that no entry was changed.</p>
        <Verification verification={state.verification} />
        {(state.actionError || exportError) && <Refusal error={state.actionError ?? exportError} id="activity-error" />}
      </div>
      {state.status === 'loading' && <Loading />}
      {state.status === 'error' && <ErrorState error={state.error} retry={() => log.load()} />}
      {state.status === 'ready' && state.rows.length > 0 && (
        <ol class="rows activity-rows" aria-label="Activity log entries">
          {state.rows.map((row) => (
            <li key={row.sequence} class="activity-row" data-sequence={row.sequence}>
              <time class="meta">{when(row.atMs)}</time>
              <strong>{row.label}</strong>
              <span class="meta">{row.objectName ?? (row.objectKind === 'workspace' ? '' : capital(row.objectKind))}</span>
            </li>
          ))}
        </ol>
      )}
      {state.status === 'ready' && state.rows.length === 0 && state.verification?.state !== 'altered' && (
        <p class="quiet">No entries yet.</p>
      )}
      {state.nextCursor && (
        <div class="card-foot row"><Button size="sm" busy={state.loadingMore} onClick={() => log.more()} id="activity-more">
          Show older entries</Button></div>
      )}
    </section>
  );
}

// A change of the app lock is itself logged: the log is read again after it.
function SecuritySection() {
  const log = useMemo(createActivityLog, []);
  return <><AppLockCard onSaved={() => log.load()} /><ActivityLogCard log={log} /></>;
}

function AppearanceSection() {
  const [choice, setChoice] = useState(appearance());
  const labels = { system: 'Same as system', light: 'Light', dark: 'Dark' };
  return (
    <section class="card" aria-labelledby="appearance-title">
      <h3 id="appearance-title">Appearance</h3>
      <div class="card-body">
        <Segmented label="Appearance" value={choice} options={APPEARANCES.map((value) => ({ value, label: labels[value] }))}
          onChange={(value) => { setAppearance(value); setChoice(value); }} />
        <p class="hint">Kept on this computer.</p>
      </div>
    </section>
  );
}

function AccountSection() {
  const status = useStore(account);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [linkError, setLinkError] = useState(null);
  const leave = async () => {
    setBusy(true);
    setError(null);
    try {
      await signOut();
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const manage = async () => {
    setLinkError(null);
    try { await openWebsite('https://id.talvorin.app/account'); } catch (failure) { setLinkError(failure); }
  };
  const signedIn = status?.status === 'signedIn' ? status : null;
  return (
    <section class="card" aria-labelledby="account-title">
      <h3 id="account-title">Account</h3>
      <div class="card-body">
        {signedIn && (
          <dl class="facts" id="account-details">
            <div><dt>Name</dt><dd>{signedIn.name}</dd></div>
            <div><dt>Email</dt><dd>{signedIn.email}</dd></div>
          </dl>
        )}
        <p class="meta">Signing out closes the workspace. Your records stay encrypted on this computer.</p>
        <Refusal error={linkError} id="account-link-error" />
        <div class="row">
          <Button icon="external-link" onClick={manage}>Manage account</Button>
          <Button kind="danger-ghost" icon="log-out" onClick={() => { setError(null); setConfirming(true); }} id="sign-out">Sign out…</Button>
        </div>
      </div>
      <Dialog open={confirming} title="Sign out of Talvorin?" onClose={() => setConfirming(false)}
        actions={<>
          <Button autofocus onClick={() => setConfirming(false)}>Stay signed in</Button>
          <Button kind="danger" busy={busy} onClick={leave} id="sign-out-confirm">Sign out</Button>
        </>}>
        <p>The workspace closes and stays encrypted on this computer. Sign in again to open it.</p>
        {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      </Dialog>
    </section>
  );
}

export function Settings() {
  const { query } = useLocation();
  const section = SECTIONS.some(([key]) => key === query.section) ? query.section : 'profile';
  return (
    <section class="screen" data-screen="settings" data-section={section} id="screen">
      <header class="screen-head"><div><h1>Settings</h1></div></header>
      <div class="settings-layout">
        <nav class="settings-nav" aria-label="Settings sections">
          {SECTIONS.map(([key, label, icon]) => (
            <a key={key} href={`/settings?section=${key}`} class={`nav-link ${key === section ? 'current' : ''}`}
              aria-current={key === section ? 'page' : undefined} id={`settings-${key}`}>
              <Icon name={icon} /><span>{label}</span>
            </a>
          ))}
        </nav>
        <div class="stack-lg settings-body">
          {section === 'profile' && <ProfileSection />}
          {section === 'notes' && <NotesSection />}
          {section === 'voice' && <VoiceSection />}
          {section === 'vocabulary' && <VocabularySection />}
          {section === 'learning' && <LearningSection />}
          {section === 'assistant' && <AssistantSection />}
          {section === 'security' && <SecuritySection />}
          {section === 'backups' && <BackupsSection />}
          {section === 'appearance' && <AppearanceSection />}
          {section === 'account' && <AccountSection />}
          {section === 'partners' && <PartnersSection />}
          {section === 'updates' && <UpdateSettingsCard />}
        </div>
      </div>
    </section>
  );
}
