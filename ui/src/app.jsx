// The page: the gate until the workspace is open, then the shell (sidebar, top bar, jobs panel,
// recording pill) around the routed screens, with the quit guard, about dialog and shortcuts.
import { LocationProvider, Route, Router, useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from './bridge.js';
import { clock } from './format.js';
import { LockOverlay, Opening, SignIn, SigningIn, StartFailed, VaultNotReady } from './gate.jsx';
import { useStore } from './hooks.js';
import { Clients } from './screens/clients.jsx';
import { Dashboard } from './screens/dashboard.jsx';
import { JobsPanel } from './screens/jobs.jsx';
import { NewSession } from './screens/new-session.jsx';
import { Sessions } from './screens/sessions.jsx';
import { SessionDetail } from './screens/session.jsx';
import { Licences, openLicences } from './screens/licences.jsx';
import { Help } from './screens/help.jsx';
import { Assistant } from './screens/assistant.jsx';
import { Settings } from './screens/settings/settings.jsx';
import { SearchOverlay, searchOpen } from './screens/search.jsx';
import { RecoveryNoticeBanner } from './screens/recovery-notice.jsx';
import { UpdateBanner, UpdateConfirmation } from './screens/update.jsx';
import { SHORTCUTS, actionFor, desktopBindings, label } from './shortcuts.js';
import { account, clients, gate, handleGateError, jobs, lockNow, lockPage, quitRequested, recording, sessions, settings } from './stores/workspace.js';
import { Icon } from './ui/icons.jsx';
import { Button, Dialog, Kbd, Toaster, toast } from './ui/primitives.jsx';
import { cycleAppearance } from './appearance.js';
import { downloadWaits, retryScheduled } from './model-readiness.js';
import { focusView } from './stores/focus.js';
import { finishRecordingAndQuit, recordingElapsed } from './stores/recording.js';
import { Clocked } from './clock.jsx';
import { reportActivity } from './stores/settings.js';
import { configureShortcuts, readSystemInfo } from './stores/system.js';

const NAV = [
  ['/dashboard', 'Dashboard', 'layout-dashboard'],
  ['/clients', 'Clients', 'users'],
  ['/sessions', 'Sessions', 'calendar-clock'],
  ['/assistant', 'Assistant', 'sparkles'],
  ['/archive', 'Archive', 'archive'],
];
const NAV_FOOT = [['/settings', 'Settings', 'settings'], ['/help', 'Help', 'circle-help']];

function NavLink({ href, text, icon, path }) {
  const current = path === href || path.startsWith(`${href}/`);
  return (
    <a href={href} class={`nav-link ${current ? 'current' : ''}`} aria-current={current ? 'page' : undefined}>
      <Icon name={icon} /><span>{text}</span>
    </a>
  );
}

function Sidebar({ path }) {
  const status = useStore(account);
  const profile = useStore(settings).value?.profile;
  const name = profile?.name || (status?.status === 'signedIn' ? status.name : '');
  return (
    <nav class="sidebar" aria-label="Workspace">
      <div class="brand"><span class="brand-mark" aria-hidden="true"><Icon name="rss" size={18} /></span><span>Talvorin</span></div>
      <a href="/new-session" class="btn btn-primary btn-block" id="nav-new-session"><Icon name="plus" size={16} /><span>New session</span></a>
      <div class="nav-group">{NAV.map(([href, text, icon]) => <NavLink key={href} {...{ href, text, icon, path }} />)}</div>
      <div class="nav-group nav-foot">{NAV_FOOT.map(([href, text, icon]) => <NavLink key={href} {...{ href, text, icon, path }} />)}</div>
      <div class="profile">
        <span class="avatar avatar-teal" aria-hidden="true">{name.split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0]).join('')}</span>
        <div>
          <strong>{name}</strong>
          <span class="encrypted"><Icon name="shield-check" size={14} />Encrypted workspace</span>
        </div>
      </div>
    </nav>
  );
}

// "Recording 00:41:07 · Jordan Reyes": whose session records, from every screen.
function RecordingPill({ path }) {
  const snapshot = useStore(recording).value;
  const sessionList = useStore(sessions).value;
  const clientList = useStore(clients).value?.clients;
  const { route } = useLocation();
  if (!snapshot || snapshot.phase === 'Idle' || path === '/new-session') return null;
  const session = (sessionList ?? []).find((s) => s.id === snapshot.sessionId);
  const client = (clientList ?? []).find((c) => c.id === session?.clientId);
  return (
    <button type="button" class="pill pill-recording" id="recording-pill" onClick={() => route('/new-session')}>
      <span class="dot" aria-hidden="true" />
      {snapshot.phase === 'Paused' ? 'Paused' : 'Recording'} <Clocked class="num" ticking={snapshot.phase === 'Recording'}
        text={(now) => clock(recordingElapsed(snapshot, now))} />
      {client && <span class="pill-name">· {client.name}</span>}
      <span class="pill-action">Return</span>
    </button>
  );
}

