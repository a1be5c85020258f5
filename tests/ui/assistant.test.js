// The assistant screen's state: sources numbered by first use, the streamed preview (chunks of this
// request only, an empty chunk starting again, the grounded preview replacing the text), a question
// answered and read back, a stopped answer, refusals kept with the composer, private chats kept
// apart from the stored list, and a citation's proof.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop } from './fake_desktop.js';

const fake = installFakeDesktop({ complete_startup: null, account_status: { status: 'signedOut' } });
globalThis.requestAnimationFrame = (f) => setTimeout(f, 0);
const { read } = await import('../../ui/src/bridge.js');
const A = await import('../../ui/src/stores/assistant.js');
const { chatGroups } = await import('../../ui/src/screens/assistant.jsx');
const { saveDraftInput } = await import('../../ui/src/screens/assistant-draft.jsx');
const { AssistantChatSummary, AssistantDraftSummary, AssistantMessageView, AssistantSettings, AssistantStreamEvent } = await import('../../ui/src/stores/assistant.js');

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));
const refusal = (code, message) => () => { throw { code, message }; };
const CHAT = '3f1e6a2c-8d4b-4f7e-9a1c-5b2d7e8f9a01';
const stamp = '2026-12-19T10:41:00Z';
const citation = (n) => ({ evidenceHash: 'a'.repeat(64), sourceId: `S${n}`, label: `Follow-up · ${n} Dec`, sessionId: 's1', part: 'transcript',
  sectionKey: null, noteVersion: null, lineId: `l${n}`, startSeconds: 10 * n });
const message = (over = {}) => ({ provenance: null, id: 'm1', chatId: CHAT, seq: 1, role: 'user', text: 'How did Jordan sleep?', toolCalls: [],
  toolResults: [], citations: [], attachedContext: null, workflow: null, sources: [], createdAt: stamp, ...over });
const summary = (over = {}) => ({ id: CHAT, title: 'New conversation', incognito: false, messageCount: 0, createdAt: stamp, updatedAt: stamp, ...over });
const callsOf = (cmd) => fake.calls.filter((c) => c.cmd === cmd);

