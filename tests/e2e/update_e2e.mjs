// An update as a clinician meets it, on the real `talvorin --automation` under WebDriver: signed in
// through the test identity provider, a check finds a newer release on a release host of the test's
// own, the banner offers it, Install downloads and verifies it, the confirmation dialog asks, and
// "Install and restart" installs it beside the running version and starts the new one (which here
// only notes that it ran), with the install's own file modes. The unfinished files a killed install
// left before this start are removed and told once.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { E2E, modelsNotServed, users, waitFor } from './app_session.mjs';
import { startReleaseHost } from './release_host.mjs';

const VERSION = '9.0.0';
const own = mkdtempSync(join(tmpdir(), 'talvorin-update-'));
const root = join(own, 'lib');
const marker = join(own, 'restarted');
modelsNotServed();
const host = await startReleaseHost(VERSION);
const e2e = await E2E.start({ provider: true,
  env: { ...host.env, TALVORIN_INSTALL_ROOT: root, TALVORIN_RESTART_MARKER: marker } });
const { click, text, waitOn, waitScreen, screenshot } = e2e.page;
const dialogButton = (label) => e2e.run(`const button = [...document.querySelectorAll('dialog[open] button')]
  .find((b) => b.textContent.trim() === arguments[0]); button?.click(); return Boolean(button);`, [label]);

// What an install killed part-way leaves beside the running version.
mkdirSync(join(root, '.staging-8.9.0', 'bin'), { recursive: true });
writeFileSync(join(root, '.staging-8.9.0', 'bin', 'talvorin'), 'partial');
writeFileSync(join(root, '.bundle-8.9.0.tar.gz'), 'partial', { mode: 0o600 });

try {
  await e2e.openApp();

  await e2e.check('signed in, a check from the settings finds the release and the banner offers it', async () => {
    await waitScreen('sign-in');
    e2e.useAccount(users.alex);
    await click('#sign-in');
    await waitScreen('dashboard', 120000);
    await waitOn('the recovery notice', async () => (await text('#recovery-notice')) ===
      'An update did not finish installing; its unfinished files were removed. Check for updates to install it again.');
    assert.deepEqual(readdirSync(root), []);
    assert.deepEqual(await e2e.invoke('take_recovery_notice'), { value: null });
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-updates');
    await waitOn('the updates section', async () => (await text('#update-status')) !== null);
    await click('#update-check');
    await waitOn('the check', async () => (await text('#update-status'))?.includes(`Talvorin ${VERSION} is available.`));
    const view = await e2e.ok('update_status');
    assert.equal(view.date, '2026-12-14 14:02:00.0 +00:00:00');
    await screenshot('update-settings');
    await waitOn('the offer', async () => (await text('#update-banner'))?.includes(`Talvorin ${VERSION} is available.`));
    await screenshot('update-offered');
  });

  await e2e.check('Install downloads and verifies it, and the dialog asks before installing', async () => {
    await click('#update-install');
    await waitOn('the confirmation dialog', () => e2e.run(
      `return document.querySelector('dialog[open]')?.textContent.includes('Install the update now?') ?? false;`), 120000);
    assert.ok(host.requests.some((path) => path.endsWith('.tar.gz')));
    assert.ok(host.requests.some((path) => path.endsWith('.tar.gz.pqsig')));
    assert.match(await text('#update-banner'), /waits for your answer/);
    await screenshot('update-confirmation');
  });

  await e2e.check('Install and restart installs the new version beside the old and starts it', async () => {
    assert.ok(await dialogButton('Install and restart'));
    await waitFor('the new version to start', () => existsSync(marker), 120000);
    assert.equal(readFileSync(marker, 'utf8').trim(), VERSION);
    assert.equal(readlinkSync(join(root, 'current')), VERSION);
    assert.ok(existsSync(join(root, VERSION, 'FILES.sha256')));
    const mode = (path) => statSync(join(root, VERSION, path)).mode & 0o7777;
    assert.deepEqual([mode('.'), mode('bin'), mode('bin/talvorin'), mode('share/version.txt'), mode('FILES.sha256')],
      [0o755, 0o755, 0o755, 0o644, 0o644]);
    assert.deepEqual(readdirSync(root).filter((name) => name.startsWith('.')), []);
  });
} catch (error) {
  await host.stop();
  rmSync(own, { recursive: true, force: true });
  await e2e.finish(error);
}
await host.stop();
rmSync(own, { recursive: true, force: true });
await e2e.finish();
