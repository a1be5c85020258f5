// The assistant screen's state: the stored chats and the private ones made here (the desktop never
// lists those), the open chat, the one running request with its streamed text and steps, a
// citation's proof, and the drafts. Streamed events are taken only for the request this page
// started. Single-threaded page code.
import * as v from 'valibot';
import { call, listen, normaliseError, read } from '../bridge.js';
import { newRequestId } from '../search.js';
import { count, FileResult, Flag, maybeText, Nullish, revision, text } from '../readers.js';
import { createStore } from './store.js';
import { handleGateError } from './workspace.js';

// The assistant: chats, messages with their citations, the streamed events, a citation's proof,
// drafts and the preparation brief. Records the page only passes on (tool rounds, provenance) are
// taken as they come.
const stamp = text;

export const AssistantSettings = v.object({ scope: v.picklist(['workspaceOnly', 'workspaceAndGeneral']), revision });

export const AssistantChatSummary = v.object({ id: text, title: text, incognito: v.boolean(), messageCount: count,
  createdAt: stamp, updatedAt: stamp });

export const AssistantChatList = v.array(AssistantChatSummary);

export const AssistantCitation = v.object({
  evidenceHash: text, sourceId: text, label: text, sessionId: text, part: text,
  sectionKey: v.optional(maybeText), noteVersion: v.optional(v.nullable(v.number())), lineId: v.optional(maybeText),
  startSeconds: v.optional(v.nullable(v.number())),
});

export const AttachedContext = v.variant('kind', [
  v.object({ kind: v.literal('thisSession'), session_id: text }),
  v.object({ kind: v.literal('clientHistory'), client_id: text }),
]);

export const AssistantMessageView = v.object({
  provenance: v.unknown(),
  id: text,
  chatId: text,
  seq: count,
  role: v.picklist(['user', 'assistant']),
  text,
  toolCalls: v.array(v.object({ id: text, name: text, arguments: text })),
  toolResults: v.array(v.unknown()),
  citations: v.array(AssistantCitation),
  attachedContext: v.nullable(AttachedContext),
  workflow: v.optional(maybeText),
  sources: v.array(v.unknown()),
  createdAt: stamp,
});

export const AssistantChatView = v.object({ id: text, title: text, incognito: v.boolean(), messages: v.array(AssistantMessageView),
  createdAt: stamp, updatedAt: stamp });

export const MaybeAssistantChat = v.nullable(AssistantChatView);

export const AssistantAnswerBlock = v.object({ heading: v.optional(maybeText), text, sourceIds: v.array(text), quotation: v.boolean() });

export const AssistantStreamEvent = v.object({ requestId: text, chatId: maybeText, text,
  answerPreview: v.optional(v.object({ blocks: v.array(AssistantAnswerBlock) })) });

const ProofLine = v.object({ lineId: text, speaker: text, text, startSeconds: v.number(), endSeconds: v.number() });

export const AssistantCitationProof = v.object({
  sessionId: text, sessionType: text, sessionDate: text, part: text, label: text, archived: v.boolean(),
  changedSinceCited: v.boolean(), text, sectionTitle: maybeText, sectionKey: maybeText, noteVersion: v.nullable(v.number()),
  lineId: maybeText, speaker: maybeText, startSeconds: v.nullable(v.number()), endSeconds: v.nullable(v.number()),
  hasAudio: v.boolean(), before: v.array(ProofLine), after: v.array(ProofLine),
});

export const DRAFT_KINDS = ['gpUpdate', 'referral', 'sessionSummary', 'betweenSessionSheet'];

export const Recipient = v.object({ name: text, organization: text, address: text });

export const AssistantDraftSummary = v.object({ id: text, kind: v.picklist(DRAFT_KINDS), sessionId: text, clientName: text,
  sessionDate: text, recipientName: maybeText, createdAt: stamp, updatedAt: stamp });

export const AssistantDraftList = v.array(AssistantDraftSummary);

export const AssistantDraftRecord = v.object({ provenance: v.unknown(), id: text, kind: v.picklist(DRAFT_KINDS), sessionId: text,
  sourceNoteVersion: count, recipient: Recipient, document: v.record(v.string(), v.unknown()), citations: v.array(AssistantCitation),
  createdAt: stamp, updatedAt: stamp });

export const MaybeAssistantDraft = v.nullable(AssistantDraftRecord);

