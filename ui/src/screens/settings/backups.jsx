// Settings, backups: the backup folder, automatic backups, the last result and Back up now; the
// recovery key (create, show and print, save, replace, confirmed with two of its groups); restoring
// the workspace from a backup file (choose, prove with the key, preview, type to confirm).
import { useEffect, useMemo, useState } from 'preact/hooks';
import { useLoad, useStore } from '../../hooks.js';
import { backupDate, backupJob, backupTime, createBackups, createRecoveryStep, createRestore } from '../../stores/backups.js';
import { jobs, reloadWorkspace } from '../../stores/workspace.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Dialog, ErrorState, Field, Loading, Progress, Refusal, toast } from '../../ui/primitives.jsx';
import { getAppLockStatus } from '../../stores/settings.js';
import { fullDateTime } from '../../dates.js';

const errorAt = (state, at) => (state.error?.at === at ? state.error.error : null);

function LastBackup({ settings, job }) {
  if (job && !['Completed', 'Failed', 'Cancelled'].includes(job.status)) {
    return (
      <div class="stack backup-progress" id="backup-progress">
        <p class="row"><Icon name="loader-circle" class="spin" size={16} /><strong>Backing up…</strong>
          <span class="meta">{job.status === 'Queued' ? (job.stage ?? 'Queued') : job.detail || job.stage}</span></p>
        <Progress value={job.status === 'Queued' ? null : job.progress} label="Backup progress" />
      </div>
    );
  }
  if (job?.status === 'Failed') {
    return <p class="row status-danger" id="backup-result" data-state="failed"><Icon name="circle-alert" size={16} />
      <strong>Backup failed.</strong> <span>{job.error}</span></p>;
  }
  if (settings.lastSuccessAtMs === null) {
    return <p class="row status-warning" id="backup-result" data-state="none"><Icon name="triangle-alert" size={16} />
      <strong>No backup yet.</strong></p>;
  }
  return (
    <p class={`row ${settings.overdue ? 'status-warning' : 'status-success'}`} id="backup-result"
      data-state={settings.overdue ? 'overdue' : 'verified'}>
      <Icon name={settings.overdue ? 'triangle-alert' : 'circle-check'} size={16} />
      <strong>{settings.overdue ? 'No backup in the last seven days.' : 'Backup verified.'}</strong>
      <span>{backupTime(settings.lastSuccessAtMs)}</span>
    </p>
  );
}

// What automatic backups still wait for, when they are on and can't run yet.
export function automaticWaitsFor(settings) {
  const missing = [!settings.destinationName && 'a backup folder', !settings.recoveryKeyConfigured && 'a recovery key'].filter(Boolean);
  return missing.length ? `Automatic backups start once there is ${missing.join(' and ')}.` : null;
}

function BackupsCard({ backups, state, onCheck }) {
  const jobState = useStore(jobs);
  const job = backupJob(jobState.value, state.startedId);
  const running = job && !['Completed', 'Failed', 'Cancelled'].includes(job.status);
  const { settings } = state;
  return (
    <section class="card" aria-labelledby="backups-title" id="backups-card">
      <div class="card-head"><h2 id="backups-title">Backups</h2><span class="meta">Encrypted copies of the whole workspace</span></div>
      <div class="setting-row">
        <div class="grow">
          <span class="label">Backup folder</span>
          <p class="row folder-name" id="backup-folder">
            <Icon name="folder" size={16} />
            {settings.destinationName ? <strong>{settings.destinationName}</strong> : <span class="meta">No folder chosen yet</span>}
          </p>
          <Refusal error={errorAt(state, 'folder')} id="backup-folder-error" />
        </div>
        <Button busy={state.busy === 'folder'} onClick={() => backups.chooseFolder()} id="backup-choose-folder">
          {settings.destinationName ? 'Change folder…' : 'Choose folder…'}</Button>
      </div>
      <div class="setting-row">
        <label class="toggle" for="backup-automatic">
          <input type="checkbox" role="switch" id="backup-automatic" checked={settings.automatic}
            disabled={state.busy === 'automatic'} aria-describedby="backup-automatic-hint"
            onChange={(event) => backups.setAutomatic(event.currentTarget.checked)} />
          <span class="toggle-track" aria-hidden="true" />
        </label>
        <div class="grow">
          <label class="label-strong" for="backup-automatic">Back up automatically</label>
          <p class="meta" id="backup-automatic-hint">Once a day, when no recording or background job is running. The ten newest
            backups in the folder are kept.</p>
          {settings.automatic && automaticWaitsFor(settings) && (
            <p class="row status-warning" id="backup-automatic-missing"><Icon name="triangle-alert" size={16} />
              <span>{automaticWaitsFor(settings)}</span></p>
          )}
          <Refusal error={errorAt(state, 'automatic')} id="backup-automatic-error" />
        </div>
      </div>
      <div class="setting-row">
        <div class="grow">
          <span class="label">Last backup</span>
          <LastBackup settings={settings} job={job} />
          <Refusal error={errorAt(state, 'backup')} id="backup-now-error" />
        </div>
        <div class="row row-end">
          {settings.lastSuccessAtMs !== null && <Button kind="ghost" onClick={onCheck} id="restore-check">Check a backup…</Button>}
          <Button kind="primary" icon="hard-drive" busy={state.busy === 'backup' || running} onClick={() => backups.backUpNow()}
            id="backup-now">Back up now</Button>
        </div>
      </div>
    </section>
  );
}

