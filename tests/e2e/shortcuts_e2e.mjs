// The page's shortcuts typed on the real keyboard (xdotool) into the real `talvorin --automation`,
// each on the screen whose button it stands for, with that button's visible effect: the assistant
// opened, new and private chats, a client's Edit and its form sent, the audio chooser, My notes taken
// for writing, a session archived and restored from its row, the system information copied and a
// recording finished. Where the action has nothing to act on, its key does nothing.
import assert from 'node:assert/strict';

import { E2E, dialogWindow, grantedConsents, pressOnWorkspace, requirePrograms, today, waitFor, xdotool } from './app_session.mjs';

requirePrograms('xdotool', 'xwininfo');
const e2e = await E2E.start({ provider: true, sound: true });
const { click, type, clear, text, waitOn, waitScreen, toasts } = e2e.page;
const run = (script, args) => e2e.run(script, args);
const screenOf = () => run(`const s = document.getElementById('screen');
  return s ? { name: s.dataset.screen, session: s.dataset.session ?? null } : null;`);
const focused = () => run('return document.activeElement?.id ?? null;');
const route = async (href, name) => {
  await click(`a[href="${href}"]`);
  await waitScreen(name);
};
const noToasts = () => waitOn('the earlier notices to go', async () => (await toasts()).length === 0);
const chatShown = () => run(`const row = document.querySelector('.chat-row.current');
  return row ? { id: row.dataset.chat, private: row.classList.contains('chat-private') } : null;`);
const sessionArchived = async (id) => (await e2e.ok('get_session', { input: { id } })).archived;

let client = null;
let notesSession = null;
let chat = null;
let micId = null;

