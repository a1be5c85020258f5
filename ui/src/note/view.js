// The note editor's view on a page element: one note document, its edits reported in the stored
// form, clicks on a cited statement or a flagged term reported with the statement's range, and the
// chosen statement tinted until another is chosen. Part of the editor bundle, which the page loads
// when it first shows a note; it holds no page framework of its own.
import { Plugin, PluginKey } from 'prosemirror-state';
import { Decoration, DecorationSet, EditorView } from 'prosemirror-view';
import { fromEditor } from './codec.js';
import { applyDictation, beginDictation, commands, createNoteState, mapDictation, markRange, removeReviewMark, usePreferredTerm } from './editor.js';
import { noteSchema } from './schema.js';

const chosenKey = new PluginKey('chosen-statement');
const chosenStatement = new Plugin({
  key: chosenKey,
  state: {
    init: () => DecorationSet.empty,
    apply(tr, set) {
      const meta = tr.getMeta(chosenKey);
      if (meta !== undefined) {
        return meta ? DecorationSet.create(tr.doc, [Decoration.inline(meta.from, meta.to, { class: 'mark-chosen' })]) : DecorationSet.empty;
      }
      return set.map(tr.mapping, tr.doc);
    },
  },
  props: { decorations: (state) => chosenKey.getState(state) },
});

function markActive(state, type) {
  const { from, $from, to, empty } = state.selection;
  if (empty) return !!type.isInSet(state.storedMarks || $from.marks());
  return state.doc.rangeHasMark(from, to, type);
}

// `options`: document, label, editable(), onChange(document), onStatement(statement|null), onUpdate().
export function mountNoteEditor(host, options) {
  const state = createNoteState(options.document);
  let dictation = null;
  const view = new EditorView(host, {
    state: state.reconfigure({ plugins: [...state.plugins, chosenStatement] }),
    editable: () => options.editable(),
    attributes: { class: 'note-doc', 'aria-label': options.label, 'aria-multiline': 'true', role: 'textbox', id: 'note-document' },
    dispatchTransaction(tr) {
      if (dictation && tr.docChanged && !tr.getMeta('dictation')) dictation = mapDictation(dictation, tr.mapping);
      view.updateState(view.state.apply(tr));
      if (tr.docChanged) options.onChange?.(fromEditor(view.state.doc));
      options.onUpdate?.();
    },
    handleClick(_, pos) {
      for (const kind of ['terminologyReview', 'evidence']) {
        const range = markRange(view.state.doc, pos, noteSchema.marks[kind]);
        if (!range) continue;
        view.dispatch(view.state.tr.setMeta(chosenKey, { from: range.from, to: range.to }));
        const box = view.coordsAtPos(range.from);
        const frame = host.getBoundingClientRect();
        options.onStatement?.({ kind, from: range.from, to: range.to, attrs: range.mark.attrs,
          text: view.state.doc.textBetween(range.from, range.to), top: box.bottom - frame.top, left: box.left - frame.left });
        return false;
      }
      view.dispatch(view.state.tr.setMeta(chosenKey, null));
      options.onStatement?.(null);
      return false;
    },
  });
  const apply = (tr) => { if (tr) view.dispatch(tr.setMeta(chosenKey, null)); };
  return {
    run(name) {
      commands[name](view.state, view.dispatch, view);
      view.focus();
    },
    can: (name) => commands[name](view.state),
    active: (name) => markActive(view.state, noteSchema.marks[name]),
    removeMark: (pos, kind) => apply(removeReviewMark(view.state, pos, kind)),
    usePreferred: (pos) => apply(usePreferredTerm(view.state, pos)),
    clearChosen: () => view.dispatch(view.state.tr.setMeta(chosenKey, null)),
    refresh: () => view.setProps({}),
    focus: () => view.focus(),
    // Dictated text goes where the caret was when the dictation started.
    beginDictation: () => { dictation = beginDictation(view.state); },
    dictate(event) {
      if (!dictation || !options.editable()) return;
      const result = applyDictation(view.state, dictation, event);
      if (!result) return;
      dictation = result.run;
      view.dispatch(result.tr.setMeta('dictation', true));
    },
    endDictation: () => { dictation = null; },
    destroy: () => view.destroy(),
  };
}
