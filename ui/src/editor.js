// The note editor's bundle, loaded by the page when it first shows a note, so that the page itself
// starts without the editing engine.
export { mountNoteEditor } from './note/view.js';
