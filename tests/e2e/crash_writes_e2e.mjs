// End-to-end: the real application is killed (SIGKILL) at random moments while the page saves one
// audited write after another (clients created and edited, clinician notes, notes finalised and
// amended, learning settings, chats created and deleted), first with the app lock off, then with a
// PIN. After every restart the workspace opens for its owner (through the sign-in, or the PIN),
// every write the page saw acknowledged is there, a write the kill cut off is either wholly there or
// not at all, and the activity log says `audit_recovered` where the cut fell between the anchor and
// the database commit. Most kills also fall within a second and a half of a question sent to the
// assistant, whose scripted model never answers: after the restart a question the page saw saved is
// still in its chat with no answer, and the recovery notice says once that the answer was cut off,
// exactly when the question is there. The other kills fall while a note is being drafted from a recap
// (the model holds the request): the notice says once that the draft was cut off. The figures (kills,
// writes, cut, recovered, lost, questions, drafts) are printed at the end.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { E2E, LOCK_BUSY, accountPasswordService, answerPasswordDialog, scriptedEngine, summaryModel, today, waitFor }
  from './app_session.mjs';

// Sixteen kills in each test run; a longer soak raises TALVORIN_CRASH_KILLS.
const KILLS = Number(process.env.TALVORIN_CRASH_KILLS ?? 16);
const PIN = '97531864';
const ACCOUNT_PASSWORD = 'crash-horse-5521';

const ANSWER_CUT_OFF = 'An assistant answer was cut off when Talvorin last closed; your question is still in its ' +
  'chat. Ask it again.';
const DRAFT_CUT_OFF = 'A note draft was cut off when Talvorin last closed and was not saved. Draft the note again.';

