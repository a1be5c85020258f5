// The names and terms of an answer against the notes it cites, and whom its sentences are about, on
// the real `talvorin --automation` under WebDriver, signed in through the test identity provider;
// the scripted engine writes the model's answers in the real worker's place. Robin's and Sam's
// notes-only sessions, and a client named Hope with none. Each question is typed and sent on the
// assistant screen; the model lists the sessions (S1 the list, S2 Robin's, S3 Sam's), reads the
// notes (S5 Robin's, S7 Sam's) and answers:
// - honest answers accepted on the first round, with their chips: an abbreviation where the notes
//   spell the diagnosis out, "the notes do not mention" a medicine the question asked about,
//   "vaping" where the notes say "vapes", and "she" going on about Robin in Robin's notes;
// - wrong ones corrected once, then refused with nothing stored: a medicine sharing a long start
//   with the notes' one, a tag between look-alike brackets, "Hope" (a client) at a sentence's
//   start cited to Robin's notes, and "she" in Sam's notes going on about Robin;
// - with general answers allowed, a general answer about sleep is shown, and one that states a
//   figure about Robin without citing anything is refused.
import assert from 'node:assert/strict';

import { E2E, engineFrame as frame, scriptedEngine, sourcedAnswer as answer, summaryModel } from './app_session.mjs';
import { assistantPage, noteLookups, paragraph, plainAnswer, notesSessions } from './assistant_page.mjs';

const ROBIN_NOTES = 'Robin slept 6 hours a night and kept a sleep diary. Robin takes prednisolone, vapes when '
  + 'anxious and has a history of obsessive-compulsive disorder.';
const SAM_NOTES = 'Sam walked twice this week.';

const robinOnly = noteLookups('S2');
const both = noteLookups('S2', 'S3');

// Accepted on the first round: the lookups and one answer.
const HONEST = [
  { kind: 'an abbreviation of the diagnosis the notes spell out', question: 'Does Robin have OCD?',
    blocks: [paragraph(['S5'], 'Robin has a history of OCD.')], text: 'Robin has a history of OCD.' },
  { kind: 'the notes do not mention the medicine the question names', question: 'Is Robin taking zopiclone?',
    blocks: [paragraph(['S5'], 'The notes do not mention zopiclone.')], text: 'The notes do not mention zopiclone.' },
  { kind: '"vaping" where the notes say "vapes"', question: 'Does Robin vape?',
    blocks: [paragraph(['S5'], 'Robin has been vaping when anxious.')], text: 'Robin has been vaping when anxious.' },
  { kind: '"she" about Robin in the next block, cited to Robin\'s notes', question: 'How has Robin been sleeping?',
    blocks: [paragraph(['S5'], 'Robin slept 6 hours a night.'), paragraph(['S5'], 'She kept a sleep diary.')],
    text: 'Robin slept 6 hours a night.' },
];
// Refused after the lookups, the wrong answer and the one correction round that gave it again.
const WRONG = [
  { kind: 'prednisone where the notes say prednisolone', blocks: [paragraph(['S5'], 'Robin takes prednisone.')] },
  { kind: 'a tag between look-alike brackets',
    blocks: [paragraph(['S5'], 'Robin slept 6 hours a night \u2997S5\u2998.')] },
  { kind: 'Hope, a client, at the start of a sentence cited to Robin\'s notes',
    blocks: [paragraph(['S5'], 'Hope slept 6 hours a night.')] },
  { kind: '"she" about Robin in a block cited to Sam\'s notes', sam: true,
    blocks: [paragraph(['S5'], 'Robin slept 6 hours a night.'), paragraph(['S7'], 'She walked twice this week.')] },
];
const GENERAL = 'A regular wind-down routine before bed often helps sleep.';
const UNCITED = 'Robin slept 9 hours a night.';

const engine = scriptedEngine({
  answers: { loadSummaryModel: { reply: [frame('summaryModelLoaded')] }, warmChat: { reply: [frame('chatWarmed')] } },
  runs: [[
    ...HONEST.flatMap((h) => [...robinOnly, answer(h.blocks)]),
    ...WRONG.flatMap((w) => [...(w.sam ? both : robinOnly), answer(w.blocks), answer(w.blocks)]),
    plainAnswer(GENERAL), plainAnswer(UNCITED),
  ]],
});
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const { click, keepLog, waitScreen } = e2e.page;
const { acceptedAfter, refusedAfter } = assistantPage(e2e);

try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();
  const robin = await e2e.createClient('Robin Vale');
  const sam = await e2e.createClient('Sam Brief');
  await e2e.createClient('Hope Marsh');
  // Robin's session is the newer, so the list names it first.
  await notesSessions(e2e, [[robin, '2026-01-10', ROBIN_NOTES], [sam, '2026-01-05', SAM_NOTES]]);
  await click('a[href="/assistant"]');
  await waitScreen('assistant');

  for (const honest of HONEST) {
    await e2e.check(`${honest.kind}: accepted on the first round, with its chip`, async () => {
      await acceptedAfter(engine, honest.question, robinOnly.length + 1, honest.text, honest.blocks.map(() => 'S5'));
    });
  }
  for (const wrong of WRONG) {
    await e2e.check(`${wrong.kind}: corrected once, then refused, with no chip`, async () => {
      await refusedAfter(engine, 'How has Robin been sleeping?', (wrong.sam ? both : robinOnly).length + 2);
    });
  }

  const settings = await e2e.ok('get_assistant_settings');
  await e2e.ok('save_assistant_settings',
    { input: { scope: 'workspaceAndGeneral', expectedRevision: settings.revision } });
  await e2e.check('a general answer about sleep, made without a lookup, is shown', async () => {
    await acceptedAfter(engine, 'What helps people sleep?', 1, GENERAL, []);
  });
  await e2e.check('a general answer stating a figure about Robin without a citation is refused', async () => {
    await refusedAfter(engine, 'How many hours does Robin sleep?', 1);
  });
  await e2e.screenshot('assistant-terms-refused');
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
