// Everything shown before the workspace is open: sign-in, waiting for the browser, opening, a vault
// that is not ready, the lock overlay and a failed start.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from './bridge.js';
import { lockReasonText, unlockPrompt } from './format.js';
import { useStore } from './hooks.js';
import { Licences, openLicences } from './screens/licences.jsx';
import {
  account, cancelSignIn, lockReason, openWorkspace, reopenSignInPage, retryUnlock, signInAddress, signInPhase, startSignIn, unlockWithBiometrics,
  unlockWithSecret, unlockWithSystemAuthentication,
} from './stores/workspace.js';
import { Icon } from './ui/icons.jsx';
import { Button, Field, Loading, toast } from './ui/primitives.jsx';
import { getAppLockStatus } from './stores/settings.js';
import { openWebsite, readSystemInfo } from './stores/system.js';

function Brand() {
  return <div class="brand"><span class="brand-mark" aria-hidden="true"><Icon name="rss" size={18} /></span><span>Talvorin</span></div>;
}

function GateCard({ children, screen, footer = null }) {
  return (
    <div class="gate" data-screen={screen} id="screen">
      <div class="gate-rings" aria-hidden="true" />
      <main class="gate-card">{children}</main>
      {footer}
    </div>
  );
}

// Below the sign-in card: the version, the product's help pages and the open-source licences.
function GateFooter() {
  const [version, setVersion] = useState(null);
  useEffect(() => {
    readSystemInfo().then((info) => setVersion(info.appVersion), () => {});
  }, []);
  const help = () => openWebsite('https://talvorin.app/').catch((error) => toast(errorMessage(error)));
  return (
    <footer class="gate-foot meta" id="gate-footer">
      {version && <><span id="gate-version">Version {version}</span><span aria-hidden="true">·</span></>}
      <button type="button" class="link-button" onClick={help} id="gate-help">Help</button>
      <span aria-hidden="true">·</span>
      <button type="button" class="link-button" onClick={openLicences} id="gate-licences">Licences</button>
      <Licences />
    </footer>
  );
}

export function SignIn({ gate }) {
  const [busy, setBusy] = useState(null);
  const go = async (intent) => {
    setBusy(intent);
    await startSignIn(intent);
    setBusy(null);
  };
  const error = gate.error;
  // A build without a sign-in service: the card says so and offers nothing to press.
  const unavailable = gate.unavailable;
  return (
    <GateCard screen="sign-in" footer={<GateFooter />}>
      <Brand />
      <p class="eyebrow">Private AI for therapy conversations</p>
      <h1>Welcome to Talvorin</h1>
      <p class="lead">Your Talvorin account handles sign-in. The desktop app manages your clinical records and vault keys.</p>
      {unavailable && (
        <p class="callout callout-danger" role="alert" id="no-sign-in-service">
          <Icon name="circle-alert" size={16} />{unavailable}
        </p>
      )}
      {!unavailable && (error || gate.notice) && (
        <p class={error ? 'callout callout-danger' : 'callout'} role={error ? 'alert' : 'status'}>
          <Icon name={error ? 'circle-alert' : 'info'} size={16} />{error ? errorMessage(error) : gate.notice}
        </p>
      )}
      <div class="stack">
        <Button kind="primary" size="lg" icon="log-in" busy={busy === 'signIn'} disabled={!!unavailable || busy === 'signIn'}
          onClick={() => go('signIn')} id="sign-in">Sign in</Button>
        <Button size="lg" busy={busy === 'createAccount'}
          disabled={!!unavailable || busy === 'createAccount'} onClick={() => go('createAccount')}
          id="create-account">Create an account</Button>
      </div>
      {!unavailable && <p class="hint with-icon"><Icon name="external-link" size={16} />Sign-in continues in your web browser, then returns here.</p>}
      <ul class="promises">
        <li><Icon name="shield-check" size={16} />Recordings, transcripts and notes stay on this computer.</li>
        <li><Icon name="activity" size={16} />Transcription and note drafting run on this device.</li>
        <li><Icon name="lock" size={16} />The workspace is encrypted; an app lock set in Settings locks it when idle.</li>
      </ul>
    </GateCard>
  );
}