export const PreparedBriefLookup = v.object({
  brief: v.nullable(v.object({ chatId: text, clientId: text, message: AssistantMessageView })),
  stale: v.boolean(), staleReason: maybeText,
});

const refusal = (error) => {
  const failure = normaliseError(error);
  return handleGateError(failure) ? null : failure;
};

// Numbers the cited sources of a message by first use: chip 1 for the first source cited, and so on.
// With the answer's blocks (as stored with its provenance), chips go only where a block lists its
// sources, and all record text stays text, whatever it spells. Without them, a "[S12]" of the text
// becomes a chip when the message cites S12; any other bracketed text stays as it was written.
export function citedParts(text, citations = [], blocks = null) {
  const known = new Map(citations.map((c) => [c.sourceId, c]));
  const order = [];
  const parts = [];
  const addText = (piece) => {
    if (!piece) return;
    const previous = parts.at(-1);
    if (previous && previous.text !== undefined) previous.text += piece;
    else parts.push({ text: piece });
  };
  const addChip = (id) => {
    const citation = known.get(id);
    if (!order.includes(id)) order.push(id);
    // Repeated tags of the same source side by side show once.
    if (parts.at(-1)?.sourceId === id) return;
    parts.push({ sourceId: id, number: order.indexOf(id) + 1, citation });
  };
  const chips = (ids) => ids.filter((id) => known.has(id)).forEach(addChip);
  if (blocks && answerText(blocks) === text && blocks.every((b) => b.sourceIds.every((id) => known.has(id)))) {
    blocks.forEach((block, i) => {
      if (i > 0) addText('\n\n');
      if (block.heading) {
        addText(block.heading);
        chips(block.sourceIds);
        addText('\n\n');
      }
      addText(block.quotation ? `The record states:\n"${block.text}"` : block.text);
      chips(block.sourceIds);
    });
  } else {
    let last = 0;
    for (const match of text.matchAll(/ ?\[(S\d+)\]/g)) {
      if (!known.has(match[1])) continue;
      addText(text.slice(last, match.index));
      last = match.index + match[0].length;
      addChip(match[1]);
    }
    addText(text.slice(last));
  }
  return { parts, sources: order.map((id, i) => ({ number: i + 1, citation: known.get(id) })) };
}

// The text the desktop stores for an answer's blocks: each block's sources as "[S1] [S2]" after its
// heading and its body, a quotation as "The record states:" and the quoted text.
export function answerText(blocks) {
  return blocks.map((block) => {
    const tags = block.sourceIds.map((id) => `[${id}]`).join(' ');
    const body = block.quotation ? `The record states:\n"${block.text}" ${tags}` : `${block.text}${tags ? ` ${tags}` : ''}`;
    return block.heading ? `${block.heading}${tags ? ` ${tags}` : ''}\n\n${body}` : body;
  }).join('\n\n');
}

// The blocks of a stored grounded answer, when its provenance holds them whole.
export function answerBlocks(message) {
  const blocks = message?.provenance?.finalAnswer?.blocks;
  if (!Array.isArray(blocks)) return null;
  const shaped = (b) => b && typeof b.text === 'string' && typeof b.quotation === 'boolean' && Array.isArray(b.sourceIds)
    && b.sourceIds.every((id) => typeof id === 'string') && (b.heading == null || typeof b.heading === 'string');
  return blocks.every(shaped) ? blocks : null;
}

export const messageParts = (message) => citedParts(message.text, message.citations, answerBlocks(message));

// The preview of a grounded answer: its blocks with their sources as tags, as the stored text reads.
export const previewText = (blocks) => blocks.map((block) => {
  const tags = block.sourceIds.map((id) => `[${id}]`).join(' ');
  const body = block.quotation ? `“${block.text}”` : block.text;
  return [block.heading, `${body}${tags ? ` ${tags}` : ''}`].filter(Boolean).join('\n');
}).join('\n\n');

// A chunk appends to the preview; an empty one starts it again (the engine began the answer anew).
export function applyChunk(turn, event) {
  if (event.answerPreview) return { ...turn, text: previewText(event.answerPreview.blocks) };
  if (event.text === '') return { ...turn, text: '' };
  return { ...turn, text: turn.text + event.text };
}

