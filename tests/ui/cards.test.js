// The lock card's prompt from the configured method, and the dashboard's readiness rows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addDays, addMonths, firstWeekday, fullDate, fullDateTime, isCalendarDay, monthTitle, monthWeeks, useDateLocale, weekdayNames } from '../../ui/src/dates.js';
import { longDate, minutes, sessionWhen, timeOfDay, todayHeading, unlockPrompt } from '../../ui/src/format.js';
import { installFakeDesktop, sample } from './fake_desktop.js';
import manifest from '../../src/ondevice/models/model_manifest.json';

installFakeDesktop();
// A number and its unit as the page writes them: never broken apart.
const unbroken = (words) => words.replace(/(\d) (s|min|h)\b/g, '$1\u00a0$2');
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

  // With each row's own size: the fetching row says its size, a waiting one too; nothing is 1 MB that is 0.
  const sized = sample.setup();
  sized.capabilities = sized.capabilities.map((row, i) => ({ ...row, totalBytes: [848e6, 499e6, 2740937888, 27e6, 0][i] }));
  assert.deepEqual(readinessRows(sized, sized.state).rows.map((row) => row.word),
    ['Ready', 'Ready', 'Downloading · 2,614 MB', 'Ready', 'Waiting']);
  sized.capabilities[4] = { ...sized.capabilities[4], totalBytes: 973e6 };
  assert.equal(readinessRows(sized, sized.state).rows[4].word, 'Waiting · 928 MB');

  // A download that only waits (for its next attempt, or only connecting after a restart) waits with
  // its size, the card's notice saying why; no bar moves.
  const notice = '8 of 8 models (4,854 MB) are not downloaded yet: no connection to the model hub. Trying again in 30 s.';
  for (const waitingFor of [notice, notice.replace('no connection to the model hub', 'the download was interrupted'),
    '8 of 8 models (4,854 MB) are not downloaded yet: waiting for a connection to the model hub.']) {
    const stalled = readinessRows(sized, sized.state, waitingFor).rows[2];
    assert.deepEqual([stalled.word, stalled.percent, stalled.icon], ['Waiting · 2,614 MB', null, 'clock'], waitingFor);
  }

  const failed = sample.setup({ state: { kind: 'failed', message: 'The download stopped.', retryable: true } });
  failed.capabilities[2] = { ...failed.capabilities[2], state: 'error' };
  const rows = readinessRows(failed, failed.state).rows;
  assert.deepEqual(rows.map((row) => [row.icon, row.word]), [
    ['circle-check', 'Ready'], ['circle-check', 'Ready'], ['circle-alert', 'Failed'], ['circle-check', 'Ready'], ['clock', 'Waiting'],
  ]);
  // A run that ran out of tries and comes again by itself: its row waits, nothing reads failed.
  const again = readinessRows(failed, failed.state, notice).rows;
  assert.deepEqual(again.map((row) => [row.icon, row.word]), [
    ['circle-check', 'Ready'], ['circle-check', 'Ready'], ['clock', 'Waiting'], ['circle-check', 'Ready'], ['clock', 'Waiting'],
  ]);
});

test('the rows\' sizes add up to the whole set\'s, the total every sentence gives', async () => {
  const { megabyteShares, megabytes } = await import('../../ui/src/model-readiness.js');
  const table = manifest.models;
  // Each model under the first capability it serves, as the desktop's rows count it.
  const rows = ['Transcription', 'MoodAnalysis', 'Summary', 'VoiceRecognition', 'SearchAndLearning'].map((capability) => table
    .filter((m) => m.capabilities[0] === capability).flatMap((m) => m.sources.flatMap((s) => s.files)).reduce((sum, f) => sum + f.size, 0));
  const total = rows.reduce((sum, bytes) => sum + bytes, 0);
  const shares = megabyteShares(rows);
  assert.equal(shares.reduce((sum, n) => sum + n, 0).toLocaleString('en-GB'), megabytes(total));
  assert.equal(shares[3], 0, 'voice recognition has no model of its own');
  // Parts that would each round up still add up; no part with bytes reads 0 MB.
  const half = 1024 * 1024 / 2;
  assert.deepEqual(megabyteShares([3 * half, 3 * half, 0]), [2, 1, 0]);
  assert.deepEqual(megabyteShares([half / 8, 0]), [1, 0]);
  assert.deepEqual(megabyteShares([5 * 2 * half, half / 8, half / 8]), [3, 1, 1]);
  assert.deepEqual(megabyteShares([]), []);
});

