// End-to-end: the real application is killed (SIGKILL) inside the token refresh that each start runs
// once its workspace opens: at a random moment of the first 250 ms after the page shows the
// workspace, whether it opened at the start, right after a sign-in or after the PIN; first with the
// app lock off, then with a PIN. A kill after the provider replaced the refresh token but before the
// keyring kept the new one leaves the old one, which the provider refuses at the next start: that
// start signs the clinician out behind the page. After every restart the page, followed as the
// clinician would, reaches a screen that opens the workspace (the dashboard, the sign-in card, or the
// PIN's own lock) and opens it there. After a kill that may have cut a replaced token, the next
// start is watched to its end instead: a refused refresh ends at the sign-in card, never at a lock
// that cannot open, and signing in again opens the same workspace. In each half one start first
// ends itself right after the provider answered its refresh (a test build's crash point), so that
// case is there whatever the random kills hit. The figures are printed at the end.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { E2E, accountPasswordService, answerPasswordDialog, modelsNotServed, waitFor } from './app_session.mjs';

// Kills inside the refresh window in all; a longer soak raises TALVORIN_REFRESH_KILLS.
const KILLS = Number(process.env.TALVORIN_REFRESH_KILLS ?? 52);
const WINDOW_MS = 250;
const PIN = '86420975';
const ACCOUNT_PASSWORD = 'refresh-otter-3318';
const CLIENT = 'Robin Example';

const own = mkdtempSync(join(tmpdir(), 'talvorin-refresh-'));
process.on('exit', () => rmSync(own, { recursive: true, force: true }));
process.env.TALVORIN_TEST_PAM_CONFIG_DIR = accountPasswordService(own, ACCOUNT_PASSWORD);
// No model work in the background: a refused grant's sign-out waits for none.
modelsNotServed();

const e2e = await E2E.start({ provider: true });
const page = e2e.page;
const figures = { kills: 0, watched: 0, refused: 0, cardFirst: 0, signOuts: 0, locksPassed: 0, cutAtAnswer: 0 };
// In-window kills by how the workspace opened: 'start', 'signIn' or 'pin', with and without the lock.
const byWay = {};

// The screens a start rests on before the workspace opens; the others pass by themselves.
const RESTING = ['sign-in', 'locked', 'dashboard', 'start-error', 'vault'];
const resting = () => waitFor('a screen that opens the workspace', async () => {
  const shown = await page.screen().catch(() => null);
  return RESTING.includes(shown) ? shown : false;
}, 180000, 20);

const messages = () => e2e.run(
  `return [...document.querySelectorAll('.field-error, .callout')].map((e) => e.textContent).join(' | ');`);

// Follows the page from where it is until it shows the workspace, as the clinician would: the
// sign-in card is signed in through, the PIN's lock is unlocked with the PIN. Without an app lock a
// lock may show only while a sign-out passes; it must give way by itself. Returns how the workspace
// opened: 'start', 'signIn' or 'pin' (the last step before it showed), and whether the sign-in card
// it signed in through came after the provider refused a refresh of this start (`before`: the
// provider's counts before it): a refused refresh's sign-out may show the card before the page has
// shown the workspace.
async function follow(withPin, before = null) {
  let way = 'start';
  let afterRefusal = false;
  let tries = 0;
  for (;;) {
    const shown = await resting();
    if (shown === 'dashboard') return { way, afterRefusal };
    if (tries >= 12) {
      const state = { status: await e2e.invoke('account_status'), lock: await e2e.invoke('app_lock_status'),
        opening: await e2e.invoke('bootstrap_workspace') };
      assert.fail(`the workspace stayed closed on ${shown}: ${await messages()}; ${JSON.stringify(state)}`);
    }
    tries += 1;
    if (shown === 'start-error' || shown === 'vault') assert.fail(`the start showed ${shown}: ${await messages()}`);
    if (shown === 'sign-in') {
      if (before && (await e2e.providerRefreshes()).rejected > before.rejected) afterRefusal = true;
      await page.click('#sign-in');
      await page.waitOn('the sign-in to start', async () => (await page.screen()) !== 'sign-in' || (await messages()) !== '');
      way = 'signIn';
    } else if (!withPin) {
      // No app lock is set: this lock only covers a sign-out the desktop runs, and leaves with it.
      await page.waitOn('the lock without an app lock to give way', async () => (await page.screen()) !== 'locked', 180000);
      figures.locksPassed += 1;
    } else {
      // A lock that covers a sign-out may give way while the PIN is typed: the screen is looked at again.
      const typed = await page.type('#unlock-secret', PIN)
        .then(() => page.click('.lock-card button[type="submit"]')).then(() => true, () => false);
      if (typed) {
        await page.waitOn('the unlock to answer', async () =>
          (await page.screen()) !== 'locked' || Boolean(await page.find('#unlock-error').catch(() => null)));
        way = 'pin';
      }
    }
  }
}

// The workspace answers commands and holds what it held.
async function workspaceHolds() {
  const clients = await waitFor('the workspace to take commands', async () => {
    const reply = await e2e.invoke('list_clients');
    return reply.value?.clients;
  }, 60000, 100);
  assert.ok(clients.some((c) => c.name === CLIENT), `the client is there: ${JSON.stringify(clients.map((c) => c.name))}`);
}

// A PIN, set once the account password is confirmed; again after a sign-out took the lock away.
async function ensurePin() {
  const status = await e2e.ok('app_lock_status');
  if (status.method === 'pin') return;
  await e2e.startCommand('set', 'set_app_lock', { input: { method: 'pin', newSecret: PIN, currentSecret: null,
    biometric: false, idleMinutes: 60 } });
  await answerPasswordDialog(e2e, ACCOUNT_PASSWORD);
  assert.deepEqual(await e2e.outcome('set'), { value: null });
}