const initial = {
  chats: [], privateChats: [], listError: null, drafts: [],
  chat: null, chatError: null, loadingChat: false,
  turn: null, sendError: null, notice: null,
  proof: null, actionError: null, unavailable: null,
};

export function createAssistant() {
  const store = createStore(initial);
  const set = (change) => store.set({ ...store.get(), ...change });
  const stops = [];
  let frame = null;
  let pending = null;

  // Chunks are gathered and drawn once a frame, so a fast stream never draws more than it can show.
  const flush = () => {
    frame = null;
    if (!pending) return;
    const { turn } = store.get();
    if (turn && pending.requestId === turn.requestId) set({ turn: pending.turn });
    pending = null;
  };
  const onChunk = (payload) => {
    const event = read(AssistantStreamEvent, payload, 'assistant-chunk');
    const turn = pending?.turn ?? store.get().turn;
    if (!turn || event.requestId !== turn.requestId) return;
    pending = { requestId: turn.requestId, turn: applyChunk(turn, event) };
    if (frame === null) frame = (globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16)))(flush);
  };
  const onStep = (payload) => {
    const event = read(AssistantStreamEvent, payload, 'assistant-tool-step');
    const { turn } = store.get();
    if (!turn || event.requestId !== turn.requestId) return;
    if (pending) flush();
    const now = store.get().turn;
    if (now.steps.at(-1) !== event.text) set({ turn: { ...now, steps: [...now.steps, event.text] } });
  };

  const assistant = {
    ...store,
    attach() {
      if (stops.length) return;
      stops.push(listen('assistant-chunk', (payload) => { try { onChunk(payload); } catch { /* drift: the reply still comes */ } }));
      stops.push(listen('assistant-tool-step', (payload) => { try { onStep(payload); } catch { /* as above */ } }));
    },
    detach() {
      while (stops.length) stops.pop()();
    },
    // Warming the model is a courtesy: a refusal says why answers cannot come, nothing else.
    async prewarm() {
      try {
        await call('assistant_prewarm', undefined, Nullish);
        set({ unavailable: null });
      } catch (error) {
        const failure = refusal(error);
        if (failure?.code === 'model_unavailable') set({ unavailable: failure });
      }
    },
    async loadLists() {
      try {
        const [chats, drafts] = await Promise.all([call('assistant_list_chats', undefined, AssistantChatList),
          call('assistant_list_drafts', undefined, AssistantDraftList)]);
        set({ chats, drafts, listError: null });
      } catch (error) {
        const failure = refusal(error);
        if (failure) set({ listError: failure });
      }
    },
    // `notice` stays when the chat is read again to show how a request ended.
    async open(id, { notice = null } = {}) {
      if (store.get().turn) return;
      set({ loadingChat: true, chatError: null, proof: null, notice, sendError: null });
      try {
        const chat = await call('assistant_open_chat', { id }, MaybeAssistantChat);
        if (!chat) {
          set({ chat: null, loadingChat: false, chatError: { code: 'not_found', message: 'This chat is no longer available.' },
            privateChats: store.get().privateChats.filter((c) => c.id !== id), chats: store.get().chats.filter((c) => c.id !== id) });
          return;
        }
        set({ chat, loadingChat: false });
      } catch (error) {
        set({ chat: null, loadingChat: false, chatError: refusal(error) });
      }
    },
    async newChat(incognito = false) {
      if (store.get().turn) return null;
      set({ actionError: null });
      try {
        const summary = await call('assistant_new_chat', { incognito }, AssistantChatSummary);
        if (summary.incognito) set({ privateChats: [summary, ...store.get().privateChats] });
        else set({ chats: [summary, ...store.get().chats.filter((c) => c.id !== summary.id)] });
        set({ chat: { ...summary, messages: [] }, chatError: null, proof: null, notice: null, sendError: null });
        return summary;
      } catch (error) {
        set({ actionError: refusal(error) });
        return null;
      }
    },
    // A question in the open chat (a new stored chat when none is open). The answer is the stored
    // message; the chat is read again so both messages show as kept.
    async send(text, attachedContext) {
      if (store.get().turn) return false;
      let { chat } = store.get();
      if (!chat) chat = await assistant.newChat(false);
      if (!chat) return false;
      const requestId = newRequestId();
      const input = { requestId, chatId: chat.id, text, ...(attachedContext ? { attachedContext } : {}) };
      set({ turn: { requestId, chatId: chat.id, question: text, attachedContext: attachedContext ?? null, text: '', steps: [], stopping: false },
        sendError: null, notice: null });
      try {
        await call('assistant_send', input, AssistantMessageView);
        pending = null;
        set({ turn: null });
        await assistant.open(chat.id);
        assistant.loadLists();
        return true;
      } catch (error) {
        pending = null;
        const failure = refusal(error);
        const stopped = failure?.code === 'cancelled';
        set({ turn: null, sendError: stopped ? null : failure, notice: stopped ? failure.message : null });
        if (stopped) await assistant.open(chat.id, { notice: failure.message });
        return stopped;
      }
    },
    async cancel() {
      const { turn } = store.get();
      if (!turn) return;
      set({ turn: { ...turn, stopping: true } });
      try {
        await call('assistant_cancel', { requestId: turn.requestId }, Nullish);
      } catch (error) {
        set({ sendError: refusal(error) });
      }
    },
    async rename(id, title) {
      try {
        const renamed = await call('assistant_rename_chat', { id, title }, Flag);
        if (renamed) {
          const trimmed = title.trim();
          const { chat, chats } = store.get();
          set({ chats: chats.map((c) => (c.id === id ? { ...c, title: trimmed } : c)),
            chat: chat?.id === id ? { ...chat, title: trimmed } : chat });
        }
        return { ok: renamed };
      } catch (error) {
        return { error: refusal(error) };
      }
    },
    async remove(id) {
      set({ actionError: null });
      try {
        await call('assistant_delete_chat', { id }, Flag);
        const { chat, chats, privateChats } = store.get();
        set({ chats: chats.filter((c) => c.id !== id), privateChats: privateChats.filter((c) => c.id !== id),
          chat: chat?.id === id ? null : chat, proof: chat?.id === id ? null : store.get().proof });
        return true;
      } catch (error) {
        set({ actionError: refusal(error) });
        return false;
      }
    },
    async openProof(message, source) {
      const { chat } = store.get();
      set({ proof: { messageId: message.id, number: source.number, citation: source.citation, sources: messageParts(message).sources,
        value: null, error: null } });
      try {
        const value = await call('assistant_citation_proof', { chatId: chat.id, messageId: message.id,
          sourceId: source.citation.sourceId, surrounding: true }, AssistantCitationProof);
        const proof = store.get().proof;
        if (proof?.messageId === message.id && proof.citation.sourceId === source.citation.sourceId) set({ proof: { ...proof, value } });
      } catch (error) {
        const proof = store.get().proof;
        if (proof?.messageId === message.id) set({ proof: { ...proof, error: refusal(error) } });
      }
    },
    closeProof: () => set({ proof: null }),
    removeDraft: (id) => set({ drafts: store.get().drafts.filter((d) => d.id !== id) }),
  };
  return assistant;
}

