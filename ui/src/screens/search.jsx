// The search overlay over every screen: the query box, the filters the query named (each can be
// ignored), the results grouped by client and session with the matched words marked, and a jump to
// where each match is. Opened from the top bar or its shortcut; Esc or a chosen result closes it.
import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { clock, longDate } from '../format.js';
import { useStore } from '../hooks.js';
import { collapseNoteVersions, excerptPieces, matchHref, parsedFilters, resultCount, searchView } from '../search.js';
import { openSearch, STALE_SEARCH } from '../stores/search.js';
import { createStore } from '../stores/store.js';
import { clients, handleGateError, sessions } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Avatar } from '../ui/primitives.jsx';

export const searchOpen = createStore(false);
const search = openSearch(handleGateError);
const TYPING_PAUSE_MS = 200;

// Each match says which record it is: the same words can stand in the clinician's notes and in the
// note finalised from them.
function kindOf(match) {
  const version = match.source.noteVersion;
  switch (match.kind) {
    case 'transcript': return ['text-quote', 'Transcript'];
    case 'note_section':
      if (match.current) return ['file-text', version ? `Current note, version ${version}` : 'Current note'];
      return ['file-text', version ? `Finalised note, version ${version}` : 'Note draft'];
    case 'clinician_note': return ['notebook-pen', 'Your session notes'];
    default: return ['notebook-pen', 'Recap'];
  }
}

function speaker(match) {
  if (match.speakerName) return match.speakerName;
  return { therapist: 'You', client: 'Client', other: 'Other speaker' }[match.speakerRole] ?? null;
}

function Match({ sessionId, match, onOpen }) {
  const [icon, kind] = kindOf(match);
  const who = speaker(match);
  return (
    <li>
      <a class="search-match" href={matchHref(sessionId, match)} onClick={(event) => onOpen(event, matchHref(sessionId, match))}
        data-chunk-id={match.chunkId} data-kind={match.kind}>
        <span class="search-match-head meta">
          <Icon name={icon} size={14} /><span>{kind}</span>
          {who && <span>· {who}</span>}
          {match.startSeconds !== null && <span class="num">· {clock(match.startSeconds)}</span>}
        </span>
        <span class="search-excerpt">{excerptPieces(match.excerpt).map((piece, i) =>
          (piece.marked ? <mark key={i}>{piece.text}</mark> : piece.text))}</span>
      </a>
    </li>
  );
}

