// Vocabulary and learning settings through the page as a clinician uses them, on the real
// `talvorin --automation` under WebDriver, signed in through the test identity provider:
// - vocabulary: a term added with its spellings, the desktop's refusals beside the field they are
//   about, a term taken from the built-in clinical list (and no longer offered), terms removed, and
//   the words typed into a transcript's corrections offered and approved (one approved elsewhere
//   first is refused as changed until reloaded);
// - learning: three notes drafted from recaps by the scripted engine for two clients, each edited the
//   same way and finalised, give a suggested writing preference and a suggested wording rule, which
//   are accepted on the page; the switches saved (a stale save refused with its sentence), a
//   preference added to every built-in section the page offers, one on a format of the clinician's
//   own kept again after that section changed, one removed, and everything forgotten after the
//   question.
// Every screen state passed is saved as a screenshot in the test output.
import assert from 'node:assert/strict';

import { E2E, draftingAnswers, recapNote, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, summaryModel,
  today, waitFor } from './app_session.mjs';

const { recap, draft } = recapNote;
// A recording the engine hears as two lines, each with a medication misheard as two words.
const words = [['I', 0.1, 0.2, 0], ['take', 0.25, 0.5, 0], ['zoppy', 0.55, 0.8, 0], ['clone', 0.85, 1.1, 0], ['at', 1.15, 1.2, 0],
  ['night', 1.25, 1.5, 0], ['Try', 1.9, 2.0, 1], ['mela', 2.05, 2.3, 1], ['tonin', 2.35, 2.6, 1], ['instead', 2.65, 3.0, 1]];
const frame = (type, body = {}) => ({ type, ...body });
const engine = scriptedEngine({ answers: { ...finalTranscriptionAnswers(words), ...draftingAnswers(draft),
  beginLive: { reply: [frame('error', { message: 'not in this test' })] } } });
const summary = summaryModel(engine);

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, text, value, keepLog, waitOn, screenshot, toasts } = e2e.page;
const texts = (node) => (node.type === 'text' ? [node] : (node.content ?? []).flatMap(texts));
const rows = (list) => e2e.run(`return [...document.querySelectorAll('${list} li')].map((li) => li.dataset.term ?? li.dataset.rule);`);
const rowButton = (list, key, label) => e2e.run(`const li = [...document.querySelectorAll('${list} li')]
  .find((l) => (l.dataset.term ?? l.dataset.rule) === arguments[0]);
  const button = li && [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]);
  if (!button) return false; button.click(); return true;`, [key, label]);
// Empties a field as a person does, by selecting its text and deleting it (so the page hears it).
const empty = (css) => type(css, '\uE009a\uE009\uE003');
const notBusy = (css) => e2e.run(`const b = document.querySelector('${css}'); return !!b && b.getAttribute('aria-busy') === null;`);

// A drafted note edited as the clinician edits it each time: the subjective statement made a bullet
// point, and "rearrange" written as "reschedule".
function edited(document) {
  const copy = structuredClone(document);
  const index = copy.content.findIndex((node) => node.type === 'heading' && texts(node)[0]?.text === 'Subjective');
  const paragraph = copy.content[index + 1];
  assert.equal(paragraph.type, 'paragraph', JSON.stringify(copy));
  copy.content[index + 1] = { type: 'bulletList', content: [{ type: 'listItem', content: [paragraph] }] };
  const plan = texts(copy).find((node) => node.text.startsWith('Rearrange'));
  plan.text = plan.text.replace('Rearrange', 'Reschedule');
  return copy;
}

