// The search overlay's state against a scripted desktop: one search at a time, the refined answer
// shown only while its search is current, newer queries and closing cancel, refusals word for word;
// and the pure parts (request ids, marked excerpts, where a match opens, the query's filters).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { call } from '../../ui/src/bridge.js';
import { collapseNoteVersions, excerptPieces, matchHref, newRequestId, parsedFilters, resultCount, searchView } from '../../ui/src/search.js';
import { installFakeDesktop } from './fake_desktop.js';
import { createSearch, SearchResponse, STALE_SEARCH } from '../../ui/src/stores/search.js';

const fake = installFakeDesktop();

const match = (over = {}) => ({
  chunkId: 'k1', kind: 'transcript', excerpt: { text: 'I keep having nightmares', highlights: [{ start: 14, end: 24 }] },
  source: { kind: 'transcript', lineIds: ['line-4'], part: 0 }, speakerRole: 'client', speakerName: 'Robin', startSeconds: 12.5, ...over,
});
const parsed = (over = {}) => ({ freeText: 'nightmares', dateRange: null, clientIds: [], speakerScope: null, recordKinds: [], sectionScope: null, ...over });
const response = (requestId, phase, matches = [match()], over = {}) => ({
  requestId, parsed: parsed(), phase,
  groups: [{ clientId: 'c1', clientName: 'Robin Example', sessions: [{ sessionId: 's1', encounterDate: '2026-03-10', title: 'Follow-up', matches }] }],
  ...over,
});
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));
const ids = () => {
  let n = 0;
  return () => `00000000-0000-4000-8000-00000000000${++n}`;
};
const commands = () => fake.calls.map((c) => c.cmd);

test('request ids are version-4 UUIDs in lowercase hyphenated form, never twice the same', () => {
  const seen = new Set();
  for (let i = 0; i < 50; i += 1) {
    const id = newRequestId();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 50);
  assert.equal(newRequestId((bytes) => bytes.fill(0)), '00000000-0000-4000-8000-000000000000');
});

test('an excerpt splits into plain and marked pieces that give back its text', () => {
  const cases = [
    [{ text: 'abc def', highlights: [] }, [['abc def', false]]],
    [{ text: 'abc def', highlights: [{ start: 4, end: 7 }] }, [['abc ', false], ['def', true]]],
    [{ text: 'abc def', highlights: [{ start: 0, end: 3 }] }, [['abc', true], [' def', false]]],
    // Out of order and overlapping: each character is marked once.
    [{ text: 'abcdefgh', highlights: [{ start: 5, end: 7 }, { start: 1, end: 3 }, { start: 2, end: 4 }] },
      [['a', false], ['bc', true], ['d', true], ['e', false], ['fg', true], ['h', false]]],
    // Offsets count UTF-16 units, as the desktop sends them: the emoji is two.
    [{ text: '😀 sleep', highlights: [{ start: 3, end: 8 }] }, [['😀 ', false], ['sleep', true]]],
  ];
  for (const [excerpt, want] of cases) {
    const pieces = excerptPieces(excerpt);
    assert.deepEqual(pieces.map((p) => [p.text, p.marked]), want, excerpt.text);
    assert.equal(pieces.map((p) => p.text).join(''), excerpt.text);
  }
});

test('the same words in the current note and its finalised versions are one result, as the current note with the newest version', () => {
  const note = (chunkId, noteVersion, text = 'Keep the sleep diary', sectionKey = 'plan') => match({ chunkId, kind: 'note_section',
    excerpt: { text, highlights: [{ start: 9, end: 14 }] }, source: { kind: 'note_section', sectionKey, noteVersion, part: 0 },
    speakerRole: 'unknown', speakerName: null, startSeconds: null });
  const shown = (matches) => collapseNoteVersions(response('r', 'final', matches).groups)[0].sessions[0].matches
    .map((m) => [m.chunkId, m.source.noteVersion, !!m.current]);
  const cases = [
    ['current and version 1 alike', [note('w', null), note('v1', 1)], [['w', 1, true]]],
    ['current and two versions alike', [note('v1', 1), note('w', null), note('v2', 2)], [['w', 2, true]]],
    ['two versions alike, no current', [note('v1', 1), note('v2', 2)], [['v2', 2, false]]],
    ['different words stay apart', [note('w', null), note('v1', 1, 'Keep the sleep log')], [['w', null, false], ['v1', 1, false]]],
    ['other sections stay apart', [note('w', null), note('v1', 1, undefined, 'assessment')], [['w', null, false], ['v1', 1, false]]],
    ['a transcript line beside them stays', [match(), note('w', null), note('v1', 1)], [['k1', undefined, false], ['w', 1, true]]],
  ];
  for (const [name, matches, want] of cases) assert.deepEqual(shown(matches), want, name);
  // The count says what is listed.
  assert.equal(resultCount(collapseNoteVersions(response('r', 'final', [note('w', null), note('v1', 1)]).groups)), 1);
});

