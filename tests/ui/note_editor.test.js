// The note editor's codec against the documents the desktop accepts (each comes back through the
// editor as it went in, byte for byte, or in the one canonical form the editor keeps), the review
// marks that typing never creates or extends, and the review actions that remove them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { EditorState, TextSelection } from 'prosemirror-state';
import { fromEditor, toEditor } from '../../ui/src/note/codec.js';
import { applyDictation, beginDictation, commands, createNoteState, mapDictation, markRange, removeReviewMark, usePreferredTerm } from '../../ui/src/note/editor.js';
import { noteSchema } from '../../ui/src/note/schema.js';
import { isNoteDocument } from '../../ui/src/note/structure.js';

const doc = (...content) => ({ type: 'doc', content });
const p = (...content) => ({ type: 'paragraph', content });
const t = (text, ...marks) => (marks.length ? { type: 'text', text, marks } : { type: 'text', text });
const bold = { type: 'bold' };
const italic = { type: 'italic' };
const line = (lineId) => ({ kind: 'transcriptLine', lineId });
const evidence = (...sources) => ({ type: 'evidence', attrs: { sources } });
const term = (unwanted, preferred) => ({ type: 'terminologyReview', attrs: { unwanted, preferred } });
const h3 = (...content) => ({ type: 'heading', attrs: { level: 3 }, content });
const item = (...content) => ({ type: 'listItem', content });
const roundTrip = (document) => JSON.stringify(fromEditor(toEditor(document)));

const accepted = [
  doc(),
  doc({ type: 'paragraph' }),
  doc({ type: 'paragraph', content: [] }),
  doc(h3(t('Subjective')), p(t('Slept '), t('badly', bold), t(' most nights.'))),
  doc({ type: 'heading', attrs: { level: 3 } }, { type: 'heading', attrs: { level: 3 }, content: [] }),
  doc(p(t('a'), { type: 'hardBreak' }, t('b'))),
  doc(p(t('Heart racing on waking.', evidence(line('l-1'), line('l-2'))), t(' Rated 7 of 10.', bold, evidence({ kind: 'recapSentence', index: 3 })))),
  doc(p(t('insomnia', term('insomnia', 'early-morning waking')))),
  // Four marks of four kinds on one text, in the schema's order.
  doc(p(t('all four', bold, italic, evidence(line('x')), term('all four', 'every one')))),
  doc({ type: 'bulletList', content: [item(p(t('one'))), item(p(t('two')), { type: 'bulletList', content: [item(p(t('nested')))] })] }),
  doc({ type: 'bulletList', content: [] }),
  doc({ type: 'orderedList', content: [item(p(t('no attributes')))] }),
  doc({ type: 'orderedList', attrs: { start: 3, type: null }, content: [item(p(t('from three')))] }),
  doc({ type: 'orderedList', attrs: { start: -2, type: 'i' }, content: [item(p(t('roman'))), item(p(t('minus')), h3(t('a heading in an item')))] }),
  doc({ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [p(t('diary'))] },
    { type: 'taskItem', attrs: { checked: false }, content: [p(t('walk'))] }] }),
  doc({ type: 'blockquote', content: [{ type: 'blockquote', content: [p(t('deep'))] }] }, { type: 'blockquote', content: [] }),
  doc(p(t('tabs\tand\nline feeds, “quotes” and émigré 😀'))),
];
test('documents the desktop accepts come back through the editor byte for byte', () => {
  for (const document of accepted) assert.equal(roundTrip(document), JSON.stringify(document));
});

test('what the editor cannot hold comes back in its one canonical form', () => {
  const cases = [
    // An empty text is dropped; a paragraph holding only one keeps its (now empty) content list.
    [doc(p(t(''), t('x'))), doc(p(t('x')))],
    [doc(p(t(''))), doc(p())],
    // Adjacent texts with equal marks are one text.
    [doc(p(t('a', bold), t('b', bold))), doc(p(t('ab', bold)))],
    [doc(p(t('a', evidence(line('l'))), t('b', evidence(line('l'))))), doc(p(t('ab', evidence(line('l')))))],
    // Marks take the schema's order.
    [doc(p(t('x', italic, bold))), doc(p(t('x', bold, italic)))],
    [doc(p(t('x', term('x', 'y'), evidence(line('l'))))), doc(p(t('x', evidence(line('l')), term('x', 'y'))))],
    // `marks: []` and `content: null` read as absent; an ordered list's absent type as null.
    [doc(p({ type: 'text', text: 'x', marks: [] })), doc(p(t('x')))],
    [doc({ type: 'paragraph', content: null }), doc({ type: 'paragraph' })],
    [doc({ type: 'orderedList', attrs: { start: 2 }, content: [item(p(t('x')))] }),
      doc({ type: 'orderedList', attrs: { start: 2, type: null }, content: [item(p(t('x')))] })],
  ];
  for (const [document, canonical] of cases) {
    assert.equal(roundTrip(document), JSON.stringify(canonical), JSON.stringify(document));
    assert.equal(roundTrip(canonical), JSON.stringify(canonical));
  }
});

