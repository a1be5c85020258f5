// The assistant: the chat list (stored chats, private ones marked as not saved, drafts), the open
// chat with the streamed answer and its steps, numbered citations whose proof opens beside the
// answer, and the composer with attached context. While an answer streams, Stop takes Send's place.
import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { createAssistant, messageParts } from '../stores/assistant.js';
import { assistantBlocker, countsDown } from '../model-readiness.js';
import { clients, jobs, models } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, Empty, ErrorState, Field, Loading, Refusal } from '../ui/primitives.jsx';
import { DraftView, DRAFT_LABELS, NewDraftDialog } from './assistant-draft.jsx';
import { clockTime, fullDate } from '../dates.js';
import { SHORTCUTS, matches } from '../shortcuts.js';

const time = (stamp) => clockTime(new Date(stamp));
const day = (stamp) => fullDate(new Date(stamp));
const clock = (seconds) => {
  const s = Math.max(0, Math.floor(seconds));
  return [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, '0')).join(':');
};

// Chats by the day they last moved: today, the last seven days, earlier.
export function chatGroups(chats, now = Date.now()) {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const groups = [['Today', []], ['This week', []], ['Earlier', []]];
  for (const chat of chats) {
    const at = Date.parse(chat.updatedAt);
    groups[at >= start.getTime() ? 0 : at >= start.getTime() - 6 * 86400000 ? 1 : 2][1].push(chat);
  }
  return groups.filter(([, list]) => list.length);
}

function ChatList({ assistant, state, current, onOpen, onNew, onDraft, draftId }) {
  const [drafting, setDrafting] = useState(false);
  // A draft is written in a chat: the open one, else a new saved one.
  const chatFor = async () => state.chat?.id ?? (await assistant.newChat(false))?.id;
  return (
    <nav class="assistant-list" aria-label="Chats">
      <div class="assistant-list-head">
        <h1>Assistant</h1>
        <p class="meta">Answers come from your records, on this computer.</p>
      </div>
      <Button icon="plus" onClick={() => onNew(false)} disabled={!!state.turn} id="assistant-new-chat">New chat</Button>
      <Button kind="ghost" icon="eye-off" onClick={() => onNew(true)} disabled={!!state.turn} id="assistant-private-chat">Private chat</Button>
      <Refusal error={state.actionError} id="assistant-action-error" />
      {state.privateChats.length > 0 && (
        <section class="chat-group" aria-labelledby="chats-private">
          <h2 id="chats-private" class="group-title">Private · not saved</h2>
          <ul class="chat-rows">
            {state.privateChats.map((chat) => (
              <li key={chat.id}><button type="button" class={`chat-row chat-private ${chat.id === current ? 'current' : ''}`}
                aria-current={chat.id === current ? 'true' : undefined} data-chat={chat.id} onClick={() => onOpen(chat.id)}>
                <Icon name="eye-off" size={16} /><span class="chat-text"><strong>{chat.title}</strong>
                  <span class="meta">Cleared when Talvorin locks</span></span>
              </button></li>
            ))}
          </ul>
        </section>
      )}
      {state.listError && <Refusal error={state.listError} id="assistant-list-error" />}
      {chatGroups(state.chats).map(([title, list]) => (
        <section class="chat-group" key={title} aria-label={title}>
          <h2 class="group-title">{title}</h2>
          <ul class="chat-rows">
            {list.map((chat) => (
              <li key={chat.id}><button type="button" class={`chat-row ${chat.id === current ? 'current' : ''}`}
                aria-current={chat.id === current ? 'true' : undefined} data-chat={chat.id} onClick={() => onOpen(chat.id)}>
                <Icon name="message-square" size={16} /><span class="chat-text"><strong>{chat.title}</strong>
                  <span class="meta">{title === 'Today' ? time(chat.updatedAt) : day(chat.updatedAt)} · {chat.messageCount}
                    {chat.messageCount === 1 ? ' message' : ' messages'}</span></span>
              </button></li>
            ))}
          </ul>
        </section>
      ))}
      <section class="chat-group" aria-labelledby="drafts-title">
        <div class="row group-row"><h2 id="drafts-title" class="group-title grow">Drafts</h2>
          <Button kind="ghost" size="sm" icon="plus" onClick={() => setDrafting(true)} disabled={!!state.turn} id="assistant-new-draft">New draft</Button></div>
        {state.drafts.length > 0 && (
          <ul class="chat-rows">
            {state.drafts.map((draft) => (
              <li key={draft.id}><button type="button" class={`chat-row ${draft.id === draftId ? 'current' : ''}`} data-draft={draft.id}
                aria-current={draft.id === draftId ? 'true' : undefined} onClick={() => onDraft(draft.id)}>
                <Icon name="file-pen" size={16} /><span class="chat-text"><strong>{DRAFT_LABELS[draft.kind]} · {draft.clientName}</strong>
                  <span class="meta">{draft.sessionDate}{draft.recipientName ? ` · ${draft.recipientName}` : ''}</span></span>
              </button></li>
            ))}
          </ul>
        )}
      </section>
      <NewDraftDialog open={drafting} onClose={() => setDrafting(false)} chatFor={chatFor}
        onDrafted={(draft) => { setDrafting(false); assistant.loadLists(); onDraft(draft.id); }} />
    </nav>
  );
}