test('readers take the assistant records as the desktop writes them and refuse what drifted', () => {
  const cases = [
    [AssistantChatSummary, summary(), true],
    [AssistantChatSummary, summary({ messageCount: -1 }), false],
    [AssistantMessageView, message(), true],
    [AssistantMessageView, message({ role: 'assistant', citations: [citation(1)], toolCalls: [{ id: 't', name: 'search', arguments: '{}' }] }), true],
    [AssistantMessageView, message({ attachedContext: { kind: 'clientHistory', client_id: 'c1' } }), true],
    [AssistantMessageView, message({ attachedContext: { kind: 'clientHistory', clientId: 'c1' } }), false],
    [AssistantMessageView, message({ role: 'system' }), false],
    [AssistantStreamEvent, { requestId: 'r', chatId: null, text: '' }, true],
    [AssistantStreamEvent, { requestId: 'r', chatId: CHAT, text: '', answerPreview: { blocks: [{ heading: null, text: 'x', sourceIds: ['S1'], quotation: false }] } }, true],
    [AssistantStreamEvent, { requestId: 'r', text: '' }, false],
    [AssistantDraftSummary, { id: 'd', kind: 'referral', sessionId: 's', clientName: 'J', sessionDate: '2026-12-10', recipientName: '', createdAt: stamp, updatedAt: stamp }, true],
    [AssistantDraftSummary, { id: 'd', kind: 'letter', sessionId: 's', clientName: 'J', sessionDate: '2026-12-10', recipientName: '', createdAt: stamp, updatedAt: stamp }, false],
  ];
  for (const [reader, value, accepted] of cases) {
    let ok = true;
    try { read(reader, value); } catch (error) { ok = false; assert.equal(error.code, 'drift'); }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});

test('sources are numbered by first use; repeated and unknown tags do not add chips', () => {
  const cases = [
    ['A [S7] then B [S3] and again A [S7].', [7, 3], ['A', 1, ' then B', 2, ' and again A', 1, '.']],
    ['Both at once [S3] [S3].', [3], ['Both at once', 1, '.']],
    // Bracketed text that names no citation of the message is kept as written.
    ['Unknown [S9] tag.', [3], ['Unknown [S9] tag.']],
    ['No tags at all.', [3], ['No tags at all.']],
  ];
  for (const [text, known, expected] of cases) {
    const { parts } = A.citedParts(text, known.map(citation));
    assert.deepEqual(parts.map((p) => p.text ?? p.number), expected, text);
  }
  const { sources } = A.citedParts('x [S7] y [S3]', [citation(3), citation(7)]);
  assert.deepEqual(sources.map((s) => [s.number, s.citation.sourceId]), [[1, 'S7'], [2, 'S3']]);
});

test('with the stored blocks, chips go only where a block lists its sources; record text stays text', () => {
  const block = (over) => ({ heading: null, text: '', sourceIds: [], quotation: false, ...over });
  const cases = [
    // A quotation of record text that spells a tag of this very answer, under a heading that does too.
    [[block({ heading: 'Robin [S1] · 2026-12-01', text: 'She said [S1] and [S2]', sourceIds: ['S2'], quotation: true }),
      block({ text: 'Sleep improved.', sourceIds: ['S1'] })], [1, 2],
    ['Robin [S1] · 2026-12-01', 1, '\n\nThe record states:\n"She said [S1] and [S2]"', 1, '\n\nSleep improved.', 2]],
    // Look-alike brackets and a zero-width space inside a tag are text.
    [[block({ text: 'Noted \uFF3BS1\uFF3D and [S\u200B1].', sourceIds: ['S1'] })], [1],
      ['Noted \uFF3BS1\uFF3D and [S\u200B1].', 1]],
  ];
  for (const [blocks, known, expected] of cases) {
    const text = A.answerText(blocks);
    const stored = message({ role: 'assistant', text, citations: known.map(citation), provenance: { finalAnswer: { blocks } } });
    const { parts } = A.messageParts(stored);
    assert.deepEqual(parts.map((p) => p.text ?? p.number), expected, text);
    // Without the blocks only the message's own citations become chips, and nothing of the text goes.
    const plain = A.citedParts(text, known.map(citation));
    assert.equal(plain.parts.filter((p) => p.text === undefined).every((p) => known.includes(Number(p.sourceId.slice(1)))), true);
  }
  // Blocks that do not give the stored text back are not trusted: the text is read instead.
  const drifted = message({ role: 'assistant', text: 'Other [S1]', citations: [citation(1)],
    provenance: { finalAnswer: { blocks: [block({ text: 'Else', sourceIds: ['S1'] })] } } });
  assert.deepEqual(A.messageParts(drifted).parts.map((p) => p.text ?? p.number), ['Other', 1]);
});

test('the streamed preview: chunks append, an empty one starts again, a grounded preview replaces the text', () => {
  let turn = { text: '' };
  for (const [event, text] of [
    [{ text: 'Jordan ' }, 'Jordan '],
    [{ text: 'slept better.' }, 'Jordan slept better.'],
    [{ text: '' }, ''],
    [{ text: 'Again' }, 'Again'],
    [{ text: 'ignored', answerPreview: { blocks: [{ heading: 'Sleep', text: 'Better on quiet evenings.', sourceIds: ['S2'], quotation: false },
      { heading: null, text: 'I was asleep by eleven.', sourceIds: [], quotation: true }] } },
    'Sleep\nBetter on quiet evenings. [S2]\n\n“I was asleep by eleven.”'],
  ]) {
    turn = A.applyChunk(turn, event);
    assert.equal(turn.text, text);
  }
});

test('a question is sent with its request id, only its own events show, and the answered chat is read again', async () => {
  const assistant = A.createAssistant();
  assistant.attach();
  let answer;
  fake.replies.assistant_new_chat = summary();
  fake.replies.assistant_send = () => new Promise((resolve) => { answer = resolve; });
  const asked = message();
  const answered = message({ id: 'm2', seq: 2, role: 'assistant', text: 'Better [S1].', citations: [citation(1)] });
  fake.replies.assistant_open_chat = { ...summary({ messageCount: 2 }), messages: [asked, answered] };
  fake.replies.assistant_list_chats = [summary({ messageCount: 2 })];
  fake.replies.assistant_list_drafts = [];
  const context = { kind: 'clientHistory', client_id: 'c1' };
  const sending = assistant.send('How did Jordan sleep?', context);
  await settle();
  const input = callsOf('assistant_send').at(-1).args.input;
  assert.match(input.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ ...input, requestId: null }, { requestId: null, chatId: CHAT, text: 'How did Jordan sleep?', attachedContext: context });
  fake.emit('assistant-tool-step', { requestId: input.requestId, chatId: CHAT, text: 'Searching records' });
  fake.emit('assistant-chunk', { requestId: 'another-request', chatId: CHAT, text: 'not ours' });
  fake.emit('assistant-chunk', { requestId: input.requestId, chatId: CHAT, text: 'Better ' });
  fake.emit('assistant-chunk', { requestId: input.requestId, chatId: CHAT, text: 'on quiet evenings' });
  await settle();
  assert.deepEqual([assistant.get().turn.text, assistant.get().turn.steps], ['Better on quiet evenings', ['Searching records']]);
  // A second question while one runs is not sent.
  assert.equal(await assistant.send('Another?'), false);
  assert.equal(callsOf('assistant_send').length, 1);
  answer(answered);
  assert.equal(await sending, true);
  assert.equal(assistant.get().turn, null);
  assert.deepEqual(assistant.get().chat.messages.map((m) => m.id), ['m1', 'm2']);
  // A chunk that arrives after the answer changes nothing.
  fake.emit('assistant-chunk', { requestId: input.requestId, chatId: CHAT, text: 'late' });
  await settle();
  assert.equal(assistant.get().turn, null);
  assistant.detach();
});

