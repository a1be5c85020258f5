// A citation proves its claim, on the real `talvorin --automation` under WebDriver, signed in through
// the test identity provider; the scripted engine writes the model's answers in the real worker's
// place. Two clients' notes-only sessions: Robin's notes say "Robin slept 6 hours a night and kept a
// sleep diary", Sam's say Sam walked twice. Each question is typed and sent on the assistant screen;
// the model lists the sessions (S1 the list, S2 Robin's, S3 Sam's), reads the notes (S5 Robin's,
// S7 Sam's) and answers:
// - a correct paraphrase is shown with its chip;
// - a name and a medicine the notes do not hold, a claim about Robin cited to Sam's notes beside
//   Robin's, "nine hours" written with a soft hyphen, "a dozen nights", and a full-width look-alike
//   tag in the prose are each answered wrongly twice: the one correction round runs and the question
//   is refused, with no answer, no chip on the page and nothing stored.
import assert from 'node:assert/strict';

import { E2E, engineFrame as frame, scriptedEngine, sourcedAnswer as answer, summaryModel } from './app_session.mjs';
import { assistantPage, chatDone as done, toolLookup as lookup } from './assistant_page.mjs';

const ROBIN_NOTES = 'Robin slept 6 hours a night and kept a sleep diary.';
const SAM_NOTES = 'Sam walked twice this week.';
const REFUSED = 'The assistant could not complete a valid response. Try again.';

const paragraph = (ids, text) => ({ kind: 'paragraph', source_ids: ids, text });
const readNotes = (withSam) => [
  lookup('call-list', 'list_sessions', {}),
  lookup('call-robin', 'read_session', { session_id: 'S2', part: 'note' }),
  ...(withSam ? [lookup('call-sam', 'read_session', { session_id: 'S3', part: 'note' })] : []),
];

// One of each wrong kind.
const WRONG = [
  { kind: 'a name and a medicine the notes do not hold', text: 'Dr Patel prescribed zopiclone.', ids: ['S5'] },
  { kind: "a claim about Robin cited to Sam's notes", text: 'Robin kept a sleep diary.', ids: ['S5', 'S7'], sam: true },
  { kind: 'nine hours written with a soft hyphen', text: 'Robin slept ni\u00ADne hours a night.', ids: ['S5'] },
  { kind: 'a dozen nights', text: 'Robin kept a sleep diary for a dozen nights.', ids: ['S5'] },
  { kind: 'a full-width look-alike tag', text: 'Robin slept 6 hours a night \uFF3BS5\uFF3D.', ids: ['S5'] },
];
const GOOD = 'Robin reported sleeping six hours a night and keeping a sleep diary.';

const engine = scriptedEngine({
  answers: { loadSummaryModel: { reply: [frame('summaryModelLoaded')] }, warmChat: { reply: [frame('chatWarmed')] } },
  runs: [[
    ...readNotes(false), answer([paragraph(['S5'], GOOD)]),
    ...WRONG.flatMap((w) => [...readNotes(w.sam), answer([paragraph(w.ids, w.text)]), answer([paragraph(w.ids, w.text)])]),
  ]],
});
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const { click, type, keepLog, waitOn, waitScreen, text } = e2e.page;
const run = (script, args) => e2e.run(script, args);
const { answers, ask } = assistantPage(e2e);
const chips = () => run('return [...document.querySelectorAll(".message-assistant .cite-chip")].map((c) => c.dataset.source);');
const newChat = async () => {
  await click('#assistant-new-chat');
  await waitOn('the new chat', async () => (await run('return document.querySelectorAll(".message").length;')) === 0);
};
// The generations the engine was asked for, as it logged them.
const generations = () => engine.requests().filter((r) => r.type === 'chat.generate').length;

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();
  const robin = await e2e.createClient('Robin Vale');
  const sam = await e2e.createClient('Sam Brief');
  // Robin's session is the newer, so the list names it first.
  for (const [client, date, notes] of [[robin, '2026-01-10', ROBIN_NOTES], [sam, '2026-01-05', SAM_NOTES]]) {
    const created = await e2e.ok('create_notes_session', { input: { clientId: client.id, type: 'Follow-up', date } });
    const session = await e2e.ok('get_session', { input: { id: created.id } });
    await e2e.ok('save_clinician_notes', { input: { sessionId: session.id, notes, expectedRevision: session.revision } });
  }
  await click('a[href="/assistant"]');
  await waitScreen('assistant');

  await e2e.check('a paraphrase whose name, terms and figures the notes hold is shown with its chip', async () => {
    await ask('How has Robin been sleeping?', 1);
    assert.equal(await text('#assistant-send-error'), null, 'the paraphrase is accepted');
    assert.deepEqual(await chips(), ['S5']);
    assert.ok((await text('.message-assistant .answer-text')).includes(GOOD));
  });

  for (const wrong of WRONG) {
    await e2e.check(`${wrong.kind}: corrected once, then refused, with no chip`, async () => {
      await newChat();
      const before = generations();
      await ask('How has Robin been sleeping?', 1);
      await waitOn('the refusal', async () => (await text('#assistant-send-error')) === REFUSED, 60000);
      assert.equal(await answers(), 0, 'no answer is shown');
      assert.ok((await e2e.page.value('#assistant-input')).includes('How has Robin been sleeping?'), 'the question is kept');
      assert.deepEqual(await chips(), []);
      // The lookups, the wrong answer, and the one correction round that gave it again.
      assert.equal(generations() - before, readNotes(wrong.sam).length + 2);
      const chats = await e2e.ok('assistant_list_chats');
      const latest = chats.reduce((a, b) => (a.updatedAt >= b.updatedAt ? a : b));
      const stored = await e2e.ok('assistant_open_chat', { input: { id: latest.id } });
      assert.ok(!stored.messages.some((m) => m.role === 'assistant'), 'nothing is stored as an answer');
    });
  }
  await e2e.screenshot('assistant-claim-refused');
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
