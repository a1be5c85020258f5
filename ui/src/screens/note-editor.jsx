// The note editor on the page: one note document with its toolbar. The editor itself (a bundle of
// its own, loaded when a note is first shown) reports each edit in the stored form and each click
// on a cited statement or a flagged term. Read only when the note is finalised or being written.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../ui/icons.jsx';
import { ErrorState, Loading } from '../ui/primitives.jsx';

let editorBundle = null;
// The path is not written as a literal: the page bundle must not take the editor in.
export function loadEditor(path = '/editor.js') {
  editorBundle ??= import(path).catch((error) => {
    editorBundle = null;
    throw error;
  });
  return editorBundle;
}

const TOOLS = [
  ['bold', 'bold', 'Bold (Ctrl B)'], ['italic', 'italic', 'Italic (Ctrl I)'], null,
  ['heading', 'heading', 'Section heading'], ['bulletList', 'list', 'Bulleted list'], ['orderedList', 'list-ordered', 'Numbered list'],
  ['taskList', 'list-checks', 'Task list'], ['quote', 'text-quote', 'Quote'], null,
  ['undo', 'undo-2', 'Undo (Ctrl Z)'], ['redo', 'redo-2', 'Redo (Ctrl Shift Z)'],
];

// `document` is read when the editor is made: give the component a new `key` for another document.
export function NoteEditor({ document, editable, label, onChange, onStatement, status, hideSources, actions }) {
  const host = useRef();
  const editor = useRef(null);
  const latest = useRef();
  latest.current = { editable, onChange, onStatement };
  const [, redraw] = useState(0);
  const [failure, setFailure] = useState(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setFailure(null);
    loadEditor().then(({ mountNoteEditor }) => {
      if (!live) return;
      editor.current = mountNoteEditor(host.current, {
        document, label,
        editable: () => latest.current.editable,
        onChange: (next) => latest.current.onChange?.(next),
        onStatement: (statement) => latest.current.onStatement?.(statement),
        onUpdate: () => redraw((n) => n + 1),
      });
      if (actions) actions.current = editor.current;
      redraw((n) => n + 1);
    }, (error) => live && setFailure(error));
    return () => {
      live = false;
      editor.current?.destroy();
      editor.current = null;
    };
  }, [attempt]);
  useEffect(() => { editor.current?.refresh(); }, [editable]);

  const ready = editor.current;
  return (
    <div class={`card note-editor ${hideSources ? 'hide-sources' : ''}`} data-editable={editable ? 'true' : 'false'}>
      {editable && ready && (
        <div class="note-toolbar" role="toolbar" aria-label="Formatting">
          {TOOLS.map((tool, i) => (tool ? (
            <button type="button" key={tool[0]} class="icon-button" title={tool[2]} aria-label={tool[2]} data-tool={tool[0]}
              aria-pressed={tool[0] === 'bold' || tool[0] === 'italic' ? String(ready.active(tool[0])) : undefined}
              disabled={!ready.can(tool[0])} onMouseDown={(event) => event.preventDefault()} onClick={() => ready.run(tool[0])}>
              <Icon name={tool[1]} size={16} />
            </button>
          ) : <span key={i} class="toolbar-gap" aria-hidden="true" />))}
          <span class="grow" />
          {status}
        </div>
      )}
      {failure && <ErrorState error={failure} retry={() => setAttempt((n) => n + 1)} />}
      {!ready && !failure && <Loading label="Opening the note…" />}
      <div class="note-frame" ref={host} />
    </div>
  );
}