// The key as it is written down: thirteen numbered groups and the check group.
function KeyGroups({ text }) {
  const groups = text.split('-');
  return (
    <ol class="key-groups" id="recovery-key-text" aria-label="Recovery key" data-key={text}>
      {groups.map((group, index) => (
        <li key={index} class={index === groups.length - 1 ? 'key-check' : ''}>
          <span class="key-index">{index === groups.length - 1 ? 'check' : index + 1}</span>
          <span class="key-group">{group}</span>
        </li>
      ))}
    </ol>
  );
}

function RecoveryKeyDialog({ step, state }) {
  const [secret, setSecret] = useState('');
  const [answers, setAnswers] = useState(['', '']);
  const open = state.phase !== 'closed' && state.phase !== 'done';
  useEffect(() => { if (state.phase === 'secret') setSecret(''); if (state.phase === 'confirm') setAnswers(['', '']); }, [state.phase]);
  const replacing = state.action === 'rotate';
  const creating = state.action === 'create' || replacing;
  const title = { secret: replacing ? 'Create a replacement key' : 'Show the recovery key', opening: 'Recovery key',
    failed: 'Recovery key', key: creating ? 'Write down your new recovery key' : 'Your recovery key',
    confirm: 'Confirm the recovery key' }[state.phase] ?? 'Recovery key';
  const groups = state.reveal?.confirmationGroups;
  const lockLabel = state.lockMethod === 'pin' ? 'PIN' : 'password';
  let body;
  let actions;
  if (state.phase === 'secret') {
    body = (
      <>
        <p>Enter your app lock {lockLabel} to {replacing ? 'create a replacement key' : 'show the key'}.</p>
        <Field id="recovery-secret" label={`App lock ${lockLabel}`} error={state.error?.message}>
          <input id="recovery-secret" type="password" autocomplete="off" autofocus value={secret}
            inputMode={state.lockMethod === 'pin' ? 'numeric' : undefined}
            aria-invalid={state.error ? 'true' : undefined} aria-describedby={state.error ? 'recovery-secret-error' : undefined}
            onInput={(event) => setSecret(event.currentTarget.value)} />
        </Field>
      </>
    );
    actions = <><Button onClick={() => step.close()}>Cancel</Button>
      <Button kind="primary" type="submit" disabled={!secret} id="recovery-secret-submit"
        onClick={() => { const typed = secret; setSecret(''); step.submitSecret(typed); }}>Continue</Button></>;
  } else if (state.phase === 'opening') {
    body = <Loading label={state.action === 'create' ? 'Creating a recovery key…' : 'Confirm with your computer account password in the dialog that opens.'} />;
    actions = <Button autofocus onClick={() => step.close()}>Cancel</Button>;
  } else if (state.phase === 'failed') {
    body = <Refusal error={state.error} id="recovery-error" />;
    actions = <Button autofocus onClick={() => step.close()}>Close</Button>;
  } else if (state.phase === 'key') {
    body = (
      <>
        <p>{creating ? 'Print it or save it to a file, and keep it away from this computer. Next, you type back two of its groups.'
          : 'Every backup is locked with this key. Keep it on paper or in a file away from this computer.'}</p>
        {replacing && <p class="callout callout-warning"><Icon name="triangle-alert" size={16} />
          <span>Backups made before the replacement still need the old key.</span></p>}
        <KeyGroups text={state.reveal.key} />
        <div class="row">
          <Button icon="printer" busy={state.busy === 'print_recovery_key'} onClick={() => step.output('print_recovery_key')}
            id="recovery-print">Print…</Button>
          <Button icon="save" busy={state.busy === 'save_recovery_key'} onClick={() => step.output('save_recovery_key')}
            id="recovery-save">Save to a file…</Button>
          {state.kept.length > 0 && <span class="badge badge-success" id="recovery-kept"><Icon name="circle-check" size={14} />
            {state.kept.includes('print_recovery_key') && state.kept.includes('save_recovery_key') ? 'Printed and saved'
              : state.kept.includes('print_recovery_key') ? 'Printed' : 'Saved'}</span>}
        </div>
        <Refusal error={state.error} id="recovery-error" />
      </>
    );
    actions = groups
      ? <><Button onClick={() => step.close()}>Cancel</Button>
        <Button kind="primary" autofocus onClick={() => step.toConfirmation()} id="recovery-next">I've written it down</Button></>
      : <Button kind="primary" autofocus onClick={() => step.close()} id="recovery-done">Done</Button>;
  } else if (state.phase === 'confirm') {
    const problem = state.error?.code === 'validation' ? state.error.message : null;
    body = (
      <>
        <p>Type group {groups[0]} and group {groups[1]} of the key, as you wrote them down.</p>
        <div class="grid-2">
          {[0, 1].map((i) => (
            <Field key={i} id={`recovery-group-${i + 1}`} label={`Group ${groups[i]}`} error={i === 1 ? problem : null}>
              <input id={`recovery-group-${i + 1}`} class="mono" autocomplete="off" spellcheck={false} maxLength={4} autofocus={i === 0}
                value={answers[i]} aria-invalid={problem ? 'true' : undefined}
                aria-describedby={problem && i === 1 ? 'recovery-group-2-error' : undefined}
                onInput={(event) => { const next = [...answers]; next[i] = event.currentTarget.value; setAnswers(next); }} />
            </Field>
          ))}
        </div>
        {!problem && <Refusal error={state.error} id="recovery-error" />}
      </>
    );
    actions = <><Button onClick={() => step.backToKey()} id="recovery-back">Show the key again</Button>
      <Button kind="primary" type="submit" busy={state.busy === 'confirm'} disabled={answers.some((a) => !a.trim())}
        onClick={() => step.confirm(answers)} id="recovery-confirm">Save key</Button></>;
  }
  return (
    <Dialog open={open} title={title} onClose={() => step.close()} actions={actions} wide={state.phase === 'key'}>
      <div class="stack">{body}</div>
    </Dialog>
  );
}

