// End-to-end through the page as a clinician uses it: the real `talvorin --automation` under WebDriver,
// clicked and typed into (no command called directly): sign in through the test identity provider,
// add a client, start a session with consent from the test microphone, pause, resume, finish, and find
// the session in the list. Every screen state passed is saved as a screenshot in the test output.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, accountPasswordService, answerPasswordDialog as answer, onlyOutputMonitors, users, waitFor } from './app_session.mjs';

// Setting a PIN asks for the computer account password: a PAM service of the test's own answers it.
const PIN = '80417263';
const ACCOUNT_PASSWORD = 'road test account password';
const pamHome = mkdtempSync(join(tmpdir(), 'talvorin-road-'));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(pamHome, ACCOUNT_PASSWORD);

// The private sound server's default source is the test microphone.
const e2e = await E2E.start({ provider: true, sound: true });
const answerPasswordDialog = (password) => answer(e2e, password);
const check = (name, body) => e2e.check(name, body);

// The person's hands on the page.
const { click, type, text, keepLog: keepPageLog, waitOn, waitScreen, screenshot } = e2e.page;

try {
  await e2e.openApp();
  await keepPageLog();

  await check('the page asks a new user to sign in, and signing in opens the empty workspace', async () => {
    await waitScreen('sign-in');
    await screenshot('sign-in');
    e2e.useAccount(users.alex);
    await click('#sign-in');
    await waitScreen('dashboard', 120000);
    await waitOn('the empty session list', async () => (await text('#screen')).includes('No sessions yet'));
    await screenshot('dashboard-empty');
    // The jobs button never says "No jobs" while the jobs panel lists one that failed.
    await waitOn('the jobs button to count the job list', async () => {
      const jobs = (await e2e.invoke('list_jobs')).value ?? [];
      const active = jobs.filter((job) => ['Running', 'Queued', 'Paused'].includes(job.status)).length;
      const failed = jobs.filter((job) => job.status === 'Failed').length;
      const want = active ? `${active} ${active === 1 ? 'job' : 'jobs'}` : failed ? `${failed} failed` : 'No jobs';
      return (await text('#jobs-button'))?.trim() === want;
    }, 20000);
  });

  await check('a client is added from the clients screen; a blank name is refused beside the field', async () => {
    await click('a[href="/clients"]');
    await waitScreen('clients');
    await screenshot('clients-empty');
    await click('#add-client');
    await click('#client-save');
    await waitOn('the name sentence', async () => (await text('.field-invalid .field-error')) === "Enter the client's full name.");
    const focused = await e2e.run('const e = document.activeElement; return e ? `${e.tagName}#${e.id}` : null;');
    assert.equal(focused, 'INPUT#client-name', 'the refused field has the focus');
    await screenshot('client-form-refused');
    await type('#client-name', 'Robin Example');
    await click('#client-save');
    await waitOn('the client drawer', async () => (await text('.client-detail h2')) === 'Robin Example');
    await screenshot('client-drawer');
  });

  await check('with only output monitors, the new-session page says so and how to connect a microphone', async () => {
    const monitors = onlyOutputMonitors(e2e);
    try {
      await click('#nav-new-session');
      await waitScreen('new-session');
      const said = await waitOn('the missing microphone', () => text('#microphone-missing'), 30000);
      assert.match(said, /Only output monitors were found \(.+\): they carry what this computer plays, not your voice\. Plug in a microphone or headset/);
      assert.equal(await e2e.run(`return document.querySelectorAll('#microphone option').length;`), 0, 'a monitor is never offered');
      // Without the models, the page says what happens to the recording instead of promising a transcript.
      assert.match(await text('#transcription-later'), /^Live transcription is off until the on-device models are ready\. .*kept/);
      await screenshot('new-session-only-monitors');
    } finally {
      monitors.restore();
    }
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
  });

  let sessionId;
  await check('a recording starts with consent from the test microphone, and its level moves', async () => {
    await click('#nav-new-session');
    await waitScreen('new-session');
    const option = await waitOn('the test microphone', () => e2e.run(`
      const option = [...document.querySelectorAll('#microphone option')]
        .find((o) => o.textContent === arguments[0]);
      return option ? option.value : null;`, [e2e.microphone]), 30000);
    await click(`#microphone option[value="${option}"]`);
    assert.equal(await e2e.run(`return document.getElementById('start-recording').disabled;`), true, 'no recording without consent');
    for (const who of ['therapist', 'client']) {
      for (const scope of ['recording', 'transcriptionAndAnalysis']) await click(`#consent-${who}-${scope}`);
    }
    await waitOn('ready to record', async () => (await text('#screen')).includes('Ready to record'));
    await screenshot('new-session-ready');
    await click('#start-recording');
    await waitScreen('recording');
    await waitOn('the elapsed time to move', async () => (await text('#elapsed')) !== '00:00:00', 30000);
    // The test microphone delivers its audio in blocks of two seconds, so the meter lights up once a
    // block and falls back between them: the page keeps the highest level the meter has drawn.
    await e2e.run(`window.__e2eMeterPeak = 0;
      new MutationObserver((changes) => {
        for (const change of changes) {
          window.__e2eMeterPeak = Math.max(window.__e2eMeterPeak, Number(change.target.dataset.level) || 0);
        }
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-level'] });
      return true;`);
    await waitOn('the level to move', () => e2e.run(`return window.__e2eMeterPeak > 0 ||
      Number(document.querySelector('[role=meter]')?.dataset.level) > 0;`), 30000);
    sessionId = await e2e.run(`return window.location.pathname;`);
    await screenshot('recording');
  });

  await check('the focus view fills the window and gives it back', async () => {
    await click('#focus-toggle');
    await waitOn('the focus view', () => e2e.run(`return !!document.querySelector('.recording-focus');`));
    await screenshot('recording-focus');
    await click('#focus-toggle');
    await waitOn('the shell', () => e2e.run(`return !!document.querySelector('.sidebar');`));
  });

  await check('pause and resume, then finish into the session', async () => {
    await click('#pause-resume');
    await waitOn('paused', () => e2e.run(`return document.getElementById('screen').dataset.phase === 'Paused';`));
    await screenshot('recording-paused');
    await click('#pause-resume');
    await waitOn('recording again', () => e2e.run(`return document.getElementById('screen').dataset.phase === 'Recording';`));
    await click('#finish-recording');
    await waitScreen('session', 60000);
    sessionId = await e2e.run(`return document.getElementById('screen').dataset.session;`);
    assert.ok(sessionId);
    await screenshot('session');
    // My notes says where this session's note is finalised and exported.
    await click('#tab-notes');
    await waitOn('where the note is', async () => (await text('#notes-note-place'))?.includes('finalised and exported'));
    await screenshot('session-my-notes');
  });

  await check('the finished session is in the sessions list', async () => {
    await click('a[href="/sessions"]');
    await waitScreen('sessions');
    await waitOn('the session row', () => e2e.run('return !!document.querySelector(`[data-session="${arguments[0]}"]`);', [sessionId]));
    assert.match(await text(`[data-session="${sessionId}"]`), /Robin Example/);
    // A recording of seconds reads in seconds, with the time it was made and how it came in.
    assert.match(await text(`[data-session="${sessionId}"] .session-when`), /, \d{2}:\d{2} · Recorded · \d{1,2} s$/);
    await screenshot('sessions');
    await click('a[href="/dashboard"]');
    await waitScreen('dashboard');
    await screenshot('dashboard');
  });

  await check('with a PIN set, the lock button locks the page and the PIN typed into the lock card opens it again', async () => {
    await e2e.startCommand('pin', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null, biometric: false, idleMinutes: 5 } });
    await answerPasswordDialog(ACCOUNT_PASSWORD);
    const set = await e2e.outcome('pin');
    assert.equal(set.error, undefined, JSON.stringify(set.error));
    await click('button[aria-label="Lock Talvorin"]');
    await waitScreen('locked', 20000);
    await waitOn('the PIN prompt', async () => (await text('#unlock-label')) === 'Enter your 8-digit PIN');
    await screenshot('locked');
    await type('#unlock-secret', '13572468');
    await click('.lock-card button[type="submit"]');
    await waitOn('the refusal', async () => (await text('#unlock-error')) === "That PIN didn't match. Try again.");
    await screenshot('locked-wrong-pin');
    assert.equal(await e2e.run("return document.getElementById('unlock-secret').value;"), '', 'a refused PIN is cleared');
    await type('#unlock-secret', PIN);
    await click('.lock-card button[type="submit"]');
    await waitScreen('dashboard', 60000);
    await waitOn('the session in the recent list', async () => (await text('#screen')).includes('Robin Example'));
    await screenshot('unlocked');
  });
} catch (error) {
  rmSync(pamHome, { recursive: true, force: true });
  await e2e.finish(error);
}
rmSync(pamHome, { recursive: true, force: true });
await e2e.finish();