test('Stop cancels the request by its id; the stopped answer shows as a notice, a refusal stays with the composer', async () => {
  const assistant = A.createAssistant();
  assistant.attach();
  let fail;
  fake.replies.assistant_send = () => new Promise((_, reject) => { fail = reject; });
  fake.replies.assistant_cancel = null;
  fake.replies.assistant_open_chat = { ...summary(), messages: [] };
  await assistant.newChat(false);
  const sending = assistant.send('How did Jordan sleep?');
  await settle();
  const { requestId } = callsOf('assistant_send').at(-1).args.input;
  await assistant.cancel();
  assert.deepEqual(callsOf('assistant_cancel').at(-1).args, { input: { requestId } });
  assert.equal(assistant.get().turn.stopping, true);
  fail({ code: 'cancelled', message: 'The assistant request stopped.' });
  assert.equal(await sending, true);
  assert.deepEqual([assistant.get().notice, assistant.get().sendError], ['The assistant request stopped.', null]);

  fake.replies.assistant_send = refusal('validation', 'Write a message before sending it.');
  assert.equal(await assistant.send('   '), false);
  assert.equal(assistant.get().sendError.message, 'Write a message before sending it.');
  assert.equal(assistant.get().notice, null);
  assistant.detach();
});

test('a private chat is kept apart from the stored list and marked; renaming keeps the trimmed title or shows the refusal', async () => {
  const assistant = A.createAssistant();
  fake.replies.assistant_new_chat = ({ input }) => summary({ id: input.incognito ? 'p1' : CHAT, incognito: input.incognito,
    title: input.incognito ? 'New incognito chat' : 'New conversation' });
  await assistant.newChat(true);
  assert.deepEqual(callsOf('assistant_new_chat').at(-1).args, { input: { incognito: true } });
  assert.deepEqual([assistant.get().privateChats.map((c) => c.id), assistant.get().chats.length, assistant.get().chat.incognito], [['p1'], 0, true]);
  await assistant.newChat(false);
  assert.deepEqual(assistant.get().chats.map((c) => c.id), [CHAT]);
  fake.replies.assistant_rename_chat = true;
  assert.deepEqual(await assistant.rename(CHAT, '  Jordan’s sleep  '), { ok: true });
  assert.equal(assistant.get().chats[0].title, 'Jordan’s sleep');
  fake.replies.assistant_rename_chat = refusal('validation', 'Enter a chat title.');
  assert.equal((await assistant.rename(CHAT, '   ')).error.message, 'Enter a chat title.');
  assert.equal(assistant.get().chats[0].title, 'Jordan’s sleep');
  // A chat the desktop no longer has is dropped from the list when opened.
  fake.replies.assistant_open_chat = null;
  await assistant.open('p1');
  assert.deepEqual([assistant.get().privateChats.length, assistant.get().chatError.message], [0, 'This chat is no longer available.']);
  fake.replies.assistant_delete_chat = true;
  fake.replies.assistant_open_chat = { ...summary(), messages: [] };
  await assistant.open(CHAT);
  await assistant.remove(CHAT);
  assert.deepEqual([assistant.get().chats.length, assistant.get().chat], [0, null]);
});