const refused = [
  doc(t('text at the top')),
  doc({ type: 'listItem', content: [p(t('x'))] }),
  doc({ type: 'bulletList', content: [{ type: 'taskItem', attrs: { checked: false }, content: [p(t('x'))] }] }),
  doc({ type: 'bulletList', content: [item({ type: 'bulletList', content: [] })] }),
  doc(p(p(t('x')))),
  doc({ type: 'image' }),
  doc(p(t('x', { type: 'underline' }))),
  doc(p(t('x', bold, bold))),
  doc({ type: 'taskList', content: [{ type: 'taskItem', content: [p(t('no attributes'))] }] }),
  { type: 'paragraph', content: [] },
];
test('a document outside the schema is refused rather than changed', () => {
  for (const document of refused) assert.throws(() => toEditor(document), JSON.stringify(document));
});

// The page reads a note's structure before the editor is loaded: both must agree.
test('the structure check before the editor is loaded agrees with the editor', () => {
  for (const document of accepted) assert.equal(isNoteDocument(document), true, JSON.stringify(document));
  for (const document of refused) assert.equal(isNoteDocument(document), false, JSON.stringify(document));
});

// The state with the caret at `pos`, after typing `text` there.
const typeAt = (state, pos, text) => {
  const placed = state.apply(state.tr.setSelection(TextSelection.create(state.doc, pos)));
  return placed.apply(placed.tr.insertText(text));
};
test('typing at the edge of a review mark never extends it; typing inside keeps it', () => {
  // "A " then "cited" (evidence) then " B" then "term" (terminology) at the end of the paragraph.
  const state = createNoteState(doc(p(t('cited', evidence(line('l-1'))), t(' B '), t('term', term('term', 'word')))));
  const para = 1;
  const cases = [
    ['before the cited words', para, []],
    ['after the cited words', para + 5, []],
    ['inside the cited words', para + 2, ['evidence']],
    ['before the flagged term', para + 8, []],
    ['after the flagged term, at the end of the paragraph', para + 12, []],
  ];
  for (const [where, pos, want] of cases) {
    const typed = typeAt(state, pos, 'Q');
    assert.equal(typed.doc.textBetween(pos, pos + 1), 'Q', where);
    assert.deepEqual(typed.doc.nodeAt(pos).marks.map((m) => m.type.name), want, where);
  }
  // Bold typed at the edge of a cited sentence is bold, not cited.
  const withBold = commands.bold(state.apply(state.tr.setSelection(TextSelection.create(state.doc, para + 5))), (tr) => tr);
  assert.equal(withBold, true);
  assert.equal(Object.keys(commands).some((name) => /evidence|term/i.test(name)), false);
});

test('a review mark is removed over its whole statement; the preferred term replaces the flagged one', () => {
  const cited = evidence(line('l-1'));
  const state = createNoteState(doc(p(t('Heart '), t('racing', bold, cited), t(' on waking', cited), t(' since March.'))));
  const range = markRange(state.doc, 3 + 1 + 6, noteSchema.marks.evidence);
  assert.deepEqual([range.from, range.to], [7, 23]);
  const removed = state.apply(removeReviewMark(state, 10, 'evidence'));
  assert.deepEqual(fromEditor(removed.doc), doc(p(t('Heart '), t('racing', bold), t(' on waking since March.'))));
  assert.equal(removeReviewMark(state, 2, 'evidence'), null);

  const flagged = createNoteState(doc(p(t('Consistent with '), t('insomnia', italic, term('insomnia', 'early-morning waking')), t('.'))));
  const used = flagged.apply(usePreferredTerm(flagged, 20));
  assert.deepEqual(fromEditor(used.doc), doc(p(t('Consistent with '), t('early-morning waking', italic), t('.'))));
  const kept = flagged.apply(removeReviewMark(flagged, 20, 'terminologyReview'));
  assert.deepEqual(fromEditor(kept.doc), doc(p(t('Consistent with '), t('insomnia', italic), t('.'))));
});