// An answer's text with its sources as numbered chips; blank lines part paragraphs, "- " starts a
// list item.
function CitedText({ message, onSource, selected }) {
  const { parts } = messageParts(message);
  const paragraphs = [[]];
  for (const part of parts) {
    if (part.text === undefined) { paragraphs.at(-1).push(part); continue; }
    const pieces = part.text.split(/\n{2,}/);
    pieces.forEach((piece, i) => {
      if (i > 0) paragraphs.push([]);
      if (piece) paragraphs.at(-1).push({ text: piece });
    });
  }
  return (
    <div class="answer-text">
      {paragraphs.filter((p) => p.length).map((paragraph, i) => {
        const first = paragraph[0].text ?? '';
        const item = first.startsWith('- ');
        const content = paragraph.map((part, j) => (part.text !== undefined
          ? <span key={j}>{j === 0 && item ? part.text.slice(2) : part.text}</span>
          : <button type="button" key={j} class={`cite-chip ${selected === part.sourceId ? 'selected' : ''}`} data-source={part.sourceId}
            aria-label={`Source ${part.number}: ${part.citation.label}`} onClick={() => onSource(part)}>{part.number}</button>));
        return item ? <ul key={i}><li>{content}</li></ul> : <p key={i}>{content}</p>;
      })}
    </div>
  );
}

function contextLabel(context, clientList) {
  if (!context) return null;
  if (context.kind === 'clientHistory') {
    const client = clientList.find((c) => c.id === context.client_id);
    return `Client history${client ? ` · ${client.name}` : ''}`;
  }
  return 'This session';
}

function Message({ message, assistant, state, clientList }) {
  const [copied, setCopied] = useState(false);
  if (message.role === 'user') {
    const context = contextLabel(message.attachedContext, clientList);
    return (
      <li class="message message-user" data-message={message.id}>
        <div class="bubble">{message.text}</div>
        <p class="meta">{context && <><Icon name="users" size={14} />{context} · </>}{time(message.createdAt)}</p>
      </li>
    );
  }
  const { sources } = messageParts(message);
  const selected = state.proof?.messageId === message.id ? state.proof.citation.sourceId : null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(messageParts(message).parts.map((p) => p.text ?? '').join(''));
      setCopied(true);
    } catch { setCopied(false); }
  };
  return (
    <li class="message message-assistant" data-message={message.id}>
      <p class="message-head"><span class="assistant-mark"><Icon name="sparkles" size={16} /></span><strong>
        {message.workflow === 'prepare' ? 'Preparation brief' : 'Assistant'}</strong><span class="meta">{time(message.createdAt)}</span></p>
      {message.toolCalls.length > 0 && (
        <p class="tool-steps done"><Icon name="circle-check" size={16} />
          {message.toolCalls.length === 1 ? 'Looked up the records once' : `Looked up the records ${message.toolCalls.length} times`}</p>
      )}
      <CitedText message={message} selected={selected}
        onSource={(part) => assistant.openProof(message, { number: part.number, citation: part.citation })} />
      <div class="row message-foot">
        <Button kind="ghost" size="sm" icon="copy" onClick={copy}>{copied ? 'Copied' : 'Copy'}</Button>
        {sources.length > 0 && <span class="meta">{sources.length} {sources.length === 1 ? 'source' : 'sources'} · Select a number to check its lines.</span>}
      </div>
    </li>
  );
}

function Streaming({ turn }) {
  return (
    <li class="message message-assistant streaming" aria-live="polite" id="assistant-streaming">
      <p class="message-head"><span class="assistant-mark"><Icon name="sparkles" size={16} /></span><strong>Assistant</strong></p>
      <p class="tool-steps" id="assistant-step"><Icon name="loader-circle" class="spin" size={16} />
        {turn.stopping ? 'Stopping…' : turn.steps.at(-1) ?? 'Thinking…'}</p>
      {turn.text && <div class="answer-text streaming-text" id="assistant-preview">{turn.text.replace(/ ?\[S\d+\]/g, '')}</div>}
    </li>
  );
}

