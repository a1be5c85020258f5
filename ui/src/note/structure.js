// Whether a note document has the structure the editor holds (the same rules as its schema), checked
// without the editor itself, which is loaded only when a note is shown. Pure.
const BLOCKS = new Set(['paragraph', 'heading', 'bulletList', 'orderedList', 'taskList', 'blockquote']);
const INLINE = new Set(['text', 'hardBreak']);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isInt = (value) => Number.isInteger(value);

function markOk(mark) {
  if (!isObject(mark)) return false;
  switch (mark.type) {
    case 'bold':
    case 'italic': return true;
    case 'evidence': return isObject(mark.attrs) && Array.isArray(mark.attrs.sources);
    case 'terminologyReview': return isObject(mark.attrs) && typeof mark.attrs.unwanted === 'string' && typeof mark.attrs.preferred === 'string';
    default: return false;
  }
}

const list = (content) => (content === undefined || content === null ? [] : content);
const every = (content, test) => Array.isArray(list(content)) && list(content).every(test);

// `allowed` is what the node may be here: a set of kinds.
function nodeOk(node, allowed) {
  if (!isObject(node) || !allowed.has(node.type)) return false;
  switch (node.type) {
    case 'text':
      return typeof node.text === 'string' && (node.marks === undefined || node.marks === null || (Array.isArray(node.marks)
        && node.marks.every(markOk) && new Set(node.marks.map((m) => m.type)).size === node.marks.length));
    case 'hardBreak':
      return true;
    case 'paragraph':
      return every(node.content, (child) => nodeOk(child, INLINE));
    case 'heading':
      return isObject(node.attrs) && isInt(node.attrs.level) && every(node.content, (child) => nodeOk(child, INLINE));
    case 'bulletList':
    case 'orderedList':
      if (node.type === 'orderedList' && node.attrs != null && !(isObject(node.attrs) && isInt(node.attrs.start))) return false;
      return Array.isArray(node.content) && node.content.every((child) => nodeOk(child, ITEM));
    case 'taskList':
      return Array.isArray(node.content) && node.content.every((child) => nodeOk(child, TASK_ITEM));
    case 'listItem':
    case 'taskItem':
      if (node.type === 'taskItem' && !(isObject(node.attrs) && typeof node.attrs.checked === 'boolean')) return false;
      return Array.isArray(node.content) && node.content.length > 0 && nodeOk(node.content[0], PARAGRAPH)
        && node.content.slice(1).every((child) => nodeOk(child, BLOCKS));
    case 'blockquote':
      return Array.isArray(node.content) && node.content.every((child) => nodeOk(child, BLOCKS));
    default:
      return false;
  }
}
const ITEM = new Set(['listItem']);
const TASK_ITEM = new Set(['taskItem']);
const PARAGRAPH = new Set(['paragraph']);

export function isNoteDocument(value) {
  return isObject(value) && value.type === 'doc' && Array.isArray(value.content) && value.content.every((child) => nodeOk(child, BLOCKS));
}
