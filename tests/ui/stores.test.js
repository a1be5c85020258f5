// Stores: events before state, stale reads dropped, revisions never go back, live transcript merging.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyLiveUpdate, createSyncedStore, newerOrSame } from '../../ui/src/stores/store.js';
import { call } from '../../ui/src/bridge.js';
import { installFakeDesktop, pumped, sample } from './fake_desktop.js';
import { JobList, JobsChanged } from '../../ui/src/stores/jobs.js';
import { ModelStatusChanged } from '../../ui/src/stores/models.js';
import { RecordingChanged } from '../../ui/src/stores/recording.js';
import { SettingsChanged } from '../../ui/src/stores/settings.js';

const fake = installFakeDesktop();

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

test('a synced store listens before it reads', async () => {
  let listenersAtRead = -1;
  const store = createSyncedStore({
    event: 'jobs-changed', reader: JobsChanged,
    load: async () => { listenersAtRead = fake.listenerCount('jobs-changed'); return []; },
  });
  await store.start();
  assert.equal(listenersAtRead, 1);
  store.stop();
});

test('a read overtaken by an event or by a later read is dropped', async () => {
  const reads = [];
  const store = createSyncedStore({
    event: 'recording-changed', reader: RecordingChanged,
    load: () => { const d = deferred(); reads.push(d); return d.promise; },
  });
  const first = store.start();
  fake.emit('recording-changed', pumped.recording(sample.recording({ phase: 'Recording', durationSeconds: 5 })));
  reads[0].resolve(sample.recording({ phase: 'Idle' }));
  await first;
  assert.equal(store.get().value.phase, 'Recording', 'the event is newer than the pending read');

  const older = store.refresh();
  const newer = store.refresh();
  reads[2].resolve(sample.recording({ phase: 'Paused', durationSeconds: 9 }));
  await newer;
  reads[1].resolve(sample.recording({ phase: 'Recording', durationSeconds: 6 }));
  await older;
  assert.equal(store.get().value.phase, 'Paused', 'the earlier read finished last but is stale');
  store.stop();
});

test('a malformed event payload puts the store in its error state instead of half-rendering', async () => {
  const store = createSyncedStore({ event: 'model-status-changed', reader: ModelStatusChanged, load: async () => sample.models() });
  await store.start();
  fake.emit('model-status-changed', pumped.models({ ...sample.models(), state: { kind: 'sleeping' } }));
  assert.equal(store.get().status, 'error');
  assert.equal(store.get().error.code, 'drift');
  assert.equal(store.get().value.models.length, 2, 'the last good state is kept for a retry');
  store.stop();
});

test('records never go back to an older revision', async () => {
  const store = createSyncedStore({ event: 'settings-changed', reader: SettingsChanged, load: async () => ({ ...sample.settings(), revision: 3 }) });
  await store.start();
  fake.emit('settings-changed', pumped.settings({ ...sample.settings(), revision: 2, profile: { name: 'Old', role: 'r' } }));
  assert.equal(store.get().value.revision, 3);
  fake.emit('settings-changed', pumped.settings({ ...sample.settings(), revision: 4, profile: { name: 'New', role: 'r' } }));
  assert.equal(store.get().value.profile.name, 'New');
  store.stop();
  assert.deepEqual([newerOrSame(undefined, { revision: 1 }), newerOrSame({ revision: 2 }, { revision: 2 }), newerOrSame({ revision: 2 }, { revision: 1 })], [true, true, false]);
});

test('a bootstrap seed loses to an event that arrived while it was being read', () => {
  const store = createSyncedStore({ event: 'jobs-changed', reader: JobsChanged, load: async () => [] });
  store.attach();
  const since = store.mark();
  fake.emit('jobs-changed', pumped.jobs([sample.job({ progress: 80 })]));
  assert.equal(store.seed([sample.job({ progress: 10 })], since), false);
  assert.equal(store.get().value[0].progress, 80);
  assert.equal(store.seed([sample.job({ progress: 90 })], store.mark()), true);
  store.stop();
});

test('live transcript: snapshots replace, deltas apply only on their base revision', () => {
  const line = (id, text) => ({ id, startSeconds: 0, text, confirmed: true });
  const snap = applyLiveUpdate(null, { kind: 'snapshot', revision: 3, transcript: { finalized: false, lines: [line('1', 'a'), line('2', 'b')] } });
  const cases = [
    ['delta on its base replaces from its line', snap, { kind: 'delta', baseRevision: 3, revision: 4, fromLine: 1, lines: [line('2', 'b!'), line('3', 'c')] },
      { revision: 4, lines: [line('1', 'a'), line('2', 'b!'), line('3', 'c')] }],
    ['delta appending at the end', snap, { kind: 'delta', baseRevision: 3, revision: 4, fromLine: 2, lines: [line('3', 'c')] },
      { revision: 4, lines: [line('1', 'a'), line('2', 'b'), line('3', 'c')] }],
    ['delta on another base asks for a snapshot', snap, { kind: 'delta', baseRevision: 2, revision: 4, fromLine: 0, lines: [] }, null],
    ['delta past the end asks for a snapshot', snap, { kind: 'delta', baseRevision: 3, revision: 4, fromLine: 5, lines: [] }, null],
    ['delta with nothing applied yet asks for a snapshot', null, { kind: 'delta', baseRevision: 0, revision: 1, fromLine: 0, lines: [] }, null],
  ];
  for (const [name, state, update, expected] of cases) assert.deepEqual(applyLiveUpdate(state, update), expected, name);
});

test('stores read through the bridge with their readers', async () => {
  fake.replies.list_jobs = [sample.job({ status: 'Sleeping' })];
  const store = createSyncedStore({ event: 'jobs-changed', reader: JobsChanged, load: () => call('list_jobs', undefined, JobList) });
  await store.start();
  assert.equal(store.get().status, 'error');
  fake.replies.list_jobs = [sample.job()];
  await store.refresh();
  assert.equal(store.get().status, 'ready');
  store.stop();
});
