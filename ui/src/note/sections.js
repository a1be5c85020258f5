// A note document split at its format's section headings: each section's plain text and the
// sources its statements cite. The coverage review needs both, for the draft as generated and as
// the clinician has it now.

const textOf = (node) => (node.type === 'text' ? node.text
  : node.type === 'hardBreak' ? '\n'
    : (node.content ?? []).map(textOf).join(node.type === 'paragraph' || node.type === 'heading' ? '' : '\n'));

function collectSources(node, into) {
  for (const mark of node.marks ?? []) {
    if (mark.type !== 'evidence') continue;
    for (const source of mark.attrs.sources) {
      if (!into.some((known) => JSON.stringify(known) === JSON.stringify(source))) into.push(source);
    }
  }
  for (const child of node.content ?? []) collectSources(child, into);
}

// Map of section key to { text, sources }; content before the first known heading belongs to none.
export function sectionParts(document, format) {
  const byTitle = new Map(format.sections.map((s) => [s.title.trim(), s.key]));
  const parts = new Map();
  let part = null;
  for (const node of document.content ?? []) {
    const key = node.type === 'heading' ? byTitle.get(textOf(node).trim()) : undefined;
    if (key !== undefined) {
      part = { text: '', sources: [] };
      parts.set(key, part);
    } else if (part) {
      part.text += `${textOf(node)}\n`;
      collectSources(node, part.sources);
    }
  }
  return parts;
}

// The review sections the clinician has rewritten: not empty, changed from the draft, and with
// cited sources in the draft to choose from.
export function editedReviewSections(draft, document) {
  const generated = sectionParts(draft.generated, draft.format);
  const current = sectionParts(document, draft.format);
  return draft.coverageReviewSections.flatMap((key) => {
    const was = generated.get(key);
    const now = current.get(key);
    if (!was || !now || !now.text.trim() || now.text === was.text || !was.sources.length) return [];
    const section = draft.format.sections.find((s) => s.key === key);
    return [{ key, title: section?.title ?? key, sources: was.sources }];
  });
}
