// End-to-end: the real `talvorin --automation`, signed in through the test identity provider, records
// from the test sound server's microphone through the page's commands: a recording paused, resumed and
// finished into a session with its stored audio; a recording ended by withdrawing recording consent; a
// recording whose application was killed, kept after the restart; and another account refused by the workspace.
// The status item's title, read from a status area of the test's own, follows the recording, and the
// window's title bar, hidden while the live transcript takes the whole window, is back when it ends.
import assert from 'node:assert/strict';

import { E2E, grantedConsents, mainWindowBox, modelsNotServed, startStatusArea, users, waitFor } from './app_session.mjs';

// No model is served: downloads retried from an unreachable hub would hold the sign-out back.
modelsNotServed();
const e2e = await E2E.start({ provider: true, sound: true });
const check = (name, body) => e2e.check(name, body);
const ok = (...a) => e2e.ok(...a);

const today = () => {
  const now = new Date();
  return [now.getFullYear(), now.getMonth() + 1, now.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
};
const clientFields = (name) => ({ name, reference: '', pronouns: '', email: '', phone: '', focus: '', notes: '',
  recordingPreference: 'Allowed' });

let client;
let microphone;

// The recording snapshots the page has been sent since `listen`, as `recording-changed` carries them.
const snapshot = (matches) => (payload) => matches(payload.recording);

// Starts a recording for the client and returns its session once more than `seconds` of audio were
// captured (the test microphone delivers its audio in blocks of two seconds); with `saved`, once a
// checkpoint of its audio is in the vault too.
async function record({ seconds = 2, saved = false } = {}) {
  await e2e.listen('recording-changed');
  const session = await ok('start_recording', { input: {
    clientId: client.id, type: 'Follow-up', date: today(), deviceId: microphone.id, consents: grantedConsents(client.id) } });
  assert.equal(session.status, 'Recording');
  await e2e.waitForEvent('recording-changed', snapshot((s) => s.sessionId === session.id && s.phase === 'Recording' &&
    s.durationSeconds >= seconds && (!saved || s.savedAt !== null)));
  return session;
}

const playable = async (id) => {
  const playback = await ok('get_playback_info', { input: { id } });
  assert.ok(playback.durationSeconds > 1, JSON.stringify(playback));
  assert.ok(playback.peaks.length > 0 && playback.peaks.every((p) => p >= 0 && p <= 1), JSON.stringify(playback.peaks));
  return playback;
};

const listed = async (id) => (await ok('list_sessions')).find((s) => s.id === id);

// The page learns of a workspace opened behind its back (by commands) when it loads again.
async function showWorkspace() {
  await e2e.run('location.reload(); return true;');
  await waitFor('the workspace page', () => e2e.run(`return !!window.__TALVORIN_INTERNALS__ &&
    !['sign-in', undefined].includes(document.getElementById('screen')?.dataset.screen);`));
}

// The height of the window's title bar as the display has it: the window's height on the X server
// less the page's own, 0 while the window shows no controls.
const titleBarHeight = async () => (await mainWindowBox(e2e.state.display)).height -
  await e2e.run('return window.innerHeight;');

try {
  const statusArea = await startStatusArea(e2e);
  const titled = (what, matches) => waitFor(`the status item to show ${what}`, async () => matches(await statusArea.title()), 30000);
  await e2e.openApp();
  await e2e.signIn(users.alex);

  await check('a client is created and the test microphone is listed and allowed', async () => {
    client = await ok('create_client', { input: clientFields('Robin Example') });
    assert.equal(client.name, 'Robin Example');
    assert.ok((await ok('list_clients')).clients.some((c) => c.id === client.id));
    microphone = await waitFor('the test microphone', async () =>
      (await ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000);
    assert.equal(await ok('get_microphone_access'), 'authorized');
  });

  await check('a recording with consent is paused, resumed, read live and finished into a session with its audio', async () => {
    const titleBar = await titleBarHeight();
    assert.ok(titleBar > 0, `title bar ${titleBar}`);
    assert.deepEqual(await e2e.invoke('set_recording_focus', { focused: true }),
      { error: { code: 'conflict', message: 'Start recording before opening the live transcript.' } });
    assert.equal(await titleBarHeight(), titleBar);
    const session = await record();
    await titled('the recording time', (title) => /^\u25CF Recording \d\d:\d\d$/.test(title));
    // The live transcript takes the whole window until the recording ends.
    assert.equal(await ok('set_recording_focus', { focused: true }), null);
    await waitFor('the title bar to go', async () => (await titleBarHeight()) === 0, 30000);
    await e2e.waitForEvent('recording-changed', snapshot((s) => s.sessionId === session.id && s.level > 0));
    const recording = await ok('get_recording');
    assert.equal(recording.deviceName, e2e.microphone);
    assert.deepEqual(await e2e.invoke('start_recording', { input: { clientId: client.id, type: 'Follow-up', date: today(),
      deviceId: microphone.id, consents: grantedConsents(client.id) } }),
    { error: { code: 'conflict', message: 'Finish the current recording first.' } });

    assert.equal((await ok('pause_recording')).phase, 'Paused');
    await e2e.waitForEvent('recording-changed', snapshot((s) => s.sessionId === session.id && s.phase === 'Paused'));
    await titled('Paused', (title) => title === 'Paused');
    assert.equal((await ok('resume_recording')).phase, 'Recording');
    await titled('the recording time again', (title) => title.startsWith('\u25CF Recording '));

    const live = await e2e.invoke('get_live_transcript', { input: { id: session.id } });
    // Without on-device models the live feed is an empty snapshot or not ready; either way it answers.
    if (live.value) {
      assert.equal(live.value.kind, 'snapshot');
      const delta = await ok('get_live_transcript', { input: { id: session.id, afterRevision: live.value.revision } });
      assert.equal(delta.kind, 'delta');
      assert.equal(delta.baseRevision, live.value.revision);
    } else {
      assert.deepEqual(live.error, { code: 'not_found', message: 'Live transcript is not ready yet.' });
    }

    const finished = await ok('finish_recording');
    assert.equal(finished.id, session.id);
    assert.equal(finished.status, 'Audio ready');
    assert.ok(finished.durationSeconds >= 2, JSON.stringify(finished));
    assert.equal((await ok('get_recording')).phase, 'Idle');
    await titled('no title', (title) => title === '');
    // The end of the recording gave the window its title bar back, without a word from the page.
    await waitFor('the title bar to come back', async () => (await titleBarHeight()) === titleBar, 30000);
    assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Audio ready');
    assert.equal((await listed(session.id))?.clientId, client.id);
    await playable(session.id);
  });

  await check('withdrawing recording consent finishes the recording and keeps its audio', async () => {
    const session = await record();
    const before = await ok('get_session_consent', { input: { id: session.id } });
    const changed = await ok('set_session_consent', { input: { sessionId: session.id, expectedRevision: before.revision,
      changes: [{ participant: { kind: 'client', clientId: client.id }, scope: 'recording', decision: 'withdrawn' }] } });
    assert.ok(changed.revision > before.revision);
    assert.equal(changed.records.at(-1).decision, 'withdrawn');
    await e2e.waitForEvent('recording-changed', snapshot((s) => s.sessionId === session.id && s.phase === 'Idle'));
    assert.equal((await ok('get_recording')).phase, 'Idle');
    assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Audio ready');
    assert.deepEqual(await ok('get_session_consent', { input: { id: session.id } }), changed);
    await playable(session.id);
  });

  await check('a recording whose application was killed is kept after the restart', async () => {
    const session = await record({ saved: true });
    await e2e.killApp();
    await e2e.openApp();
    assert.equal((await ok('account_status')).status, 'signedIn');
    const opened = await ok('bootstrap_workspace');
    assert.equal(opened.vault.state, 'ready');
    assert.equal((await ok('get_recording')).phase, 'Idle');
    assert.equal((await ok('get_session', { input: { id: session.id } })).status, 'Recording interrupted');
    const kept = await ok('keep_interrupted_recording', { input: { id: session.id } });
    assert.equal(kept.status, 'Audio ready');
    assert.ok(kept.durationSeconds >= 1, JSON.stringify(kept));
    assert.equal((await listed(session.id))?.status, 'Audio ready');
    await playable(session.id);
    assert.deepEqual(await e2e.invoke('keep_interrupted_recording', { input: { id: session.id } }),
      { error: { code: 'conflict', message: 'This recording is not interrupted.' } });
  });

  await check('another account is refused by this workspace, which keeps its sessions for its owner', async () => {
    const before = (await ok('list_sessions')).map((s) => s.id).sort();
    assert.equal(before.length, 3);
    assert.deepEqual(await e2e.signOut(), { value: { status: 'signedOut' } });
    e2e.useAccount(users.jordan);
    assert.deepEqual(await e2e.invoke('start_sign_in', { input: { intent: 'signIn' } }), { error: { code: 'validation',
      message: "Talvorin couldn't verify this workspace's security records. The workspace remains locked." } });
    assert.deepEqual(await ok('account_status'), { status: 'signedOut' });
    assert.deepEqual(await e2e.invoke('list_sessions'),
      { error: { code: 'vault_locked', message: 'The workspace is locked.' } });
    const opened = await e2e.signIn(users.alex);
    assert.deepEqual(opened.sessions.map((s) => s.id).sort(), before);
  });

  await check('the page, loaded again, shows the workspace', async () => {
    await showWorkspace();
    await e2e.screenshot('workspace');
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
