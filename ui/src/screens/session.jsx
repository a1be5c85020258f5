// One session's page: its heading with the client, the previous and next sessions of that client,
// and the tabs (transcript, mood, summary, notes). The session record is read on open and again
// whenever one of its jobs ends, so the status shown follows the work.
import { useLocation } from 'preact-iso';
import { useEffect, useRef, useState } from 'preact/hooks';
import { sessionWhen } from '../format.js';
import { useLoad, useStore } from '../hooks.js';
import { SHORTCUTS, label, matches } from '../shortcuts.js';
import { clients, jobs, sessions, upsertSession } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Avatar, ErrorState, Loading, StatusBadge } from '../ui/primitives.jsx';
import { clientIndex } from './dashboard.jsx';
import { MoodTab } from './mood.jsx';
import { NotesTab, SummaryTab } from './note.jsx';
import { TranscriptTab } from './transcript.jsx';
import { getSession } from '../stores/sessions.js';

// Each tab: its action id (also its shortcut), label, icon and body.
export const SESSION_TABS = [
  { id: 'transcript', label: 'Transcript', icon: 'text-quote', body: TranscriptTab },
  { id: 'mood', label: 'Mood and emotions', icon: 'activity', body: MoodTab },
  { id: 'summary', label: 'Summary and treatment', icon: 'file-text', body: SummaryTab },
  { id: 'notes', label: 'My notes', icon: 'notebook-pen', body: NotesTab },
];

function Tabs({ current, onChange }) {
  const refs = useRef([]);
  const move = (event, index) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const next = (index + step + SESSION_TABS.length) % SESSION_TABS.length;
    onChange(SESSION_TABS[next].id);
    refs.current[next]?.focus();
  };
  return (
    <div class="tabs" role="tablist" aria-label="Session">
      {SESSION_TABS.map((tab, index) => (
        <button type="button" role="tab" id={`tab-${tab.id}`} key={tab.id} ref={(el) => { refs.current[index] = el; }}
          aria-selected={tab.id === current ? 'true' : 'false'} aria-controls="session-panel" tabIndex={tab.id === current ? 0 : -1}
          title={`${tab.label} (${label(SHORTCUTS[tab.id])})`}
          onClick={() => onChange(tab.id)} onKeyDown={(event) => move(event, index)}>
          <Icon name={tab.icon} size={16} /><span>{tab.label}</span>
        </button>
      ))}
    </div>
  );
}

// The client's sessions in date order, for the previous and next buttons.
function neighbours(list, session) {
  const own = (list ?? []).filter((s) => s.clientId === session.clientId && !s.archived)
    .sort((a, b) => (a.date === b.date ? a.createdAt.localeCompare(b.createdAt) : a.date.localeCompare(b.date)));
  const at = own.findIndex((s) => s.id === session.id);
  return { previous: at > 0 ? own[at - 1] : null, next: at >= 0 && at < own.length - 1 ? own[at + 1] : null };
}

// A session's jobs that have ended since the page last looked: each one is a reason to read again.
function useEndedJobs(sessionId, onEnded) {
  const jobState = useStore(jobs);
  const seen = useRef(new Map());
  useEffect(() => {
    for (const job of jobState.value ?? []) {
      if (job.kind.sessionId !== sessionId) continue;
      const before = seen.current.get(job.id);
      seen.current.set(job.id, job.status);
      const ended = !['Queued', 'Running', 'Paused'].includes(job.status);
      if (ended && before !== undefined && before !== job.status) onEnded(job);
    }
  }, [jobState.value, sessionId]);
}

// A link may name the tab to open (`tab`) and, on the transcript, a line to show (`line`, `at`).
// Otherwise the page opens where the session's content is: a notes-only session has no transcript,
// its notes are its record.
const tabFrom = (query) => (SESSION_TABS.some((t) => t.id === query?.tab) ? query.tab : null);
export const openingTab = (session) => (session?.captureMode === 'NotesOnly' ? 'notes' : 'transcript');