export function SigningIn() {
  const phase = useStore(signInPhase);
  const address = useStore(signInAddress);
  const [error, setError] = useState(null);
  const reopen = () => reopenSignInPage().catch((e) => setError(e));
  return (
    <GateCard screen="signing-in">
      <Brand />
      <h1>{phase === 'finishing' ? 'Finishing sign-in…' : 'Continue in your browser'}</h1>
      <p class="lead" role="status">
        {phase === 'finishing' ? 'Talvorin is saving your sign-in on this computer.'
          : address ? 'Sign in at the address below in any browser. Talvorin continues when you return.'
            : 'Sign in on the page that opened in your web browser. Talvorin continues when you return.'}
      </p>
      <Loading label={phase === 'finishing' ? 'Finishing…' : 'Waiting for your browser…'} />
      {address && phase !== 'finishing' && <SignInAddress address={address} />}
      {error && <p class="callout callout-danger" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      <div class="row">
        <Button onClick={reopen} disabled={phase === 'finishing'} icon="external-link">Open the sign-in page again</Button>
        <Button kind="ghost" onClick={cancelSignIn} disabled={phase === 'finishing'}>Cancel</Button>
      </div>
    </GateCard>
  );
}

// No browser could be opened on this computer: the clinician opens the address in one of their own.
function SignInAddress({ address }) {
  const [copied, setCopied] = useState(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied('The sign-in address is copied. Paste it into your browser.');
    } catch {
      document.getElementById('sign-in-address')?.select();
      setCopied("The address couldn't be copied. It is selected: copy it with Ctrl+C.");
    }
  };
  return (
    <div class="stack">
      <p class="callout callout-warning" role="alert"><Icon name="triangle-alert" size={16} />
        Talvorin couldn't open a browser on this computer. Open this address in any browser to sign in.</p>
      <Field id="sign-in-address" label="Sign-in address">
        <input id="sign-in-address" readOnly value={address} onFocus={(e) => e.currentTarget.select()} />
      </Field>
      <div class="row">
        <Button icon="copy" onClick={copy} id="copy-sign-in-address">Copy</Button>
        {copied && <span class="meta" role="status">{copied}</span>}
      </div>
    </div>
  );
}

export function Opening() {
  const status = useStore(account);
  return (
    <GateCard screen="opening">
      <Brand />
      <h1>Opening your workspace</h1>
      {status?.status === 'signedIn' && <p class="lead">Signed in as {status.email}</p>}
      <Loading label="Unlocking the encrypted workspace…" />
    </GateCard>
  );
}

export function VaultNotReady({ vault }) {
  const [busy, setBusy] = useState(false);
  return (
    <GateCard screen="vault">
      <Brand />
      <h1>The workspace is not open</h1>
      <p class="callout callout-warning" role="alert"><Icon name="triangle-alert" size={16} />
        {vault.message ?? 'Talvorin could not open the workspace.'}</p>
      <Button kind="primary" icon="rotate-ccw" busy={busy} onClick={async () => { setBusy(true); await retryUnlock(); setBusy(false); }}>Try again</Button>
    </GateCard>
  );
}

export function StartFailed({ gate }) {
  const offline = /internet|reach/i.test(gate.error?.message ?? '');
  return (
    <GateCard screen="start-error">
      <Brand />
      <h1>{offline ? 'You appear to be offline' : 'Talvorin could not start'}</h1>
      <p class="callout callout-danger" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(gate.error)}</p>
      <Button kind="primary" icon="rotate-ccw" onClick={gate.retry} id="start-retry">Try again</Button>
    </GateCard>
  );
}