test('"Trying again in N s." counts down from when the job said it', async () => {
  const { countedDown, waitNotice } = await import('../../ui/src/model-readiness.js');
  const said = '2026-12-30T16:00:00.000+00:00';
  const at = (seconds) => Date.parse(said) + seconds * 1000;
  const notice = '8 of 8 models (4,854 MB) are not downloaded yet: no connection to the model hub. Trying again in 120 s.';
  // In whole tens, rounded up, down to ten seconds; then each second.
  const cases = [[0, 'Trying again in 120 s.'], [0.4, 'Trying again in 120 s.'], [15.5, 'Trying again in 110 s.'], [50, 'Trying again in 70 s.'],
    [59.5, 'Trying again in 70 s.'], [60.5, 'Trying again in 60 s.'], [100.5, 'Trying again in 20 s.'], [104.5, 'Trying again in 20 s.'],
    [109.5, 'Trying again in 20 s.'], [110, 'Trying again in 10 s.'], [110.5, 'Trying again in 10 s.'], [111.5, 'Trying again in 9 s.'],
    [119.2, 'Trying again in 1 s.'], [120, 'Trying again now.'], [400, 'Trying again now.'], [-5, 'Trying again in 120 s.']];
  // The number and its unit are kept on one line.
  for (const [seconds, tail] of cases) {
    assert.equal(countedDown(notice, said, at(seconds)), notice.replace('Trying again in 120 s.', unbroken(tail)), String(seconds));
  }
  assert.equal(countedDown('waiting for a connection to the model hub.', said, at(30)), 'waiting for a connection to the model hub.');
  assert.equal(countedDown(notice, undefined, at(30)), notice);
  // A run whose next one comes by itself: its failed job's sentence, counted down as well.
  const failedJob = { kind: { type: 'model_download' }, status: 'Failed', detail: 'On-device model setup did not finish.', error: notice, updatedAt: said };
  assert.equal(waitNotice(failedJob, at(60)), notice.replace('120 s', '60\u00a0s'));
});

test('a session line tells apart sessions of one client and day: seconds under a minute, the time, how it came in', () => {
  // A length is whole seconds rounded up, as the workspace stores it and the player's total shows it
  // (20.3 s is 21 s and 00:21); over a minute, the minutes that clock shows.
  const durations = [[0, 'no audio'], [0.4, '1 s'], [8.5, '9 s'], [20.3, '21 s'], [21, '21 s'], [27, '27 s'], [58.2, '59 s'],
    [59.4, '1 min'], [61, '1 min'], [95, '1 min'], [119.9, '2 min'], [3725, '1 h 2 min']].map(([s, word]) => [s, unbroken(word)]);
  for (const [seconds, word] of durations) assert.equal(minutes(seconds), word, String(seconds));
  const at = (hours, mins) => new Date(2026, 11, 19, hours, mins).toISOString();
  const lines = [
    [{ date: '2026-12-19', createdAt: at(9, 5), captureMode: 'Uploaded', durationSeconds: 8.5 }, '19 December 2026, 09:05 · Imported · 9\u00a0s'],
    [{ date: '2026-12-19', createdAt: at(14, 30), captureMode: 'Recorded', durationSeconds: 27 }, '19 December 2026, 14:30 · Recorded · 27\u00a0s'],
    [{ date: '2026-12-19', createdAt: at(16, 0), captureMode: 'NotesOnly', durationSeconds: 0 }, '19 December 2026, 16:00 · Notes only'],
    [{ date: '2026-12-19', createdAt: 'not a time', captureMode: 'Recorded', durationSeconds: 600 }, '19 December 2026 · Recorded · 10\u00a0min'],
  ];
  for (const [session, line] of lines) assert.equal(sessionWhen(session), line, JSON.stringify(session));
  // A session being recorded has no length yet: never "no audio", the time so far once there is any.
  const recording = { date: '2026-12-19', createdAt: at(11, 0), captureMode: 'Recorded', durationSeconds: 0, status: 'Recording' };
  assert.equal(sessionWhen(recording), '19 December 2026, 11:00 · Recording');
  assert.equal(sessionWhen(recording, 0.4), '19 December 2026, 11:00 · Recording');
  // The time so far reads as the recording's clock does (00:00:12).
  assert.equal(sessionWhen(recording, 12.7), '19 December 2026, 11:00 · Recording · 12\u00a0s');
});

test('dates are written in the locale the desktop gives the page, one format on every screen', () => {
  const at = new Date(2026, 11, 19, 14, 5);
  const cases = [
    ['en-GB', '19 December 2026', 'Saturday, 19 December 2026', '14:05'],
    ['en-US', 'December 19, 2026', 'Saturday, December 19, 2026', '2:05 PM'],
    ['de-DE', '19. Dezember 2026', 'Samstag, 19. Dezember 2026', '14:05'],
    // What the web view cannot format falls back to the page's own.
    ['not a locale', '19 December 2026', 'Saturday, 19 December 2026', '14:05'],
  ];
  try {
    for (const [tag, long, heading, time] of cases) {
      useDateLocale(tag);
      assert.equal(longDate('2026-12-19'), long, tag);
      assert.equal(fullDate(at), long, tag);
      assert.equal(todayHeading(at), heading, tag);
      assert.equal(timeOfDay(at.toISOString()), time, tag);
      assert.equal(fullDateTime(at), `${long}, ${time}`, tag);
    }
    // A calendar day is never moved by the time zone, and what is no day is shown as given.
    useDateLocale('en-GB');
    assert.equal(longDate('2026-01-01'), '1 January 2026');
    assert.equal(longDate('soon'), 'soon');
    assert.equal(fullDate(new Date('nonsense')), '');
  } finally {
    useDateLocale('en-GB');
  }
});

