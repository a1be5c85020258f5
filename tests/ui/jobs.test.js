// The jobs list: which jobs offer Pause. Only drafting and transcription stop to resume later, and
// not while they save what they made.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop, sample } from './fake_desktop.js';

installFakeDesktop({});
const { read } = await import('../../ui/src/bridge.js');
const { canPause } = await import('../../ui/src/screens/jobs.jsx');
const { JobRecord } = await import('../../ui/src/stores/jobs.js');

test('Pause is offered only where the job allows it', () => {
  const cases = [
    [{}, true],
    [{ status: 'Queued' }, true],
    [{ kind: { type: 'summary', sessionId: 's1' }, summaryStage: 'WritingDraft' }, true],
    [{ transcriptionStage: 'Saving' }, false],
    [{ kind: { type: 'summary', sessionId: 's1' }, summaryStage: 'Saving' }, false],
    [{ status: 'Paused' }, false],
    [{ status: 'Failed' }, false],
    [{ status: 'Completed' }, false],
    [{ kind: { type: 'mood_analysis', sessionId: 's1' } }, false],
    [{ kind: { type: 'backup' } }, false],
    [{ kind: { type: 'audio_import', sessionId: 's1' } }, false],
  ];
  for (const [over, offered] of cases) {
    const job = read(JobRecord, sample.job(over));
    assert.equal(canPause(job), offered, JSON.stringify(over));
  }
});