// The lock overlay: no records behind it (the stores were dropped), one secret field named after the
// configured method, no close. A status that cannot be read leaves the generic field. The field has
// the focus from the first frame, so digits typed straight after the lock land in it.
export function LockOverlay() {
  const field = useRef(null);
  const reason = useStore(lockReason);
  const signedIn = useStore(account);
  const [secret, setSecret] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  // Undefined until the status has answered, null when it could not be read.
  const [status, setStatus] = useState(undefined);
  useEffect(() => {
    let live = true;
    getAppLockStatus().then((value) => live && setStatus(value), () => live && setStatus(null));
    return () => { live = false; };
  }, []);
  const prompt = unlockPrompt(status);
  useEffect(() => {
    if (!busy && field.current && document.activeElement !== field.current) field.current.focus();
  }, [prompt.method, busy, error]);
  const submit = async (event) => {
    event.preventDefault();
    // What the field holds now: Enter straight after the last digit comes before that digit's redraw.
    // The button is never disabled for an empty field: a disabled default button would swallow that Enter.
    const typed = field.current?.value ?? secret;
    if (!typed || busy) return;
    setBusy(true);
    setError(null);
    try {
      await unlockWithSecret(typed);
      setSecret('');
      await openWorkspace();
    } catch (failure) {
      // A refused secret is not kept in the field: the next try is typed afresh.
      setSecret('');
      setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const pin = prompt.method === 'pin';
  const fingerprint = status?.biometricEnabled && status?.touchIdAvailable && !status?.requiresSystemAuthentication;
  const unlockBy = async (unlock) => {
    setError(null);
    try { await unlock(); await openWorkspace(); } catch (failure) { setError(failure); }
  };
  return (
    <div class="lock" data-screen="locked" id="screen">
      <div class="lock-skeleton" aria-hidden="true"><span /><span /><span /></div>
      <form class="lock-card" onSubmit={submit} aria-labelledby="lock-title" data-method={prompt.method ?? undefined}>
        <div class="disc"><Icon name="lock-keyhole" size={22} /></div>
        <h1 id="lock-title">Talvorin is locked</h1>
        <p id="lock-reason">{lockReasonText(reason, status)}</p>
        <label for="unlock-secret" id="unlock-label" class={prompt.field ? 'label' : 'sr-only'}>{prompt.label}</label>
        {prompt.field && (
          <div class={pin ? 'pin-cells' : 'secret-field'}>
            <input id="unlock-secret" ref={field} type="password" autocomplete="off" value={secret}
              inputMode={pin ? 'numeric' : undefined} maxLength={pin ? 8 : undefined} pattern={pin ? '[0-9]{8}' : undefined}
              aria-invalid={error ? 'true' : undefined} aria-describedby={error ? 'unlock-error' : undefined}
              onInput={(event) => setSecret(event.currentTarget.value)} />
            {/* One field drawn as a cell per digit: the digits typed so far as dots, the next one framed. */}
            {pin && Array.from({ length: 8 }, (_, i) => (
              <span key={i} aria-hidden="true" class={`pin-cell ${i < secret.length ? 'pin-cell-filled' : ''} ${i === Math.min(secret.length, 7) ? 'pin-cell-next' : ''}`} />
            ))}
          </div>
        )}
        {error && <p class="field-error" id="unlock-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
        {prompt.field && <Button kind="primary" type="submit" busy={busy}>Unlock</Button>}
        {fingerprint && <Button kind="ghost" icon="fingerprint" onClick={() => unlockBy(unlockWithBiometrics)}>Use fingerprint</Button>}
        <Button kind={prompt.field ? 'ghost' : 'primary'} icon="key-round" onClick={() => unlockBy(unlockWithSystemAuthentication)}>
          Use system authentication</Button>
        {signedIn?.status === 'signedIn' && (
          <p class="meta with-icon lock-account" id="lock-account"><Icon name="shield-check" size={16} />Signed in as {signedIn.name || signedIn.email}</p>
        )}
      </form>
    </div>
  );
}