function Results({ response, onOpen }) {
  return (
    <div class="search-results" id="search-results" data-phase={response.phase}>
      {response.groups.map((group) => (
        <section key={group.clientId} class="search-client" data-client-id={group.clientId} aria-label={group.clientName}>
          <h3 class="search-client-name"><Avatar name={group.clientName} />{group.clientName}</h3>
          {group.sessions.map((session) => (
            <div key={session.sessionId} class="search-session" data-session-id={session.sessionId}>
              <p class="search-session-title meta">{session.title} · {longDate(session.encounterDate)}</p>
              <ul class="search-matches">
                {session.matches.map((match) => <Match key={match.chunkId} sessionId={session.sessionId} match={match} onOpen={onOpen} />)}
              </ul>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}

// The clients a search named: each with its reference and count, and with its sessions, newest first,
// when `withSessions`.
function ClientResults({ ids, withSessions, onOpen }) {
  const clientList = useStore(clients).value?.clients ?? [];
  const sessionList = useStore(sessions).value ?? [];
  return (
    <div class="search-results" id="search-clients">
      {ids.map((id) => {
        const client = clientList.find((c) => c.id === id);
        if (!client) return null;
        const own = withSessions ? sessionList.filter((s) => s.clientId === id && !s.archived).slice(0, 5) : [];
        return (
          <section key={id} class="search-client" data-client-id={id} aria-label={client.name}>
            <h3 class="search-client-name"><Avatar name={client.name} color={client.color} />{client.name}</h3>
            <ul class="search-matches">
              <li><a class="search-match" href={`/clients?client=${id}`} onClick={(event) => onOpen(event, `/clients?client=${id}`)} data-kind="client">
                <span class="search-match-head meta"><Icon name="user-round" size={14} /><span>Client</span></span>
                <span class="search-excerpt">{client.reference} · {client.sessionCount} {client.sessionCount === 1 ? 'session' : 'sessions'}</span>
              </a></li>
              {own.map((session) => (
                <li key={session.id}><a class="search-match" href={`/sessions/${session.id}`} onClick={(event) => onOpen(event, `/sessions/${session.id}`)}
                  data-kind="session" data-session-id={session.id}>
                  <span class="search-match-head meta"><Icon name="calendar-clock" size={14} /><span>Session</span></span>
                  <span class="search-excerpt">{session.type} · {longDate(session.date)} · {session.status}</span>
                </a></li>
              ))}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

function Found({ response, query, onOpen }) {
  const view = searchView(response);
  if (view.empty) {
    return (
      <div class="state state-empty search-empty" id="search-empty">
        <div class="disc"><Icon name="search" size={22} /></div>
        <h3>No results</h3>
        <p>Nothing in your records matches “{response.parsed.freeText || query.trim()}”.</p>
      </div>
    );
  }
  return (
    <>
      {view.clientIds.length > 0 && <ClientResults ids={view.clientIds} withSessions={view.sessionsInCards} onOpen={onOpen} />}
      {view.results && <Results response={response} onOpen={onOpen} />}
    </>
  );
}

function Status({ state }) {
  const { status, response, refining, stale, error } = state;
  if (status === 'searching') return <p class="meta search-status" role="status"><Icon name="loader-circle" class="spin" size={16} />Searching…</p>;
  if (status !== 'ready') return null;
  const n = resultCount(response.groups);
  if (!n && !refining && !stale && !error) return null;
  return (
    <p class="meta search-status" role="status" id="search-status" data-refining={refining ? 'true' : 'false'}>
      {refining && <Icon name="loader-circle" class="spin" size={16} />}
      <span>{n === 1 ? '1 result' : `${n} results`}{refining ? ' · finding related passages…' : ''}</span>
      {stale && <span class="search-stale">{STALE_SEARCH}</span>}
      {error && <span class="search-stale">{errorMessage(error)}</span>}
    </p>
  );
}

export function SearchOverlay() {
  const open = useStore(searchOpen);
  const state = useStore(search.store);
  const clientState = useStore(clients);
  const { route } = useLocation();
  const dialog = useRef();
  const input = useRef();
  const [text, setText] = useState('');
  const timer = useRef(null);
  // Leaving the shell (a lock, a sign-out) drops the search with the rest of the screen state.
  useEffect(() => () => {
    clearTimeout(timer.current);
    searchOpen.set(false);
    search.close();
  }, []);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    if (open && !element.open) {
      element.showModal();
      input.current?.focus();
    }
    if (!open && element.open) element.close();
    if (!open) {
      clearTimeout(timer.current);
      setText('');
      search.close();
    }
  }, [open]);

  const onInput = (event) => {
    const value = event.currentTarget.value;
    setText(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => search.search(value), TYPING_PAUSE_MS);
  };
  const onOpen = (event, href) => {
    event.preventDefault();
    searchOpen.set(false);
    route(href);
  };
  // Esc closes the search from the box too, where the engine would only clear the words. Down from
  // the box goes to the first result; up and down move between results.
  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      searchOpen.set(false);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const links = [...dialog.current.querySelectorAll('.search-match')];
    if (!links.length) return;
    const at = links.indexOf(document.activeElement);
    const next = event.key === 'ArrowDown' ? Math.min(links.length - 1, at + 1) : at - 1;
    event.preventDefault();
    if (next < 0) input.current.focus();
    else links[next].focus();
  };
  const names = new Map((clientState.value?.clients ?? []).map((c) => [c.id, c.name]));
  const filters = state.response ? parsedFilters(state.response.parsed, (id) => names.get(id)) : [];
  const { status, error } = state;
  // The same words in the current note and its saved versions are one result.
  const response = useMemo(() => state.response && { ...state.response, groups: collapseNoteVersions(state.response.groups) },
    [state.response]);
  return (
    <dialog ref={dialog} class="search-dialog" aria-label="Search" id="search-overlay" data-status={status}
      onCancel={(event) => { event.preventDefault(); searchOpen.set(false); }}
      onClick={(event) => { if (event.target === dialog.current) searchOpen.set(false); }} onKeyDown={onKeyDown}>
      {open && (
        <div class="search-panel">
          <div class="search-field">
            <Icon name="search" />
            <input ref={input} id="search-input" type="search" value={text} onInput={onInput} autocomplete="off" spellcheck={false}
              placeholder="Search clients, sessions and notes" aria-label="Search clients, sessions and notes"
              aria-invalid={status === 'error' ? 'true' : undefined} aria-describedby={status === 'error' ? 'search-error' : undefined} />
            <button type="button" class="icon-button" aria-label="Close search" onClick={() => searchOpen.set(false)}><Icon name="x" /></button>
          </div>
          {filters.length > 0 && (
            <div class="search-filters" aria-label="Filters in this search">
              {filters.map((f) => (
                <button type="button" class="chip chip-filter" key={f.entry} data-filter={f.entry} onClick={() => search.ignore(f.entry)}
                  aria-label={`${f.label}: ignore this filter`} title="Ignore this filter">{f.label}<Icon name="x" size={14} /></button>
              ))}
            </div>
          )}
          <div class="search-body">
            {status === 'idle' && (
              <p class="meta search-hint">Search your transcripts and notes. Name a client or a time, such as “Jordan last two weeks”, to narrow it.</p>
            )}
            {status === 'error' && (
              <p class="field-error" role="alert" id="search-error"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>
            )}
            <Status state={{ ...state, response }} />
            {status === 'ready' && <Found response={response} query={state.query} onOpen={onOpen} />}
          </div>
        </div>
      )}
    </dialog>
  );
}