// Each row: the screen made ready as a person would, the keys typed, and what must show after them.
const cases = [
  ['dashboard', 'ctrl+e', 'the assistant opens',
    () => route('/dashboard', 'dashboard'),
    () => waitScreen('assistant')],
  ['assistant', 'ctrl+shift+alt+n', 'a new saved chat opens',
    async () => { chat = await chatShown(); },
    async () => {
      const shown = await waitOn('the new chat', async () => {
        const now = await chatShown();
        return now && now.id !== chat?.id ? now : undefined;
      });
      assert.equal(shown.private, false);
      chat = shown;
    }],
  ['assistant, saved chat', 'ctrl+alt+p', 'a private chat opens',
    async () => {},
    () => waitOn('the private chat', async () => (await chatShown())?.private === true)],
  ['assistant, private chat', 'ctrl+alt+p', 'a saved chat opens again',
    async () => { chat = await chatShown(); },
    () => waitOn('a saved chat', async () => {
      const now = await chatShown();
      return now && now.id !== chat.id && !now.private;
    })],
  ['clients, a client shown', 'ctrl+shift+e', 'its Edit form opens',
    async () => {
      await route('/clients', 'clients');
      await waitOn('the client listed', () => run(`const row = [...document.querySelectorAll('.client-row')]
        .find((b) => b.textContent.includes('Robin Keys')); row?.click(); return !!row;`));
      await waitOn('the client drawer', async () => (await text('.client-detail h2')) === 'Robin Keys');
    },
    () => waitOn('the edit form', () => run(`return !!document.querySelector('form[aria-label="Edit client"]');`))],
  ['clients, the edit form', 'ctrl+Return', 'the form is sent as Save changes sends it',
    async () => {
      await clear('#client-focus');
      await type('#client-focus', 'Sleep');
      await run(`document.getElementById('client-focus').focus(); return true;`);
    },
    async () => {
      await waitOn('the saved client', async () => (await text('.client-detail h2')) === 'Robin Keys'
        && !(await run(`return !!document.querySelector('form.client-form');`)));
      const saved = (await e2e.ok('list_clients')).clients.find((c) => c.id === client.id);
      assert.equal(saved.focus, 'Sleep');
    }],
  ['My notes', 'ctrl+shift+e', 'the notes box takes the writing',
    async () => {
      notesSession = await e2e.page.newNotesOnlySession();
      await click('#tab-notes');
      await waitOn('My notes', async () => !!(await run(`return !!document.getElementById('clinician-notes');`)));
      await run(`document.activeElement?.blur(); return true;`);
      assert.notEqual(await focused(), 'clinician-notes');
    },
    () => waitOn('the notes box focused', async () => (await focused()) === 'clinician-notes')],
  ['sessions, focus outside the rows', 'ctrl+BackSpace', 'nothing is archived',
    async () => {
      await route('/sessions', 'sessions');
      await run(`document.activeElement?.blur(); return true;`);
    },
    async () => {
      // The key's handlers have run once a later key has reached the page.
      await run(`window.__e2eKeys = 0; window.addEventListener('keyup', () => { window.__e2eKeys += 1; }); return true;`);
      await pressOnWorkspace(e2e, 'shift');
      await waitOn('a later key', () => run('return window.__e2eKeys > 0;'));
      assert.equal(await sessionArchived(notesSession), false);
    }],
  ['sessions, a row focused', 'ctrl+BackSpace', 'that session is archived as its Archive does',
    () => run(`document.querySelector('.session-row[data-session="' + arguments[0] + '"] a').focus(); return true;`, [notesSession]),
    async () => {
      await waitOn('the archive notice', async () => (await toasts()).includes('The session was archived.'));
      assert.equal(await sessionArchived(notesSession), true);
    }],
  ['archive, a row focused', 'ctrl+BackSpace', 'that session is restored as its Restore does',
    async () => {
      await noToasts();
      await route('/archive', 'archive');
      await waitOn('the archived row', () => run(`const link = document.querySelector('.session-row[data-session="' + arguments[0] + '"] a');
        if (!link) return false; link.focus(); return true;`, [notesSession]));
    },
    async () => {
      await waitOn('the restore notice', async () => (await toasts()).includes('The session was restored.'));
      assert.equal(await sessionArchived(notesSession), false);
    }],
  ['help', 'ctrl+shift+c', 'the system information is copied as its Copy does',
    async () => {
      await noToasts();
      await route('/help', 'help');
      await waitOn('the system information', async () => !!(await run(`return !!document.getElementById('copy-system-info');`)));
    },
    // The web view may refuse the clipboard to a page not handed a gesture; either way Copy's own notice shows.
    () => waitOn('the copy notice', async () => (await toasts()).some((t) => t.startsWith('System information'))
    )],
  ['new session', 'ctrl+shift+u', 'the audio chooser opens as Upload audio opens it',
    async () => {
      await route('/new-session', 'new-session');
      await waitOn('a client chosen', async () => !!(await e2e.page.value('#session-client')));
    },
    async () => {
      const id = await dialogWindow(e2e, 'Choose audio recording');
      await xdotool(e2e.state.display, ['windowfocus', '--sync', id]);
      await xdotool(e2e.state.display, ['key', '--clearmodifiers', 'Escape']);
      await waitFor('the chooser to close', async () => !(await xdotool(e2e.state.display,
        ['search', '--onlyvisible', '--name', '^Choose audio recording$'])).trim(), 30000, 200);
      assert.equal((await screenOf()).name, 'new-session');
    }],
  ['recording', 'ctrl+shift+r', 'the recording is finished as Finish session does and its session opens',
    async () => {
      await e2e.listen('recording-changed');
      const started = await e2e.ok('start_recording', { input: { clientId: client.id, type: 'Follow-up', date: today(),
        deviceId: micId, consents: grantedConsents(client.id) } });
      await e2e.waitForEvent('recording-changed', (p) => p.recording.sessionId === started.id && p.recording.phase === 'Recording');
      await waitScreen('recording');
      chat = started.id;
    },
    async () => {
      await waitOn('the finished session', async () => (await screenOf())?.session === chat, 60000);
      assert.equal((await e2e.ok('get_recording')).phase, 'Idle');
    }],
];

try {
  await e2e.openApp();
  await e2e.page.keepLog();
  await e2e.page.signIn();
  await e2e.page.addClient('Robin Keys');
  client = (await e2e.ok('list_clients')).clients.find((c) => c.name === 'Robin Keys');
  micId = (await waitFor('the test microphone', async () =>
    (await e2e.ok('list_microphones')).find((m) => m.name === e2e.microphone), 30000)).id;

  for (const [where, keys, effect, prepare, expect] of cases) {
    await e2e.check(`on ${where}, ${keys} typed: ${effect}`, async () => {
      await prepare();
      await pressOnWorkspace(e2e, keys);
      await expect();
    });
  }
  await e2e.check('the page logged nothing amiss', async () => assert.deepEqual(await e2e.page.log(), []));
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
