// The note editor's state and commands, apart from the view: the keys and toolbar actions (bold and
// italic, section headings, lists, undo), and the two review actions on a marked statement (remove
// its mark, or use the preferred term). Review marks can only be removed: no command adds one.
import { baseKeymap, chainCommands, exitCode, setBlockType, toggleMark, wrapIn } from 'prosemirror-commands';
import { history, redo, undo } from 'prosemirror-history';
import { keymap } from 'prosemirror-keymap';
import { Fragment } from 'prosemirror-model';
import { EditorState, Selection } from 'prosemirror-state';
import { liftListItem, sinkListItem, splitListItem, wrapInList } from 'prosemirror-schema-list';
import { toEditor } from './codec.js';
import { noteSchema as schema } from './schema.js';

const hardBreak = chainCommands(exitCode, (state, dispatch) => {
  dispatch?.(state.tr.replaceSelectionWith(schema.nodes.hardBreak.create()).scrollIntoView());
  return true;
});

// In a task item the list commands work on task items, elsewhere on list items.
const itemType = (state) => {
  const { $from } = state.selection;
  for (let depth = $from.depth; depth > 0; depth -= 1) {
    const type = $from.node(depth).type;
    if (type === schema.nodes.taskItem || type === schema.nodes.listItem) return type;
  }
  return schema.nodes.listItem;
};
const inItem = (command) => (state, dispatch, view) => command(itemType(state))(state, dispatch, view);

export const commands = {
  bold: toggleMark(schema.marks.bold),
  italic: toggleMark(schema.marks.italic),
  // Turns a paragraph into a section heading, and a heading back.
  heading: (state, dispatch) => (state.selection.$from.parent.type === schema.nodes.heading
    ? setBlockType(schema.nodes.paragraph)(state, dispatch)
    : setBlockType(schema.nodes.heading, { level: 3 })(state, dispatch)),
  bulletList: wrapInList(schema.nodes.bulletList),
  orderedList: wrapInList(schema.nodes.orderedList, { start: 1, type: null }),
  // Selected paragraphs become the items of a new task list.
  taskList: (state, dispatch) => {
    const { $from, $to } = state.selection;
    const range = $from.blockRange($to);
    if (!range) return false;
    const items = [];
    for (let i = range.startIndex; i < range.endIndex; i += 1) {
      const block = range.parent.child(i);
      if (block.type !== schema.nodes.paragraph) return false;
      items.push(schema.nodes.taskItem.create({ checked: false }, block));
    }
    const list = schema.nodes.taskList.create(null, items);
    if (!range.parent.canReplace(range.startIndex, range.endIndex, Fragment.from(list))) return false;
    dispatch?.(state.tr.replaceWith(range.start, range.end, list).scrollIntoView());
    return true;
  },
  quote: wrapIn(schema.nodes.blockquote),
  sink: inItem(sinkListItem),
  lift: inItem(liftListItem),
  undo,
  redo,
};

export function noteKeymap() {
  return keymap({
    'Mod-b': commands.bold,
    'Mod-i': commands.italic,
    'Mod-z': undo,
    'Shift-Mod-z': redo,
    'Mod-y': redo,
    'Shift-Enter': hardBreak,
    Enter: inItem(splitListItem),
    Tab: commands.sink,
    'Shift-Tab': commands.lift,
  });
}

export function createNoteState(document) {
  return EditorState.create({ doc: toEditor(document), plugins: [history(), noteKeymap(), keymap(baseKeymap)] });
}

// The extent of the mark of `type` around `pos` within its textblock: the run of adjacent text
// carrying an equal mark. Null when there is none.
export function markRange(doc, pos, type) {
  const $pos = doc.resolve(pos);
  const parent = $pos.parent;
  if (!parent.inlineContent) return null;
  const start = $pos.start();
  const children = [];
  parent.forEach((child, offset) => children.push({ child, from: start + offset, to: start + offset + child.nodeSize }));
  const at = children.findIndex(({ from, to, child }) => from <= pos && pos < to && type.isInSet(child.marks));
  const index = at >= 0 ? at : children.findIndex(({ to, child }) => to === pos && type.isInSet(child.marks));
  if (index < 0) return null;
  const mark = type.isInSet(children[index].child.marks);
  let first = index;
  let last = index;
  while (first > 0 && mark.isInSet(children[first - 1].child.marks)) first -= 1;
  while (last < children.length - 1 && mark.isInSet(children[last + 1].child.marks)) last += 1;
  return { from: children[first].from, to: children[last].to, mark };
}

// Removes the review mark around `pos` (the clinician keeps the words, drops the link or flag).
export function removeReviewMark(state, pos, typeName) {
  const range = markRange(state.doc, pos, schema.marks[typeName]);
  if (!range) return null;
  return state.tr.removeMark(range.from, range.to, range.mark);
}

// Replaces a flagged term with the preferred one; the words keep their other marks.
export function usePreferredTerm(state, pos) {
  const range = markRange(state.doc, pos, schema.marks.terminologyReview);
  if (!range) return null;
  const marks = state.doc.nodeAt(range.from).marks.filter((m) => m.type !== schema.marks.terminologyReview);
  return state.tr.replaceWith(range.from, range.to, schema.text(range.mark.attrs.preferred, marks));
}

// Dictated words at the caret. The recogniser sends its text in numbered segments, in order: each
// newer text of a segment (a longer guess, then its final words) replaces the one shown before, a
// final segment stays as written, and a new segment follows the one before it. `run` is where the
// dictation writes: `start` and `end` of the open segment, its number, and whether it is settled.
export function beginDictation(state) {
  let { $head } = state.selection;
  if (!$head.parent.inlineContent) {
    const near = Selection.findFrom($head, 1, true) ?? Selection.findFrom($head, -1, true);
    if (!near) return null;
    $head = near.$head;
  }
  return { start: $head.pos, end: $head.pos, segment: -1, settled: true };
}

// The transaction writing `event` ({segment, kind, text}) and the run after it; null when the
// event is older than the text shown or the place is gone.
export function applyDictation(state, run, event) {
  if (event.segment < run.segment || (event.segment === run.segment && run.settled)) return null;
  const start = event.segment === run.segment ? run.start : run.end;
  const end = run.end;
  const $start = state.doc.resolve(start);
  if (!$start.parent.inlineContent || end > $start.end()) return null;
  // Words follow the text before them with one space, as typed.
  const before = $start.parentOffset > 0 ? state.doc.textBetween(start - 1, start, null, '\n') : '';
  const words = before === '' || /\s$/.test(before) ? event.text.trimStart() : ` ${event.text.trimStart()}`;
  const written = words.trim() === '' ? '' : words;
  const tr = state.tr.replaceWith(start, end, written ? schema.text(written) : Fragment.empty);
  return { tr, run: { start, end: start + written.length, segment: event.segment, settled: event.kind === 'final' } };
}

// The run after an edit of the clinician's: words typed just before or after it stay outside it.
export function mapDictation(run, mapping) {
  const start = mapping.map(run.start, 1);
  return { ...run, start, end: Math.max(start, mapping.map(run.end, -1)) };
}
