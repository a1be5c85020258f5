// The page's one clock: every watcher reads the same tick, nothing runs while nothing counts or the
// window is hidden; and the time recorded so far counts one second at a time on every screen.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

// A document whose visibility the test sets, seen by the clock when it loads.
const listeners = [];
let visibility = 'visible';
globalThis.document = {
  get visibilityState() { return visibility; },
  addEventListener: (name, listener) => { if (name === 'visibilitychange') listeners.push(listener); },
};
const setVisibility = (value) => {
  visibility = value;
  for (const listener of listeners) listener();
};

mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.parse('2026-12-30T16:00:00.250Z') });
const { clockNow, watchClock } = await import('../../ui/src/clock.jsx');
const { recordingElapsed } = await import('../../ui/src/stores/recording.js');
const { lockReasonText } = await import('../../ui/src/format.js');

test('every watcher reads the same tick, on the whole second, and the clock stops when nobody watches or the window hides', () => {
  const seen = [];
  const stopA = watchClock((now) => seen.push(['a', now]));
  const stopB = watchClock((now) => seen.push(['b', now]));
  mock.timers.tick(750);
  assert.deepEqual(seen, [['a', Date.parse('2026-12-30T16:00:01Z')], ['b', Date.parse('2026-12-30T16:00:01Z')]]);
  // Between ticks the texts drawn anew read the last tick, as the ones on screen do.
  mock.timers.tick(400);
  assert.equal(clockNow(), Date.parse('2026-12-30T16:00:01Z'));

  seen.length = 0;
  setVisibility('hidden');
  mock.timers.tick(5000);
  assert.deepEqual(seen, [], 'no tick while hidden');
  // Shown again, it catches up at once.
  setVisibility('visible');
  assert.equal(seen.length, 2);
  assert.equal(seen[0][1], Date.now());

  stopA();
  stopB();
  seen.length = 0;
  mock.timers.tick(5000);
  assert.deepEqual(seen, []);
  assert.equal(clockNow(), Date.now(), 'a stopped clock reads the time itself');
});

test('the time recorded so far counts each second between the desktop\'s two-second reports, and never runs back', () => {
  const t0 = Date.parse('2026-12-30T17:00:00Z');
  const snap = (durationSeconds, phase = 'Recording', sessionId = 's1') => ({ sessionId, phase, durationSeconds });
  const steps = [
    [snap(0), 0, 0], [snap(0), 1000, 1], [snap(2), 2050, 2.05], [snap(2), 3000, 3], [snap(4), 4100, 4.1],
    // Paused: the reported length, and a resumed recording counts on from there.
    [snap(5, 'Paused'), 6000, 5], [snap(5), 7000, 5], [snap(5), 8000, 6],
    // A report well ahead of the count (the page saw the recording late) is taken at once.
    [snap(30), 9000, 30], [snap(30), 10000, 31],
    // Another session starts its own count.
    [snap(0, 'Recording', 's2'), 11000, 0],
  ];
  for (const [snapshot, at, want] of steps) assert.equal(recordingElapsed(snapshot, t0 + at), want, `${at} ms`);
});

test('the lock card says why it shows', () => {
  const status = (idleMinutes) => ({ idleMinutes });
  const cases = [
    ['asked', status(5), 'You locked Talvorin. Your workspace stays encrypted.'],
    ['idle', status(15), 'Locked after 15\u00a0minutes without activity. Your workspace stays encrypted.'],
    ['idle', status(1), 'Locked after 1\u00a0minute without activity. Your workspace stays encrypted.'],
    ['idle', null, 'Locked after a time without activity. Your workspace stays encrypted.'],
    ['opened', status(5), 'Your workspace stays encrypted.'],
    ['idle', undefined, 'Your workspace stays encrypted.'],
    ['asked', undefined, 'You locked Talvorin. Your workspace stays encrypted.'],
    ['idle', { idleMinutes: 60, closedBecause: 'The disk is full. Free some space, then unlock Talvorin.' },
      'The disk is full. Free some space, then unlock Talvorin. Your workspace stays encrypted.'],
  ];
  for (const [reason, value, sentence] of cases) assert.equal(lockReasonText(reason, value), sentence, reason);
});