const own = mkdtempSync(join(tmpdir(), 'talvorin-crash-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);

// The event each kind of write appends to the activity log.
const EVENTS = {
  client: 'client_created', clientEdit: 'client_updated', notes: 'note_edited', finalise: 'note_finalised',
  amend: 'note_amended', learning: 'learning_settings_changed', chat: 'assistant_chat_created',
  chatDelete: 'assistant_chat_deleted',
};
// 'version' is a finalise or an amend, whichever comes next: twice as likely, so each is as common
// as the other kinds.
const KINDS = ['client', 'clientEdit', 'notes', 'version', 'version', 'learning', 'chat', 'chatDelete'];

// Runs in the page: saves writes back to back until the application dies, keeping what each one
// was and whether its reply came. `state` is what the test read after the last start.
const WRITE_LOOP = `
const [state, plan, first] = arguments;
const run = window.__crash = { acked: [], current: null, error: null };
const invoke = (command, args) => window.__TALVORIN_INTERNALS__.invoke(command, { input: args });
const clientInput = (record, focus) => ({ id: record.id, name: record.name, reference: record.reference,
  pronouns: record.pronouns, email: record.email, phone: record.phone, focus, notes: record.notes,
  recordingPreference: record.recordingPreference, confirmRecordingAllowed: false, expectedRevision: record.revision });
const writes = {
  client: async (n) => ({ value: 'Crash client ' + n,
    reply: await invoke('create_client', { name: 'Crash client ' + n, reference: '', pronouns: '', email: '', phone: '',
      focus: '', notes: '', recordingPreference: 'Allowed' }) }),
  clientEdit: async (n) => {
    const reply = await invoke('update_client', clientInput(state.client, 'focus ' + n));
    state.client = reply;
    return { value: 'focus ' + n, reply };
  },
  notes: async (n) => {
    const reply = await invoke('save_clinician_notes', { sessionId: state.notes.id, notes: 'notes ' + n,
      expectedRevision: state.notes.revision });
    state.notes = reply;
    return { value: 'notes ' + n, reply };
  },
  finalise: async () => {
    const reply = await invoke('finalise_note', { sessionId: state.version.id, expectedRevision: state.version.revision });
    state.version = reply.session;
    state.finalised = true;
    return { reply };
  },
  amend: async () => {
    const reply = await invoke('amend_note', { sessionId: state.version.id, expectedRevision: state.version.revision });
    state.version = reply;
    state.finalised = false;
    return { reply };
  },
  learning: async () => {
    const next = !state.learning.learnFromEdits;
    const reply = await invoke('save_learning_settings', { learnFromEdits: next, useLearned: state.learning.useLearned,
      expectedRevision: state.learning.revision });
    state.learning = reply.settings;
    return { value: next, reply };
  },
  chat: async () => {
    const reply = await invoke('assistant_new_chat', { incognito: false });
    state.chats.push(reply.id);
    return { value: reply.id, reply };
  },
  chatDelete: async () => {
    const id = state.chats.shift();
    const reply = await invoke('assistant_delete_chat', { id });
    return { value: id, reply };
  },
};
(async () => {
  for (let i = 0; ; i += 1) {
    const n = first + i;
    let kind = plan[i % plan.length];
    if (kind === 'version') kind = state.finalised ? 'amend' : 'finalise';
    if (kind === 'chatDelete' && state.chats.length === 0) kind = 'chat';
    run.current = { n, kind, value: kind === 'chatDelete' ? state.chats[0] : undefined };
    try {
      const { value } = await writes[kind](n);
      run.acked.push({ n, kind, value });
      run.current = null;
    } catch (error) {
      run.error = { n, kind, error };
      return;
    }
  }
})();
return true;`;

// The model starts every answer and every note draft and never finishes one.
const frame = (type, body = {}) => ({ type, ...body });
const engine = scriptedEngine({ answers: {
  loadSummaryModel: { reply: [frame('summaryModelLoaded')] },
  'chat.generate': { reply: [frame('chat.progress', { stage: 'generating', completedTokens: 0, totalTokens: 0 })] },
  generateSummary: { reply: [frame('progress', { stage: 'writing_draft', completedTokens: 1, totalTokens: 400 })],
    action: 'hold' },
} });
const draftsHeld = () => engine.requests().filter((r) => r.type === 'generateSummary').length;
const summary = summaryModel(engine);

// Runs in the page: sends the question without waiting for its answer, and notes when its chat
// first shows it saved.
const ASK = `
const [requestId, chatId, text] = arguments;
const invoke = (command, args) => window.__TALVORIN_INTERNALS__.invoke(command, { input: args });
const ask = window.__ask = { saved: false, error: null };
invoke('assistant_send', { requestId, chatId, text }).catch((error) => { ask.error = error; });
(async () => {
  while (!ask.saved && !ask.error) {
    const chat = await invoke('assistant_open_chat', { id: chatId }).catch(() => null);
    if (chat?.messages?.some((m) => m.role === 'user' && m.text === text)) ask.saved = true;
    else await new Promise((resolve) => setTimeout(resolve, 20));
  }
})();
return true;`;

// Acknowledged writes by kind, with and without the app lock.
const acknowledged = {};
const figures = { kills: 0, writes: 0, cut: 0, cutLanded: 0, recovered: 0, lost: 0, asked: 0, askSaved: 0,
  askKept: 0, askTold: 0, drafts: 0, draftsTold: 0, signedOut: 0 };
const e2e = await E2E.start({ provider: true });
const ok = (command, input) => e2e.ok(command, input === undefined ? undefined : { input });
const screen = () => e2e.run(`return document.getElementById('screen')?.dataset.screen ?? null;`);

// The rows of the activity log after `after`, oldest first.
async function rowsAfter(after) {
  const rows = [];
  let cursor = null;
  for (;;) {
    const page = await ok('list_activity_log', cursor ? { beforeSequence: cursor } : {});
    assert.equal(page.verification.state, 'verified', JSON.stringify(page.verification));
    const newer = page.rows.filter((row) => Number(row.sequence) > after);
    rows.unshift(...newer.reverse());
    if (newer.length < page.rows.length || !page.nextCursor) return rows;
    cursor = page.nextCursor;
  }
}
const headOf = async () => Number((await ok('list_activity_log', {})).rows[0].sequence);

// After a start: the workspace open and taking commands, by the sign-in or by the PIN. A kill that
// cut the token refresh after the provider had replaced the refresh token leaves the old one, which
// the provider then refuses: the clinician is signed out and signs in again ('signedOut').
const signedOut = (reply) => reply?.error?.code === 'account_required';
async function opened(withPin) {
  await e2e.openApp();
  if (withPin) {
    // The lock answers once the page's own opening has bound it.
    let asked;
    await waitFor('the opening to ask for the PIN', async () => {
      asked = await e2e.invoke('bootstrap_workspace');
      return signedOut(asked) || asked.error?.message === 'Unlock Talvorin to open this workspace.';
    }, 60000, 250).catch(() => { throw new Error(`the opening answered ${JSON.stringify(asked)}`); });
    if (signedOut(asked)) return 'signedOut';
    // The page's own opening may still hold the lock for a moment.
    const unlocked = await waitFor('the PIN unlock', async () => {
      const reply = await e2e.invoke('unlock_with_secret', { input: { secret: PIN } });
      if (reply.error?.message === LOCK_BUSY) return false;
      return reply;
    }, 60000, 250);
    if (signedOut(unlocked)) return 'signedOut';
    assert.deepEqual(unlocked, { value: null }, 'the PIN opens the workspace');
    const reopened = await e2e.invoke('retry_workspace_unlock');
    if (signedOut(reopened)) return 'signedOut';
    assert.equal(reopened.value?.vault?.state, 'ready', JSON.stringify(reopened.error));
  } else {
    let last;
    await waitFor('the workspace to open', async () => {
      last = await e2e.invoke('bootstrap_workspace');
      return signedOut(last) || last.value?.vault?.state === 'ready';
    }, 60000, 500).catch(() => { throw new Error(`the workspace stayed closed: ${JSON.stringify(last)}`); });
    if (signedOut(last)) return 'signedOut';
  }
  await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
  return 'opened';
}

// A PIN, set once the account password is confirmed.
async function setPin() {
  await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
    biometric: false, idleMinutes: 60 } });
  await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
  assert.deepEqual(await e2e.outcome('set'), { value: null });
}

