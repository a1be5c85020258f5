// The shell's update banner and the install confirmation dialog.
import { useEffect, useState } from 'preact/hooks';

import { useStore } from '../hooks.js';
import {
  answerInstallConfirmation, checkForUpdate, closeInstallConfirmation, dismissUpdate, installConfirmation, installUpdate, update,
  updateActionError,
} from '../stores/update.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog } from '../ui/primitives.jsx';
import { fullDateTime } from '../dates.js';

const WAITING = {
  recording: 'The update waits until the recording ends.',
  job: 'The update waits until background jobs finish.',
  backup: 'The update waits until the backup finishes.',
  unsaved: 'The update waits for your answer before it installs.',
};

const megabytes = (value) => Math.round(value / (1024 * 1024)).toLocaleString('en-GB');

// What the banner says for a view, or null when there is nothing to tell (idle, a check in
// progress or just finished: those belong to the settings screen).
export function updateBanner(view) {
  switch (view?.state) {
    case 'available': return { tone: 'accent', icon: 'download', text: `Talvorin ${view.version} is available.` };
    case 'waiting': return { tone: 'accent', icon: 'clock', text: WAITING[view.reason] };
    case 'downloading': return {
      tone: 'accent', icon: 'loader-circle',
      text: view.total ? `Downloading the update: ${megabytes(view.done)} of ${megabytes(view.total)} MB.` : 'Downloading the update…',
    };
    case 'verifying': return { tone: 'accent', icon: 'loader-circle', text: 'Checking the update…' };
    case 'installing': return { tone: 'accent', icon: 'loader-circle', text: 'Installing the update…' };
    case 'restarting': return { tone: 'accent', icon: 'loader-circle', text: 'Talvorin is restarting to finish the update.' };
    // A check that failed (no release host in this build, no connection) is told on Settings ›
    // Updates only: nothing was offered, so nothing is wrong on every screen.
    case 'failed': return view.stage === 'check' ? null : { tone: 'danger', icon: 'circle-alert', text: view.message };
    default: return null;
  }
}

export function UpdateBanner() {
  const view = useStore(update).value;
  const refused = useStore(updateActionError);
  const asking = Boolean(useStore(installConfirmation));
  const banner = updateBanner(view);
  if (!banner) return null;
  // An offer can be installed or hidden; a failure can be hidden, or tried again with the same release.
  const offered = view.state === 'available';
  const failed = view.state === 'failed';
  // After "Keep working" the install waits for the user to ask again; the dialog is closed then.
  const resumable = view.state === 'waiting' && view.reason === 'unsaved' && !asking;
  return (
    <div class={`callout callout-${banner.tone} update-banner`} role="status" id="update-banner">
      <Icon name={banner.icon} size={16} class={banner.icon === 'loader-circle' ? 'spin-slow' : ''} />
      <span class="update-banner-text">{refused ? refused.message : banner.text}</span>
      {(offered || resumable || (failed && view.stage !== 'check')) && (
        <Button kind="primary" size="sm" id="update-install" onClick={installUpdate}>{failed ? 'Try again' : 'Install'}</Button>
      )}
      {(offered || failed) && (
        <Button kind="ghost" size="sm" icon="x" aria-label="Hide the update" id="update-dismiss"
          onClick={() => dismissUpdate(view.version ?? '')} />
      )}
      {view.state === 'downloading' && (
        <Button kind="ghost" size="sm" id="update-cancel" onClick={() => dismissUpdate('')}>Cancel</Button>
      )}
    </div>
  );
}

export function UpdateConfirmation() {
  const open = useStore(installConfirmation);
  // Esc is the safe answer while the question is open; after a refusal it only closes.
  const dismiss = () => (open?.error ? closeInstallConfirmation() : answerInstallConfirmation(false));
  return (
    <Dialog open={Boolean(open)} title="Install the update now?" onClose={dismiss}
      actions={open?.stale
        ? <Button kind="primary" autofocus onClick={closeInstallConfirmation}>Close</Button>
        : <>
          <Button autofocus disabled={open?.busy} onClick={() => answerInstallConfirmation(false)}>Keep working</Button>
          <Button kind="primary" busy={open?.busy} onClick={() => answerInstallConfirmation(true)}>Install and restart</Button>
        </>}>
      <p>The update is downloaded and checked. Installing closes Talvorin and opens it again; your workspace stays encrypted.</p>
      {open?.error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{open.error.message}</p>}
    </Dialog>
  );
}

// What the settings card says about the last check; the banner carries everything after an offer.
export function updateStatusLine(view) {
  switch (view?.state) {
    case 'checking': return 'Checking for updates…';
    case 'upToDate': return `Talvorin is up to date. Checked ${fullDateTime(new Date(view.checked_at))}.`;
    case 'failed': return view.message;
    case 'available': return `Talvorin ${view.version} is available.`;
    case undefined: case 'idle': return 'Talvorin checks for updates a minute after it starts and every six hours.';
    default: return updateBanner(view)?.text ?? '';
  }
}

export function UpdateSettingsCard() {
  const view = useStore(update).value;
  const [busy, setBusy] = useState(false);
  useEffect(() => { update.refresh(); }, []);
  const check = async () => {
    setBusy(true);
    try { await checkForUpdate(); } finally { setBusy(false); }
  };
  return (
    <section class="card" aria-labelledby="updates-title" id="updates">
      <div class="card-head"><h2 id="updates-title">Updates</h2>
        <Button size="sm" icon="rotate-cw" busy={busy} onClick={check} id="update-check">Check for updates</Button>
      </div>
      <div class="card-body">
        <p class="hint" id="update-status" role="status">{updateStatusLine(view)}</p>
      </div>
    </section>
  );
}
