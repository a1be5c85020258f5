// End-to-end: a grounded conversation with the assistant on the real `talvorin --automation`,
// signed in through the test identity provider; the scripted engine writes the model's part in
// the real worker's place (the summary model planted with its real tokenizer), and the page's
// bridge drives the assistant commands while the page listens to their events:
// - a question about a client's last session, its notes attached: the model looks the sessions up
//   (the lookup shows as a tool step), then answers through the grounded answer call; a preview of
//   the answer streams before the reply, which is the stored answer with its citation, and the
//   citation's proof shows the notes it rests on; the question keeps the attached session among
//   its sources, also after a restart;
// - a second question while one runs is refused, and a stop ends a running one;
// - a private chat is answered and held in memory only: never listed, nowhere on disk, and gone
//   after a restart.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { E2E, scriptedEngine, summaryModel, waitFor } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
const done = (text) => frame('chat.done', { text, wirePromptTokens: 1, promptTokens: 1, generatedTokens: 1,
  firstTokenMs: 1, totalMs: 1, prefillMs: 1, decodeMs: 1, grammarCompileMs: 0, thinkingTokens: 0,
  wirePrefixReused: false, grammarReused: false, peakRssBytes: 1, reusedCache: false, rejectedCalls: 0,
  recoveredCalls: 0, precision: 'checkpoint' });
const sourced = (text) => JSON.stringify({ kind: 'sourced', parts: [{ kind: 'paragraph', source_ids: ['S1'], text }] });
// The answer call streamed in two pieces, then given whole.
const grounded = (text) => {
  const args = sourced(text);
  const streamed = `{"name":"submit_grounded_answer","arguments":${args}}`;
  return { reply: [frame('chat.progress', { stage: 'prefill', completedTokens: 1, totalTokens: 2 }),
    frame('chat.progress', { stage: 'generating', completedTokens: 0, totalTokens: 0 }),
    frame('chat.tool_progress', { text: streamed.slice(0, Math.floor(streamed.length / 2)) }),
    frame('chat.tool_progress', { text: streamed }),
    frame('chat.tool_call', { callId: 'call-answer', name: 'submit_grounded_answer', arguments: args }), done('')] };
};
const lookup = { reply: [frame('chat.progress', { stage: 'generating', completedTokens: 0, totalTokens: 0 }),
  frame('chat.tool_call', { callId: 'call-1', name: 'list_sessions', arguments: '{}' }), done('')] };
// Writes and never finishes, until it is stopped.
const endless = { reply: [frame('chat.progress', { stage: 'generating', completedTokens: 0, totalTokens: 0 }),
  frame('chat.tool_progress', { text: '{"name":"submit_grounded_answer","arguments":{"kind":"sour' })] };

const NOTES = 'Robin kept a sleep diary all week. We agreed on a wind-down routine before bed.';
const ANSWER = 'Robin kept a sleep diary all week.';
const PRIVATE_QUESTION = 'Private question about the wind-down routine';
const engine = scriptedEngine({
  answers: { loadSummaryModel: { reply: [frame('summaryModelLoaded')] } },
  runs: [[lookup, grounded(ANSWER), endless], [grounded('We agreed on a wind-down routine before bed.')]],
});
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);

// Starts a question without waiting for its reply, which lands in `window.__sent[requestId]`.
const startSend = (input) => e2e.run(`window.__sent = window.__sent ?? {};
  const id = arguments[0].requestId;
  window.__TALVORIN_INTERNALS__.invoke('assistant_send', { input: arguments[0] })
    .then((value) => { window.__sent[id] = { value }; }, (error) => { window.__sent[id] = { error }; });
  return true;`, [input]);
const replyOf = (requestId) => waitFor('the reply', () => e2e.run('return window.__sent?.[arguments[0]] ?? null;',
  [requestId]), 120000);
const ask = async (chatId, text, attachedContext) => {
  const requestId = randomUUID();
  await startSend({ requestId, chatId, text, attachedContext });
  return { requestId, reply: await replyOf(requestId) };
};
const ofRequest = async (event, requestId) => (await e2e.events(event)).filter((e) => e.requestId === requestId);
const filesHolding = (dir, needle) => {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) found.push(...filesHolding(path, needle));
    else if (info.isFile() && readFileSync(path).includes(needle)) found.push(path);
  }
  return found;
};

