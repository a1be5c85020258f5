// Between a note document as the desktop sends and keeps it and the editor's document. The forms
// match one to one, with three differences the editor cannot hold: a text node must not be empty
// (dropped on reading), adjacent text nodes with the same marks are one, and marks are kept in the
// schema's order. Whether a note was edited is known from the editor's transactions, never from
// comparing these forms, so an unedited note is never written back in another form.
import { Node } from 'prosemirror-model';
import { noteSchema } from './schema.js';

const markIn = (mark) => {
  if (mark.type === 'evidence') return { type: 'evidence', attrs: { sources: mark.attrs.sources } };
  if (mark.type === 'terminologyReview') return { type: mark.type, attrs: { unwanted: mark.attrs.unwanted, preferred: mark.attrs.preferred } };
  return { type: mark.type };
};

const contentIn = (content) => (content ?? []).map(nodeIn).filter(Boolean);

function nodeIn(node) {
  switch (node.type) {
    case 'text':
      if (!node.text) return null;
      return node.marks?.length ? { type: 'text', text: node.text, marks: node.marks.map(markIn) } : { type: 'text', text: node.text };
    case 'hardBreak':
      return { type: 'hardBreak' };
    case 'paragraph':
    case 'heading': {
      const content = contentIn(node.content);
      const emptyContent = Array.isArray(node.content) && content.length === 0;
      return { type: node.type, attrs: node.type === 'heading' ? { level: node.attrs.level, emptyContent } : { emptyContent }, content };
    }
    case 'orderedList':
      return { type: 'orderedList', attrs: node.attrs ? { start: node.attrs.start, type: node.attrs.type ?? null } : { start: null, type: null }, content: contentIn(node.content) };
    case 'taskItem':
      return { type: 'taskItem', attrs: { checked: node.attrs.checked }, content: contentIn(node.content) };
    default:
      return { type: node.type, content: contentIn(node.content) };
  }
}

// The editor's document of a stored note; throws on a document the schema cannot hold.
export function toEditor(document, schema = noteSchema) {
  if (document?.type !== 'doc') throw new RangeError('A note document has a doc at its root.');
  const node = Node.fromJSON(schema, nodeIn(document));
  node.check();
  return node;
}

const markOut = (mark) => {
  switch (mark.type.name) {
    case 'evidence': return { type: 'evidence', attrs: { sources: mark.attrs.sources } };
    case 'terminologyReview': return { type: 'terminologyReview', attrs: { unwanted: mark.attrs.unwanted, preferred: mark.attrs.preferred } };
    default: return { type: mark.type.name };
  }
};

// The stored form of an editor document, members in the stored order.
export function fromEditor(node) {
  const type = node.type.name;
  if (type === 'text') return node.marks.length ? { type, text: node.text, marks: node.marks.map(markOut) } : { type, text: node.text };
  if (type === 'hardBreak') return { type };
  const content = [];
  node.forEach((child) => content.push(fromEditor(child)));
  switch (type) {
    case 'paragraph':
      return content.length || node.attrs.emptyContent ? { type, content } : { type };
    case 'heading':
      return content.length || node.attrs.emptyContent ? { type, attrs: { level: node.attrs.level }, content } : { type, attrs: { level: node.attrs.level } };
    case 'orderedList':
      return node.attrs.start === null ? { type, content } : { type, attrs: { start: node.attrs.start, type: node.attrs.type }, content };
    case 'taskItem':
      return { type, attrs: { checked: node.attrs.checked }, content };
    default:
      return { type, content };
  }
}