function RecoveryKeyCard({ settings, onSaved, lockMethod }) {
  const step = useMemo(() => createRecoveryStep({ onSaved }), []);
  const state = useStore(step);
  // An open step is forgotten when the section is left.
  useEffect(() => () => { step.close(); }, []);
  useEffect(() => {
    if (state.phase === 'done') {
      toast('Recovery key saved.');
      step.close();
    }
  }, [state.phase]);
  const configured = settings.recoveryKeyConfigured;
  return (
    <section class="card" aria-labelledby="recovery-title" id="recovery-card" data-configured={configured ? 'true' : 'false'}>
      <div class="card-head"><h2 id="recovery-title">Recovery key</h2>
        {configured ? <span class="badge badge-success"><Icon name="circle-check" size={14} />Saved</span>
          : <span class="badge badge-warning"><Icon name="triangle-alert" size={14} />Not set up</span>}
      </div>
      <div class="card-body">
        <div class="row key-intro">
          <div class="disc"><Icon name="key-round" size={20} /></div>
          <p class="grow">Every backup is locked with this key. Keep it on paper or in a file away from this computer: without it,
            no backup can be restored.</p>
        </div>
        <p class="callout"><Icon name="info" size={16} />
          <span>{configured ? `Showing the key asks for your ${lockMethod === 'pin' ? 'PIN' : lockMethod === 'password' ? 'app lock password' : 'computer account password'} first. `
            : 'Backups need a recovery key. '}A new key is saved only after you type back two of its groups, so you know it is
            written down correctly.</span></p>
        <div class="row">
          {configured ? (
            <>
              <Button icon="printer" onClick={() => step.open('reveal', lockMethod)} id="recovery-show">Show and print…</Button>
              <Button kind="ghost" onClick={() => step.open('rotate', lockMethod)} id="recovery-rotate">Create a replacement…</Button>
            </>
          ) : <Button kind="primary" icon="key-round" onClick={() => step.open('create')} id="recovery-create">Create recovery key…</Button>}
        </div>
      </div>
      <RecoveryKeyDialog step={step} state={state} />
    </section>
  );
}

