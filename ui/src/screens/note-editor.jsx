// The note editor on the page: the ProseMirror view of one note document with its toolbar. It reports
// each edit (the stored form of the whole document) and each click on a cited statement or a flagged
// term; the chosen statement stays tinted. Read-only when the note is finalised or being written.
import { Plugin, PluginKey } from 'prosemirror-state';
import { Decoration, DecorationSet, EditorView } from 'prosemirror-view';
import { useEffect, useRef, useState } from 'preact/hooks';
import { fromEditor } from '../note/codec.js';
import { commands, createNoteState, markRange, removeReviewMark, usePreferredTerm } from '../note/editor.js';
import { noteSchema } from '../note/schema.js';
import { Icon } from '../ui/icons.jsx';

const chosenKey = new PluginKey('chosen-statement');
// The chosen statement's range, tinted until another is chosen or the text around it changes.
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

const TOOLS = [
  ['bold', 'bold', 'Bold (Ctrl B)'], ['italic', 'italic', 'Italic (Ctrl I)'], null,
  ['heading', 'heading', 'Section heading'], ['bulletList', 'list', 'Bulleted list'], ['orderedList', 'list-ordered', 'Numbered list'],
  ['taskList', 'list-checks', 'Task list'], ['quote', 'text-quote', 'Quote'], null,
  ['undo', 'undo-2', 'Undo (Ctrl Z)'], ['redo', 'redo-2', 'Redo (Ctrl Shift Z)'],
];

function markActive(state, type) {
  const { from, $from, to, empty } = state.selection;
  if (empty) return !!type.isInSet(state.storedMarks || $from.marks());
  return state.doc.rangeHasMark(from, to, type);
}

// `document` is read when the editor is made: give the component a new `key` for another document.
export function NoteEditor({ document, editable, label, onChange, onStatement, status, hideSources, actions }) {
  const host = useRef();
  const view = useRef(null);
  const latest = useRef();
  latest.current = { editable, onChange, onStatement };
  const [, redraw] = useState(0);

  useEffect(() => {
    const state = createNoteState(document);
    const editor = new EditorView(host.current, {
      state: state.reconfigure({ plugins: [...state.plugins, chosenStatement] }),
      editable: () => latest.current.editable,
      attributes: { class: 'note-doc', 'aria-label': label, 'aria-multiline': 'true', role: 'textbox', id: 'note-document' },
      dispatchTransaction(tr) {
        editor.updateState(editor.state.apply(tr));
        if (tr.docChanged) latest.current.onChange?.(fromEditor(editor.state.doc));
        redraw((n) => n + 1);
      },
      handleClick(_, pos) {
        for (const kind of ['terminologyReview', 'evidence']) {
          const range = markRange(editor.state.doc, pos, noteSchema.marks[kind]);
          if (!range) continue;
          editor.dispatch(editor.state.tr.setMeta(chosenKey, { from: range.from, to: range.to }));
          const box = editor.coordsAtPos(range.from);
          const frame = host.current.getBoundingClientRect();
          latest.current.onStatement?.({ kind, ...range, attrs: range.mark.attrs, text: editor.state.doc.textBetween(range.from, range.to),
            top: box.bottom - frame.top, left: box.left - frame.left });
          return false;
        }
        editor.dispatch(editor.state.tr.setMeta(chosenKey, null));
        latest.current.onStatement?.(null);
        return false;
      },
    });
    view.current = editor;
    actions.current = {
      removeMark: (pos, kind) => { const tr = removeReviewMark(editor.state, pos, kind); if (tr) editor.dispatch(tr.setMeta(chosenKey, null)); },
      usePreferred: (pos) => { const tr = usePreferredTerm(editor.state, pos); if (tr) editor.dispatch(tr.setMeta(chosenKey, null)); },
      clearChosen: () => editor.dispatch(editor.state.tr.setMeta(chosenKey, null)),
    };
    return () => editor.destroy();
  }, []);
  useEffect(() => { view.current?.setProps({}); }, [editable]);

  const run = (name) => {
    const editor = view.current;
    if (!editor) return;
    commands[name](editor.state, editor.dispatch, editor);
    editor.focus();
  };
  const state = view.current?.state;
  return (
    <div class={`card note-editor ${hideSources ? 'hide-sources' : ''}`} data-editable={editable ? 'true' : 'false'}>
      {editable && (
        <div class="note-toolbar" role="toolbar" aria-label="Formatting">
          {TOOLS.map((tool, i) => (tool ? (
            <button type="button" key={tool[0]} class="icon-button" title={tool[2]} aria-label={tool[2]} data-tool={tool[0]}
              aria-pressed={(tool[0] === 'bold' || tool[0] === 'italic') && state ? String(markActive(state, noteSchema.marks[tool[0]])) : undefined}
              disabled={state ? !commands[tool[0]](state) : true} onMouseDown={(event) => event.preventDefault()} onClick={() => run(tool[0])}>
              <Icon name={tool[1]} size={16} />
            </button>
          ) : <span key={i} class="toolbar-gap" aria-hidden="true" />))}
          <span class="grow" />
          {status}
        </div>
      )}
      <div class="note-frame" ref={host} />
    </div>
  );
}