function ProofPanel({ proof, onClose, onSource }) {
  const value = proof.value;
  const route = useLocation().route;
  const line = (row, current) => (
    <li key={row.lineId} class={`proof-line ${current ? 'current' : ''}`}>
      <p class="meta"><strong>{row.speaker}</strong> · {clock(row.startSeconds)}</p>
      <p>{row.text}</p>
    </li>
  );
  return (
    <aside class="proof-panel" aria-labelledby="proof-title" id="assistant-proof" data-source={proof.citation.sourceId}
      onKeyDown={(event) => { if (event.key === 'Escape') onClose(); }}>
      <div class="proof-head">
        <span class="cite-chip selected" aria-hidden="true">{proof.number}</span>
        <h2 id="proof-title">Source</h2>
        <span class="badge badge-neutral">{value ? value.part.charAt(0).toUpperCase() + value.part.slice(1) : proof.citation.part}</span>
        <button type="button" class="icon-button" aria-label="Close the source" onClick={onClose} id="proof-close"><Icon name="x" size={16} /></button>
      </div>
      {!value && !proof.error && <Loading label="Opening the source…" />}
      {proof.error && <ErrorState error={proof.error} />}
      {value && (
        <div class="proof-body">
          <p class="proof-label">{proof.citation.label}</p>
          {value.changedSinceCited && <p class="callout callout-warning"><Icon name="triangle-alert" size={16} />
            <span>This record changed after the answer cited it.</span></p>}
          <div class="proof-card">
            <p class="proof-session"><strong>{value.sessionType} · {value.sessionDate}</strong>
              {value.sectionTitle && <span class="meta">{value.sectionTitle}{value.noteVersion ? ` · version ${value.noteVersion}` : ''}</span>}</p>
            <ol class="proof-lines">
              {value.before.map((row) => line(row, false))}
              {value.lineId
                ? line({ lineId: value.lineId, speaker: value.speaker ?? 'Unassigned speaker', text: value.text, startSeconds: value.startSeconds ?? 0 }, true)
                : <li class="proof-line current"><p>{value.text}</p></li>}
              {value.after.map((row) => line(row, false))}
            </ol>
            <div class="row proof-actions">
              <Button kind="ghost" size="sm" icon="text-quote" id="proof-show"
                onClick={() => route(`/sessions/${value.sessionId}?tab=${value.part === 'transcript' ? 'transcript' : 'summary'}`)}>
                {value.part === 'transcript' ? 'Show in transcript' : 'Open the session'}</Button>
            </div>
          </div>
          {proof.sources.length > 1 && (
            <section aria-labelledby="proof-sources">
              <h3 id="proof-sources" class="group-title">Sources in this answer</h3>
              <ol class="proof-sources">
                {proof.sources.map((source) => (
                  <li key={source.citation.sourceId}><button type="button"
                    class={`chat-row ${source.citation.sourceId === proof.citation.sourceId ? 'current' : ''}`}
                    onClick={() => onSource(source)}><span class="cite-chip">{source.number}</span><span class="grow">{source.citation.label}</span>
                    {typeof source.citation.startSeconds === 'number' && <span class="meta num">{clock(source.citation.startSeconds)}</span>}</button></li>
                ))}
              </ol>
            </section>
          )}
        </div>
      )}
    </aside>
  );
}