async function finalisedEditedNote(clientId) {
  const session = await ok('create_notes_session', { input: { clientId, type: 'Follow-up', date: today() } });
  const saved = await ok('save_clinician_notes', { input: { sessionId: session.id, notes: recap, expectedRevision: session.revision } });
  await ok('draft_note_from_recap', { input: { sessionId: saved.id, formatId: 'soap' } });
  const state = await waitFor('the draft', async () => {
    const now = await ok('get_summary', { input: { id: session.id } });
    return now.kind === 'draft' ? now : undefined;
  }, 120000, 250);
  const edits = await ok('save_summary_edits', { input: { sessionId: session.id, document: edited(state.draft.document),
    expectedRevision: state.draft.revision } });
  return ok('finalise_note', { input: { sessionId: session.id, expectedRevision: edits.revision } });
}

try {
  summary.plant(e2e);
  plantSpeechModels(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  await check('a recorded session is transcribed and two of its lines corrected', async () => {
    await waitFor('transcription to be available', async () => (await ok('model_status')).capabilities.transcription, 60000);
    const client = await e2e.createClient('Jordan Reyes');
    const session = await e2e.recordSession(client, { seconds: 3 });
    const lines = (await ok('get_transcript', { input: { id: session.id } })).lines;
    assert.deepEqual(lines.map((l) => l.text), ['I take zoppy clone at night', 'Try mela tonin instead']);
    const lease = await ok('begin_transcript_edit', { input: { id: session.id } });
    for (const [line, corrected] of [[lines[0], 'I take zopiclone at night'], [lines[1], 'Try melatonin instead']]) {
      await ok('save_transcript_correction', { input: { sessionId: session.id, lineId: line.id, speaker: null, text: corrected } });
    }
    await ok('end_transcript_edit', { input: { leaseId: lease.id } });
    assert.deepEqual((await ok('list_vocabulary')).suggestions.map((t) => t.term), ['melatonin', 'zopiclone']);
  });

  await check('the vocabulary section opens from settings with no terms yet', async () => {
    await click('a[href="/settings"]');
    await e2e.page.waitScreen('settings');
    await click('#settings-vocabulary');
    await waitOn('the empty vocabulary', async () => (await text('#vocab-terms'))?.includes('No terms yet'));
    await screenshot('vocabulary-empty');
  });

  await check('a term is added with the spellings it is heard as', async () => {
    await type('#vocab-term', 'Lustral');
    await type('#vocab-aliases', 'lust rel,  lustrall ,');
    await click('#vocab-add');
    await waitOn('the new term', async () => (await rows('#vocab-terms ul')).includes('Lustral'));
    const stored = await ok('list_vocabulary');
    assert.deepEqual(stored.terms.map((t) => [t.term, t.aliases]), [['Lustral', ['lust rel', 'lustrall']]]);
    assert.match(await text('#vocab-terms li[data-term="Lustral"]'), /Also heard as lust rel, lustrall/);
    assert.equal(await value('#vocab-term'), '', 'the form is empty for the next term');
    await screenshot('vocabulary-term-added');
  });

  await check('refusals show beside the term or the spellings they are about, word for word', async () => {
    const cases = [
      ['x', '', '#vocab-term-error', 'Use a word or phrase of at least two characters.'],
      ['Escitalopram', 'escitalopram', '#vocab-aliases-error', 'Each term and alias must be different.'],
      ['Escitalopram', 'a1,a2,a3,a4,a5,a6,a7,a8,a9', '#vocab-aliases-error', 'Use at most 8 aliases per term.'],
      ['Escitalopram', 'e', '#vocab-aliases-error', 'Use a word or phrase of at least two characters.'],
      ['lustral', '', '#vocab-term-error', 'This term is already saved. Review its entry.'],
    ];
    for (const [term, aliases, where, sentence] of cases) {
      await empty('#vocab-term');
      await type('#vocab-term', term);
      await empty('#vocab-aliases');
      if (aliases) await type('#vocab-aliases', aliases);
      await click('#vocab-add');
      await waitOn(`"${sentence}" beside ${where}`, async () => (await text(where)) === sentence);
      const field = where.replace('-error', '');
      assert.equal(await e2e.run(`return document.querySelector('${field}').getAttribute('aria-invalid');`), 'true');
      if (sentence.startsWith('Each')) await screenshot('vocabulary-refused');
    }
    assert.equal((await ok('list_vocabulary')).terms.length, 1, 'nothing refused was kept');
    await empty('#vocab-term');
    await empty('#vocab-aliases');
  });

  await check('a term from the clinical list is added and no longer offered', async () => {
    await type('#vocab-search', 'phq');
    await waitOn('the clinical suggestion', async () => (await rows('#vocab-clinical ul')).includes('PHQ-9'));
    assert.match(await text('#vocab-clinical li[data-term="PHQ-9"]'), /Assessment/);
    await screenshot('vocabulary-clinical');
    assert.ok(await rowButton('#vocab-clinical', 'PHQ-9', 'Add'));
    await waitOn('the clinical term among the terms', async () => (await rows('#vocab-terms ul')).includes('PHQ-9'));
    await waitOn('the suggestion gone', async () => !(await rows('#vocab-clinical ul')).includes('PHQ-9'));
    assert.deepEqual(await ok('suggest_clinical_vocabulary', { input: { query: 'phq' } }), []);
    await screenshot('vocabulary-clinical-added');
  });

  await check('terms are removed from the list and from the desktop', async () => {
    assert.ok(await rowButton('#vocab-terms', 'Lustral', 'Remove'));
    await waitOn('the removed term', async () => !(await rows('#vocab-terms ul')).includes('Lustral'));
    assert.deepEqual((await ok('list_vocabulary')).terms.map((t) => t.term), ['PHQ-9']);
    assert.ok((await toasts()).includes('“Lustral” removed.'));
    await screenshot('vocabulary-removed');
  });

  await check('words from transcript corrections are offered, approved, and refused once changed elsewhere', async () => {
    await waitOn('the suggestions', async () => (await rows('#vocab-suggestions ul'))?.length === 2);
    await screenshot('vocabulary-suggestions');
    assert.ok(await rowButton('#vocab-suggestions', 'zopiclone', 'Add'));
    await waitOn('the approved term', async () => (await rows('#vocab-terms ul')).includes('zopiclone'));
    const listed = await ok('list_vocabulary');
    assert.deepEqual(listed.terms.map((t) => [t.term, t.source, t.approved]).sort(),
      [['PHQ-9', 'manual', true], ['zopiclone', 'suggested', true]]);
    const other = listed.suggestions.find((t) => t.term === 'melatonin');
    await ok('approve_vocabulary_term', { input: { id: other.id, expectedRevision: other.revision } });
    assert.ok(await rowButton('#vocab-suggestions', 'melatonin', 'Add'));
    await waitOn('the changed sentence', async () => (await text('#vocab-action-error'))?.includes(
      'This vocabulary entry changed. Reload it and try again.'));
    await screenshot('vocabulary-suggestion-stale');
    await click('#vocab-action-error-reload');
    await waitOn('the list as stored', async () => (await rows('#vocab-terms ul')).includes('melatonin'));
    assert.equal(await e2e.run(`return document.getElementById('vocab-suggestions');`), null);
  });

  await check('three notes edited the same way give a suggested preference and wording rule', async () => {
    await waitFor('drafting to be available', async () => (await ok('model_status')).capabilities.summary, 60000);
    const client = (name) => ok('create_client', { input: { name, reference: '', pronouns: '', email: '', phone: '', focus: '',
      notes: '', recordingPreference: 'Allowed' } });
    const robin = await client('Robin Example');
    const casey = await client('Casey Sample');
    const results = [];
    for (const id of [robin.id, casey.id, robin.id]) results.push(await finalisedEditedNote(id));
    assert.ok(results.at(-1).newLearningOfferIds.length > 0, JSON.stringify(results.map((r) => r.newLearningOfferIds)));
    const learned = await ok('get_learning');
    assert.deepEqual(learned.suggestions.map((s) => [s.rule, s.sectionTitle, s.supportingSessions]), [['bullets', 'Subjective', 3]]);
    assert.ok(learned.terminology.suggestions.some((t) => t.term === 'reschedule' && t.aliases[0] === 'rearrange'),
      JSON.stringify(learned.terminology));
  });

  await check('the suggestions are accepted on the learning section', async () => {
    await click('#settings-learning');
    await waitOn('the suggested preference', async () => (await rows('#learning-suggestions ul')).includes('bullets'));
    assert.match(await text('#learning-suggestions li[data-rule="bullets"]'), /Use bullet points.*SOAP · Subjective · Seen in 3 recent notes/);
    await screenshot('learning-suggestions');
    assert.ok(await rowButton('#learning-suggestions', 'bullets', 'Accept'));
    await waitOn('the accepted preference', async () => (await rows('#learning-preferences ul')).includes('bullets'));
    assert.equal(await e2e.run(`return document.getElementById('learning-suggestions');`), null);
    assert.ok(await rowButton('#learning-wording', 'reschedule', 'Accept'));
    await waitOn('the accepted wording rule', async () => (await ok('get_learning')).terminology.terms.some((t) => t.term === 'reschedule'));
    await waitOn('the rule shown as kept', async () => !(await text('#learning-wording li[data-term="reschedule"]')).includes('Suggested'));
    const learned = await ok('get_learning');
    assert.deepEqual(learned.preferences.map((p) => [p.rule, p.sectionTitle, p.state]), [['bullets', 'Subjective', 'accepted']]);
    await screenshot('learning-accepted');
  });

  await check('the switches are saved, and a save over a change made elsewhere is refused until reloaded', async () => {
    await click('#learning-use');
    await click('#learning-save');
    await waitOn('the saved switch', async () => (await ok('get_learning')).settings.useLearned === false);
    await waitOn('the form saved', () => e2e.run(`return document.getElementById('learning-save').disabled;`));
    const before = (await ok('get_learning')).settings;
    await ok('save_learning_settings', { input: { learnFromEdits: false, useLearned: false, expectedRevision: before.revision } });
    await click('#learning-use');
    await click('#learning-save');
    await waitOn('the stale sentence', async () => (await text('#learning-settings-error'))?.includes(
      'Learning settings changed. Refresh them before saving.'));
    await screenshot('learning-stale-save');
    await click('#learning-settings-error-reload');
    await waitOn('the stored switches', async () => (await text('#learning-state')) === 'Paused'
      && !(await e2e.run(`return document.getElementById('learning-learn').checked;`)));
    await click('#learning-learn');
    await click('#learning-save');
    await waitOn('learning again', async () => (await text('#learning-state')) === 'Learning');
    const now = (await ok('get_learning')).settings;
    assert.deepEqual([now.learnFromEdits, now.useLearned], [true, false]);
  });

  await check('every section the page offers takes a preference, and one is added from the form', async () => {
    const formats = await e2e.run(`return [...document.querySelectorAll('#learning-format option')].map((o) => o.value);`);
    assert.deepEqual(formats, ['summary', 'soap', 'dap', 'birp', 'girp']);
    let offered = 0;
    for (const formatId of formats) {
      await e2e.page.choose('#learning-format', formatId);
      const sections = await e2e.run(`return [...document.querySelectorAll('#learning-section option')].map((o) => o.value);`);
      for (const sectionKey of sections) {
        const reply = await e2e.invoke('add_learning_preference', { input: { formatId, sectionKey, rule: 'longSentences' } });
        assert.ok(!reply?.error, `${formatId} ${sectionKey}: ${JSON.stringify(reply)}`);
        offered += 1;
      }
    }
    assert.equal(offered, 21);
    await e2e.page.choose('#learning-format', 'dap');
    await e2e.page.choose('#learning-section', 'plan');
    await e2e.page.choose('#learning-rule', 'nameActionOwner');
    await click('#learning-add');
    await waitOn('the added preference', async () => (await rows('#learning-preferences ul')).includes('nameActionOwner'));
    assert.match(await text('#learning-preferences li[data-rule="nameActionOwner"]'), /DAP · Plan/);
    await e2e.page.choose('#learning-section', 'data');
    assert.equal(await e2e.run(`return !!document.querySelector('#learning-rule option[value="nameActionOwner"]');`), false,
      'naming who owns an action is offered only for the action section');
    await screenshot('learning-preference-added');
  });

  await check('a preference on the clinician\'s own format is kept again after its section changed', async () => {
    const section = (kind) => ({ clientShareable: false, followUp: false, title: 'Themes', kind, guidance: '' });
    const own = await ok('save_note_format', { input: { name: 'Couples', sections: [section('prose')], length: 'standard',
      personTerm: 'client' } });
    await click('#settings-vocabulary');
    await click('#settings-learning');
    await e2e.page.choose('#learning-format', own.id);
    await e2e.page.choose('#learning-rule', 'bullets');
    await click('#learning-add');
    await waitOn('the own format\'s preference', async () => (await text('#learning-preferences'))?.includes('Couples · Themes'));
    await ok('save_note_format', { input: { id: own.id, name: 'Couples', sections: [section('list')], length: 'standard',
      personTerm: 'client', expectedRevision: own.revision } });
    await click('#settings-vocabulary');
    await click('#settings-learning');
    const mine = async () => (await ok('get_learning')).preferences.find((p) => p.formatName === 'Couples');
    assert.equal((await mine()).requiresReconfirmation, true);
    await waitOn('the changed-section notice', async () => (await text('#learning-preferences'))?.includes('This section changed'));
    await screenshot('learning-reconfirm');
    const id = (await mine()).id;
    await e2e.run(`[...document.querySelectorAll('#learning-preferences li[data-id="${id}"] button')]
      .find((b) => b.textContent.trim() === 'Keep').click(); return true;`);
    await waitOn('the kept preference', async () => (await mine()).requiresReconfirmation === false);
    await waitOn('the notice gone', async () => !(await text('#learning-preferences')).includes('This section changed'));
  });

  await check('a preference is removed', async () => {
    assert.ok(await rowButton('#learning-preferences', 'nameActionOwner', 'Remove'));
    await waitOn('the removed preference', async () => !(await rows('#learning-preferences ul')).includes('nameActionOwner'));
    assert.ok(!(await ok('get_learning')).preferences.some((p) => p.rule === 'nameActionOwner'));
  });

  await check('forgetting asks first, then removes every preference and wording rule', async () => {
    await click('#learning-forget-open');
    await waitOn('the question', () => e2e.run(`return document.querySelector('dialog[open] #learning-forget-confirm') !== null;`));
    await screenshot('learning-forget-question');
    await e2e.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Keep it').click(); return true;`);
    await waitOn('the question closed', () => e2e.run(`return document.querySelector('dialog[open]') === null;`));
    assert.ok((await ok('get_learning')).preferences.length > 0, 'keeping changes nothing');
    await click('#learning-forget-open');
    await waitOn('the question', () => e2e.run(`return document.querySelector('dialog[open] #learning-forget-confirm') !== null;`));
    await click('#learning-forget-confirm');
    await waitOn('the empty preferences', async () => (await text('#learning-no-preferences')) !== null);
    await waitOn('the question closed', () => e2e.run(`return document.querySelector('dialog[open]') === null;`));
    const learned = await ok('get_learning');
    assert.deepEqual([learned.preferences, learned.suggestions, learned.terminology.terms, learned.terminology.suggestions],
      [[], [], [], []]);
    assert.ok(await notBusy('#learning-forget-open'));
    await screenshot('learning-forgotten');
    assert.deepEqual(await e2e.page.log(), []);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
