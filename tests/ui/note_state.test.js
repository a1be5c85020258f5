// The note tab's state against a scripted desktop: edits saved one at a time, each against the
// revision the last save answered, edits made meanwhile never lost, a conflict kept for a reload;
// what the tab shows for each drafting state; the speaker offered as the client; and the readers of
// the note commands' replies.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { call } from '../../ui/src/bridge.js';
import { createDraftSaver, defaultClientSpeaker, failedSummary, noteView, summaryJob } from '../../ui/src/note/note-state.js';
import * as N from '../../ui/src/note/readers.js';
import { installFakeDesktop, sample } from './fake_desktop.js';
import { SessionDetailRecord } from '../../ui/src/stores/sessions.js';
import { FinaliseNoteResult, NoteSourceGroups } from '../../ui/src/stores/notes.js';

const fake = installFakeDesktop();
const doc = (text) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });
const format = { id: 'soap', name: 'SOAP', sections: [{ clientShareable: false, followUp: false, key: 'plan', title: 'Plan', kind: 'prose', guidance: '' }],
  length: 'standard', personTerm: 'client', revision: 0 };
const view = (revision, document = doc('x')) => ({ document, generated: doc('x'), format, coverageReviewSections: [], edited: true,
  sourceRevision: 2, sourceKind: 'Transcript', stale: false, createdAt: '2026-03-10T09:58:00Z', revision });
function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

test('edits are saved one at a time, each against the revision the last save answered', async () => {
  fake.calls.length = 0;
  const pending = [];
  let revision = 5;
  fake.replies.save_summary_edits = ({ input }) => {
    const answer = deferred();
    pending.push(answer);
    return answer.promise.then(() => view(++revision, input.document));
  };
  const saver = createDraftSaver({ call, sessionId: 's1', revision: 5 });
  saver.edit(doc('a'));
  assert.equal(saver.store.get().status, 'pending');
  const first = saver.flush();
  await new Promise(setImmediate);
  // Two more edits while the first save runs: only the newest goes, after it.
  saver.edit(doc('ab'));
  saver.edit(doc('abc'));
  assert.equal(saver.flush(), first);
  pending.shift().resolve();
  await new Promise(setImmediate);
  pending.shift().resolve();
  await first;
  const sent = fake.calls.filter((c) => c.cmd === 'save_summary_edits').map((c) => c.args.input);
  assert.deepEqual(sent.map((i) => [i.document.content[0].content[0].text, i.expectedRevision]), [['a', 5], ['abc', 6]]);
  assert.deepEqual(Object.keys(sent[0]), ['sessionId', 'document', 'expectedRevision']);
  assert.equal(saver.store.get().status, 'saved');
  assert.equal(saver.store.get().revision, 7);
  assert.equal(saver.dirty, false);
});

test('a refused save keeps the edits: a conflict waits for a reload, another refusal can be retried', async () => {
  let refusal = { code: 'conflict', message: 'This draft changed. Open it again before saving.' };
  fake.replies.save_summary_edits = ({ input }) => {
    if (refusal) throw refusal;
    return view(9, input.document);
  };
  const saver = createDraftSaver({ call, sessionId: 's1', revision: 8 });
  saver.edit(doc('kept'));
  await saver.flush();
  assert.equal(saver.store.get().status, 'error');
  assert.equal(saver.store.get().error.message, 'This draft changed. Open it again before saving.');
  assert.equal(saver.dirty, true);
  // A later edit waits behind the refusal instead of being sent on a stale revision.
  saver.edit(doc('kept and more'));
  assert.equal(saver.store.get().status, 'error');
  refusal = null;
  await saver.retry();
  assert.equal(saver.store.get().status, 'saved');
  assert.equal(saver.store.get().revision, 9);
  assert.equal(fake.calls.at(-1).args.input.document.content[0].content[0].text, 'kept and more');
});

