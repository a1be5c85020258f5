// The assistant through the page as a clinician uses it, on the real `talvorin --automation` under
// WebDriver, signed in through the test identity provider; the scripted engine answers in the real
// worker's place. A notes-only session's note is drafted and finalised on the session page; then,
// on the assistant screen, by clicks and typing: a question with the client's history attached is
// answered with a numbered citation, whose proof opens beside the answer; the chat is renamed; a
// referral is drafted from the finalised note and opens in the note editor; a private chat is marked
// as not saved; the client drawer's Prepare writes a preparation brief and opens it in its chat.
import assert from 'node:assert/strict';

import { E2E, draftingAnswers, engineFrame as frame, scriptedEngine, sourcedAnswer as answer, summaryModel,
  waitFor } from './app_session.mjs';

const recap = 'Slept better this week. Agreed to keep a sleep diary.';
const note = {
  kind: 'draft',
  subjective: [{ text: 'The client slept better this week.', cite: ['R1'] }],
  objective: [{ text: 'The client was calm and engaged.', cite: ['R1'] }],
  assessment: [{ text: 'Sleep is improving with the new routine.', cite: ['R1'] }],
  plan: [{ text: 'Keep a sleep diary.', cite: ['R2'] }],
};
const answerText = 'The client said she slept better this week.';
const letter = 'The client reports sleeping better this week.';

const paragraph = (id, text) => ({ kind: 'paragraph', source_ids: [id], text });
const engine = scriptedEngine({
  // The screen warms the chat model when it opens.
  answers: { ...draftingAnswers(note), loadSummaryModel: { reply: [frame('summaryModelLoaded')] }, warmChat: { reply: [frame('chatWarmed')] } },
  runs: [[answer([paragraph('S2', answerText)]), answer([paragraph('S2', letter)]),
    answer([paragraph('S5', 'The client agreed to keep a sleep diary.'), paragraph('S2', 'The client slept better.')])]],
});
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true });
const { click, type, keepLog, waitOn, waitScreen, text, screenshot } = e2e.page;
const shown = (css) => e2e.run('return !!document.querySelector(arguments[0]);', [css]);
try {
  summary.plant(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  await e2e.check('a notes-only session\'s note is drafted and finalised', async () => {
    await waitFor('drafting to be available', async () => (await e2e.ok('model_status')).capabilities.summary, 60000);
    await e2e.page.addClient('Robin Notes', { reference: 'RN-7' });
    await e2e.page.newNotesOnlySession();
    await click('#tab-notes');
    await type('#clinician-notes', recap);
    await click('#save-notes');
    await waitOn('the recap to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#tab-summary');
    await e2e.page.choose('#note-format', 'soap');
    await click('#draft-from-recap');
    await waitOn('the draft', async () => (await text('#note-state'))?.includes('Draft'), 120000);
    await click('#finalise-note');
    await waitOn('the finalised note', async () => (await text('#note-state'))?.includes('Finalised v1'));
  });

  await e2e.check('a question with the client\'s history is answered with a numbered citation', async () => {
    await click('a[href="/assistant"]');
    await waitScreen('assistant');
    await type('#assistant-input', 'How has Robin been sleeping?');
    await click('#assistant-attach');
    // Choosing the client closes the list and shows the history as a chip.
    const robin = await waitFor('the client in the list', () => e2e.run(
      `return [...document.querySelectorAll('#assistant-context option')].find((o) => o.textContent === 'Robin Notes')?.value;`));
    await click(`#assistant-context option[value="${robin}"]`);
    await waitOn('the attached history', async () => (await text('#assistant-context-chip'))?.includes('Robin Notes'));
    await click('#assistant-send');
    await waitOn('the answer', () => shown('.message-assistant .cite-chip'), 180000);
    assert.equal(await e2e.run('return document.querySelector(".message-assistant .answer-text").textContent;'), `${answerText}1`);
    assert.equal(await attribute('#chat-kind', 'data-private'), 'false');
    await screenshot('assistant-answer');
  });

  await e2e.check('the citation\'s proof opens beside the answer', async () => {
    await click('.message-assistant .cite-chip');
    await waitOn('the proof', () => shown('#assistant-proof .proof-card'), 60000);
    assert.ok((await text('#assistant-proof .proof-lines')).length > 0);
    await screenshot('assistant-proof');
    await click('#proof-close');
    await waitOn('the proof closed', async () => !(await shown('#assistant-proof')));
  });

  await e2e.check('the chat is renamed and listed under its new title', async () => {
    await click('#chat-rename');
    // The title is deleted with Backspace, as a person would.
    await type('#chat-title', '\uE003'.repeat(40));
    await click('#chat-title-save');
    await waitOn('the empty title refused', async () => (await text('#chat-title-error')) === 'Enter a chat title.');
    await type('#chat-title', 'Robin’s sleep');
    await click('#chat-title-save');
    await waitOn('the new title', async () => (await text('#chat-name')) === 'Robin’s sleep');
    assert.ok((await text('.chat-row.current')).includes('Robin’s sleep'));
  });

  await e2e.check('a referral is drafted from the finalised note and opens in the note editor', async () => {
    await click('#assistant-new-draft');
    await e2e.page.choose('#new-draft-session', await e2e.run(
      `return document.querySelector('#new-draft-session option:nth-child(2)')?.value;`));
    await e2e.page.choose('#new-draft-kind', 'referral');
    await type('#new-draft-name', 'Dr Lee');
    await click('#new-draft-start');
    await waitOn('the reason asked for', async () => (await text('#new-draft-reason-error')) === 'Enter the reason for referral.');
    await type('#new-draft-reason', 'Ongoing insomnia');
    await click('#new-draft-start');
    await waitOn('the draft open', () => shown('.draft-view .ProseMirror'), 180000);
    assert.equal(await e2e.page.value('#draft-name'), 'Dr Lee');
    assert.ok((await text('.draft-view .ProseMirror')).includes(letter));
    assert.ok((await text('#draft-source')).includes('note version 1'));
    await screenshot('assistant-draft');
  });

  await e2e.check('a private chat is marked as not saved and is not listed among saved chats', async () => {
    await click('#assistant-private-chat');
    await waitOn('the private chat', async () => (await attribute('#chat-kind', 'data-private')) === 'true');
    assert.ok(await shown('.chat-private.current'));
    assert.deepEqual((await e2e.ok('assistant_list_chats')).map((c) => c.incognito), [false]);
  });

  await e2e.check('Prepare in the client drawer writes a brief and opens it in its chat', async () => {
    await click('a[href="/clients"]');
    await waitScreen('clients');
    await click('.client-row');
    await waitOn('no brief yet', async () => (await text('#client-brief'))?.includes('No brief yet'));
    await click('#brief-prepare');
    await waitScreen('assistant', 180000);
    await waitOn('the brief in its chat', async () => (await text('.message-assistant .message-head strong')) === 'Preparation brief', 60000);
    assert.ok((await text('.message-assistant .answer-text')).includes('sleep diary'));
    await screenshot('assistant-brief');
    assert.deepEqual(await e2e.page.log(), []);
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();

function attribute(css, name) {
  return e2e.run('return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null;', [css, name]);
}
