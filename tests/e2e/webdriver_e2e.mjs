// End-to-end: WebKit's WebDriver starts the real `talvorin` (automation flag) in a private state;
// the test drives the workspace page through the bridge, saves a screenshot of the window, and
// after the exit finds nothing the application wrote readable by other users.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

import { E2E, processesWithHome, readableByOthers, waitFor } from './app_session.mjs';

// The hand-off is checked with the splash's own minimum (an empty value shortens nothing).
const e2e = await E2E.start({ env: { TALVORIN_TEST_SPLASH_MINIMUM_MS: '' } });
const check = (name, body) => e2e.check(name, body);
const invoke = (...a) => e2e.invoke(...a);

try {
  await e2e.openApp();

  await check('the main page mounts with the bridge', async () => {
    await waitFor('the page shell', () => e2e.run(`return !!document.getElementById('screen')?.dataset.screen;`));
    // The stylesheet arrived with its type under the content security policy.
    assert.equal(await e2e.run(`return getComputedStyle(document.getElementById('screen')).display;`), 'flex');
  });

  await check('splash hands off to the workspace window', async () => {
    // The page reports ready on mount; the window appears once the splash had its 3 seconds.
    await waitFor('the workspace window', () => e2e.run(`return document.visibilityState === 'visible';`), 60000);
  });

  await check('commands answer through the bridge', async () => {
    assert.deepEqual(await invoke('license_window_epoch'), { value: 1 });
    assert.deepEqual(await invoke('complete_startup'), { value: null });
    assert.deepEqual(await invoke('set_license_window', { open: false, epoch: 1 }), { value: null });
  });

  await check('refusals reach the page as their error objects', async () => {
    assert.deepEqual(await invoke('set_recording_focus', { focused: true }), {
      error: { code: 'conflict', message: 'Start recording before opening the live transcript.' },
    });
    assert.deepEqual(await invoke('no_such_command'), {
      error: { code: 'not_available', message: 'This part of Talvorin is not available yet.' },
    });
    // Half a character is named as what it is, for the command that was named; it is made in the
    // page, so no transport on the way can mend it.
    const broken = await e2e.run(`return window.__TALVORIN_INTERNALS__.invoke('open_website',
        { url: 'https://example.org/' + String.fromCharCode(0xd800) }).then((value) => ({ value }), (error) => ({ error }));`);
    assert.deepEqual(broken, {
      error: { code: 'invalid_args', message: 'invalid args for command `open_website`: a text holds half of a '
        + 'character (an unpaired surrogate); nothing was changed' },
    });
    const invalid = await invoke('set_license_window', { open: true });
    assert.match(invalid.error.message, /^invalid args/);
    assert.equal(invalid.error.code, 'invalid_args');
    const bindings = [
      { action: 'about', shortcut: { code: 'KeyQ', key: 'Q', mod: true } },
      { action: 'settings', shortcut: { code: 'Comma', key: ',', mod: true } },
      { action: 'newSession', shortcut: { code: 'KeyN', key: 'N', mod: true } },
    ];
    assert.deepEqual(await invoke('configure_shortcuts', { bindings }), {
      error: { code: 'validation', message: 'This shortcut is reserved by the desktop.' },
    });
    bindings[0].shortcut = { code: 'KeyA', key: 'A', mod: true, shift: true };
    assert.deepEqual(await invoke('configure_shortcuts', { bindings }), { value: null });
  });

  await check('a screenshot of the workspace window is saved', async () => {
    await e2e.screenshot('main-window');
  });

  await check('the web view keeps its storage in the private folder', async () => {
    // Local storage is where the page keeps interface preferences.
    await e2e.run(`localStorage.setItem('talvorin-e2e', 'kept'); return true;`);
    const web = join(e2e.dataDir, 'web');
    await waitFor('local storage on disk', () => existsSync(web) &&
      readdirSync(web, { recursive: true }).some((path) => /localstorage/i.test(path)), 30000);
  });

  await e2e.close();
  await check('nothing the application wrote is readable by other users', async () => {
    await waitFor('the application and its web view to end', () => processesWithHome(e2e.home).length === 0, 60000);
    assert.deepEqual(readableByOthers(e2e.home), []);
    for (const shared of [join(e2e.home, '.local', 'share', 'talvorin'), join(e2e.home, '.cache', 'talvorin')]) {
      assert.equal(existsSync(shared), false, `${shared} exists`);
    }
    assert.equal(existsSync(join(e2e.dataDir, 'web')), true);
  });
  await e2e.finish();
} catch (error) {
  await e2e.finish(error);
}
