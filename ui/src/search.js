// The search overlay's pure parts: request ids, the query's filters, marked excerpts and where a
// match opens. The search's state is in stores/search.js.

// A version-4 UUID from the page's random source (secure context or not).
export function newRequestId(random = (bytes) => crypto.getRandomValues(bytes)) {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The filters a reply says the query named, each with the entry that makes the desktop ignore it.
export function parsedFilters(parsed, clientName = () => null) {
  const out = [];
  if (parsed.dateRange) {
    const { start, endExclusive } = parsed.dateRange;
    const label = start && endExclusive ? `${start} to before ${endExclusive}` : start ? `From ${start}` : `Before ${endExclusive}`;
    out.push({ entry: 'date', label });
  }
  for (const id of parsed.clientIds) out.push({ entry: `client:${id}`, label: clientName(id) ?? 'A client' });
  if (parsed.speakerScope) out.push({ entry: 'speaker', label: parsed.speakerScope === 'client' ? "Client's words" : 'Your words' });
  for (const kind of parsed.recordKinds) out.push({ entry: `kind:${kind}`, label: kind === 'notes' ? 'Notes' : 'Transcripts' });
  if (parsed.sectionScope) out.push({ entry: 'section', label: 'Homework' });
  return out;
}

// The excerpt as plain and marked pieces, in order.
export function excerptPieces({ text, highlights }) {
  const pieces = [];
  let at = 0;
  for (const h of [...highlights].sort((a, b) => a.start - b.start)) {
    const start = Math.max(h.start, at);
    if (start >= h.end) continue;
    if (start > at) pieces.push({ text: text.slice(at, start), marked: false });
    pieces.push({ text: text.slice(start, h.end), marked: true });
    at = h.end;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), marked: false });
  return pieces;
}

// Where a match opens: its session page, on the tab that holds it, at the transcript line.
export function matchHref(sessionId, match) {
  const base = `/sessions/${encodeURIComponent(sessionId)}`;
  const { source } = match;
  if (source.kind === 'transcript') {
    const params = new URLSearchParams({ tab: 'transcript' });
    if (source.lineIds.length) params.set('line', source.lineIds[0]);
    if (match.startSeconds !== null) params.set('at', String(match.startSeconds));
    return `${base}?${params}`;
  }
  if (source.kind === 'note_section' || source.kind === 'note_document') return `${base}?tab=summary`;
  return `${base}?tab=notes`;
}

// A session's note matches that read alike (its current note and the finalised versions saved from
// it hold the same words) listed once: as the current note with the newest version among them, or,
// without the current note, as that newest version. `current` marks the first case.
export function collapseNoteVersions(groups) {
  const note = (match) => match.source.kind === 'note_section' || match.source.kind === 'note_document';
  const key = (match) => `${match.source.kind}\u0000${match.source.sectionKey ?? ''}\u0000${match.excerpt.text}`;
  return groups.map((group) => ({
    ...group,
    sessions: group.sessions.map((session) => {
      const alike = new Map();
      for (const match of session.matches) {
        if (!note(match)) continue;
        const list = alike.get(key(match)) ?? [];
        list.push(match);
        alike.set(key(match), list);
      }
      if ([...alike.values()].every((list) => list.length < 2)) return session;
      const matches = [];
      for (const match of session.matches) {
        const list = note(match) ? alike.get(key(match)) : null;
        if (!list || list.length < 2) {
          matches.push(match);
          continue;
        }
        if (list[0] !== match) continue;
        const newest = Math.max(...list.map((m) => m.source.noteVersion ?? 0)) || null;
        const current = list.find((m) => m.source.noteVersion === null);
        const kept = current ?? list.find((m) => m.source.noteVersion === newest);
        matches.push({ ...kept, current: !!current, source: { ...kept.source, noteVersion: newest } });
      }
      return { ...session, matches };
    }),
  }));
}

export const resultCount = (groups) => groups.reduce((n, g) => n + g.sessions.reduce((m, s) => m + s.matches.length, 0), 0);

// A query that names clients and nothing else.
export const onlyClients = (parsed) => parsed.clientIds.length > 0 && !parsed.freeText.trim() && !parsed.dateRange
  && !parsed.speakerScope && !parsed.recordKinds.length && !parsed.sectionScope;

// What a reply shows. Each client the query named has its card whenever anything is found, even when
// the name alone found that client's records; the card lists the client's sessions when no record
// is listed below it. A name alone never finds nothing.
export function searchView(response) {
  const found = resultCount(response.groups) > 0;
  const named = onlyClients(response.parsed);
  return {
    clientIds: found || named ? response.parsed.clientIds : [],
    sessionsInCards: !found,
    results: found,
    empty: !found && !named,
  };
}
