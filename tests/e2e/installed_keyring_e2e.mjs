// End-to-end through the installed release: a release made by scripts/package from an optimised build
// (TALVORIN_RELEASE_BUILD: its folder, holding talvorin, talvorin-speech and talvorin-release-sign),
// installed by scripts/install into the test's own home and started through its launcher
// (~/.local/bin/talvorin) under WebDriver, on a keyring the session left locked and no prompt to show:
// the start says what unlocks it; with the desktop's prompter running, Try again shows the keyring's
// own prompt and its password lets the start go on, to the sign-in card of a new workspace.
// Without a release build it skips: the suite builds none (a first one took 44 minutes on two cores).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { E2E, SKIP, displayShot, waitFor, xdotool } from './app_session.mjs';

const release = process.env.TALVORIN_RELEASE_BUILD;
if (!release || !existsSync(join(release, 'CMakeCache.txt'))) {
  console.log('e2e: no release build (TALVORIN_RELEASE_BUILD); skipped');
  process.exit(SKIP);
}
const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const find = (name) => execFileSync('find', [release, '-name', name, '-type', 'f', '-perm', '-u+x', '-not', '-path', '*/CMakeFiles/*'],
  { encoding: 'utf8' }).split('\n')[0];

// The release, signed with keys of this test's own, as scripts/package makes one.
const made = mkdtempSync(join(tmpdir(), 'talvorin-installed-'));
process.on('exit', () => rmSync(made, { recursive: true, force: true }));
execFileSync(find('talvorin-release-sign'), ['keygen', join(made, 'keys')], { stdio: ['ignore', 'ignore', 'inherit'] });
const version = execFileSync(find('talvorin'), ['--version'], { encoding: 'utf8' }).trim().replace(/^talvorin /, '');
execFileSync(join(source, 'scripts', 'package'), [release, join(made, 'keys'), version, 'https://releases.invalid', join(made, 'out')],
  { stdio: ['ignore', 'ignore', 'inherit'] });
const folder = join(made, 'out', `v${version}`, 'linux-x86_64');
const bundle = join(folder, readdirSync(folder).find((name) => name.endsWith('.tar.gz')));

const e2e = await E2E.start();
const check = (name, body) => e2e.check(name, body);
const { click, text, waitScreen, screenshot } = e2e.page;
const bus = { ...process.env, DBUS_SESSION_BUS_ADDRESS: e2e.state.env.DBUS_SESSION_BUS_ADDRESS };
const launcher = join(e2e.home, '.local', 'bin', 'talvorin');

try {
  await check('scripts/install puts the release and its launcher in the home', async () => {
    execFileSync(join(source, 'scripts', 'install'), [bundle], { env: { ...e2e.state.env }, stdio: ['ignore', 'ignore', 'inherit'] });
    assert.ok(existsSync(launcher), launcher);
    assert.equal(execFileSync(launcher, ['--version'], { encoding: 'utf8' }).trim(), `talvorin ${version}`);
  });

  await check('on a keyring the session left locked, with no prompt to show, the installed app says what unlocks it', async () => {
    execFileSync('dbus-send', ['--session', '--dest=org.freedesktop.secrets', '--print-reply', '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login'], { env: bus, stdio: 'ignore' });
    await e2e.openApp({ binary: launcher });
    await waitScreen('start-error', 60000);
    assert.equal(await text('#screen .callout'), 'Unlock your login keyring (Passwords and Keys), then select Try again.');
    assert.equal(await text('#start-retry'), 'Try again');
    await screenshot('installed-keyring-locked');
  });

  await check('Try again shows the keyring\'s own prompt, and its password lets the installed app start', async () => {
    const prompter = spawn('/usr/libexec/gcr-prompter', [], { env: { ...e2e.state.env }, stdio: 'ignore' });
    try {
      await waitFor('the prompter on the bus', () => spawnSync('dbus-send', ['--session', '--print-reply=literal',
        '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
        'string:org.gnome.keyring.SystemPrompter'], { env: bus, encoding: 'utf8' }).stdout.includes('true'));
      await click('#start-retry');
      const prompt = await waitFor('the keyring\'s prompt', async () =>
        (await xdotool(e2e.state.display, ['search', '--onlyvisible', '--name', 'Unlock'])).split(/\s+/).filter(Boolean)[0], 60000);
      displayShot(e2e, 'installed-keyring-unlock-prompt');
      await xdotool(e2e.state.display, ['windowfocus', '--sync', prompt]);
      await xdotool(e2e.state.display, ['type', '--delay', '20', 'talvorin-test']);
      await xdotool(e2e.state.display, ['key', 'Return']);
      // A new workspace: its key is made in the keyring, then the sign-in card asks who is there.
      await waitScreen('sign-in', 120000);
      await screenshot('installed-keyring-unlocked');
    } finally {
      prompter.kill();
    }
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