test('a citation opens its proof with the surrounding lines; a proof the desktop cannot show says so', async () => {
  const assistant = A.createAssistant();
  const answered = message({ id: 'm2', role: 'assistant', text: 'Better [S2] and [S5].', citations: [citation(2), citation(5)] });
  fake.replies.assistant_open_chat = { ...summary(), messages: [answered] };
  await assistant.open(CHAT);
  const proof = { sessionId: 's1', sessionType: 'Follow-up', sessionDate: 'Thu 3 Dec 2026', part: 'transcript', label: 'Follow-up · 2 Dec', archived: false,
    changedSinceCited: false, text: 'I was asleep by eleven.', sectionTitle: null, sectionKey: null, noteVersion: null, lineId: 'l2', speaker: 'Jordan',
    startSeconds: 20, endSeconds: 24, hasAudio: true, before: [], after: [] };
  fake.replies.assistant_citation_proof = proof;
  const [first, second] = A.citedParts(answered.text, answered.citations).sources;
  await assistant.openProof(answered, second);
  assert.deepEqual(callsOf('assistant_citation_proof').at(-1).args,
    { input: { chatId: CHAT, messageId: 'm2', sourceId: 'S5', surrounding: true } });
  assert.deepEqual([assistant.get().proof.number, assistant.get().proof.value.text, assistant.get().proof.sources.length], [2, proof.text, 2]);
  fake.replies.assistant_citation_proof = refusal('not_found', 'This saved source proof is unavailable. Open the current session.');
  await assistant.openProof(answered, first);
  assert.equal(assistant.get().proof.error.message, 'This saved source proof is unavailable. Open the current session.');
  assistant.closeProof();
  assert.equal(assistant.get().proof, null);
});

test('chats are grouped by the day they last moved', () => {
  const now = new Date(2026, 11, 19, 12, 0).getTime();
  const at = (d, h) => new Date(2026, 11, d, h, 0).toISOString();
  const groups = chatGroups([summary({ id: 'a', updatedAt: at(19, 9) }), summary({ id: 'b', updatedAt: at(15, 9) }),
    summary({ id: 'c', updatedAt: at(1, 9) }), summary({ id: 'd', updatedAt: at(13, 9) })], now);
  assert.deepEqual(groups.map(([title, list]) => [title, list.map((c) => c.id)]), [['Today', ['a']], ['This week', ['b', 'd']], ['Earlier', ['c']]]);
});

test('a draft save sends the recipient only for the kinds addressed to someone', () => {
  const recipient = { name: 'Dr Marsh', organization: 'Clinic', address: '1 Lane' };
  const document = { type: 'doc', content: [] };
  for (const [kind, sent] of [['referral', true], ['gpUpdate', true], ['sessionSummary', false], ['betweenSessionSheet', false]]) {
    assert.deepEqual(saveDraftInput({ id: 'd1', kind }, document, recipient), sent ? { id: 'd1', document, recipient } : { id: 'd1', document }, kind);
  }
});

test('a draft request takes the finalised version, the recipient only where addressed and the reason only for a referral', async () => {
  const { generateDraftInput } = await import('../../ui/src/screens/assistant-draft.jsx');
  const recipient = { name: 'Dr Lee', organization: 'Clinic', address: '1 Lane' };
  const none = { name: '', organization: '', address: '' };
  const base = { requestId: 'r', chatId: CHAT, recipient, referralReason: 'Ongoing insomnia' };
  const cases = [
    [{ kind: 'finalised', version: 3, finalisedAt: stamp }, 'referral', { sourceNoteVersion: 3, recipient, referralReason: 'Ongoing insomnia' }],
    [{ kind: 'draft', latestVersion: 2 }, 'gpUpdate', { sourceNoteVersion: 2, recipient }],
    [{ kind: 'draft', latestVersion: null }, 'sessionSummary', { sourceNoteVersion: 0, recipient: none }],
    [{ kind: 'finalised', version: 1, finalisedAt: stamp }, 'betweenSessionSheet', { sourceNoteVersion: 1, recipient: none }],
  ];
  for (const [noteStatus, kind, expected] of cases) {
    assert.deepEqual(generateDraftInput({ ...base, kind, session: { id: 's1', noteStatus } }),
      { requestId: 'r', chatId: CHAT, sessionId: 's1', kind, ...expected }, kind);
  }
});

test('the assistant settings reader takes the two scopes only', () => {
  for (const [value, accepted] of [[{ scope: 'workspaceOnly', revision: 1 }, true], [{ scope: 'workspaceAndGeneral', revision: 0 }, true],
    [{ scope: 'general', revision: 1 }, false], [{ scope: 'workspaceOnly' }, false]]) {
    let ok = true;
    try { read(AssistantSettings, value); } catch { ok = false; }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});