test('the tab shows what the session and its drafting state call for', () => {
  const session = (over = {}) => sample.session(over);
  const draft = { kind: 'draft', draft: view(1) };
  const job = { id: 'j', kind: { type: 'summary', sessionId: 's1' }, status: 'Running' };
  const cases = [
    [session({ transcriptReady: false, status: 'Audio ready' }), { kind: 'empty' }, null, 'noTranscript'],
    [session({ captureMode: 'NotesOnly', transcriptReady: false }), { kind: 'empty' }, null, 'empty'],
    [session(), { kind: 'empty' }, null, 'empty'],
    [session(), { kind: 'empty' }, job, 'streaming'],
    [session(), { kind: 'streaming', document: null, format }, null, 'streaming'],
    [session(), { kind: 'noRelevantInformation', sourceRevision: 1, sourceKind: 'Transcript', stale: false, createdAt: 'x' }, null, 'nothing'],
    [session(), draft, null, 'draft'],
    // A finished draft shows even while a job record still lingers.
    [session(), draft, job, 'draft'],
    [session({ noteStatus: { kind: 'finalised', version: 2, finalisedAt: 'x' } }), draft, null, 'finalised'],
  ];
  for (const [s, state, running, want] of cases) assert.equal(noteView(s, state, running), want, `${JSON.stringify(state).slice(0, 40)} ${want}`);
  const jobs = [{ ...job, status: 'Completed' }, { ...job, id: 'k', kind: { type: 'transcription', sessionId: 's1' } }, { ...job, id: 'm' }];
  assert.equal(summaryJob(jobs, 's1').id, 'm');
  assert.equal(summaryJob(jobs, 's2'), null);
  // Only the session's latest summary job counts as a failure to show.
  const at = (id, status, updatedAt) => ({ ...job, id, status, updatedAt, error: status === 'Failed' ? 'Try again.' : null });
  assert.equal(failedSummary([at('a', 'Failed', '2026-03-10T10:00:00Z')], 's1').id, 'a');
  assert.equal(failedSummary([at('a', 'Failed', '2026-03-10T10:00:00Z'), at('b', 'Completed', '2026-03-10T10:05:00Z')], 's1'), null);
  assert.equal(failedSummary([at('a', 'Completed', '2026-03-10T10:00:00Z'), at('b', 'Failed', '2026-03-10T10:05:00Z')], 's1').id, 'b');
  assert.equal(failedSummary([at('a', 'Failed', '2026-03-10T10:00:00Z')], 's2'), null);
});

test('the client offered is the speaker marked Client, else the first who is not the clinician', () => {
  const speaker = (id, role) => ({ id, name: id, role, color: null });
  const cases = [
    [[speaker('a', 'Therapist'), speaker('b', 'Client')], null, 'b'],
    [[speaker('a', 'Unassigned'), speaker('b', 'Unassigned')], 'a', 'b'],
    [[speaker('a', 'Therapist'), speaker('b', 'Other')], null, 'b'],
    [[speaker('a', 'Unassigned')], 'a', 'a'],
    [[], null, null],
  ];
  for (const [speakers, self, want] of cases) assert.equal(defaultClientSpeaker({ speakers, selfSpeakerId: self }), want);
});

