import assert from 'node:assert/strict';

import { engineFrame as frame } from './app_session.mjs';

// The scripted model's end of a chat turn, and a turn that asks for one record tool.
export const chatDone = frame('chat.done', { text: '', wirePromptTokens: 1, promptTokens: 1, generatedTokens: 4,
  firstTokenMs: 1, totalMs: 2, prefillMs: 1, decodeMs: 1, grammarCompileMs: 0, thinkingTokens: 0,
  wirePrefixReused: false, grammarReused: false, peakRssBytes: 1, reusedCache: false, rejectedCalls: 0,
  recoveredCalls: 0, precision: 'checkpoint' });
export const toolLookup = (callId, name, args) => ({ reply: [
  frame('chat.tool_call', { callId, name, arguments: JSON.stringify(args) }), chatDone] });
// A prose block of a grounded answer, citing `ids`.
export const paragraph = (ids, text) => ({ kind: 'paragraph', source_ids: ids, text });
// The lookups of a question about clients' notes: the session list, then the notes of each session
// tag given (the list names the sessions S2, S3, ... newest first).
export const noteLookups = (...sessions) => [
  toolLookup('call-list', 'list_sessions', {}),
  ...sessions.map((id, i) => toolLookup(`call-notes-${i}`, 'read_session', { session_id: id, part: 'note' })),
];
// A general answer, made without a lookup: plain text.
export const plainAnswer = (text) => ({ reply: [{ ...chatDone, text }] });
export const REFUSED = 'The assistant could not complete a valid response. Try again.';
// Notes-only sessions holding the clinician's notes, one for each [client, date, notes].
export const notesSessions = async (e2e, rows) => {
  for (const [client, date, notes] of rows) {
    const created = await e2e.ok('create_notes_session', { input: { clientId: client.id, type: 'Follow-up', date } });
    const session = await e2e.ok('get_session', { input: { id: created.id } });
    await e2e.ok('save_clinician_notes', { input: { sessionId: session.id, notes, expectedRevision: session.revision } });
  }
};

// The assistant screen as the assistant tests drive it: the answers shown and a question sent.
export const assistantPage = (e2e) => {
  const answers = () =>
    e2e.run('return document.querySelectorAll(".message-assistant:not(.streaming)").length;');
  // Types a question and sends it; waits for the `n`th answer or a refusal, which leaves the
  // question in the box.
  const ask = async (question, n) => {
    await e2e.page.type('#assistant-input', question);
    await e2e.page.click('#assistant-send');
    await e2e.page.waitOn('the answer or its refusal', async () => (await answers()) >= n
      || !!(await e2e.page.text('#assistant-send-error')), 180000);
  };
  const chips = () =>
    e2e.run('return [...document.querySelectorAll(".message-assistant .cite-chip")].map((c) => c.dataset.source);');
  const newChat = async () => {
    await e2e.page.click('#assistant-new-chat');
    await e2e.page.waitOn('the new chat', async () =>
      (await e2e.run('return document.querySelectorAll(".message").length;')) === 0);
  };
  const latestChat = async () => {
    const chats = await e2e.ok('assistant_list_chats');
    const latest = chats.reduce((a, b) => (a.updatedAt >= b.updatedAt ? a : b));
    return e2e.ok('assistant_open_chat', { input: { id: latest.id } });
  };
  // The model generations the scripted engine was asked for, as it logged them.
  const generations = (engine) => engine.requests().filter((r) => r.type === 'chat.generate').length;
  // On a new chat, `question` is refused after `generated` generations of the engine (its lookups,
  // the wrong answer and the correction round that gave it again): no answer, no chip, the question
  // kept in the box and nothing stored as an answer.
  const refusedAfter = async (engine, question, generated) => {
    await newChat();
    const before = generations(engine);
    await ask(question, 1);
    await e2e.page.waitOn('the refusal', async () => (await e2e.page.text('#assistant-send-error')) === REFUSED, 60000);
    assert.equal(await answers(), 0, 'no answer is shown');
    assert.ok((await e2e.page.value('#assistant-input')).includes(question), 'the question is kept');
    assert.deepEqual(await chips(), []);
    assert.equal(generations(engine) - before, generated);
    const stored = await latestChat();
    assert.ok(!stored.messages.some((m) => m.role === 'assistant'), 'nothing is stored as an answer');
  };
  // On a new chat, `question` is answered after `generated` generations (with no correction round
  // among them): the answer shows `text` with the chips `cited`, and is stored.
  const acceptedAfter = async (engine, question, generated, text, cited) => {
    await newChat();
    const before = generations(engine);
    await ask(question, 1);
    assert.equal(await e2e.page.text('#assistant-send-error'), null, 'the answer is accepted');
    assert.equal(generations(engine) - before, generated, 'on the first round');
    assert.deepEqual(await chips(), cited);
    assert.ok((await e2e.page.text('.message-assistant .answer-text')).includes(text));
    const stored = await latestChat();
    assert.ok(stored.messages.some((m) => m.role === 'assistant'), 'the answer is stored');
  };
  return { answers, ask, chips, newChat, generations, refusedAfter, acceptedAfter };
};