test('a match opens its session on the tab that holds it, a transcript match at its line and time', () => {
  const cases = [
    [match(), '/sessions/s1?tab=transcript&line=line-4&at=12.5'],
    [match({ startSeconds: null, source: { kind: 'transcript', lineIds: [], part: 0 } }), '/sessions/s1?tab=transcript'],
    [match({ kind: 'note_section', source: { kind: 'note_section', sectionKey: 'plan', noteVersion: 2, part: 0 } }), '/sessions/s1?tab=summary'],
    [match({ kind: 'note_section', source: { kind: 'note_document', noteVersion: null, part: 1 } }), '/sessions/s1?tab=summary'],
    [match({ kind: 'clinician_note', source: { kind: 'clinician_note', part: 0 } }), '/sessions/s1?tab=notes'],
    [match({ kind: 'recap', source: { kind: 'recap', part: 0 } }), '/sessions/s1?tab=notes'],
  ];
  for (const [m, href] of cases) assert.equal(matchHref('s1', m), href, m.source.kind);
});

test('the filters a query named each carry the entry that ignores them', () => {
  const filters = parsedFilters(parsed({
    dateRange: { start: '2026-03-01', endExclusive: '2026-03-15' }, clientIds: ['c1', 'c9'], speakerScope: 'client',
    recordKinds: ['notes'], sectionScope: 'homework',
  }), (id) => (id === 'c1' ? 'Robin Example' : null));
  assert.deepEqual(filters.map((f) => [f.entry, f.label]), [
    ['date', '2026-03-01 to before 2026-03-15'], ['client:c1', 'Robin Example'], ['client:c9', 'A client'],
    ['speaker', "Client's words"], ['kind:notes', 'Notes'], ['section', 'Homework'],
  ]);
  assert.deepEqual(parsedFilters(parsed()), []);
});

test('the search reader takes the desktop\'s reply and refuses drift', () => {
  assert.equal(resultCount(v.parse(SearchResponse, response('r', 'lexical', [match(), match({ chunkId: 'k2' })])).groups), 2);
  const drift = [
    response('r', 'done'),
    response('r', 'lexical', [match({ excerpt: { text: 'short', highlights: [{ start: 2, end: 9 }] } })]),
    response('r', 'lexical', [match({ excerpt: { text: 'short', highlights: [{ start: 2, end: 2 }] } })]),
    response('r', 'lexical', [match({ source: { kind: 'email', part: 0 } })]),
    response('r', 'lexical', [match({ speakerRole: 'judge' })]),
    response('r', 'lexical', [match({ startSeconds: -1 })]),
    { ...response('r', 'lexical'), parsed: parsed({ speakerScope: 'everyone' }) },
  ];
  for (const value of drift) assert.equal(v.safeParse(SearchResponse, value).success, false, JSON.stringify(value).slice(0, 200));
});

test('a first answer shows at once; the refined one replaces it while the search is current', async () => {
  let rerank;
  let current = true;
  Object.assign(fake.replies, {
    search: ({ input }) => response(input.requestId, 'lexical'),
    search_rerank: () => rerank.promise,
    search_is_current: () => current,
    cancel_search: null,
  });
  for (const [stillCurrent, want] of [[true, 'reranked'], [false, 'lexical']]) {
    fake.calls.length = 0;
    current = stillCurrent;
    rerank = deferred();
    const s = createSearch({ call }, ids());
    const done = s.search('nightmares');
    await settle();
    assert.equal(s.store.get().status, 'ready');
    assert.equal(s.store.get().response.phase, 'lexical');
    assert.equal(s.store.get().refining, true);
    const id = s.requestId;
    rerank.resolve(response(id, 'reranked', [match({ chunkId: 'k2' }), match()]));
    await done;
    assert.equal(s.store.get().response.phase, want);
    assert.equal(s.store.get().stale, !stillCurrent);
    assert.equal(s.store.get().refining, false);
    assert.deepEqual(fake.calls.map((c) => c.args.input?.requestId).filter(Boolean), [id, id, id]);
    assert.deepEqual(fake.calls[0].args.input, { query: 'nightmares', requestId: id });
  }
});

