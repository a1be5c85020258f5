// The clinician's speech vocabulary: its readers, the input records of its commands, and where each
// refusal shows on the form. Nothing here raises an event: the page reads the list again after a
// change. Single-threaded page code; no locks.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { VocabularyEntry } from '../note/readers.js';

const revision = v.pipe(v.number(), v.integer());

export const VocabularyList = v.object({
  language: v.literal('en'),
  terms: v.array(VocabularyEntry),
  suggestions: v.array(VocabularyEntry),
  revision,
});

export const CLINICAL_CATEGORIES = {
  assessment: 'Assessment', 'clinical-concept': 'Clinical concept', condition: 'Condition', medical: 'Medical',
  medication: 'Medication', 'medication-brand': 'Medication brand', role: 'Role', service: 'Service',
  substance: 'Substance', theorist: 'Theorist', therapy: 'Therapy',
};
export const ClinicalSuggestions = v.pipe(
  v.array(v.object({ term: v.string(), category: v.picklist(Object.keys(CLINICAL_CATEGORIES)) })),
  v.maxLength(8),
);

export const MAX_ALIASES = 8;

// Aliases are typed as one line, separated by commas; blanks between commas are dropped.
export const parseAliases = (text) => text.split(',').map((alias) => alias.trim()).filter(Boolean);

export const vocabularyTermInput = (term, aliasText) => ({ term, aliases: parseAliases(aliasText) });
export const vocabularyEntryInput = (entry) => ({ id: entry.id, expectedRevision: entry.revision });
export const clinicalSearchInput = (query) => ({ query });

// The desktop's own term rule, to tell whether a term-rule refusal was about the term or an alias.
const TERM_RULES = [
  'Use a word or phrase of at least two characters.',
  'Vocabulary term must be 128 characters or fewer.',
  'Vocabulary term cannot contain control characters.',
];
const termBreaksRule = (term) => {
  const trimmed = term.trim();
  const length = [...trimmed].length;
  return length < 2 || length > 128 || /[\u0000-\u001f\u007f-\u009f]/u.test(trimmed) || !/[\p{L}\p{N}]/u.test(trimmed);
};

// Which field of the add form a refusal belongs beside; null: the form as a whole.
export function vocabularyFieldFor(message, term) {
  if (TERM_RULES.includes(message)) return termBreaksRule(term) ? 'term' : 'aliases';
  if (message === 'Use at most 8 aliases per term.' || message === 'Each term and alias must be different.') return 'aliases';
  if (message === 'This term is already saved. Review its entry.') return 'term';
  return null;
}

export const listVocabulary = () => call('list_vocabulary', undefined, VocabularyList);
export const createVocabularyTerm = (term, aliasText) =>
  call('create_vocabulary_term', vocabularyTermInput(term, aliasText), VocabularyEntry);
export const approveVocabularyTerm = (entry) => call('approve_vocabulary_term', vocabularyEntryInput(entry), VocabularyEntry);
export const deleteVocabularyTerm = (entry) => call('delete_vocabulary_term', vocabularyEntryInput(entry), v.null());
export const suggestClinicalVocabulary = (query) =>
  call('suggest_clinical_vocabulary', clinicalSearchInput(query), ClinicalSuggestions);