const answered = (r) => r.granted + r.rejected;

// A start followed past its token refresh (`before`: the provider's counts before it began;
// `followed`: what following it to the workspace met). A refused refresh signs the clinician out
// once the start's work allows: the page ends at the sign-in card, and signing in opens the same
// workspace, holding what it held. Returns the counts.
async function watchedToItsEnd(withPin, before, followed) {
  const after = await e2e.providerRefreshAnswered(before);
  if (after.rejected > before.rejected) {
    figures.refused += 1;
    // The card may have come before the workspace showed, and been signed in through on the way.
    if (followed.afterRefusal) {
      figures.cardFirst += 1;
    } else {
      await page.waitScreen('sign-in', 180000);
      if (figures.refused - figures.cardFirst === 1) await page.screenshot('sign-in-after-a-refused-refresh');
      await follow(withPin);
    }
  }
  await workspaceHolds();
  return after;
}

// A start that ends itself once the provider has answered its refresh, before the keyring keeps the
// new token: the next start's refresh is refused.
async function cutAtTheAnswer(withPin) {
  const armed = join(e2e.folder, 'crash-at');
  writeFileSync(armed, 'refresh-answered');
  try {
    await e2e.openApp();
    // The page is followed to the workspace until the application ends by itself, which may be at
    // any moment once the workspace has opened.
    await waitFor('the application to end at the answered refresh', async () => {
      if (e2e.appPids().length === 0) return true;
      const shown = await page.screen().catch(() => null);
      if (shown === 'sign-in') await page.click('#sign-in').catch(() => {});
      if (shown === 'locked' && withPin && (await page.value('#unlock-secret').catch(() => null)) === '') {
        await page.type('#unlock-secret', PIN).catch(() => {});
        await page.click('.lock-card button[type="submit"]').catch(() => {});
      }
      return false;
    }, 120000, 50);
  } finally {
    rmSync(armed, { force: true });
  }
  await e2e.quitApp();
  figures.cutAtAnswer += 1;
}

try {
  await e2e.openApp();
  await page.waitScreen('sign-in');
  await page.signIn();
  assert.ok((await e2e.createClient(CLIENT)).id);
  await e2e.killApp();

  let withPin = false;
  let watchNext = true;
  let cutJustNow = false;
  let round = 0;
  while (figures.kills < KILLS) {
    round += 1;
    const half = !withPin && figures.kills >= KILLS / 2;
    if (figures.cutAtAnswer === (withPin ? 1 : 0) && figures.kills >= (withPin ? KILLS / 2 + 1 : 1)) {
      await e2e.check(`a start cut right after the provider answered its refresh (${withPin ? 'PIN' : 'no app lock'})`,
        () => cutAtTheAnswer(withPin));
      watchNext = true;
      cutJustNow = true;
    }
    const watch = watchNext || half;
    const before = await e2e.providerRefreshes();
    await e2e.check(`start ${round} (${withPin ? 'PIN' : 'no app lock'}, ${watch ? 'watched' : 'killed in the refresh'})`, async () => {
      await e2e.openApp();
      const followed = await follow(withPin, before);
      const { way } = followed;
      if (!watch) {
        // The page shows the workspace as the bootstrap that starts the refresh replies.
        await delay(Math.floor(Math.random() * WINDOW_MS));
        await e2e.killApp();
        figures.kills += 1;
        const key = `${way}${withPin ? ' (PIN)' : ''}`;
        byWay[key] = (byWay[key] ?? 0) + 1;
        // The provider answered a refresh of this run: the keyring may still hold the token it
        // replaced. Some other starts are watched too, and may end with a sign-out (below).
        watchNext = answered(await e2e.providerRefreshes()) > answered(before) || Math.random() < 1 / 6;
        return;
      }
      figures.watched += 1;
      const after = await watchedToItsEnd(withPin, before, followed);
      assert.ok(!cutJustNow || after.rejected > before.rejected, 'the start after the cut has its refresh refused');
      if (half) {
        await ensurePin();
        withPin = true;
      } else if (withPin) {
        await ensurePin();
      }
      // Now and then the clinician signs out, so that the next start's refresh follows a sign-in.
      if (Math.random() < 1 / 2) {
        const out = await e2e.signOut();
        assert.deepEqual(out, { value: { status: 'signedOut' } });
        figures.signOuts += 1;
      }
      await e2e.killApp();
      watchNext = false;
    });
    cutJustNow = false;
    if (e2e.results.some(([, passed]) => !passed)) break;
  }

  const failed = () => e2e.results.some(([, passed]) => !passed);
  // A failed start is left as it failed: its screen and messages are in its line above.
  if (!failed()) {
    await e2e.check('the last start opens the workspace with everything in it', async () => {
      // The last kill may have cut a replaced token too, so this start is watched to its end.
      const before = await e2e.providerRefreshes();
      await e2e.openApp();
      const followed = await follow(withPin, before);
      await watchedToItsEnd(withPin, before, followed);
      assert.equal((await e2e.ok('verify_audit_log')).state, 'verified');
    });
  }
  console.log(`e2e: refresh crash figures: ${figures.kills} kills inside the refresh window ` +
    `(${JSON.stringify(byWay)}), ${figures.watched} starts watched to their end, ${figures.refused} refreshes ` +
    `refused after a kill (${figures.cardFirst} of them signed out before the workspace showed), ` +
    `${figures.locksPassed} locks passed during a sign-out, ${figures.signOuts} sign-outs by hand, ` +
    `${figures.cutAtAnswer} starts cut at the provider's answer`);
  if (!failed()) {
    assert.equal(figures.cutAtAnswer, 2, 'a start cut at the answer in each half');
    assert.ok(figures.kills >= KILLS, 'every kill was placed');
  }
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