export function SessionDetail({ id, query }) {
  const { route } = useLocation();
  const [tab, setTab] = useState(() => tabFrom(query));
  const state = useLoad(() => getSession(id), [id]);
  const sessionList = useStore(sessions).value;
  const clientState = useStore(clients);
  const byId = clientIndex(clientState);
  const session = state.value;
  const setSession = (record) => {
    state.set(record);
    upsertSession(record);
  };
  useEndedJobs(id, () => getSession(id).then(setSession, () => {}));
  useEffect(() => setTab(tabFrom(query)), [id, query?.tab, query?.line, query?.at]);
  const target = query?.line ? { lineId: query.line, at: Number(query.at) } : null;
  // A client added since the list was read is read again.
  const missing = session && clientState.status === 'ready' && !byId.get(session.clientId);
  useEffect(() => { if (missing) clients.refresh(); }, [missing]);

  const around = session ? neighbours(sessionList, session) : {};
  useEffect(() => {
    const onKey = (event) => {
      const tabAction = SESSION_TABS.find((t) => matches(SHORTCUTS[t.id], event));
      if (tabAction) { event.preventDefault(); setTab(tabAction.id); return; }
      if (matches(SHORTCUTS.previousSession, event) && around.previous) { event.preventDefault(); route(`/sessions/${around.previous.id}`); }
      if (matches(SHORTCUTS.nextSession, event) && around.next) { event.preventDefault(); route(`/sessions/${around.next.id}`); }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [around.previous?.id, around.next?.id]);

  if (state.status === 'error') {
    return <section class="screen" id="screen" data-screen="session" data-session={id}><ErrorState error={state.error} retry={state.retry} /></section>;
  }
  if (!session) return <section class="screen" id="screen" data-screen="session" data-session={id}><Loading /></section>;
  const client = byId.get(session.clientId);
  const shown = tab ?? openingTab(session);
  const Body = SESSION_TABS.find((t) => t.id === shown).body;
  return (
    <section class="screen screen-session" data-screen="session" id="screen" data-session={session.id} data-status={session.status}>
      <nav class="breadcrumb" aria-label="Breadcrumb">
        <a href={session.archived ? '/archive' : '/sessions'}>{session.archived ? 'Archive' : 'Sessions'}</a>
        <Icon name="chevron-right" size={14} /><span aria-current="page">{client?.name ?? 'Session'}</span>
      </nav>
      <header class="session-head">
        <Avatar name={client?.name ?? '?'} color={client?.color} />
        <div class="grow">
          <div class="row"><h1>{client?.name ?? 'Session'}</h1><StatusBadge status={session.status} /></div>
          <p class="meta" id="session-when">{[session.type, sessionWhen(session), client?.reference].filter(Boolean).join(' · ')}</p>
        </div>
        <div class="row session-nav">
          <a class={`icon-button icon-button-framed ${around.previous ? '' : 'disabled'}`} aria-disabled={around.previous ? undefined : 'true'}
            href={around.previous ? `/sessions/${around.previous.id}` : undefined}
            title={`Previous session with this client (${label(SHORTCUTS.previousSession)})`} aria-label="Previous session with this client">
            <Icon name="chevron-left" /></a>
          <a class={`icon-button icon-button-framed ${around.next ? '' : 'disabled'}`} aria-disabled={around.next ? undefined : 'true'}
            href={around.next ? `/sessions/${around.next.id}` : undefined}
            title={`Next session with this client (${label(SHORTCUTS.nextSession)})`} aria-label="Next session with this client">
            <Icon name="chevron-right" /></a>
        </div>
      </header>
      <Tabs current={shown} onChange={setTab} />
      <div id="session-panel" role="tabpanel" aria-labelledby={`tab-${shown}`} class="session-panel">
        <Body key={session.id} session={session} client={client} onSession={setSession} onTab={setTab} target={target} />
      </div>
    </section>
  );
}
