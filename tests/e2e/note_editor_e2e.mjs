// End-to-end: a session's note on the real `talvorin --automation`, signed in through the test
// identity provider and driven on the page as a clinician would. A recorded session is transcribed
// by the scripted engine; the summary model is planted with its real tokenizer, which counts the
// prompts the engine answers. On the "Summary and treatment" tab:
// - a first draft fails (the engine stops mid-way) and says so; the second attempt, in SOAP, shows
//   its preview and then the draft, each statement linked to its transcript line;
// - a cited statement opens its sources; words typed after it are saved without the citation;
// - the rewritten plan offers its draft sources: the one chosen is confirmed and logged;
// - a wording rule for later drafts is added from the note tab, and refused again as a duplicate;
// - the note is finalised as version 1 (read only, listed among the versions), then amended;
// - words dictated at the caret show as they are heard, end in the final words and are saved; a
//   dictation still running stops when the clinician leaves the tab;
// - the clinician's own notes are saved on "My notes"; a notes-only session's notes are finalised and
//   amended there;
// - in settings, a note format of the clinician's own is added (after the refusal of one without a
//   name), changed, offered when drafting and deleted; voice dictation switched off takes Dictate
//   out of the note editor, and switched on brings it back.
// Every state is saved as a screenshot in the test output.
import assert from 'node:assert/strict';
import { E2E, draftingAnswers, finalTranscriptionAnswers, plantSpeechModels, scriptedEngine, summaryModel,
  waitFor } from './app_session.mjs';

const frame = (type, body = {}) => ({ type, ...body });
// The client speaks first (channel 0), the clinician answers (channel 1): two transcript lines.
const words = [['I', 0.1, 0.2, 0], ['keep', 0.25, 0.5, 0], ['waking', 0.55, 0.9, 0], ['at', 0.95, 1.0, 0], ['three', 1.05, 1.3, 0],
  ['Try', 1.8, 2.0, 1], ['a', 2.05, 2.1, 1], ['sleep', 2.15, 2.4, 1], ['diary', 2.45, 2.8, 1]];
const answers = {
  ...finalTranscriptionAnswers(words),
  beginLive: { reply: [frame('error', { message: 'not in this test' })] },
  loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
  // Dictation: a guess while the microphone runs, the final words at the stop.
  'dictation.start': { reply: [frame('dictationReady', { generation: '$generation' })] },
  'dictation.audio': { reply: [frame('dictationText', { generation: '$generation',
    events: [{ segment: 0, kind: 'partial', text: 'Dear colleague' }], stopped: false })] },
  'dictation.flush': { reply: [frame('dictationText', { generation: '$generation', events: [], stopped: false })] },
  'dictation.stop': { reply: [frame('dictationText', { generation: '$generation',
    events: [{ segment: 0, kind: 'final', text: 'Dear colleague, thank you.' }], stopped: true })] },
  // The first drafting run stops mid-way.
  generateSummary: { reply: [frame('progress', { stage: 'reading_conversation', completedTokens: 1, totalTokens: 4 })], action: 'die' },
};
const engine = scriptedEngine({ answers });
const summary = summaryModel(engine);

const draft = {
  kind: 'draft',
  subjective: [{ text: 'The client keeps waking at three.', cite: ['L1'] }],
  objective: [],
  assessment: [{ text: 'Sleep is broken early in the morning.', cite: ['L1'] }],
  plan: [{ text: 'Keep a sleep diary.', cite: ['L2'] }],
};
// The engine drafts from the next start of the worker on.
const answerDrafts = () => engine.extend({ answers: { ...answers, ...draftingAnswers(draft) } });

const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);
const { click, type, keepLog, waitOn, screenshot, text } = e2e.page;

const KEY = { end: '\uE010', control: '\uE009' };
async function press(...chord) {
  const down = chord.map((value) => ({ type: 'keyDown', value }));
  const up = [...chord].reverse().map((value) => ({ type: 'keyUp', value }));
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'key', id: 'keys', actions: [...down, ...up] }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
}
async function typeKeys(textToType) {
  const actions = [...textToType].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'key', id: 'keys', actions }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
}
const noteState = () => e2e.run(`return { state: document.getElementById('note-state')?.textContent ?? null,
  saved: document.getElementById('save-status')?.dataset.status ?? null,
  editable: document.getElementById('note-document')?.getAttribute('contenteditable') ?? null,
  start: !!document.getElementById('note-start'), streaming: !!document.getElementById('note-streaming'),
  status: document.getElementById('screen')?.dataset.status ?? null,
  cited: document.querySelectorAll('#note-document .mark-evidence').length,
  text: document.getElementById('note-document')?.textContent ?? null };`);