test('the note readers take the desktop\'s replies and refuse drift', () => {
  const good = [
    [N.SummaryState, { kind: 'empty' }],
    [N.SummaryState, { kind: 'draft', draft: view(3) }],
    [N.SummaryState, { kind: 'streaming', document: null, format }],
    [N.SummaryState, { kind: 'noRelevantInformation', sourceRevision: 2, sourceKind: 'ClinicianRecap', stale: true, createdAt: 'x' }],
    [N.NoteVersion, { info: { version: 1, finalisedAt: 'x', finalisedBy: { name: 'A', role: 'B' }, sha256: 'ab'.repeat(32) }, format,
      document: doc('v'), sourceRevision: null, sourceSpeakerRevision: null, sourceKind: null }],
    [NoteSourceGroups, [{ sources: [{ kind: 'transcriptLine', lineId: 'l' }], rows: [{ kind: 'stale', source: { kind: 'recapSentence', index: 0 } }] }]],
    [FinaliseNoteResult, { session: sample.session({ noteStatus: { kind: 'finalised', version: 1, finalisedAt: 'x' } }), newLearningOfferIds: [] }],
    [SessionDetailRecord, sample.session({ noteStatus: { kind: 'draft', latestVersion: null } })],
    [SessionDetailRecord, sample.session({ noteStatus: { kind: 'draft', latestVersion: 2 } })],
  ];
  for (const [reader, value] of good) assert.equal(v.safeParse(reader, value).success, true, JSON.stringify(value).slice(0, 80));
  const drift = [
    [N.SummaryState, { kind: 'draft', draft: view(3, { type: 'doc', content: [{ type: 'text', text: 'loose' }] }) }],
    [N.SummaryState, { kind: 'draft', draft: { ...view(3), sourceKind: 'transcript' } }],
    [N.SummaryState, { kind: 'streaming', format }],
    [N.SummaryState, { kind: 'done' }],
    [N.NoteVersion, { info: { version: 0, finalisedAt: 'x', finalisedBy: { name: 'A', role: 'B' }, sha256: 'ab'.repeat(32) }, format,
      document: doc('v'), sourceRevision: null, sourceSpeakerRevision: null, sourceKind: null }],
    [N.NoteVersionList, [{ version: 1, finalisedAt: 'x', finalisedBy: { name: 'A', role: 'B' }, sha256: 'XYZ' }]],
    [NoteSourceGroups, [{ sources: [{ kind: 'recap', index: 1 }], rows: [] }]],
    [SessionDetailRecord, sample.session({ noteStatus: { kind: 'finalised' } })],
  ];
  for (const [reader, value] of drift) assert.equal(v.safeParse(reader, value).success, false, JSON.stringify(value).slice(0, 120));
});

test('a rewritten action passage is offered for review with the sources its draft cited', async () => {
  const { editedReviewSections } = await import('../../ui/src/note/sections.js');
  const line = (lineId) => ({ kind: 'transcriptLine', lineId });
  const cited = (text, ...sources) => ({ type: 'text', text, marks: [{ type: 'evidence', attrs: { sources } }] });
  const heading = (text) => ({ type: 'heading', attrs: { level: 3 }, content: [{ type: 'text', text }] });
  const para = (...content) => ({ type: 'paragraph', content });
  const soap = { ...format, sections: [
    { clientShareable: false, followUp: false, key: 'subjective', title: 'Subjective', kind: 'prose', guidance: '' },
    { clientShareable: false, followUp: true, key: 'plan', title: 'Plan', kind: 'prose', guidance: '' }] };
  const generated = { type: 'doc', content: [heading('Subjective'), para(cited('Slept badly.', line('L1'))),
    heading('Plan'), para(cited('Keep a diary.', line('L2'), line('L3')), { type: 'text', text: ' ' }, cited('Walk daily.', line('L2')))] };
  const withPlan = (...content) => ({ type: 'doc', content: [...generated.content.slice(0, 3), para(...content)] });
  const draft = { document: generated, generated, format: soap, coverageReviewSections: ['plan'] };
  const cases = [
    ['unedited', generated, []],
    ['rewritten', withPlan({ type: 'text', text: 'Keep a diary, agreed by the client.' }), [{ key: 'plan', title: 'Plan', sources: [line('L2'), line('L3')] }]],
    ['emptied', withPlan(), []],
    ['headings gone', { type: 'doc', content: [para({ type: 'text', text: 'All in one.' })] }, []],
  ];
  for (const [name, document, expected] of cases) assert.deepEqual(editedReviewSections(draft, document), expected, name);
  assert.deepEqual(editedReviewSections({ ...draft, coverageReviewSections: [] }, cases[1][1]), [], 'not a review section');
});

test('an added wording rule reads as a vocabulary entry', () => {
  const entry = { language: 'en', id: 'a', term: 'early waking', aliases: ['insomnia'], source: 'manual', approved: true, revision: 1,
    updatedAt: '2026-03-10T09:58:00Z' };
  assert.deepEqual(v.parse(N.VocabularyEntry, entry), entry);
  assert.throws(() => v.parse(N.VocabularyEntry, { ...entry, source: 'other' }));
});