// What the page starts its writes from, as the workspace holds it now.
async function readState(ids) {
  const clients = (await ok('list_clients')).clients;
  const version = await ok('get_session', { id: ids.version });
  return {
    client: clients.find((c) => c.id === ids.client),
    clients: clients.map((c) => c.name),
    clientIds: clients.map((c) => c.id),
    notes: await ok('get_session', { id: ids.notes }),
    version,
    finalised: version.status === 'Completed',
    versions: (await ok('list_note_versions', { id: ids.version })).length,
    learning: (await ok('get_learning')).settings,
    chats: (await ok('assistant_list_chats')).map((c) => c.id).filter((id) => !askChats.has(id)),
  };
}
// The chats questions were asked in: the write loop leaves them alone.
const askChats = new Set();

const plan = () => Array.from({ length: 64 }, () => KINDS[Math.floor(Math.random() * KINDS.length)]);

try {
  summary.plant(e2e);
  await e2e.openApp();
  await e2e.signIn();
  const robin = await e2e.createClient('Robin Example');
  const ids = {
    client: robin.id,
    notes: (await ok('create_notes_session', { clientId: robin.id, type: 'Follow-up', date: today() })).id,
    version: (await ok('create_notes_session', { clientId: robin.id, type: 'Check-in', date: today() })).id,
    draft: (await ok('create_notes_session', { clientId: robin.id, type: 'Follow-up', date: today() })).id,
  };
  const recap = await ok('get_session', { id: ids.draft });
  await ok('save_clinician_notes', { sessionId: ids.draft, notes: 'Slept better this week.', expectedRevision: recap.revision });
  const first = await ok('get_session', { id: ids.version });
  await ok('save_clinician_notes', { sessionId: ids.version, notes: 'A note to finalise.', expectedRevision: first.revision });

  let state = await readState(ids);
  let head = await headOf();
  let counter = 0;
  let withPin = false;
  let finalisedCount = state.versions;

  for (let kill = 1; kill <= KILLS; kill += 1) {
    if (!withPin && kill > KILLS / 2) {
      await e2e.check('a PIN is set once the account password is confirmed', setPin);
      withPin = true;
      head = await headOf();
    }
    // Two kills in three also cut an assistant answer, within 1.5 s of its question.
    let asked = null;
    if (Math.random() < 2 / 3) {
      await waitFor('the assistant\'s model', async () => (await ok('model_status')).capabilities.summary, 60000, 250);
      const chat = await ok('assistant_new_chat', { incognito: false });
      askChats.add(chat.id);
      asked = { chatId: chat.id, text: `Crash question ${kill}: what did we agree?` };
      head = await headOf();
    }
    // The other kills fall while a note is drafted: its run holds the session's claim once the
    // model has the request.
    let drafted = false;
    if (!asked) {
      await waitFor('the drafting model', async () => (await ok('model_status')).capabilities.summary, 60000, 250);
      const held = draftsHeld();
      const job = await ok('draft_note_from_recap', { sessionId: ids.draft, formatId: 'soap' });
      assert.ok(job?.id, `the drafting job: ${JSON.stringify(job)}`);
      await waitFor('the draft request to be held', async () => draftsHeld() > held, 60000, 50);
      drafted = true;
      head = await headOf();
    }
    const writes = plan();
    await e2e.run(WRITE_LOOP, [state, writes, counter + 1]);
    // The kill falls at a random moment of the writes.
    if (asked) {
      await delay(1000 + Math.floor(Math.random() * 4000));
      await e2e.run(ASK, [randomUUID(), asked.chatId, asked.text]);
      await delay(Math.floor(Math.random() * 1500));
    } else {
      await delay(1000 + Math.floor(Math.random() * 5000));
    }
    const seen = await e2e.run('return window.__crash;');
    const askSeen = asked ? await e2e.run('return window.__ask;') : null;
    await e2e.killApp();
    figures.kills += 1;
    await e2e.check(`kill ${kill} (${withPin ? 'PIN' : 'no app lock'}, ${seen.acked.length} writes acknowledged)`, async () => {
      assert.equal(seen.error, null, JSON.stringify(seen.error));
      figures.writes += seen.acked.length;
      for (const write of seen.acked) {
        const key = `${write.kind}${withPin ? ' (PIN)' : ''}`;
        acknowledged[key] = (acknowledged[key] ?? 0) + 1;
      }
      // The writes whose reply had not come when the page was last read: the one in flight, and at
      // most the next ones the page started before the kill landed.
      const last = seen.acked.at(-1)?.n ?? counter;
      const unsure = writes.slice((last - counter) % writes.length).concat(writes).slice(0, 3)
        .flatMap((kind) => (kind === 'version' ? ['finalise', 'amend'] : kind === 'chatDelete' ? ['chatDelete', 'chat'] : [kind]));
      const refusedBefore = (await e2e.providerRefreshes()).rejected;
      let signedOutNow = false;
      if (await opened(withPin) === 'signedOut') {
        // Only a refresh the provider refused signs the clinician out; signing in again opens the
        // same workspace, with every write, and a PIN is set again as the clinician would.
        assert.ok((await e2e.providerRefreshes()).rejected > refusedBefore, 'signed out without a refused refresh');
        figures.signedOut += 1;
        signedOutNow = true;
        await e2e.signIn();
        await waitFor('the workspace to take commands', async () => !(await e2e.invoke('list_clients')).error, 30000, 250);
        if (withPin) await setPin();
      }
      let questions = [];
      if (asked) {
        const chat = await ok('assistant_open_chat', { id: asked.chatId });
        questions = chat.messages.filter((m) => m.role === 'user' && m.text === asked.text);
        assert.ok(chat.messages.length <= 1 && questions.length === chat.messages.length,
          `the chat holds the question alone or nothing: ${JSON.stringify(chat.messages.map((m) => m.role))}`);
      }
      const told = await e2e.noticeAfterStart(questions.length > 0 || drafted);
      if (drafted) {
        figures.drafts += 1;
        figures.draftsTold += told.filter((text) => text === DRAFT_CUT_OFF).length;
        assert.deepEqual(told, [DRAFT_CUT_OFF], 'the cut-off draft is told once');
        assert.equal((await ok('get_session', { id: ids.draft })).summaryReady, false, 'the cut-off draft is not saved');
      }
      if (asked) {
        figures.asked += 1;
        assert.equal(askSeen.error, null, JSON.stringify(askSeen.error));
        if (askSeen.saved) {
          figures.askSaved += 1;
          assert.equal(questions.length, 1, 'a question seen saved is still there');
        }
        if (questions.length === 1) figures.askKept += 1;
        const cutOff = told.filter((text) => text === ANSWER_CUT_OFF).length;
        figures.askTold += cutOff;
        assert.equal(cutOff, questions.length, `told ${JSON.stringify(told)} for ${questions.length} questions kept`);
      }
      for (const text of told) {
        assert.ok((text === ANSWER_CUT_OFF && asked) || (text === DRAFT_CUT_OFF && drafted), `nothing else is told: ${text}`);
      }
      const rows = await rowsAfter(head);
      const count = (event) => rows.filter((row) => row.event === event).length;
      const recovered = count('audit_recovered');
      assert.ok(recovered <= 1, `${recovered} recoveries`);
      for (const [kind, event] of Object.entries(EVENTS)) {
        const acked = seen.acked.filter((write) => write.kind === kind).length;
        // A write the kill cut may be there or not; a recovery settles either way (the database at
        // the anchor's previous head: it never happened; at its next: it did).
        const slack = unsure.filter((k) => k === kind).length;
        const found = count(event);
        if (found < acked) figures.lost += acked - found;
        assert.ok(found >= acked && found <= acked + slack, `${event}: ${found} in the log, ${acked} acknowledged`);
      }
      if (seen.current || recovered) figures.cut += 1;
      figures.recovered += recovered;
      // Only a real unlock is an activity: an opening without an app lock records none.
      assert.equal(count('unlocked'), withPin && !signedOutNow ? 1 : 0);

      const now = await readState(ids);
      const numberIn = (text) => Number(/ (\d+)$/.exec(text ?? '')?.[1] ?? -1);
      const lastOf = (kind) => seen.acked.filter((write) => write.kind === kind).at(-1)?.value;
      for (const write of seen.acked.filter((w) => w.kind === 'client')) {
        assert.ok(now.clients.includes(write.value), `${write.value} is there`);
      }
      // A client is in the log exactly when it is in the list: a cut write is whole or absent.
      const logged = new Set(rows.filter((row) => row.event === 'client_created').map((row) => row.objectId));
      const listed = new Set(now.clientIds);
      for (const id of logged) assert.ok(listed.has(id), `the logged client ${id} is there`);
      for (const name of now.clients.filter((n) => n.startsWith('Crash client ') && numberIn(n) > last)) {
        assert.ok(logged.has(now.clientIds[now.clients.indexOf(name)]), `${name} is in the log`);
      }
      // A field holds the newest acknowledged value, or a newer one whose reply the kill cut off.
      if (lastOf('clientEdit')) {
        assert.ok(numberIn(now.client.focus) >= numberIn(lastOf('clientEdit')), `the client's focus ${now.client.focus}`);
      }
      if (lastOf('notes')) {
        assert.ok(numberIn(now.notes.notes) >= numberIn(lastOf('notes')), `the notes ${now.notes.notes}`);
      }
      if (lastOf('learning') !== undefined && !unsure.includes('learning')) {
        assert.equal(now.learning.learnFromEdits, lastOf('learning'), 'the learning switch');
      }
      // A kill between a private file's staging and its rename leaves the staging file; the start clears it.
      assert.deepEqual(readdirSync(e2e.dataDir).filter((name) => name.startsWith('.talvorin-export-')), [],
        'staging files of cut-off writes');
      const finalised = seen.acked.filter((w) => w.kind === 'finalise').length;
      assert.ok(now.versions >= finalisedCount + finalised, `${now.versions} note versions`);
      for (const write of seen.acked.filter((w) => w.kind === 'chat')) {
        const deleted = seen.acked.some((w) => w.kind === 'chatDelete' && w.value === write.value);
        if (!deleted && !(seen.current?.kind === 'chatDelete' && seen.current.value === write.value)) {
          assert.ok(now.chats.includes(write.value), `chat ${write.value} is there`);
        }
      }
      for (const write of seen.acked.filter((w) => w.kind === 'chatDelete')) {
        assert.ok(!now.chats.includes(write.value), `deleted chat ${write.value} stays deleted`);
      }
      if (seen.current && count(EVENTS[seen.current.kind] ?? '') > seen.acked.filter((w) => w.kind === seen.current.kind).length) {
        figures.cutLanded += 1;
      }
      counter = Math.max(counter + writes.length, (seen.current?.n ?? last) + 3);
      finalisedCount = now.versions;
      state = now;
      head = await headOf();
    });
    if (e2e.results.some(([, passed]) => !passed)) break;
  }

  await e2e.check('the whole activity log verifies after every kill', async () => {
    assert.equal((await ok('verify_audit_log')).state, 'verified');
  });
  console.log(`e2e: crash figures: ${figures.kills} kills, ${figures.writes} writes acknowledged, ${figures.cut} ` +
    `kills cut a write (${figures.cutLanded} of those landed), ${figures.recovered} recovered with audit_recovered, ` +
    `${figures.lost} acknowledged writes lost; ${figures.asked} questions asked, ${figures.askSaved} seen saved before ` +
    `the kill, ${figures.askKept} kept after it, ${figures.askTold} answers told cut off; ` +
    `${figures.drafts} note drafts cut, ${figures.draftsTold} told; ${figures.signedOut} signed out by a cut token refresh`);
  console.log(`e2e: acknowledged by kind: ${JSON.stringify(acknowledged)}`);
  assert.equal(figures.lost, 0);
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
