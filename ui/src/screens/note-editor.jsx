// The note editor on the page: one note document with its toolbar. The editor itself (a bundle of
// its own, loaded when a note is first shown) reports each edit in the stored form and each click
// on a cited statement or a flagged term. Read only when the note is finalised or being written.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { newRequestId } from '../search.js';
import { notesSettings } from '../stores/note-formats.js';
import { handleGateError } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { ErrorState, Loading } from '../ui/primitives.jsx';
import { listenToDictation, prewarmDictation, startDictation, stopDictation } from '../stores/dictation.js';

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

const PHASES = { waiting: 'Preparing speech…', starting: 'Starting the microphone…', listening: 'Listening', stopping: 'Finishing…', stopped: '' };
const running = (status) => status && status.phase !== 'stopped';

// Dictation into this editor: each start names the editor afresh, and only the status and text
// of that name are taken. Leaving the editor stops a dictation still running. Shown only while
// the notes settings offer dictation, so the speech models are warmed only then.
function Dictation({ editor }) {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(null);
  const current = useRef({ editorId: null, generation: null, gone: false });
  const stop = (generation) => stopDictation(generation);

  useEffect(() => {
    const own = current.current;
    own.gone = false;
    // Readiness is shown again when dictation starts: a failed warm-up says nothing here.
    prewarmDictation().catch(() => {});
    const stopListening = listenToDictation(() => own.editorId, {
      status: (next) => {
        own.generation = running(next) ? next.generation : null;
        setStatus(next);
      },
      text: (next) => editor.dictate(next),
      drift: setError,
    });
    return () => {
      own.gone = true;
      stopListening();
      if (own.generation) stop(own.generation).catch(() => {});
      editor.endDictation();
    };
  }, [editor]);

  const start = async () => {
    const own = current.current;
    setError(null);
    setBusy('start');
    own.editorId = newRequestId();
    own.generation = null;
    editor.beginDictation();
    try {
      const started = await startDictation(own.editorId);
      // Left while the microphone was starting: nothing is to be written any more.
      if (own.gone) { stop(started.generation).catch(() => {}); return; }
      own.generation = running(started) ? started.generation : null;
      setStatus(started);
    } catch (failure) {
      if (!handleGateError(failure) && !own.gone) setError(failure);
      own.generation = null;
    } finally {
      if (!own.gone) setBusy(null);
    }
  };
  const finish = async () => {
    const own = current.current;
    if (!own.generation || busy === 'stop') return;
    setBusy('stop');
    setError(null);
    try {
      const stopped = await stop(own.generation);
      own.generation = null;
      if (!own.gone) setStatus(stopped);
    } catch (failure) {
      if (!handleGateError(failure) && !own.gone) setError(failure);
    } finally {
      if (!own.gone) setBusy(null);
    }
  };

  const active = running(status) && status.generation === current.current.generation;
  const failed = error ? errorMessage(error) : status?.error;
  const phase = active ? (status.phase === 'listening' && status.inputSilent ? 'No sound from the microphone' : PHASES[status.phase]) : '';
  return (
    <>
      {failed && <span class="field-error dictation-error" role="alert" id="dictation-error"><Icon name="circle-alert" size={16} />{failed}</span>}
      {phase && <span class="meta dictation-status" role="status" id="dictation-status" data-phase={status.phase}>{phase}</span>}
      {active
        ? <button type="button" class="btn btn-ghost btn-sm dictate-button" id="dictate" aria-pressed="true" disabled={!current.current.generation || busy === 'stop'}
          onMouseDown={(event) => event.preventDefault()} onClick={finish}><Icon name="square" size={16} /><span>Stop</span></button>
        : <button type="button" class="btn btn-ghost btn-sm dictate-button" id="dictate" aria-pressed="false" disabled={busy}
          onMouseDown={(event) => event.preventDefault()} onClick={start}><Icon name="mic" size={16} /><span>Dictate</span></button>}
    </>
  );
}

// `document` is read when the editor is made: give the component a new `key` for another document.
export function NoteEditor({ document, editable, label, onChange, onStatement, status, hideSources, actions }) {
  const host = useRef();
  const editor = useRef(null);
  const latest = useRef();
  latest.current = { editable, onChange, onStatement };
  const [, redraw] = useState(0);
  const [failure, setFailure] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const notes = useStore(notesSettings);
  // Dictation is offered by the settings as read now, not by a choice remembered from before.
  const [notesRead, setNotesRead] = useState(false);
  useEffect(() => {
    let live = true;
    if (editable) notesSettings.refresh().then(() => live && setNotesRead(true));
    return () => { live = false; };
  }, [editable]);
  const dictation = notesRead && notes.status === 'ready' && notes.value?.voiceDictation === true;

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
        <div class="note-toolbar" role="toolbar" aria-label="Formatting" data-dictation={notesRead ? String(dictation) : undefined}>
          {TOOLS.map((tool, i) => (tool ? (
            <button type="button" key={tool[0]} class="icon-button" title={tool[2]} aria-label={tool[2]} data-tool={tool[0]}
              aria-pressed={tool[0] === 'bold' || tool[0] === 'italic' ? String(ready.active(tool[0])) : undefined}
              disabled={!ready.can(tool[0])} onMouseDown={(event) => event.preventDefault()} onClick={() => ready.run(tool[0])}>
              <Icon name={tool[1]} size={16} />
            </button>
          ) : <span key={i} class="toolbar-gap" aria-hidden="true" />))}
          <span class="grow" />
          {status}
          {dictation && <Dictation editor={ready} />}
        </div>
      )}
      {failure && <ErrorState error={failure} retry={() => setAttempt((n) => n + 1)} />}
      {!ready && !failure && <Loading label="Opening the note…" />}
      <div class="note-frame" ref={host} />
    </div>
  );
}