// The steps one running request streams (drafting, preparing a brief): a step that fails its reader
// is skipped, as the reply still comes.
export const listenToToolSteps = (requestId, onStep) => listen('assistant-tool-step', (payload) => {
  try {
    const event = read(AssistantStreamEvent, payload, 'assistant-tool-step');
    if (event.requestId === requestId) onStep(event.text);
  } catch { /* the reply still comes */ }
});
export const cancelAssistantRequest = (requestId) => call('assistant_cancel', { requestId }, Nullish);

export const getAssistantSettings = () => call('get_assistant_settings', undefined, AssistantSettings);
export const saveAssistantSettings = (scope, expectedRevision) => call('save_assistant_settings', { scope, expectedRevision }, AssistantSettings);

export const latestPreparationBrief = (clientId) => call('assistant_latest_prepare', { clientId }, PreparedBriefLookup);
export const prepareBrief = (requestId, clientId) => call('assistant_prepare', { requestId, clientId }, AssistantChatSummary);

export const generateDraft = (input) => call('assistant_draft', input, AssistantDraftRecord);
export const getDraft = (id) => call('assistant_get_draft', { id }, MaybeAssistantDraft);
export const saveDraft = (input) => call('assistant_save_draft', input, Nullish);
export const copyDraft = (id) => call('assistant_copy_draft', { id }, Nullish);
export const exportDraftPdf = (id, password) => call('assistant_export_draft_pdf', password ? { id, password } : { id }, FileResult);
export const deleteDraft = (id) => call('assistant_delete_draft', { id }, Flag);