function jobsLabel(active, failed) {
  if (active) return `${active} ${active === 1 ? 'job' : 'jobs'}`;
  if (failed) return `${failed} failed`;
  return 'No jobs';
}

function TopBar({ path, onJobs }) {
  const jobList = useStore(jobs).value ?? [];
  // A model download whose next run comes by itself is waiting work, not a failure.
  const active = jobList.filter((job) => job.status === 'Running' || job.status === 'Queued' || job.status === 'Paused'
    || retryScheduled(job)).length;
  // A failed job waits for the clinician (retry or dismiss): the bar must not say there are none.
  const failed = jobList.filter((job) => job.status === 'Failed' && !retryScheduled(job)).length;
  // Only work that moves turns the icon; a download that moves no byte is not animated.
  const moving = jobList.some((job) => (job.status === 'Running' || job.status === 'Queued') && !downloadWaits(job));
  const lock = async () => {
    try {
      await lockNow();
      lockPage();
    } catch (error) {
      toast(errorMessage(error));
    }
  };
  return (
    <header class="topbar">
      <button type="button" class="search-box" id="search-open" onClick={() => searchOpen.set(true)}>
        <Icon name="search" size={16} /><span>Search clients, sessions and notes</span><Kbd>{label(SHORTCUTS.search)}</Kbd>
      </button>
      <RecordingPill path={path} />
      <div class="topbar-end">
        <button type="button" class="topbar-button" onClick={onJobs} aria-label={`Background jobs: ${jobsLabel(active, failed)}`}
          id="jobs-button" data-failed={failed ? 'true' : undefined}>
          <Icon name={moving ? 'loader-circle' : active ? 'clock' : failed ? 'circle-alert' : 'circle-check'} class={moving ? 'spin-slow' : ''} />
          <span>{jobsLabel(active, failed)}</span>
        </button>
        <button type="button" class="icon-button" onClick={lock} aria-label="Lock Talvorin" title={`Lock Talvorin (${label(SHORTCUTS.lockTalvorin)})`}>
          <Icon name="lock" />
        </button>
      </div>
    </header>
  );
}

function AboutDialog({ open, onClose }) {
  const [version, setVersion] = useState(null);
  useEffect(() => {
    if (open) readSystemInfo().then((info) => setVersion(info.appVersion), () => setVersion(null));
  }, [open]);
  const licences = () => {
    onClose();
    openLicences();
  };
  return (
    <Dialog open={open} title="About Talvorin" onClose={onClose}
      actions={<><Button onClick={licences}>Open-source licences</Button><Button kind="primary" autofocus onClick={onClose}>Close</Button></>}>
      <p>Session recording, on-device transcription and notes.</p>
      {version && <p class="meta">Version {version}</p>}
    </Dialog>
  );
}

function QuitGuard() {
  const open = useStore(quitRequested);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const finish = async () => {
    setBusy(true);
    try {
      await finishRecordingAndQuit();
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} title="Finish the recording and quit?" onClose={() => quitRequested.set(false)}
      actions={<>
        <Button autofocus onClick={() => quitRequested.set(false)}>Keep recording</Button>
        <Button kind="primary" busy={busy} onClick={finish}>Finish recording and quit</Button>
      </>}>
      <p>A recording is still running. Finishing saves the audio to the encrypted workspace before Talvorin quits.</p>
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
    </Dialog>
  );
}