test('lists, task lists and headings made in the editor are ones the desktop accepts', () => {
  const start = createNoteState(doc(p(t('walk daily'))));
  const select = (state) => state.apply(state.tr.setSelection(TextSelection.create(state.doc, 2)));
  const apply = (state, command) => {
    let next = state;
    assert.equal(command(select(state), (tr) => { next = select(state).apply(tr); }), true);
    return next;
  };
  assert.deepEqual(fromEditor(apply(start, commands.taskList).doc),
    doc({ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: false }, content: [p(t('walk daily'))] }] }));
  assert.deepEqual(fromEditor(apply(start, commands.orderedList).doc),
    doc({ type: 'orderedList', attrs: { start: 1, type: null }, content: [item(p(t('walk daily')))] }));
  assert.deepEqual(fromEditor(apply(start, commands.heading).doc), doc(h3(t('walk daily'))));
  assert.deepEqual(fromEditor(apply(apply(start, commands.heading), commands.heading).doc), doc(p(t('walk daily'))));
  assert.ok(EditorState.create({ doc: toEditor(doc()) }));
});

// Feeds dictation events to a state with the caret at `pos`; edits ({edit: text, at}) come between.
function dictate(state, pos, steps) {
  let current = state.apply(state.tr.setSelection(TextSelection.create(state.doc, pos)));
  let run = beginDictation(current);
  for (const step of steps) {
    if (step.edit !== undefined) {
      const tr = current.tr.insertText(step.edit, step.at);
      run = mapDictation(run, tr.mapping);
      current = current.apply(tr);
      continue;
    }
    const result = applyDictation(current, run, step);
    if (!result) continue;
    run = result.run;
    current = current.apply(result.tr);
  }
  return current;
}
const partial = (segment, text) => ({ segment, kind: 'partial', text });
const final = (segment, text) => ({ segment, kind: 'final', text });

test('dictated words go in at the caret: a segment\'s final words replace its guesses, settled text stays', () => {
  const start = createNoteState(doc(p(t('Slept badly.')), p(t('cited', evidence(line('l-1'))))));
  const cases = [
    ['a guess, then the final words', 13, [partial(0, 'she said'), final(0, 'She said so.')], 'Slept badly. She said so.'],
    ['longer guesses replace shorter ones', 13, [partial(0, 'one'), partial(0, 'one two'), partial(0, 'one two three')], 'Slept badly. one two three'],
    ['segments follow one another', 13, [final(0, 'One.'), partial(1, 'tw'), final(1, 'Two.')], 'Slept badly. One. Two.'],
    ['an open guess stands when the next segment begins', 13, [partial(0, 'one'), final(1, 'Two.')], 'Slept badly. one Two.'],
    ['text for a settled or older segment is not written again', 13, [final(1, 'Two.'), final(1, 'Again.'), partial(0, 'late')], 'Slept badly. Two.'],
    ['an empty final removes the guess', 13, [partial(0, 'um'), final(0, '')], 'Slept badly.'],
    ['at the start of a paragraph, no space before', 1, [final(0, 'Today')], 'TodaySlept badly.'],
    ['typing after the dictated words stays after them', 13, [partial(0, 'one'), { edit: '!', at: 17 }, final(0, 'One two')], 'Slept badly. One two!'],
    ['typing before them stays before them', 13, [partial(0, 'one'), { edit: 'X', at: 13 }, final(0, 'One two')], 'Slept badly.X One two'],
  ];
  for (const [what, pos, steps, want] of cases) {
    assert.equal(dictate(start, pos, steps).doc.child(0).textContent, want, what);
  }
  // Dictated at the edge of a cited statement, the words are not cited.
  const cited = dictate(start, 20, [final(0, 'Later.')]);
  assert.equal(cited.doc.child(1).textContent, 'cited Later.');
  assert.deepEqual(cited.doc.child(1).lastChild.marks, []);
  assert.equal(roundTrip(fromEditor(cited.doc)), JSON.stringify(fromEditor(cited.doc)));
});
