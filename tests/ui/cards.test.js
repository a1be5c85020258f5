// The lock card's prompt from the configured method, and the dashboard's readiness rows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { unlockPrompt } from '../../ui/src/format.js';
import { installFakeDesktop, sample } from './fake_desktop.js';

installFakeDesktop();
const { readinessRows } = await import('../../ui/src/screens/dashboard.jsx');

test('the lock card names the configured method, and offers only system authentication when no secret can open it', () => {
  const cases = [
    [sample.appLock({ method: 'pin' }), 'Enter your 8-digit PIN', 'PIN'],
    [sample.appLock({ method: 'password' }), 'Enter your password', 'Password'],
    [sample.appLock({ method: 'off' }), 'Use system authentication to unlock the workspace.', null],
    [sample.appLock({ method: 'pin', requiresSystemAuthentication: true }), 'Use system authentication to unlock the workspace.', null],
    [null, 'Enter your PIN or password', 'PIN or password'],
  ];
  for (const [status, label, field] of cases) {
    assert.deepEqual([unlockPrompt(status).label, unlockPrompt(status).field], [label, field], JSON.stringify(status));
  }
});

test('readiness rows: ready count, the fetching row carries live bytes, a failure marks only its row', () => {
  const moving = readinessRows(sample.setup(), { kind: 'downloading', bytesDownloaded: 1800 * 1024 * 1024, totalBytes: 2400 * 1024 * 1024 });
  assert.equal(moving.ready, 3);
  assert.deepEqual(moving.rows.map((row) => row.word), ['Ready', 'Ready', '1,800 of 2,400 MB', 'Ready', 'Waiting']);
  assert.equal(moving.rows[2].percent, 75);
  assert.deepEqual(moving.rows.filter((row) => row.percent !== null).map((row) => row.id), ['Summary']);

  const failed = sample.setup({ state: { kind: 'failed', message: 'The download stopped.', retryable: true } });
  failed.capabilities[2] = { ...failed.capabilities[2], state: 'error' };
  const rows = readinessRows(failed, failed.state).rows;
  assert.deepEqual(rows.map((row) => [row.icon, row.word]), [
    ['circle-check', 'Ready'], ['circle-check', 'Ready'], ['circle-alert', 'Failed'], ['circle-check', 'Ready'], ['clock', 'Waiting'],
  ]);
});