try {
  summary.plant(e2e);
  await e2e.openApp();
  await e2e.page.signIn();
  await e2e.listen('assistant-chunk');
  await e2e.listen('assistant-tool-step');

  let session;
  let chat;
  let answer;
  await check('a question about the last session shows its lookup, streams its answer and keeps it cited', async () => {
    await e2e.page.addClient('Robin Example');
    session = await ok('get_session', { input: { id: await e2e.page.newNotesOnlySession() } });
    await ok('save_clinician_notes', { input: { sessionId: session.id, notes: NOTES, expectedRevision: session.revision } });
    chat = await ok('assistant_new_chat', { input: { incognito: false } });
    assert.equal(chat.title, 'New conversation');
    const { requestId, reply } = await ask(chat.id, "How did Robin's last session go?",
      { kind: 'thisSession', session_id: session.id });
    assert.ok('value' in reply, JSON.stringify(reply.error));
    answer = reply.value;
    assert.ok(answer.text.startsWith(ANSWER), answer.text);
    assert.equal(answer.citations.length, 1);
    assert.equal(answer.citations[0].sessionId, session.id);
    assert.deepEqual(answer.toolCalls.map((c) => c.name), ['list_sessions']);

    const steps = (await ofRequest('assistant-tool-step', requestId)).map((e) => e.text);
    assert.ok(steps.includes(answer.toolResults[0].label), JSON.stringify(steps));
    assert.ok(steps.includes('Generating response'), JSON.stringify(steps));
    const chunks = await ofRequest('assistant-chunk', requestId);
    const previews = chunks.filter((e) => e.answerPreview);
    assert.ok(previews.length >= 2, 'a preview streamed before the stored answer');
    assert.equal(chunks.at(-1).text, answer.text);
    assert.equal(chunks.at(-1).chatId, chat.id);

    const opened = await ok('assistant_open_chat', { input: { id: chat.id } });
    assert.deepEqual(opened.messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal((await ok('assistant_list_chats')).find((c) => c.id === chat.id).messageCount, 2);
  });

  await check("the citation's proof shows the notes it rests on", async () => {
    const proof = await ok('assistant_citation_proof', { input: { chatId: chat.id, messageId: answer.id,
      sourceId: answer.citations[0].sourceId, surrounding: false } });
    assert.equal(proof.sessionId, session.id);
    assert.ok(JSON.stringify(proof).includes('sleep diary'), JSON.stringify(proof));
  });

  await check('a second question waits for the running one, and a stop ends it', async () => {
    const requestId = randomUUID();
    await startSend({ requestId, chatId: chat.id, text: 'And the routine?' });
    await e2e.waitForEvent('assistant-tool-step', (e) => e.requestId === requestId && e.text === 'Generating response');
    const second = await e2e.invoke('assistant_send', { input: { requestId: randomUUID(), chatId: chat.id,
      text: 'Another one' } });
    assert.equal(second.error?.message, 'Stop the current assistant request before starting another.');
    assert.equal(await ok('assistant_cancel', { input: { requestId } }), null);
    const stopped = await replyOf(requestId);
    assert.equal(stopped.error?.message, 'The assistant request stopped.');
    const opened = await ok('assistant_open_chat', { input: { id: chat.id } });
    assert.equal(opened.messages.length, 3, 'the stopped question stays without an answer');
  });

  await check('a private chat is answered in memory only and is gone after a restart', async () => {
    const secret = await ok('assistant_new_chat', { input: { incognito: true } });
    assert.equal(secret.incognito, true);
    const { reply } = await ask(secret.id, PRIVATE_QUESTION, { kind: 'thisSession', session_id: session.id });
    assert.ok('value' in reply, JSON.stringify(reply.error));
    assert.ok(!(await ok('assistant_list_chats')).some((c) => c.id === secret.id));
    const held = await ok('assistant_open_chat', { input: { id: secret.id } });
    assert.equal(held.messages.length, 2);
    assert.deepEqual(filesHolding(e2e.home, PRIVATE_QUESTION), []);
    await e2e.quitApp();
    assert.deepEqual(filesHolding(e2e.home, PRIVATE_QUESTION), []);
    await e2e.openApp();
    await e2e.page.waitScreen('dashboard', 120000);
    assert.equal(await ok('assistant_open_chat', { input: { id: secret.id } }), null);
    const reopened = await ok('assistant_open_chat', { input: { id: chat.id } });
    assert.equal(reopened.messages.length, 3);
    assert.deepEqual(reopened.messages[0].sources.map((s) => s.sessionId), [session.id],
      'the question keeps the session it was asked about');
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
