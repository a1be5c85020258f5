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
import { assistantPage, noteLookups, paragraph, notesSessions } from './assistant_page.mjs';

const ROBIN_NOTES = 'Robin slept 6 hours a night and kept a sleep diary.';
const SAM_NOTES = 'Sam walked twice this week.';

const readNotes = (withSam) => (withSam ? noteLookups('S2', 'S3') : noteLookups('S2'));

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
const { click, keepLog, waitScreen, text } = e2e.page;
const { ask, chips, refusedAfter } = assistantPage(e2e);

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();
  const robin = await e2e.createClient('Robin Vale');
  const sam = await e2e.createClient('Sam Brief');
  // Robin's session is the newer, so the list names it first.
  await notesSessions(e2e, [[robin, '2026-01-10', ROBIN_NOTES], [sam, '2026-01-05', SAM_NOTES]]);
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
      // The lookups, the wrong answer, and the one correction round that gave it again.
      await refusedAfter(engine, 'How has Robin been sleeping?', readNotes(wrong.sam).length + 2);
    });
  }
  await e2e.screenshot('assistant-claim-refused');
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
