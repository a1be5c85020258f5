// Vocabulary and learning settings: the readers of their replies, the input records with exactly the
// desktop's keys, where each refusal shows, the sections a preference can go to, and the revisions
// each change sends taken from the last reply.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop } from './fake_desktop.js';

const fake = installFakeDesktop({});
const { read } = await import('../../ui/src/bridge.js');
const V = await import('../../ui/src/stores/vocabulary.js');
const L = await import('../../ui/src/stores/learning.js');

const entry = (over = {}) => ({ language: 'en', id: '0f8fad5b-d9cb-469f-a165-70867728950e', term: 'sertraline',
  aliases: ['sert raline'], source: 'manual', approved: true, revision: 1, updatedAt: '2026-03-10T09:30:00Z', ...over });
const preference = (over = {}) => ({ id: '7c9e6679-7425-40de-944b-e07fc1f90ae7', formatName: 'SOAP',
  scopeDescription: 'Section in soap', requiresReconfirmation: false, sectionTitle: 'Plan', label: 'Use bullet points',
  rule: 'bullets', state: 'accepted', supportingSessions: 0, revision: 1, ...over });
const view = (over = {}) => ({ settings: { learnFromEdits: true, useLearned: true, revision: 1 }, preferences: [preference()],
  suggestions: [], terminology: { terms: [entry({ term: 'low mood', aliases: ['depressed'] })], suggestions: [], revision: 0 },
  styleExamplesCount: 0, styleExamplesAvailable: false, ...over });
const keys = (value) => Object.keys(value).sort();