test('a newer query cancels the older search and its late answers are dropped', async () => {
  fake.calls.length = 0;
  const first = deferred();
  const answers = [first.promise];
  Object.assign(fake.replies, {
    search: ({ input }) => answers.shift() ?? response(input.requestId, 'filtered'),
    search_rerank: () => { throw new Error('a filtered search has nothing to refine'); },
    cancel_search: null,
  });
  const s = createSearch({ call }, ids());
  const older = s.search('night');
  await settle();
  const olderId = s.requestId;
  const newer = s.search('nightmares');
  await newer;
  assert.deepEqual(commands(), ['search', 'cancel_search', 'search']);
  first.resolve(response(olderId, 'reranked', []));
  await older;
  assert.equal(s.store.get().response.phase, 'filtered');
  assert.equal(s.store.get().response.requestId, s.requestId);
  assert.equal(resultCount(s.store.get().response.groups), 1);

  // Clearing the box and closing both drop the search.
  fake.calls.length = 0;
  await s.search('   ');
  assert.deepEqual(commands(), ['cancel_search']);
  assert.equal(s.store.get().status, 'idle');
  await s.search('nightmares');
  await s.close();
  assert.deepEqual(commands(), ['cancel_search', 'search', 'cancel_search']);
  assert.equal(s.requestId, null);
  assert.equal(s.store.get().status, 'idle');
});

test('refusals show word for word; a locked workspace goes to the gate; a lost refinement is marked stale', async () => {
  const gate = [];
  const refusals = [
    [{ code: 'validation', message: 'Remove control characters from the search.' }, false],
    [{ code: 'vault_locked', message: 'Unlock the workspace to search records.' }, true],
  ];
  for (const [refusal, toGate] of refusals) {
    fake.replies.search = () => { throw refusal; };
    const s = createSearch({ call, onGateError: (failure) => { gate.push(failure.code); return failure.sendsToGate; } }, ids());
    await s.search('bad\u0007');
    assert.equal(s.store.get().status, 'error');
    assert.equal(s.store.get().error.message, refusal.message);
    assert.equal(s.requestId === null, toGate);
  }
  assert.deepEqual(gate, ['validation', 'vault_locked']);

  fake.replies.search = ({ input }) => response(input.requestId, 'hybrid');
  fake.replies.search_rerank = () => { throw { code: 'cancelled', message: STALE_SEARCH }; };
  const s = createSearch({ call }, ids());
  await s.search('nightmares');
  assert.equal(s.store.get().status, 'ready');
  assert.equal(s.store.get().response.phase, 'hybrid');
  assert.equal(s.store.get().stale, true);
});

test('ignoring a filter searches again with it listed, and keeps it while the query is refined', async () => {
  fake.calls.length = 0;
  fake.replies.search = ({ input }) => ({ ...response(input.requestId, 'filtered'), parsed: parsed({ speakerScope: 'client', recordKinds: ['notes'] }) });
  fake.replies.cancel_search = null;
  const s = createSearch({ call }, ids());
  await s.search('what Robin said in notes');
  await s.ignore('speaker');
  await s.ignore('speaker');
  await s.ignore('kind:notes');
  await s.search('what Robin said in notes about sleep');
  const searches = fake.calls.filter((c) => c.cmd === 'search').map((c) => c.args.input.ignoredFilters);
  assert.deepEqual(searches, [undefined, ['speaker'], ['speaker', 'kind:notes'], ['speaker', 'kind:notes']]);
});

test('a client named in the search has its card whenever anything is found, with its sessions when nothing else is listed', () => {
  const named = parsed({ freeText: '', clientIds: ['c1'] });
  // The name alone found the client's records (the same note twice: the notes and the note finalised from them).
  const records = response('r', 'final', [match({ chunkId: 'k1', kind: 'clinician_note' }), match({ chunkId: 'k2', kind: 'note_section' })],
    { parsed: named });
  const cases = [
    ['records found by the name', records, { clientIds: ['c1'], sessionsInCards: false, results: true, empty: false }],
    ['nothing recorded yet', { ...records, groups: [] }, { clientIds: ['c1'], sessionsInCards: true, results: false, empty: false }],
    ['a name and words found', { ...records, parsed: parsed({ clientIds: ['c1'] }) }, { clientIds: ['c1'], sessionsInCards: false, results: true, empty: false }],
    ['a name and words found nowhere', { ...records, groups: [], parsed: parsed({ clientIds: ['c1'] }) },
      { clientIds: [], sessionsInCards: true, results: false, empty: true }],
    ['words alone', response('r', 'final'), { clientIds: [], sessionsInCards: false, results: true, empty: false }],
  ];
  for (const [what, reply, want] of cases) assert.deepEqual(searchView(reply), want, what);
});