function Composer({ assistant, state, clientList, blocked }) {
  const [text, setText] = useState('');
  const [context, setContext] = useState(null);
  const [choosing, setChoosing] = useState(false);
  const box = useRef();
  const streaming = !!state.turn;
  const submit = async (event) => {
    event.preventDefault();
    if (streaming || blocked || !text.trim()) return;
    const sent = text;
    setText('');
    const ok = await assistant.send(sent, context ?? undefined);
    // A refused question stays in the box to be sent again.
    if (!ok && !box.current?.value) setText(sent);
  };
  const client = context && clientList.find((c) => c.id === context.client_id);
  return (
    <form class="composer" onSubmit={submit} aria-label="Ask the assistant">
      <Refusal error={state.sendError} id="assistant-send-error" />
      <textarea ref={box} id="assistant-input" rows={2} aria-label="Message" placeholder="Ask about your records…" value={text}
        onInput={(event) => setText(event.currentTarget.value)}
        onKeyDown={(event) => { if (event.key === 'Enter' && !event.shiftKey) submit(event); }} />
      <div class="row composer-foot">
        {choosing ? (
          <select id="assistant-context" aria-label="Attach a client's history" autofocus
            onChange={(event) => { const id = event.currentTarget.value; setChoosing(false); if (id) setContext({ kind: 'clientHistory', client_id: id }); }}
            onBlur={() => setChoosing(false)}>
            <option value="">Choose a client…</option>
            {clientList.filter((c) => !c.archivedAt).map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        ) : <Button kind="ghost" size="sm" icon="paperclip" onClick={() => setChoosing(true)} id="assistant-attach">Attach context</Button>}
        {context && <span class="chip" id="assistant-context-chip"><Icon name="users" size={14} />{client ? `${client.name}’s history` : 'Client history'}
          <button type="button" class="icon-button" aria-label="Remove the attached context" onClick={() => setContext(null)}><Icon name="x" size={14} /></button></span>}
        <span class="grow" />
        {streaming
          ? <Button kind="secondary" icon="square" onClick={() => assistant.cancel()} busy={state.turn.stopping} id="assistant-stop">Stop</Button>
          : <Button kind="primary" type="submit" icon="send" disabled={!!blocked || !text.trim()} id="assistant-send"
            aria-describedby={blocked ? 'assistant-needs-model' : undefined}>Send</Button>}
      </div>
    </form>
  );
}

function ChatHead({ assistant, chat }) {
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(chat.title);
  const [error, setError] = useState(null);
  const [deleting, setDeleting] = useState(false);
  useEffect(() => { setTitle(chat.title); setRenaming(false); setError(null); }, [chat.id]);
  const save = async (event) => {
    event.preventDefault();
    const result = await assistant.rename(chat.id, title);
    if (result.error) setError(result.error);
    else { setError(null); setRenaming(false); }
  };
  return (
    <header class="chat-head">
      {renaming ? (
        <form class="rename-form grow" onSubmit={save}>
          <Field id="chat-title" label="Chat title" error={error?.message}>
            <input id="chat-title" value={title} autofocus maxLength={200} aria-invalid={error ? 'true' : undefined}
              aria-describedby={error ? 'chat-title-error' : undefined} onInput={(event) => setTitle(event.currentTarget.value)}
              onKeyDown={(event) => { if (event.key === 'Escape') { setRenaming(false); setError(null); } }} />
          </Field>
          <div class="row"><Button onClick={() => { setRenaming(false); setError(null); }}>Cancel</Button>
            <Button kind="primary" type="submit" id="chat-title-save">Save</Button></div>
        </form>
      ) : (
        <div class="grow">
          <h2 id="chat-name">{chat.title}</h2>
          {chat.incognito
            ? <p class="meta private-note" id="chat-kind" data-private="true"><Icon name="eye-off" size={14} />Private · not saved. Cleared when Talvorin locks.</p>
            : <p class="meta" id="chat-kind" data-private="false"><Icon name="shield-check" size={14} />Saved in your encrypted workspace · {chat.messages.length}
              {chat.messages.length === 1 ? ' message' : ' messages'}</p>}
        </div>
      )}
      {!renaming && !chat.incognito && <button type="button" class="icon-button" aria-label="Rename the chat" id="chat-rename"
        onClick={() => setRenaming(true)}><Icon name="pencil" size={18} /></button>}
      {!renaming && <button type="button" class="icon-button" aria-label="Delete the chat" id="chat-delete"
        onClick={() => setDeleting(true)}><Icon name="trash-2" size={18} /></button>}
      <Dialog open={deleting} title="Delete this chat?" onClose={() => setDeleting(false)}
        actions={<><Button autofocus onClick={() => setDeleting(false)}>Keep chat</Button>
          <Button kind="danger" id="chat-delete-confirm" onClick={async () => { if (await assistant.remove(chat.id)) setDeleting(false); }}>Delete chat</Button></>}>
        <p>{chat.incognito ? 'The private chat is cleared now.' : 'The chat and its answers are removed from this workspace.'}</p>
      </Dialog>
    </header>
  );
}

function Conversation({ assistant, state, clientList }) {
  const { chat, turn } = state;
  const end = useRef();
  useEffect(() => { end.current?.scrollIntoView?.({ block: 'end' }); }, [chat?.messages.length, !!turn, turn?.text.length > 0]);
  if (state.loadingChat) return <Loading label="Opening the chat…" />;
  if (state.chatError) return <ErrorState error={state.chatError} />;
  if (!chat && !turn) {
    return <Empty icon="sparkles" title="Ask about your records" text="Answers cite the sessions and notes they come from. Nothing leaves this computer." />;
  }
  const asking = turn && turn.chatId === chat?.id;
  return (
    <>
      {chat && <ChatHead assistant={assistant} chat={chat} />}
      <ol class="messages" aria-label="Messages">
        {chat?.messages.map((message) => <Message key={message.id} message={message} assistant={assistant} state={state} clientList={clientList} />)}
        {asking && (
          <li class="message message-user pending"><div class="bubble">{turn.question}</div>
            {turn.attachedContext && <p class="meta"><Icon name="users" size={14} />{contextLabel(turn.attachedContext, clientList)}</p>}</li>
        )}
        {asking && <Streaming turn={turn} />}
        {state.notice && <li class="notice meta" role="status" id="assistant-notice"><Icon name="info" size={14} />{state.notice}</li>}
      </ol>
      <div ref={end} />
    </>
  );
}

export function Assistant() {
  const { query, route } = useLocation();
  const assistant = useMemo(createAssistant, []);
  const state = useStore(assistant);
  const clientState = useStore(clients);
  const clientList = clientState.value?.clients ?? [];
  // Without its model the assistant says so before a question is sent, and nothing is sent.
  const modelState = useStore(models);
  const jobState = useStore(jobs);
  const modelValue = modelState.status === 'ready' ? modelState.value : null;
  const jobList = jobState.status === 'ready' ? jobState.value : [];
  const blocked = assistantBlocker(modelValue, jobList);
  useEffect(() => {
    assistant.attach();
    assistant.prewarm();
    assistant.loadLists();
    if (clientState.status !== 'ready') clients.refresh();
    // An answer still being written when the screen is left goes on and is kept in its chat.
    return () => assistant.detach();
  }, []);
  useEffect(() => { if (query.chat && query.chat !== state.chat?.id) assistant.open(query.chat); }, [query.chat]);
  const openChat = (id) => { route(`/assistant?chat=${id}`); assistant.open(id); };
  // A new chat takes the screen, also from an open draft.
  const newChat = async (incognito) => {
    const made = await assistant.newChat(incognito);
    if (made) route(`/assistant?chat=${made.id}`);
  };
  const draftId = query.draft ?? null;
  // New chat and Private chat by their keys, and not while an answer is written (their buttons are
  // disabled then). Incognito toggles: from a private chat it opens a saved one.
  const keys = useRef(null);
  keys.current = (event) => {
    const incognito = matches(SHORTCUTS.assistantIncognito, event);
    if (!incognito && !matches(SHORTCUTS.assistantNewChat, event)) return;
    event.preventDefault();
    if (!state.turn) newChat(incognito && !(state.chat?.incognito && !draftId));
  };
  useEffect(() => {
    const onKey = (event) => keys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <section class={`screen assistant-screen ${state.proof && !draftId ? 'with-proof' : ''}`} data-screen="assistant" id="screen"
      data-streaming={state.turn ? 'true' : 'false'}>
      <ChatList assistant={assistant} state={state} current={draftId ? null : state.chat?.id} draftId={draftId}
        onOpen={openChat} onNew={newChat} onDraft={(id) => route(`/assistant?draft=${id}`)} />
      <div class="conversation">
        {state.unavailable && <p class="callout callout-warning" role="status" id="assistant-unavailable">
          <Icon name="triangle-alert" size={16} /><span>{errorMessage(state.unavailable)}</span></p>}
        {draftId
          ? <DraftView key={draftId} id={draftId} summary={state.drafts.find((d) => d.id === draftId)} onDeleted={() => { assistant.removeDraft(draftId); route('/assistant'); }} />
          : (
            <>
              <div class="conversation-scroll"><Conversation assistant={assistant} state={state} clientList={clientList} /></div>
              {blocked && <p class="callout" role="status" id="assistant-needs-model"><Icon name="clock" size={16} />
                <Clocked ticking={countsDown(jobList)} text={(now) => assistantBlocker(modelValue, jobList, now)} /></p>}
              <Composer assistant={assistant} state={state} clientList={clientList} blocked={blocked} />
            </>
          )}
      </div>
      {state.proof && !draftId && <ProofPanel proof={state.proof} onClose={() => assistant.closeProof()}
        onSource={(source) => { const message = state.chat.messages.find((m) => m.id === state.proof.messageId); assistant.openProof(message, source); }} />}
    </section>
  );
}
