// A figure is held only by the same quantity, on the real `talvorin --automation` under WebDriver,
// signed in through the test identity provider; the scripted engine writes the model's answers in the
// real worker's place. Robin's notes of Saturday 10 January 2026 state a clock time (21:30), durations
// (6 hours a night for 14 days, 90 minutes each day, 3 weeks), an ordinal (the fifth session) and a
// relative day (last Tuesday). Each question is typed and sent on the assistant screen; the model
// reads the notes (S5) and answers:
// - a frequency and durations in other words ("a fortnight" for 14 days), and the clock time, ordinal
//   and day in other forms, are each accepted on the first round and shown with their chip;
// - a figure taken from a digit of the clock time or the date, a count taken from a duration, another
//   ordinal, other relative days ("a fortnight ago") and "a couple of" the notes do not state are each
//   answered wrongly twice: the one correction round runs and the question is refused, with no
//   answer, no chip and nothing stored.
import assert from 'node:assert/strict';

import { E2E, engineFrame as frame, scriptedEngine, sourcedAnswer as answer, summaryModel } from './app_session.mjs';
import { assistantPage, noteLookups, paragraph, notesSessions } from './assistant_page.mjs';

const ROBIN_NOTES = 'Robin went to bed at 21:30 and slept 6 hours a night for 14 days. Robin walked for 90 minutes '
  + 'each day and has been off work for 3 weeks. This was the fifth session. Robin had a panic attack last Tuesday.';
const SAM_NOTES = 'Sam walked twice this week.';
const QUESTION = 'How has Robin been?';
// The list names Robin's session S2 and Sam's S3; Robin's notes are S5.
const LOOKUPS = noteLookups('S2');

const GOOD = [
  { kind: 'a frequency and durations in other words',
    text: 'Robin slept six hours each night for two weeks and walked for an hour and a half every day.' },
  { kind: "the clock time, the ordinal and the notes' last Tuesday in other forms",
    text: 'Robin went to bed at half past nine; in the 5th session Robin described a panic attack on 6 January.' },
  { kind: 'a fortnight for 14 days', text: 'Robin slept 6 hours a night for a fortnight.' },
];
const WRONG = [
  { kind: "nine hours read off the clock's 21:30", text: 'Robin slept 9 hours a night.' },
  { kind: "ten hours read off the notes' date", text: 'Robin slept 10 hours a night.' },
  { kind: "thirty minutes read off the clock's minutes", text: 'Robin walked for 30 minutes each day.' },
  { kind: 'a count read off a duration', text: 'Robin attended 14 sessions.' },
  { kind: 'the third session where the notes say the fifth', text: 'This was the third session.' },
  { kind: 'a relative day the notes do not state', text: 'Robin had a panic attack last Wednesday.' },
  { kind: 'a fortnight before the notes, not last Tuesday', text: 'Robin had a panic attack a fortnight ago.' },
  { kind: 'a couple of hours where the notes say 90 minutes', text: 'Robin walked for a couple of hours each day.' },
];

const engine = scriptedEngine({
  answers: { loadSummaryModel: { reply: [frame('summaryModelLoaded')] }, warmChat: { reply: [frame('chatWarmed')] } },
  runs: [[
    ...GOOD.flatMap((g) => [...LOOKUPS, answer([paragraph(['S5'], g.text)])]),
    ...WRONG.flatMap((w) => [...LOOKUPS, answer([paragraph(['S5'], w.text)]), answer([paragraph(['S5'], w.text)])]),
  ]],
});
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const { acceptedAfter, refusedAfter } = assistantPage(e2e);

try {
  summary.plant(e2e);
  await e2e.openApp();
  await e2e.page.keepLog();
  await e2e.page.signIn();
  const robin = await e2e.createClient('Robin Vale');
  const sam = await e2e.createClient('Sam Brief');
  // Robin's session is the newer, so the list names it first.
  await notesSessions(e2e, [[robin, '2026-01-10', ROBIN_NOTES], [sam, '2026-01-05', SAM_NOTES]]);
  await e2e.page.click('a[href="/assistant"]');
  await e2e.page.waitScreen('assistant');

  for (const good of GOOD) {
    await e2e.check(`${good.kind}: accepted on the first round with its chip`, async () => {
      await acceptedAfter(engine, QUESTION, LOOKUPS.length + 1, good.text, ['S5']);
    });
  }
  for (const wrong of WRONG) {
    await e2e.check(`${wrong.kind}: corrected once, then refused, with no chip`, async () => {
      // The lookups, the wrong answer, and the one correction round that gave it again.
      await refusedAfter(engine, QUESTION, LOOKUPS.length + 2);
    });
  }
  await e2e.screenshot('assistant-figure-refused');
  assert.deepEqual(await e2e.page.log(), []);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
