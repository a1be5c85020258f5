// What Talvorin learned from the clinician's edits of drafted notes: the learning view's reader, the
// input records of its commands, the sections a writing preference can be added to, and where each
// refusal shows. Every change replies with the fresh view, whose revisions the next change sends.
// Single-threaded page code; no locks.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { BUILT_IN_FORMATS, NoteFormatList, VocabularyEntry } from '../note/readers.js';

const revision = v.pipe(v.number(), v.integer());
const count = v.pipe(v.number(), v.integer(), v.minValue(0));

// The rules in the order they are offered, with their trait: one accepted rule per trait and section.
export const LEARNING_RULES = [
  ['prose', 'presentation', 'Use prose'],
  ['bullets', 'presentation', 'Use bullet points'],
  ['numbered', 'presentation', 'Number the items'],
  ['shortSentences', 'sentenceLength', 'Use shorter sentences'],
  ['balancedSentences', 'sentenceLength', 'Use medium-length sentences'],
  ['longSentences', 'sentenceLength', 'Use longer sentences'],
  ['nameActionOwner', 'actionOwner', 'Include who agreed to an action when stated'],
].map(([rule, trait, label]) => ({ rule, trait, label }));

export const LearningPreference = v.object({
  id: v.string(),
  formatName: v.string(),
  scopeDescription: v.string(),
  requiresReconfirmation: v.boolean(),
  sectionTitle: v.string(),
  label: v.string(),
  rule: v.picklist(LEARNING_RULES.map((r) => r.rule)),
  state: v.picklist(['pending', 'accepted', 'dismissed']),
  supportingSessions: count,
  revision,
});

export const LearningView = v.object({
  settings: v.object({ learnFromEdits: v.boolean(), useLearned: v.boolean(), revision }),
  preferences: v.array(LearningPreference),
  suggestions: v.array(LearningPreference),
  terminology: v.object({ terms: v.array(VocabularyEntry), suggestions: v.array(VocabularyEntry), revision }),
  styleExamplesCount: count,
  styleExamplesAvailable: v.boolean(),
});

export const saveLearningSettingsInput = (view, form) => ({
  learnFromEdits: form.learnFromEdits, useLearned: form.useLearned, expectedRevision: view.settings.revision,
});
export const addLearningPreferenceInput = ({ formatId, sectionKey, rule }) => ({ formatId, sectionKey, rule });
export const decideLearningPreferenceInput = (preference, decision) => ({
  id: preference.id, expectedRevision: preference.revision, decision,
});
export const learningPreferenceInput = (preference) => ({ id: preference.id, expectedRevision: preference.revision });
export const forgetLearningInput = (view) => ({ expectedRevision: view.settings.revision });

// The sections of the built-in formats (the desktop lists only the clinician's own formats); the
// action section is where agreed work between sessions is written.
const BUILT_IN_SECTIONS = {
  summary: [['overview', 'Overview'], ['keyThemes', 'Key themes'], ['clinicalObservations', 'Clinical observations'],
    ['currentStatus', 'Current status'], ['discussionPoints', 'Discussion points'], ['betweenSessions', 'Between sessions']],
  soap: [['subjective', 'Subjective'], ['objective', 'Objective'], ['assessment', 'Assessment'], ['plan', 'Plan']],
  dap: [['data', 'Data'], ['assessment', 'Assessment'], ['plan', 'Plan']],
  birp: [['behaviour', 'Behaviour'], ['intervention', 'Intervention'], ['response', 'Response'], ['plan', 'Plan']],
  girp: [['goals', 'Goals'], ['intervention', 'Intervention'], ['response', 'Response'], ['plan', 'Plan']],
};
const BUILT_IN_ACTION_SECTION = { summary: 'betweenSessions', soap: 'plan', dap: 'plan', birp: 'plan', girp: 'plan' };

// Every format a preference can be added to, each with the sections that take a learned rule: in
// the clinician's own formats a section with its own guidance follows that guidance instead.
export function preferenceFormats(ownFormats) {
  const builtIn = BUILT_IN_FORMATS.map(({ id, name }) => ({
    id, name,
    sections: BUILT_IN_SECTIONS[id].map(([key, title]) => ({ key, title, action: key === BUILT_IN_ACTION_SECTION[id] })),
  }));
  const own = ownFormats.map((format) => ({
    id: format.id, name: format.name,
    sections: format.sections.filter((s) => !s.guidance.trim()).map((s) => ({
      key: s.key, title: s.title, action: ['between sessions', 'homework'].includes(s.title.trim().toLowerCase()),
    })),
  }));
  return [...builtIn, ...own].filter((format) => format.sections.length > 0);
}

// The rules a section takes: naming who owns an action belongs to the action section only.
export const rulesFor = (section) => LEARNING_RULES.filter((r) => r.rule !== 'nameActionOwner' || section?.action);

// Which field of the add form a refusal belongs beside; null: the form as a whole.
export function preferenceFieldFor(message) {
  if (message === 'Format not found.') return 'format';
  if (message === 'Section does not exist in format.') return 'section';
  if (message === 'Rule is not compatible with this section.') return 'rule';
  return null;
}

export const getLearning = () => call('get_learning', undefined, LearningView);
export const listOwnFormats = () => call('list_note_formats', undefined, NoteFormatList);
export const saveLearningSettings = (view, form) =>
  call('save_learning_settings', saveLearningSettingsInput(view, form), LearningView);
export const addLearningPreference = (choice) =>
  call('add_learning_preference', addLearningPreferenceInput(choice), LearningView);
export const decideLearningPreference = (preference, decision) =>
  call('decide_learning_preference', decideLearningPreferenceInput(preference, decision), LearningView);
export const reconfirmLearningPreference = (preference) =>
  call('reconfirm_learning_preference', learningPreferenceInput(preference), LearningView);
export const removeLearningPreference = (preference) =>
  call('remove_learning_preference', learningPreferenceInput(preference), LearningView);
export const forgetLearning = (view) => call('forget_learning', forgetLearningInput(view), LearningView);