const texts = (node) => (node.type === 'text' ? [node] : (node.content ?? []).flatMap(texts));
const openNoteSettings = async () => {
  await click('a[href="/settings"]');
  await e2e.page.waitScreen('settings');
  await click('#settings-notes');
  await waitOn('the note formats', () => e2e.run(`return document.querySelectorAll('.format-row').length >= 5
    && document.getElementById('voice-dictation') !== null;`));
};
const formatRows = () => e2e.run(`return [...document.querySelectorAll('.format-row')].map((row) =>
  [row.querySelector('.format-name').textContent, row.dataset.format]);`);

try {
  summary.plant(e2e);
  plantSpeechModels(e2e);
  await e2e.openApp();
  await keepLog();
  await e2e.page.signIn();

  let session;
  await check('a recorded session is transcribed', async () => {
    await waitFor('transcription and drafting to be available', async () => {
      const { capabilities } = await ok('model_status');
      return capabilities.transcription && capabilities.summary;
    }, 60000);
    const client = await e2e.createClient('Robin Example');
    session = await e2e.recordSession(client, { seconds: 3 });
  });

  let custom;
  await check('a note format of one\'s own is added in settings, refused first without a name, then changed', async () => {
    await openNoteSettings();
    assert.deepEqual((await formatRows()).map(([name]) => name), ['Talvorin summary', 'SOAP', 'DAP', 'BIRP', 'GIRP']);
    await screenshot('settings-note-formats');
    await click('#format-add');
    await type('#format-section-1-title', 'Sleep');
    await type('#format-section-1-guidance', 'How the client slept since the last session.');
    await click('#format-save');
    await waitOn('the refusal beside the name', async () =>
      (await text('#format-name-error')) === 'Name the format and add one to eight sections.');
    await screenshot('settings-note-format-refused');
    await type('#format-name', 'Sleep review');
    await click('#format-add-section');
    await type('#format-section-2-title', 'Next steps');
    await click('[role=radiogroup][aria-label="Section 2 written as"] [role=radio]:nth-child(2)');
    await click('#format-section-2-follow-up');
    await click('[role=radiogroup][aria-label="Person term"] [role=radio]:nth-child(2)');
    await screenshot('settings-note-format-new');
    await click('#format-save');
    await waitOn('the added format listed', async () => (await formatRows()).some(([name]) => name === 'Sleep review'));
    [custom] = await ok('list_note_formats');
    assert.deepEqual({ name: custom.name, personTerm: custom.personTerm, revision: custom.revision,
      sections: custom.sections.map((s) => [s.key, s.title, s.kind, s.followUp, s.guidance]) }, {
      name: 'Sleep review', personTerm: 'patient', revision: 1, sections: [
        ['s1', 'Sleep', 'prose', false, 'How the client slept since the last session.'], ['s2', 'Next steps', 'list', true, '']] });

    await click(`.format-row[data-format="${custom.id}"] .format-edit`);
    await waitOn('the format in the editor', async () => (await e2e.page.value('#format-name')) === 'Sleep review');
    await click('#format-section-2-remove');
    await e2e.page.clear('#format-name');
    await type('#format-name', 'Sleep check');
    await click('#format-save');
    await waitOn('the changed format listed', async () => (await formatRows()).some(([name]) => name === 'Sleep check'));
    [custom] = await ok('list_note_formats');
    assert.deepEqual([custom.name, custom.revision, custom.sections.map((s) => s.title)], ['Sleep check', 2, ['Sleep']]);
    await screenshot('settings-note-format-changed');
  });

  await check('a failed draft says so; the next one, in SOAP, shows its preview and then the cited draft', async () => {
    await e2e.page.openSession(session.id);
    await click('#tab-summary');
    await waitOn('the drafting form', async () => (await noteState()).start);
    await e2e.page.choose('#note-format', custom.id);
    await e2e.page.choose('#note-format', 'soap');
    await screenshot('note-empty');
    await click('#create-summary');
    const failed = await waitOn('the failed draft', async () => {
      const jobs = await ok('list_jobs');
      return jobs.find((j) => j.kind.type === 'summary' && j.status === 'Failed');
    }, 60000);
    assert.ok(failed.error, JSON.stringify(failed));
    await waitOn('the drafting form again, with the failure', async () => (await noteState()).start
      && (await text('#note-draft-failed')) === failed.error);
    await screenshot('note-draft-failed');
    answerDrafts();

    await e2e.page.choose('#note-format', 'soap');
    await click('#create-summary');
    const shown = await waitOn('the draft', async () => {
      const state = await noteState();
      return state.state?.includes('Draft') && state.cited === 3 ? state : undefined;
    }, 60000);
    assert.equal(shown.editable, 'true');
    for (const phrase of ['Subjective', 'The client keeps waking at three.', 'Plan', 'Keep a sleep diary.']) assert.ok(shown.text.includes(phrase), phrase);
    await screenshot('note-draft');
  });

  await check('a cited statement opens its transcript line; words typed after it are saved without the citation', async () => {
    await click('#note-document .mark-evidence');
    const line = await waitOn('the sources', async () => e2e.run(`const row = document.querySelector('#sources-panel .source-row.chosen');
      return row ? row.textContent : null;`));
    assert.ok(line.includes('keep waking at three'), line);
    await screenshot('note-sources');

    // The caret at the end of the note, right after the plan's cited statement.
    await click('#note-document p:last-of-type .mark-evidence');
    await press(KEY.control, KEY.end);
    await typeKeys(' Review it in two weeks.');
    await waitOn('the edit to be saved', async () => (await noteState()).saved === 'saved'
      && (await noteState()).text.includes('Review it in two weeks.'));
    const stored = await ok('get_summary', { input: { id: session.id } });
    assert.equal(stored.kind, 'draft');
    assert.equal(stored.draft.edited, true);
    const all = texts(stored.draft.document);
    const typed = all.find((node) => node.text.includes('Review it in two weeks.'));
    assert.ok(typed, JSON.stringify(all));
    assert.equal((typed.marks ?? []).some((m) => m.type === 'evidence'), false, JSON.stringify(typed));
    assert.ok(all.some((node) => node.text === 'Keep a sleep diary.' && node.marks?.some((m) => m.type === 'evidence')));
    await screenshot('note-edited');
  });

  await check('the rewritten plan is reviewed against its draft sources', async () => {
    const offered = await waitOn('the review of the rewritten plan', async () => e2e.run(`const panel = document.getElementById('coverage-plan');
      const rows = panel ? [...panel.querySelectorAll('.coverage-source')].map((row) => row.textContent) : [];
      return rows.length ? rows : null;`));
    assert.equal(offered.length, 1, JSON.stringify(offered));
    assert.ok(offered[0].includes('sleep diary'), offered[0]);
    assert.equal(await e2e.run(`return document.getElementById('confirm-coverage-plan').disabled;`), true);
    await click('#coverage-plan .coverage-source input');
    await click('#confirm-coverage-plan');
    await waitOn('the confirmed sources', async () => (await text('#coverage-plan-saved'))?.includes('Sources confirmed'));
    const log = await ok('list_activity_log', { input: {} });
    assert.equal(log.rows[0].event, 'learning_settings_changed', JSON.stringify(log.rows[0]));
    await screenshot('note-coverage-review');
  });

  await check('a wording rule for later drafts is added, and refused again as a duplicate', async () => {
    const addRule = async (unwanted, preferred) => {
      // Whatever a field holds is selected and typed over, as a person would.
      for (const [field, words] of [['#wording-unwanted', unwanted], ['#wording-preferred', preferred]]) {
        await click(field);
        await press(KEY.control, 'a');
        await typeKeys(words);
      }
      await click('#add-wording');
    };
    await addRule('insomnia', 'Insomnia ');
    await waitOn('the refusal of an unchanged wording', async () =>
      (await text('#wording-error')) === 'Preferred wording must differ from the word it replaces.');
    await addRule('insomnia', 'early-morning waking');
    await waitOn('the added rule', async () => {
      const refused = await text('#wording-error');
      assert.equal(refused, null, `${refused} (${await e2e.page.value('#wording-unwanted')} / ${await e2e.page.value('#wording-preferred')})`);
      return (await text('#wording-added'))?.includes('“early-morning waking” instead of “insomnia”');
    });
    const { terminology } = await ok('get_learning');
    const rule = terminology.terms.find((t) => t.term === 'early-morning waking');
    assert.deepEqual(rule && { aliases: rule.aliases, approved: rule.approved, source: rule.source },
      { aliases: ['insomnia'], approved: true, source: 'manual' }, JSON.stringify(terminology));
    assert.equal(await e2e.page.value('#wording-unwanted'), '');
    await screenshot('note-wording-added');
    await addRule('insomnia', 'early-morning waking');
    await waitOn('the refusal of the same rule', async () => (await text('#wording-error')) === 'This wording rule already exists.');
    assert.equal((await ok('get_learning')).terminology.terms.filter((t) => t.term === 'early-morning waking').length, 1);
    await screenshot('note-wording-duplicate');
  });

  await check('the note is finalised as version 1, read only, then amended', async () => {
    await click('#finalise-note');
    const finalised = await waitOn('the finalised note', async () => {
      const state = await noteState();
      return state.state?.includes('Finalised v1') && state.editable === 'false' ? state : undefined;
    });
    assert.equal(finalised.editable, 'false');
    assert.equal(finalised.status, 'Completed');
    assert.ok(finalised.text.includes('Review it in two weeks.'), JSON.stringify(finalised));
    const versions = await ok('list_note_versions', { input: { id: session.id } });
    assert.deepEqual(versions.map((v) => v.version), [1]);
    await waitOn('the version list', async () => e2e.run(`return document.querySelector('#note-version option[value="1"]') !== null;`));
    await screenshot('note-finalised');

    await click('#amend-note');
    const amended = await waitOn('the amended draft', async () => {
      const state = await noteState();
      return state.state?.includes('Draft') && state.editable === 'true' ? state : undefined;
    });
    assert.ok(amended.text.includes('Review it in two weeks.'));
    await screenshot('note-amended');
  });

  await check('words dictated at the caret are saved with the note; leaving the tab stops a dictation', async () => {
    const dictateButton = () => e2e.run(`const b = document.getElementById('dictate');
      return b ? { pressed: b.getAttribute('aria-pressed'), disabled: b.disabled } : null;`);
    const phase = () => e2e.run(`return document.getElementById('dictation-status')?.dataset.phase ?? null;`);
    await click('#note-document p:last-of-type');
    await press(KEY.control, KEY.end);
    await click('#dictate');
    await waitOn('dictation listening', async () => (await phase()) === 'listening'
      || (await text('#dictation-error')), 60000);
    assert.equal(await text('#dictation-error'), null);
    await waitOn('the words heard so far, at the caret', async () => (await noteState()).text.includes('two weeks. Dear colleague'));
    await screenshot('note-dictating');
    await click('#dictate');
    const done = await waitOn('the final words, saved', async () => {
      const state = await noteState();
      return state.saved === 'saved' && (await dictateButton())?.pressed === 'false' && state.text.includes('thank you.') ? state : undefined;
    }, 60000);
    assert.ok(done.text.endsWith('Review it in two weeks. Dear colleague, thank you.'), done.text);
    assert.equal((await ok('get_dictation')).phase, 'stopped');
    const stored = await ok('get_summary', { input: { id: session.id } });
    const all = texts(stored.draft.document);
    assert.ok(all.some((node) => node.text.endsWith('Review it in two weeks. Dear colleague, thank you.') && !node.marks?.length), JSON.stringify(all));
    await screenshot('note-dictated');

    await click('#dictate');
    await waitOn('dictation listening again', async () => (await phase()) === 'listening', 60000);
    const running = await ok('get_dictation');
    await click('#tab-notes');
    await waitOn('the dictation stopped on leaving', async () => {
      const now = await ok('get_dictation');
      return now.generation === running.generation && now.phase === 'stopped';
    }, 60000);
  });

  await check('voice dictation switched off in settings takes Dictate out of the editor; switched on brings it back', async () => {
    const toolbar = async (dictation) => {
      await e2e.page.openSession(session.id);
      await click('#tab-summary');
      await waitOn(`the editable note with dictation ${dictation}`, () => e2e.run(`const bar = document.querySelector('.note-toolbar');
        return bar?.dataset.dictation === '${dictation}' && document.getElementById('note-document')?.getAttribute('contenteditable') === 'true';`));
      return !!(await e2e.run(`return document.getElementById('dictate');`));
    };
    const dictationSwitch = async (on) => {
      await openNoteSettings();
      await click('#voice-dictation');
      await waitOn(`dictation ${on ? 'on' : 'off'}`, async () => (await ok('get_notes_settings')).voiceDictation === on
        && (await e2e.run(`const box = document.getElementById('voice-dictation'); return box.checked === ${on} && !box.disabled;`)));
    };
    const before = (await ok('get_notes_settings')).revision;
    await dictationSwitch(false);
    await screenshot('settings-dictation-off');
    assert.equal(await toolbar('false'), false, 'no Dictate control while dictation is off');
    await screenshot('note-without-dictate');
    await dictationSwitch(true);
    assert.equal((await ok('get_notes_settings')).revision, before + 2);
    assert.equal((await ok('get_workspace_settings')).revision, before + 2, 'one revision for both settings');
    assert.equal(await toolbar('true'), true);
    await screenshot('note-with-dictate');
  });

  await check('the format of one\'s own is deleted in settings', async () => {
    await openNoteSettings();
    await click(`.format-row[data-format="${custom.id}"] .format-delete`);
    await waitOn('the question', () => e2e.run(`return document.querySelector('dialog[open] #format-delete-confirm') !== null;`));
    await screenshot('settings-note-format-delete');
    await click('#format-delete-confirm');
    await waitOn('the format gone', async () => !(await formatRows()).some(([, id]) => id === custom.id)
      && (await e2e.run(`return document.querySelector('dialog[open]') === null;`)));
    assert.deepEqual(await ok('list_note_formats'), []);
    await screenshot('settings-note-format-deleted');
    await e2e.page.openSession(session.id);
  });

  await check('the clinician\'s own notes are saved', async () => {
    await click('#tab-notes');
    await type('#clinician-notes', 'Ask about the diary next time.');
    await click('#save-notes');
    await waitOn('the notes to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    assert.equal((await ok('get_session', { input: { id: session.id } })).notes, 'Ask about the diary next time.');
    await screenshot('note-own-notes');
    // A recorded session's note is finalised and exported beside it: My notes leads there.
    await click('#notes-open-note');
    await waitOn('the note with its actions', () => e2e.run(`return !!document.getElementById('export-pdf')
      && !!(document.getElementById('finalise-note') || document.getElementById('amend-note'));`));
  });

  await check('a notes-only session\'s notes are its note: finalised, then amended', async () => {
    const only = { id: await e2e.page.newNotesOnlySession() };
    assert.equal((await ok('get_session', { input: { id: only.id } })).captureMode, 'NotesOnly');
    await click('#tab-notes');
    await type('#clinician-notes', 'Phoned to rearrange. Sleep a little better.');
    await click('#save-notes');
    await waitOn('the notes to be saved', async () => (await text('#notes-status'))?.startsWith('Saved'));
    await click('#finalise-notes');
    await waitOn('the finalised note', async () => (await e2e.run(`return document.getElementById('screen')?.dataset.status;`)) === 'Completed');
    assert.deepEqual((await ok('list_note_versions', { input: { id: only.id } })).map((v) => v.version), [1]);
    await screenshot('notes-only-finalised');
    // The finalised note is read only: typing changes nothing and nothing reopens it but Amend.
    assert.match(await text('#notes-finalised'), /^This note is finalised\. Amend it to make changes/);
    assert.equal(await e2e.run(`return document.getElementById('clinician-notes').readOnly;`), true);
    await type('#clinician-notes', ' More.').catch(() => {}); // a driver may refuse keys to a read-only field
    assert.equal(await e2e.run(`return document.getElementById('save-notes').disabled;`), true);
    const kept = await ok('get_session', { input: { id: only.id } });
    assert.equal(kept.noteStatus.kind, 'finalised');
    assert.equal(kept.notes, 'Phoned to rearrange. Sleep a little better.');
    await click('#amend-notes');
    await waitOn('the reopened note', async () => (await e2e.run(`return !!document.getElementById('finalise-notes');`)));
    assert.equal((await ok('get_session', { input: { id: only.id } })).noteStatus.kind, 'draft');
    assert.equal(await e2e.run(`return document.getElementById('clinician-notes').readOnly;`), false);
    assert.deepEqual(await e2e.page.log(), []);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
