// The note document's editor schema: the eleven node kinds and four marks of a note, with the same
// names and attributes as the stored form. Evidence and terminology marks are review metadata: they
// are not inclusive (typing at their edge never extends them) and have no parse rules, so nothing
// typed or pasted can create them; the clinician can only remove them. No `style` attributes are
// written (the page's content policy refuses inline styles).
import { Schema } from 'prosemirror-model';

const blockWith = (tag, extra = {}) => ({ group: 'block', parseDOM: [{ tag }], toDOM: () => [tag, 0], ...extra });

// `emptyContent` remembers a paragraph or heading stored with an empty `content` list, so that an
// unedited one is written back as it came.
const emptyContent = { default: false };

export const noteSchema = new Schema({
  nodes: {
    doc: { content: 'block*' },
    paragraph: blockWith('p', { content: 'inline*', attrs: { emptyContent } }),
    text: { group: 'inline' },
    heading: {
      group: 'block', content: 'inline*', defining: true, attrs: { level: { default: 3 }, emptyContent },
      parseDOM: ['h1', 'h2', 'h3', 'h4', 'h5', 'h6'].map((tag) => ({ tag, attrs: { level: 3 } })),
      toDOM: () => ['h3', 0],
    },
    bulletList: blockWith('ul', { content: 'listItem*' }),
    // `start` null stands for a list stored without attributes.
    orderedList: {
      group: 'block', content: 'listItem*', attrs: { start: { default: null }, type: { default: null } },
      parseDOM: [{ tag: 'ol', getAttrs: (dom) => ({ start: dom.hasAttribute('start') ? Number(dom.getAttribute('start')) || 1 : null, type: null }) }],
      toDOM: (node) => ['ol', {
        ...(node.attrs.start !== null && node.attrs.start !== 1 ? { start: String(node.attrs.start) } : {}),
        ...(node.attrs.type ? { type: node.attrs.type } : {}),
      }, 0],
    },
    listItem: { content: 'paragraph block*', defining: true, parseDOM: [{ tag: 'li' }], toDOM: () => ['li', 0] },
    taskList: {
      group: 'block', content: 'taskItem*',
      parseDOM: [{ tag: 'ul[data-type="taskList"]', priority: 60 }], toDOM: () => ['ul', { 'data-type': 'taskList', class: 'task-list' }, 0],
    },
    taskItem: {
      content: 'paragraph block*', defining: true, attrs: { checked: { default: false } },
      parseDOM: [{ tag: 'li[data-type="taskItem"]', priority: 60, getAttrs: (dom) => ({ checked: dom.getAttribute('data-checked') === 'true' }) }],
      toDOM: (node) => ['li', { 'data-type': 'taskItem', 'data-checked': node.attrs.checked ? 'true' : 'false', class: 'task-item' }, 0],
    },
    hardBreak: { group: 'inline', inline: true, selectable: false, parseDOM: [{ tag: 'br' }], toDOM: () => ['br'] },
    blockquote: blockWith('blockquote', { content: 'block*', defining: true }),
  },
  marks: {
    bold: {
      parseDOM: [{ tag: 'strong' }, { tag: 'b' }, { style: 'font-weight=bold' }, { style: 'font-weight=700' }],
      toDOM: () => ['strong', 0],
    },
    italic: { parseDOM: [{ tag: 'em' }, { tag: 'i' }, { style: 'font-style=italic' }], toDOM: () => ['em', 0] },
    evidence: {
      attrs: { sources: {} }, inclusive: false,
      toDOM: (mark) => ['span', { class: 'mark-evidence', 'data-sources': JSON.stringify(mark.attrs.sources) }, 0],
    },
    terminologyReview: {
      attrs: { unwanted: {}, preferred: {} }, inclusive: false,
      toDOM: (mark) => ['span', { class: 'mark-term', 'data-preferred': mark.attrs.preferred, 'data-unwanted': mark.attrs.unwanted }, 0],
    },
  },
});