// "14 December, 08:12"
const afterDate = (ms) => fullDateTime(new Date(ms));

const COUNTS = [['clients', 'clients', 'client'], ['sessions', 'sessions', 'session'], ['notes', 'note versions', 'note version']];

function RestorePreviewView({ preview }) {
  return (
    <>
      <div class="chosen-file">
        <Icon name="archive" size={20} />
        <div>
          <strong>Chosen backup</strong>
          <p class="row status-success"><Icon name="circle-check" size={14} />Recovery key accepted · backup checked</p>
        </div>
      </div>
      <p class="row" id="restore-made"><Icon name="calendar-clock" size={16} />Backup made <strong>{backupDate(preview.createdAtMs)}</strong></p>
      <dl class="count-tiles" id="restore-counts">
        {COUNTS.map(([key, many, one]) => (
          <div key={key} data-count={key}><dt class="num">{preview[key].toLocaleString('en-GB')}</dt><dd>{preview[key] === 1 ? one : many}</dd></div>
        ))}
      </dl>
    </>
  );
}

function RestoreDialog({ restore, state }) {
  const [key, setKey] = useState('');
  const [typed, setTyped] = useState('');
  const open = state.step !== 'closed';
  useEffect(() => { if (state.step === 'key') setKey(''); if (state.step === 'preview') setTyped(''); }, [state.step, state.id]);
  const checking = state.mode === 'check';
  // A check passes the same three steps as a restore: the file, its key, what it holds.
  const total = 3;
  const number = { choose: 1, key: 2, preview: 3, restoring: 3 }[state.step];
  const title = { choose: checking ? 'Check a backup' : 'Restore from a backup', key: "Enter the backup's recovery key",
    preview: checking ? 'The backup can be restored' : 'Replace this workspace with the backup?', restoring: 'Restoring the workspace…' }[state.step];
  let body;
  let actions;
  if (state.step === 'choose') {
    body = (
      <>
        <p>{checking ? 'Choose a backup file to prove that it opens with its recovery key. Nothing in this workspace changes.'
          : 'Choose a Talvorin backup file. Next, you enter its recovery key and see what it holds before anything is replaced.'}</p>
        <Refusal error={state.error} id="restore-error" />
      </>
    );
    actions = <><Button onClick={() => restore.close()}>Cancel</Button>
      <Button kind="primary" icon="folder" autofocus busy={state.busy === 'choose'} onClick={() => restore.choose()} id="restore-choose">
        Choose backup file…</Button></>;
  } else if (state.step === 'key') {
    const problem = state.error?.message;
    body = (
      <>
        <div class="chosen-file"><Icon name="archive" size={20} /><div><strong>Backup file chosen</strong>
          <Button kind="ghost" size="sm" onClick={() => restore.choose()} id="restore-choose-again">Choose another…</Button></div></div>
        <Field id="restore-key" label="Recovery key" error={problem} hint="The 14 groups of four characters, as printed or saved.">
          <textarea id="restore-key" class="mono key-input" rows={2} autocomplete="off" spellcheck={false} autofocus value={key}
            aria-invalid={problem ? 'true' : undefined} aria-describedby={problem ? 'restore-key-error' : 'restore-key-hint'}
            onInput={(event) => setKey(event.currentTarget.value)} />
        </Field>
      </>
    );
    actions = <><Button onClick={() => restore.close()}>Cancel</Button>
      <Button kind="primary" type="submit" disabled={!key.trim()} busy={state.busy === 'verify'}
        onClick={() => { restore.verify(key); }} id="restore-verify">Check backup</Button></>;
  } else if (state.step === 'preview' || state.step === 'restoring') {
    const ready = typed.trim().toLowerCase() === 'restore';
    body = (
      <>
        <RestorePreviewView preview={state.preview} />
        {checking ? <p>This backup opens with its key. Nothing in this workspace was changed.</p> : (
          <>
            <p>Everything now in this workspace is replaced, and work from after {afterDate(state.preview.createdAtMs)} is lost.
              Talvorin locks, restores and opens again.</p>
            <Field id="restore-confirm-text" label="Type restore to confirm">
              <input id="restore-confirm-text" autocomplete="off" spellcheck={false} autofocus value={typed}
                disabled={state.step === 'restoring'} onInput={(event) => setTyped(event.currentTarget.value)} />
            </Field>
            {state.step === 'restoring' && <p class="row meta" role="status"><Icon name="loader-circle" class="spin" size={16} />
              Restoring. Talvorin opens again when it is done.</p>}
          </>
        )}
        <Refusal error={state.error} id="restore-error" />
      </>
    );
    actions = checking
      ? <Button kind="primary" autofocus onClick={() => restore.close()} id="restore-done">Done</Button>
      : <><Button autofocus disabled={state.step === 'restoring'} onClick={() => restore.close()}>Cancel</Button>
        <Button kind="danger" type="submit" icon="archive-restore" disabled={!ready} busy={state.step === 'restoring'}
          onClick={() => restore.confirm()} id="restore-confirm">Replace workspace</Button></>;
  }
  return (
    <Dialog open={open} title={title} onClose={() => restore.close()} actions={actions}
      eyebrow={<span id="restore-step" data-step={state.step}>{checking ? 'Check' : 'Restore'} · step {number} of {total}</span>}>
      <div class="stack">{body}</div>
    </Dialog>
  );
}

