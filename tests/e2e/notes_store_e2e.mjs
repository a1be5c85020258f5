// The notes store's commands on the real application, signed in through the test provider: a
// custom note format, a speech vocabulary term, a hand-added wording rule and a writing
// preference are saved and read back, then everything learned is forgotten while the
// vocabulary and the format stay; each step after a quit and a reopen reads the same.
import { E2E, expectEqual } from './app_session.mjs';

const e2e = await E2E.start({ provider: true });
try {
  await e2e.openApp();
  await e2e.signIn();

  let format;
  await e2e.check('a custom note format is saved, listed and updated at its revision', async () => {
    format = await e2e.ok('save_note_format', { input: {
      name: 'Couples review', length: 'brief', personTerm: 'client',
      sections: [
        { title: 'Themes', kind: 'prose', guidance: '', clientShareable: false, followUp: false },
        { title: 'Homework', kind: 'list', guidance: '', clientShareable: true, followUp: true },
      ],
    } });
    expectEqual(format.revision, 1, 'new format revision');
    expectEqual(format.sections.map((s) => s.key), ['s1', 's2'], 'section keys');
    expectEqual((await e2e.ok('list_note_formats')).map((f) => f.name), ['Couples review'], 'listed formats');
    const stale = await e2e.invoke('save_note_format', { input: { ...format, expectedRevision: 0,
      sections: format.sections.map(({ key, ...rest }) => rest), revision: undefined } });
    if (!stale.error) throw new Error(`a save without its revision was accepted: ${JSON.stringify(stale)}`);
  });

  let term;
  await e2e.check('a speech term is created and listed; its duplicate is refused', async () => {
    term = await e2e.ok('create_vocabulary_term', { input: { term: 'Sertraline', aliases: ['Zoloft'] } });
    expectEqual([term.term, term.aliases, term.approved, term.source], ['Sertraline', ['Zoloft'], true, 'manual'],
      'created term');
    const list = await e2e.ok('list_vocabulary');
    expectEqual(list.terms.map((t) => t.id), [term.id], 'listed terms');
    const again = await e2e.invoke('create_vocabulary_term', { input: { term: 'zoloft', aliases: [] } });
    expectEqual(again.error, { code: 'conflict', message: 'This term is already saved. Review its entry.' },
      'duplicate term');
  });

  let learning;
  await e2e.check('a writing preference and a wording rule appear in the learning view', async () => {
    learning = await e2e.ok('add_learning_preference', { input: { formatId: format.id, sectionKey: 's2',
      rule: 'bullets' } });
    expectEqual(learning.preferences.map((p) => [p.formatName, p.sectionTitle, p.label]),
      [['Couples review', 'Homework', 'Use bullet points']], 'preferences');
    const rule = await e2e.ok('add_note_terminology', { input: { preferred: 'service user', unwanted: 'patient' } });
    expectEqual([rule.term, rule.aliases], ['service user', ['patient']], 'wording rule');
    learning = await e2e.ok('get_learning');
    expectEqual(learning.terminology.terms.map((t) => t.term), ['service user'], 'terminology');
  });

  await e2e.check('after a restart everything reads back the same', async () => {
    await e2e.quitApp();
    await e2e.openApp();
    const opened = await e2e.invoke('bootstrap_workspace');
    if (opened.error) throw new Error(`bootstrap failed: ${JSON.stringify(opened.error)}`);
    expectEqual((await e2e.ok('list_note_formats'))[0], format, 'format after restart');
    expectEqual((await e2e.ok('list_vocabulary')).terms[0], term, 'term after restart');
    expectEqual(await e2e.ok('get_learning'), learning, 'learning after restart');
    await e2e.screenshot('notes-store-after-restart');
  });

  await e2e.check('forgetting learning keeps the vocabulary and the format', async () => {
    const stale = await e2e.invoke('forget_learning', { input: { expectedRevision: learning.settings.revision + 1 } });
    expectEqual(stale.error, { code: 'conflict',
      message: 'Learning settings changed. Refresh them before continuing.' }, 'stale forget');
    const forgotten = await e2e.ok('forget_learning', { input: { expectedRevision: learning.settings.revision } });
    expectEqual([forgotten.preferences, forgotten.terminology.terms], [[], []], 'nothing learned');
    expectEqual((await e2e.ok('list_vocabulary')).terms.length, 1, 'vocabulary kept');
    expectEqual((await e2e.ok('list_note_formats')).length, 1, 'format kept');
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
