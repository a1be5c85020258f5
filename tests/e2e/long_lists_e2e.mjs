// End-to-end: long lists in the real `talvorin --automation`, signed in through the test identity
// provider. A caseload of notes-only sessions is made through the commands; after a restart:
// - the dashboard shows its recent sessions, then the sessions screen draws only the rows in view
//   while every row says its place in the whole list (aria-setsize, aria-posinset);
// - the arrow keys, End and Home move the focus from row to row, drawing the rows they reach;
// - a focused row scrolled far out of view stays drawn and keeps the focus, and the keys go on from it;
// - scrolled to its end the list draws its last session, which opens;
// - the archive does the same with archived sessions, and its last one restores.
import assert from 'node:assert/strict';

import { E2E } from './app_session.mjs';

const CLIENTS = 3;
const SESSIONS = 240;
const ARCHIVED = 60;

const e2e = await E2E.start({ provider: true });
const check = (name, body) => e2e.check(name, body);
const { click, waitOn, waitScreen, screenshot } = e2e.page;

// The drawn rows of the screen's list: their place and session, and the list's own count.
const drawn = () => e2e.run(`const list = document.querySelector('#screen ul[data-rows]');
  if (!list) return null;
  const rows = [...list.querySelectorAll(':scope > li[data-index]')];
  return { count: Number(list.dataset.rows), rows: rows.map((r) => ({ at: Number(r.getAttribute('aria-posinset')),
    of: Number(r.getAttribute('aria-setsize')), id: r.dataset.session })),
    focused: Number(document.activeElement?.closest('li[data-index]')?.getAttribute('aria-posinset') ?? 0) };`);
const press = async (key) => {
  await e2e.request('POST', `/session/${e2e.session}/actions`, { actions: [{ type: 'key', id: 'keys',
    actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
  await e2e.request('DELETE', `/session/${e2e.session}/actions`);
};
const KEY = { down: '\uE015', up: '\uE013', end: '\uE010', home: '\uE011' };

// The screen's list scrolled to its end, until its last row is drawn; returns that row.
async function scrollToEnd(total) {
  return waitOn('the last row drawn', async () => {
    await e2e.run(`const main = document.getElementById('main'); main.scrollTop = main.scrollHeight; return true;`);
    const now = await drawn();
    return now?.rows.find((r) => r.at === total) ?? null;
  });
}

try {
  await e2e.openApp();
  await e2e.signIn();
  const expected = [];
  await check('a caseload is made through the commands', async () => {
    for (let c = 0; c < CLIENTS; c += 1) {
      const client = await e2e.createClient(`Long List ${String.fromCharCode(65 + c)}`);
      for (let s = c; s < SESSIONS; s += CLIENTS) {
        const day = new Date(Date.UTC(2024, 0, 1) + s * 86400000).toISOString().slice(0, 10);
        const session = await e2e.ok('create_notes_session', { input: { clientId: client.id, type: 'Follow-up', date: day } });
        expected.push(session);
      }
    }
    for (const session of expected.slice(0, ARCHIVED)) await e2e.ok('archive_session', { input: { id: session.id } });
  });
  const active = SESSIONS - ARCHIVED;

  await check('after a restart the dashboard shows its recent sessions before the list', async () => {
    await e2e.quitApp();
    await e2e.openApp();
    await waitScreen('dashboard', 120000);
    await waitOn('the recent sessions', () => e2e.run(`return document.querySelectorAll('#screen .session-row').length === 7;`));
    await screenshot('dashboard');
  });

  await check('the sessions screen draws the rows in view, each with its place in the whole list', async () => {
    await click('a[href="/sessions"]');
    await waitScreen('sessions');
    const first = await waitOn('the first rows', async () => ((await drawn())?.rows.length ? drawn() : null));
    assert.equal(first.count, active);
    assert.ok(first.rows.length < active / 2, `only the rows in view are drawn: ${first.rows.length}`);
    assert.deepEqual(first.rows.map((r) => r.at), first.rows.map((_, i) => i + 1), 'the rows from the first, in order');
    assert.ok(first.rows.every((r) => r.of === active), 'every row counts the whole list');
    await screenshot('sessions-first-rows');
  });

  await check('the keys move from row to row, to the end and back, drawing the rows they reach', async () => {
    await e2e.run(`document.querySelector('#screen li[data-index="0"] a').focus(); return true;`);
    await press(KEY.down);
    await waitOn('the second row focused', async () => (await drawn()).focused === 2);
    await press(KEY.end);
    await waitOn('the last row focused', async () => (await drawn()).focused === active);
    await press(KEY.up);
    await waitOn('the row before it focused', async () => (await drawn()).focused === active - 1);
    await press(KEY.home);
    await waitOn('the first row focused', async () => (await drawn()).focused === 1);
  });

  await check('a focused row scrolled far out of view stays drawn and focused; the keys go on from it', async () => {
    const end = await scrollToEnd(active);
    assert.ok(end, 'the list scrolled to its end');
    const now = await drawn();
    assert.equal(now.focused, 1, 'the first row keeps the focus');
    assert.deepEqual(now.rows.filter((r) => r.at < active / 2).map((r) => r.at), [1], 'only the focused row is drawn away from the end');
    assert.ok(now.rows.every((r) => r.of === active), 'every drawn row counts the whole list');
    const height = await e2e.run(`const list = document.querySelector('#screen ul[data-rows]');
      const row = list.querySelector(':scope > li[data-index]').getBoundingClientRect().height;
      return { list: list.getBoundingClientRect().height, row, rows: row * Number(list.dataset.rows) };`);
    assert.ok(Math.abs(height.list - height.rows) < height.row / 2, `the list keeps its whole height: ${JSON.stringify(height)}`);
    await press(KEY.down);
    await waitOn('the second row focused', async () => (await drawn()).focused === 2);
  });

  await check('scrolled to its end the list draws its oldest session, which opens', async () => {
    const last = await scrollToEnd(active);
    const oldestActive = expected.slice(ARCHIVED).sort((a, b) => a.date.localeCompare(b.date))[0];
    assert.equal(last.id, oldestActive.id);
    await screenshot('sessions-end');
    await click(`#screen li[data-session="${last.id}"] a.session-link`);
    await waitScreen('session');
    assert.equal(await e2e.run(`return document.getElementById('screen').dataset.session;`), last.id);
  });

  await check('the archive draws its rows the same way; its last session restores', async () => {
    await click('a[href="/archive"]');
    await waitScreen('archive');
    const first = await waitOn('the archived rows', async () => ((await drawn())?.rows.length ? drawn() : null));
    assert.equal(first.count, ARCHIVED);
    const last = await scrollToEnd(ARCHIVED);
    await screenshot('archive-end');
    await click(`#screen li[data-session="${last.id}"] .row-actions button`);
    await waitOn('one fewer archived', async () => (await drawn())?.count === ARCHIVED - 1);
    const restored = await e2e.ok('get_session', { input: { id: last.id } });
    assert.equal(restored.archived, false);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