function Shell() {
  const { path, route } = useLocation();
  const [jobsOpen, setJobsOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [compact, setCompact] = useState(false);
  const snapshot = useStore(recording).value;
  const focused = useStore(focusView);

  useEffect(() => {
    // The window opens on the page's file; the workspace starts on the dashboard.
    if (!/^\/[a-z]/.test(path) || path.endsWith('.html')) route('/dashboard', true);
  }, []);

  useEffect(() => {
    // The desktop leaves its action for a shell not yet listening; each is taken once, or the shell
    // shown again after an unlock would act on it again (a lock asked from the menu or its shortcut
    // locked every later unlock).
    const take = () => {
      const action = window.__talvorinNativeAction;
      delete window.__talvorinNativeAction;
      return action;
    };
    const act = (action) => {
      if (action === 'about') setAboutOpen(true);
      else if (action === 'settings') route('/settings');
      else if (action === 'newSession') route('/new-session');
      else if (action === 'lockTalvorin') lockNow().then(lockPage, (error) => toast(errorMessage(error)));
    };
    const onNative = () => act(take());
    window.addEventListener('talvorin:native-action', onNative);
    // A lock asked while no shell showed (locked, or still opening) is older than the unlock or the
    // opening that shows it now.
    const waiting = take();
    if (waiting && waiting !== 'lockTalvorin') act(waiting);
    return () => window.removeEventListener('talvorin:native-action', onNative);
  }, []);

  useEffect(() => {
    const onKey = (event) => {
      const action = actionFor(event);
      if (!action) return;
      const routes = { dashboard: '/dashboard', clients: '/clients', sessions: '/sessions', archive: '/archive',
        newSession: '/new-session', settings: '/settings', help: '/help', assistant: '/assistant',
        assistantFocus: '/assistant' };
      if (routes[action]) route(routes[action]);
      else if (action === 'newClient') route('/clients?new=1');
      else if (action === 'about') setAboutOpen(true);
      else if (action === 'jobs') setJobsOpen((open) => !open);
      else if (action === 'sidebar') setCompact((c) => !c);
      else if (action === 'appearance') toast(`Appearance: ${cycleAppearance()}`);
      else if (action === 'lockTalvorin') lockNow().then(lockPage, (error) => toast(errorMessage(error)));
      else if (action === 'search') searchOpen.set(true);
      else if (action === 'submit') {
        // The form holding the focus is sent as its submit button sends it, and not while that is disabled.
        const form = document.activeElement?.closest?.('form');
        if (!form) return;
        const button = form.querySelector('button[type=submit], input[type=submit]');
        if (!button?.disabled) form.requestSubmit(button ?? undefined);
      } else return;
      // The other actions belong to a screen, which handles them while it shows. Two have no control on
      // any screen, so their keys do nothing: the chat history is always listed beside the chat
      // (assistantHistory) and no screen shows notifications (announcements). The assistant has no
      // focused view either, so assistantFocus only opens it, at its route.
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (focused && snapshot && snapshot.phase !== 'Idle') {
    return <div class="focus-shell"><NewSession focus /><QuitGuard /><UpdateConfirmation /><Toaster /></div>;
  }
  return (
    <div class={`shell ${compact ? 'shell-compact' : ''}`}>
      <Sidebar path={path} />
      <TopBar path={path} onJobs={() => setJobsOpen((open) => !open)} />
      <main class="content" id="main">
        <UpdateBanner />
        <RecoveryNoticeBanner />
        <Router>
          <Route path="/dashboard" component={Dashboard} />
          <Route path="/clients" component={Clients} />
          <Route path="/new-session" component={NewSession} />
          <Route path="/sessions" component={Sessions} />
          <Route path="/archive" component={Sessions} archived />
          <Route path="/sessions/:id" component={SessionDetail} />
          <Route path="/assistant" component={Assistant} />
          <Route path="/settings" component={Settings} />
          <Route path="/help" component={Help} />
          <Route default component={Dashboard} />
        </Router>
      </main>
      <JobsPanel open={jobsOpen} onClose={() => setJobsOpen(false)} />
      <SearchOverlay />
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
      <Licences />
      <QuitGuard />
      <UpdateConfirmation />
      <Toaster />
    </div>
  );
}

// Activity reports keep the idle lock away while the clinician works; at most one every 20 s.
function useActivityReports() {
  useEffect(() => {
    let last = 0;
    const report = () => {
      const now = Date.now();
      if (now - last < 20000) return;
      last = now;
      reportActivity().catch(() => {});
    };
    window.addEventListener('keydown', report, true);
    window.addEventListener('pointerdown', report, true);
    return () => {
      window.removeEventListener('keydown', report, true);
      window.removeEventListener('pointerdown', report, true);
    };
  }, []);
}

export function App() {
  const state = useStore(gate);
  useActivityReports();
  useEffect(() => {
    if (state.phase === 'ready') {
      configureShortcuts(desktopBindings()).catch((error) => toast(errorMessage(error)));
    }
  }, [state.phase === 'ready']);
  switch (state.phase) {
    case 'starting':
    case 'opening': return <Opening />;
    case 'signedOut': return <SignIn gate={state} />;
    case 'signingIn': return <SigningIn />;
    case 'vault': return <VaultNotReady vault={state.vault} />;
    case 'locked': return <LockOverlay />;
    case 'error': return <StartFailed gate={state} />;
    default: return <LocationProvider><Shell /></LocationProvider>;
  }
}

export { handleGateError, clients };