test('the date field\'s calendar: whole weeks from the locale\'s first day, months that keep their day where they can', () => {
  // Weeks from the first weekday, the months around filling the first and last week.
  const cases = [
    // [day, first weekday, first day drawn, last day drawn, weeks]
    ['2026-02-10', 7, '2026-02-01', '2026-02-28', 4],
    ['2026-02-10', 1, '2026-01-26', '2026-03-01', 5],
    ['2026-11-03', 1, '2026-10-26', '2026-12-06', 6],
    ['2027-01-01', 7, '2026-12-27', '2027-02-06', 6],
    ['2026-12-30', 7, '2026-11-29', '2027-01-02', 5],
  ];
  for (const [day, first, start, end, count] of cases) {
    const weeks = monthWeeks(day, first);
    assert.deepEqual([weeks[0][0], weeks.at(-1)[6], weeks.length], [start, end, count], `${day} from ${first}`);
    assert.ok(weeks.every((week) => week.length === 7 && week.every((d, i) => i === 0 || addDays(week[i - 1], 1) === d)));
  }
  assert.deepEqual([addDays('2026-12-31', 1), addDays('2026-03-01', -1), addDays('2028-03-01', -1)], ['2027-01-01', '2026-02-28', '2028-02-29']);
  assert.deepEqual([addMonths('2026-01-31', 1), addMonths('2028-01-31', 1), addMonths('2026-03-31', -1), addMonths('2026-12-15', 1)],
    ['2026-02-28', '2028-02-29', '2026-02-28', '2027-01-15']);
  assert.deepEqual(['2026-02-28', '2026-02-30', '2026-13-01', '26-02-01', ''].map(isCalendarDay), [true, false, false, false, false]);
  // The locale names the week's first day and the days themselves.
  assert.deepEqual([firstWeekday('en-US'), firstWeekday('en-GB'), firstWeekday('not a locale')], [7, 1, 1]);
  try {
    useDateLocale('en-GB');
    assert.equal(monthTitle('2026-12-30'), 'December 2026');
    assert.deepEqual(weekdayNames(monthWeeks('2026-12-30', 1)[0]).map((n) => n.short), ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
    useDateLocale('de-DE');
    assert.equal(monthTitle('2026-12-30'), 'Dezember 2026');
  } finally {
    useDateLocale('en-GB');
  }
});

test('without the speech models, Transcribe says why before a click, and the model card what works meanwhile', async () => {
  const { transcriptionBlocker, modelsMeanwhile } = await import('../../ui/src/model-readiness.js');
  const caps = (transcription) => ({ transcription, moodAnalysis: false, summary: false, searchAndLearning: false, voiceRecognition: false });
  const status = (state, transcription = false) => ({ capabilities: caps(transcription), state, totalBytes: 2400 * 1024 * 1024, models: [] });
  const notice = '8 of 8 models (4,854 MB) are not downloaded yet: no connection to the model hub. Trying again in 30 s.';
  const retrying = [{ kind: { type: 'model_download' }, status: 'Running', detail: notice }];
  const connecting = [{ kind: { type: 'model_download' }, status: 'Running',
    detail: '8 of 8 models (4,854 MB) are not downloaded yet: waiting for a connection to the model hub.' }];
  const cases = [
    ['ready', status({ kind: 'ready' }, true), [], null],
    ['downloading', status({ kind: 'downloading', bytesDownloaded: 600 * 1024 * 1024, totalBytes: 2400 * 1024 * 1024 }), [],
      'The on-device models are downloading (600 of 2,400 MB in all). The recording is kept; transcribe it once the models are ready.'],
    ['retrying', status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 }), retrying,
      `${notice} The recording is kept; transcribe it once the models are ready.`],
    ['connecting', status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 }), connecting,
      `${connecting[0].detail} The recording is kept; transcribe it once the models are ready.`],
    ['nothing yet', status({ kind: 'paused', bytesDownloaded: 0, totalBytes: 2400 * 1024 * 1024 }), [],
      'The model download is paused at 0 of 2,400 MB. The recording is kept; transcribe it once the models are ready.'],
    ['failed', status({ kind: 'failed', message: "On-device models couldn't be downloaded. Check your connection.", retryable: true }), [],
      "On-device models couldn't be downloaded. Check your connection. Talvorin tries again when the workspace next opens. The recording is kept; transcribe it once the models are ready."],
    ['unsupported', status({ kind: 'unsupported', reason: 'This computer has too little memory.' }), [],
      'This computer has too little memory. The recording and your notes are kept.'],
  ];
  for (const [name, value, jobList, sentence] of cases) assert.equal(transcriptionBlocker(value, jobList), sentence, name);
  // A download whose next run comes by itself waits for it on every screen, with that time.
  const waitsForRun = '8 of 8 models (4,854 MB) are not downloaded yet: no connection to the model hub. Trying again in 120 s.';
  const failedJob = [{ kind: { type: 'model_download' }, status: 'Failed', detail: '', error: waitsForRun }];
  const failedState = status({ kind: 'failed', message: "On-device models couldn't be downloaded. Check your connection.", retryable: true });
  assert.equal(transcriptionBlocker(failedState, failedJob), `${waitsForRun} The recording is kept; transcribe it once the models are ready.`);
  assert.ok(modelsMeanwhile(failedState, failedJob).startsWith(`${waitsForRun} Meanwhile`), modelsMeanwhile(failedState, failedJob));
  assert.equal(modelsMeanwhile(status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 })),
    'Downloading the models (2,400 MB in all). Meanwhile you can record, import audio and write notes: recordings are kept, and transcripts and drafted notes follow once the models are ready.');
  assert.match(modelsMeanwhile(status({ kind: 'failed', message: 'x', retryable: true })), /^Setup stopped for the reason above\. Talvorin tries again/);
  assert.match(modelsMeanwhile(status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 }), retrying), new RegExp(`^${notice.replace(/[.()]/g, '\\$&')} Meanwhile`));
  assert.equal(modelsMeanwhile({ ...status({ kind: 'ready' }, true), capabilities: { ...caps(true), summary: true } }), null);
});