function RestoreCard({ restore }) {
  const state = useStore(restore);
  return (
    <section class="card restore-card" aria-labelledby="restore-title" id="restore-card">
      <div class="setting-row">
        <Icon name="archive-restore" size={20} />
        <div class="grow">
          <h2 id="restore-title">Restore</h2>
          <p class="meta">Replace this workspace with a backup file. You need the backup’s recovery key.</p>
        </div>
        <Button onClick={() => restore.open('restore')} id="restore-open">Restore from a backup…</Button>
      </div>
      <RestoreDialog restore={restore} state={state} />
    </section>
  );
}

export function BackupsSection() {
  const backups = useMemo(createBackups, []);
  const state = useStore(backups);
  const lock = useLoad(() => getAppLockStatus());
  // One restore flow for the section: checking a backup from the backups card and restoring share it.
  const restore = useMemo(() => createRestore({
    onRestored: (preview) => {
      toast(`Workspace restored from the backup made ${backupDate(preview.createdAtMs)}.`);
      reloadWorkspace();
    },
  }), []);
  useEffect(() => {
    const stop = backups.watchJobs();
    backups.load();
    return () => { stop(); restore.close(); };
  }, []);
  if (state.loadError) return <section class="card"><ErrorState error={state.loadError} retry={() => backups.load()} /></section>;
  if (!state.settings) return <section class="card"><Loading /></section>;
  return (
    <>
      <BackupsCard backups={backups} state={state} onCheck={() => restore.open('check')} />
      <RecoveryKeyCard settings={state.settings} onSaved={() => backups.load()} lockMethod={lock.value?.method ?? 'off'} />
      <RestoreCard restore={restore} />
    </>
  );
}