test('readers take the replies as the desktop writes them and refuse what drifted', () => {
  const list = { language: 'en', terms: [entry()], suggestions: [entry({ source: 'suggested', approved: false })], revision: 2 };
  const cases = [
    [V.VocabularyList, list, true],
    [V.VocabularyList, { ...list, language: 'de' }, false],
    [V.VocabularyList, { ...list, terms: [entry({ source: 'typed' })] }, false],
    [V.VocabularyList, { ...list, revision: undefined }, false],
    [V.ClinicalSuggestions, [{ term: 'PHQ-9', category: 'assessment' }, { term: 'Prozac', category: 'medication-brand' }], true],
    [V.ClinicalSuggestions, [{ term: 'PHQ-9', category: 'questionnaire' }], false],
    [V.ClinicalSuggestions, Array.from({ length: 9 }, (_, i) => ({ term: `t${i}`, category: 'role' })), false],
    [L.LearningView, view(), true],
    [L.LearningView, view({ suggestions: [preference({ state: 'pending', supportingSessions: 3 })] }), true],
    [L.LearningView, view({ preferences: [preference({ rule: 'shouty' })] }), false],
    [L.LearningView, view({ settings: { learnFromEdits: true, useLearned: true } }), false],
    [L.LearningView, view({ terminology: { terms: [], suggestions: [] } }), false],
    [L.LearningView, view({ styleExamplesCount: -1 }), false],
  ];
  for (const [reader, value, accepted] of cases) {
    let ok = true;
    try { read(reader, value); } catch (error) { ok = false; assert.equal(error.code, 'drift'); }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});

test('each input carries only its record\'s keys', () => {
  const cases = [
    [V.vocabularyTermInput('CBT', 'C B T'), ['aliases', 'term']],
    [V.vocabularyEntryInput(entry()), ['expectedRevision', 'id']],
    [V.clinicalSearchInput('phq'), ['query']],
    [L.saveLearningSettingsInput(view(), { learnFromEdits: false, useLearned: true }), ['expectedRevision', 'learnFromEdits', 'useLearned']],
    [L.addLearningPreferenceInput({ formatId: 'soap', sectionKey: 'plan', rule: 'bullets', extra: 1 }), ['formatId', 'rule', 'sectionKey']],
    [L.decideLearningPreferenceInput(preference(), 'accept'), ['decision', 'expectedRevision', 'id']],
    [L.learningPreferenceInput(preference()), ['expectedRevision', 'id']],
    [L.forgetLearningInput(view()), ['expectedRevision']],
  ];
  for (const [value, expected] of cases) assert.deepEqual(keys(value), expected, JSON.stringify(value));
});

test('aliases typed on one line become the list the desktop checks', () => {
  const cases = [
    ['', []],
    ['sert raline', ['sert raline']],
    [' sert raline , ser traline,, ', ['sert raline', 'ser traline']],
    ['a, a', ['a', 'a']],
  ];
  for (const [text, expected] of cases) assert.deepEqual(V.parseAliases(text), expected, text);
});

test('vocabulary refusals land beside the term or the aliases they are about', () => {
  const cases = [
    ['Use a word or phrase of at least two characters.', 'x', 'term'],
    ['Use a word or phrase of at least two characters.', '--', 'term'],
    ['Use a word or phrase of at least two characters.', 'sertraline', 'aliases'],
    ['Vocabulary term must be 128 characters or fewer.', 'a'.repeat(129), 'term'],
    ['Vocabulary term must be 128 characters or fewer.', 'sertraline', 'aliases'],
    ['Use at most 8 aliases per term.', 'sertraline', 'aliases'],
    ['Each term and alias must be different.', 'sertraline', 'aliases'],
    ['This term is already saved. Review its entry.', 'sertraline', 'term'],
    ['Remove an approved vocabulary term before adding another.', 'sertraline', null],
  ];
  for (const [message, term, field] of cases) assert.equal(V.vocabularyFieldFor(message, term), field, `${message} ${term}`);
  const learning = [
    ['Format not found.', 'format'], ['Section does not exist in format.', 'section'],
    ['Rule is not compatible with this section.', 'rule'], ['Remove a writing preference before adding another.', null],
  ];
  for (const [message, field] of learning) assert.equal(L.preferenceFieldFor(message), field, message);
});

test('preferences go to every built-in section and to the own sections without guidance of their own', () => {
  const own = { id: 'a3bb189e-8bf9-3888-9912-ace4e6543002', name: 'Couples', length: 'standard', personTerm: 'client', revision: 1,
    sections: [
      { clientShareable: false, followUp: false, key: 'themes', title: 'Themes', kind: 'prose', guidance: '' },
      { clientShareable: false, followUp: false, key: 'risk', title: 'Risk', kind: 'prose', guidance: 'Only stated risk.' },
      { clientShareable: true, followUp: true, key: 'homework', title: ' Homework ', kind: 'list', guidance: '  ' },
    ] };
  const guided = { ...own, id: 'b3bb189e-8bf9-3888-9912-ace4e6543002', sections: [own.sections[1]] };
  const formats = L.preferenceFormats([own, guided]);
  assert.deepEqual(formats.map((f) => f.id), ['summary', 'soap', 'dap', 'birp', 'girp', own.id], 'a format with no free section is left out');
  const sections = (id) => formats.find((f) => f.id === id).sections;
  assert.deepEqual(sections('soap').map((s) => s.key), ['subjective', 'objective', 'assessment', 'plan']);
  assert.deepEqual(sections(own.id).map((s) => s.key), ['themes', 'homework']);
  const actions = formats.map((f) => [f.id, f.sections.filter((s) => s.action).map((s) => s.key)]);
  assert.deepEqual(Object.fromEntries(actions), { summary: ['betweenSessions'], soap: ['plan'], dap: ['plan'], birp: ['plan'],
    girp: ['plan'], [own.id]: ['homework'] });
  const owner = (section) => L.rulesFor(section).some((r) => r.rule === 'nameActionOwner');
  assert.equal(owner(sections('soap')[3]), true);
  assert.equal(owner(sections('soap')[0]), false);
  assert.equal(L.rulesFor(sections('soap')[0]).length, 6);
});

test('each learning change sends the revision of the last view the desktop replied with', async () => {
  let current = view();
  const sent = [];
  const answer = (name, change) => ({ input }) => {
    sent.push([name, input]);
    if ('expectedRevision' in input && name !== 'decide' && name !== 'remove' && input.expectedRevision !== current.settings.revision) {
      throw { code: 'conflict', message: 'Learning settings changed. Refresh them before saving.' };
    }
    current = change(input);
    return current;
  };
  const bump = (over) => ({ ...current, settings: { ...current.settings, revision: current.settings.revision + 1, ...over } });
  fake.replies.save_learning_settings = answer('save', (input) => bump({ learnFromEdits: input.learnFromEdits }));
  fake.replies.forget_learning = answer('forget', () => bump({}));
  fake.replies.remove_learning_preference = answer('remove', () => ({ ...current, preferences: [] }));

  let shown = await L.saveLearningSettings(current, { learnFromEdits: false, useLearned: true });
  assert.equal(shown.settings.revision, 2);
  shown = await L.forgetLearning(shown);
  assert.equal(shown.settings.revision, 3);
  await assert.rejects(L.forgetLearning(view()), (error) => error.code === 'conflict'
    && error.message === 'Learning settings changed. Refresh them before saving.');
  shown = await L.removeLearningPreference(preference({ revision: 4 }));
  assert.deepEqual(sent.map(([name, input]) => [name, input.expectedRevision]),
    [['save', 1], ['forget', 2], ['forget', 1], ['remove', 4]]);
  assert.deepEqual(shown.preferences, []);
});

test('a vocabulary change sends the entry\'s own revision, and a delete replies nothing', async () => {
  const seen = [];
  fake.replies.delete_vocabulary_term = ({ input }) => { seen.push(input); return null; };
  fake.replies.approve_vocabulary_term = ({ input }) => { seen.push(input); return entry({ id: input.id, revision: input.expectedRevision + 1, source: 'suggested' }); };
  assert.equal(await V.deleteVocabularyTerm(entry({ revision: 3 })), null);
  const approved = await V.approveVocabularyTerm(entry({ revision: 1, approved: false, source: 'suggested' }));
  assert.equal(approved.revision, 2);
  assert.deepEqual(seen.map((input) => input.expectedRevision), [3, 1]);
  fake.replies.delete_vocabulary_term = () => ({ id: 'x' });
  await assert.rejects(V.deleteVocabularyTerm(entry()), (error) => error.code === 'drift');
});