test('the assistant says it needs its model, how big and how it stands, before a question is sent', async () => {
  const { assistantBlocker, downloadWaits } = await import('../../ui/src/model-readiness.js');
  const caps = (summary) => ({ transcription: false, moodAnalysis: false, summary, searchAndLearning: false, voiceRecognition: false });
  const models = [{ id: 'qwen', name: 'Summary model', totalBytes: 2740937888 }, { id: 'other', name: 'Transcription model', totalBytes: 1 }];
  const status = (state, summary = false) => ({ capabilities: caps(summary), state, totalBytes: 0, models });
  const needs = 'The assistant needs its on-device model (2,614 MB), which is not ready yet.';
  const waiting = [{ kind: { type: 'model_download' }, status: 'Running', detail: '8 of 8 models (4,854 MB) are not downloaded yet: no connection to the model hub. Trying again in 5 s.' }];
  const cases = [
    ['ready', status({ kind: 'ready' }, true), [], null],
    ['unknown yet', null, [], 'Checking the on-device models…'],
    ['downloading', status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 3 * 1024 * 1024 }), [], `${needs} The models are downloading (0 of 3 MB).`],
    ['offline', status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 }), waiting, `${needs} ${waiting[0].detail}`],
    ['failed', status({ kind: 'failed', message: "On-device models couldn't be downloaded. Check your connection.", retryable: true }), [],
      `${needs} On-device models couldn't be downloaded. Check your connection. Talvorin tries again when the workspace next opens.`],
    ['checking', status({ kind: 'checking' }), [], `${needs} Available when the on-device models are ready.`],
  ];
  for (const [name, value, jobList, sentence] of cases) assert.equal(assistantBlocker(value, jobList), sentence, name);
  const failedJob = [{ kind: { type: 'model_download' }, status: 'Failed', detail: '', error: 'Stopped. Trying again in 120 s.' }];
  assert.equal(assistantBlocker(status({ kind: 'failed', message: 'Stopped.', retryable: true }), failedJob), `${needs} Stopped. Trying again in 120 s.`);
  assert.equal(downloadWaits(waiting[0]), true);
  assert.equal(downloadWaits({ ...waiting[0], detail: '8 of 8 models (4,854 MB) are not downloaded yet: waiting for a connection to the model hub.' }), true);
  assert.equal(assistantBlocker(status({ kind: 'downloading', bytesDownloaded: 0, totalBytes: 1 }),
    [{ ...waiting[0], detail: '1 of 8 models (2,614 MB) is not downloaded yet: waiting for a connection to the model hub.' }]),
  `${needs} 1 of 8 models (2,614 MB) is not downloaded yet: waiting for a connection to the model hub.`);
  assert.equal(downloadWaits({ ...waiting[0], detail: 'Downloading' }), false);
});
