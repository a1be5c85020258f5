// Sessions and the archive: every session, newest first, with archive, restore and delete.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { longDate, minutes } from '../format.js';
import { useStore } from '../hooks.js';
import { clients, handleGateError, recentSessions, sessions, upsertSession } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, Empty, ErrorState, Loading, toast } from '../ui/primitives.jsx';
import { VirtualRows } from '../ui/virtual-rows.jsx';
import { SessionRow, clientIndex } from './dashboard.jsx';
import { RECENT_ROWS, removeSession, sessionActions } from '../stores/sessions.js';
import { SHORTCUTS, isTextField, matches } from '../shortcuts.js';

function RowActions({ session }) {
  const [busy, setBusy] = useState(null);
  const [confirm, setConfirm] = useState(false);
  const act = async (command) => {
    setBusy(command);
    try {
      if (command === 'delete_session') {
        await sessionActions[command](session.id);
        removeSession(session.id);
        toast('The session was deleted.');
      } else {
        upsertSession(await sessionActions[command](session.id));
        toast(command === 'archive_session' ? 'The session was archived.' : 'The session was restored.');
      }
    } catch (failure) {
      if (!handleGateError(failure)) toast(errorMessage(failure));
    } finally {
      setBusy(null);
      setConfirm(false);
    }
  };
  // The row holding the focus is the current session: its key archives or restores it as the row's
  // button does, and not while a recording runs into it.
  const own = useRef(null);
  const keys = useRef(null);
  keys.current = (event) => {
    if (!matches(SHORTCUTS.archiveSession, event) || isTextField(event.target)) return;
    if (!own.current?.closest('.session-row')?.contains(document.activeElement)) return;
    event.preventDefault();
    if (busy) return;
    if (session.archived) act('restore_session');
    else if (!session.isRecording) act('archive_session');
  };
  useEffect(() => {
    const onKey = (event) => keys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <span class="row-actions" ref={own}>
      {session.archived
        ? <Button kind="ghost" size="sm" icon="archive-restore" busy={busy === 'restore_session'} onClick={() => act('restore_session')}>Restore</Button>
        : <Button kind="ghost" size="sm" icon="archive" busy={busy === 'archive_session'} disabled={session.isRecording} onClick={() => act('archive_session')}
          aria-label={`Archive the ${session.type} session of ${longDate(session.date)}`}>Archive</Button>}
      {session.archived && <Button kind="danger-ghost" size="sm" onClick={() => setConfirm(true)}>Delete…</Button>}
      <Dialog open={confirm} title="Delete this session?" onClose={() => setConfirm(false)}
        actions={<><Button autofocus onClick={() => setConfirm(false)}>Keep session</Button>
          <Button kind="danger" busy={busy === 'delete_session'} onClick={() => act('delete_session')}>Delete session</Button></>}>
        <p>Its recording, transcript and notes are removed from this computer. This can't be undone.</p>
      </Dialog>
    </span>
  );
}

// The list's order: newest session date first, then newest made, then identifier.
const newestFirst = (a, b) => b.date.localeCompare(a.date) || b.createdAt.localeCompare(a.createdAt) || b.id.localeCompare(a.id);

export function Sessions({ archived = false }) {
  const state = useStore(sessions);
  const recent = useStore(recentSessions);
  const byId = clientIndex(useStore(clients));
  const title = archived ? 'Archive' : 'Sessions';
  // While the whole list loads, its first rows are already known: the bootstrap holds the newest
  // sessions and every interrupted one, so its newest seven are the list's first seven.
  const first = !archived && state.status !== 'ready' && recent
    ? [...recent].filter((s) => !s.archived).sort(newestFirst).slice(0, RECENT_ROWS) : [];
  let body;
  if (state.status === 'error') body = <ErrorState error={state.error} retry={() => sessions.refresh()} />;
  else if (state.status !== 'ready' && first.length) {
    body = (
      <div class="table">
        <div class="table-head table-head-actions" aria-hidden="true"><span>Client</span><span>Session</span><span>Status</span><span /></div>
        <ul class="rows" aria-label={title} aria-busy="true">{first.map((s) => <SessionRow key={s.id} session={s} client={byId.get(s.clientId)} actions={<RowActions session={s} />} />)}</ul>
        <Loading />
      </div>
    );
  } else if (state.status !== 'ready') body = <Loading />;
  else {
    const list = state.value.filter((s) => s.archived === archived);
    body = list.length ? (
      <div class="table">
        <div class="table-head table-head-actions" aria-hidden="true"><span>Client</span><span>Session</span><span>Status</span><span /></div>
        <VirtualRows items={list} rowKey={(s) => s.id} label={title}
          renderRow={(s, rowProps) => <SessionRow session={s} client={byId.get(s.clientId)} actions={<RowActions session={s} />} rowProps={rowProps} />} />
      </div>
    ) : archived
      ? <Empty icon="archive" title="Nothing archived" text="Archived sessions stay here, read-only, until you restore or delete them." />
      : <Empty icon="calendar-clock" title="No sessions yet" text="Record, upload or write up your first session."
        action={<a class="btn btn-primary" href="/new-session"><Icon name="plus" size={16} /><span>New session</span></a>} />;
  }
  return (
    <section class="screen" data-screen={archived ? 'archive' : 'sessions'} id="screen">
      <header class="screen-head">
        <div><h1>{title}</h1><p class="meta">{archived ? 'Sessions you archived. Restore one to work on it again.' : 'Every session, newest first.'}</p></div>
        {!archived && <a class="btn btn-primary" href="/new-session"><Icon name="plus" size={16} /><span>New session</span></a>}
      </header>
      <div class="card">{body}</div>
    </section>
  );
}
