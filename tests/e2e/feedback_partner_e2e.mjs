// Feedback and the partner programme through the page, on the real `talvorin --automation` under
// WebDriver against the development server's feedback and partner services: sign in through the test
// identity provider, send an anonymous message and one that allows a reply from the help screen, see a
// rate limit worded on the page, read the partner programme in settings, put its invitation away and
// submit a sealed application. Nothing of the workspace (a client whose name is a marker word) may
// reach what the services received.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { E2E, users, waitFor } from './app_session.mjs';

const MARKER = 'Quillfeather';

const e2e = await E2E.start({ provider: true });
const { click, type, text, waitOn, waitScreen, screenshot } = e2e.page;
const received = join(e2e.folder, 'provider', 'services');

// Every file the development services kept, read as text.
function everythingReceived(dir = received) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? everythingReceived(path) : [readFileSync(path, 'utf8')];
  });
}
const messages = () => (existsSync(join(received, 'feedback'))
  ? readdirSync(join(received, 'feedback')).map((name) => JSON.parse(readFileSync(join(received, 'feedback', name), 'utf8')))
  : []);

// An application envelope of the form the desktop forwards, for the signed-in owner.
function envelope(subject) {
  return {
    id: 'application-e2e', teamKeyId: 'development-team-key-1',
    team: { v: 2, alg: 'HPKE-XWING-SHA256-A256GCM', keyId: 'development-team-key-1', enc: 'A'.repeat(1494),
      ct: 'B'.repeat(96),
      context: { space: 'application', thread: 'application-e2e', entity: 'application-e2e', kind: 'application',
        author: subject, role: 'applicant' } },
  };
}

try {
  await e2e.openApp();

  await e2e.check('signed in, with a client whose name must never leave the computer', async () => {
    await waitScreen('sign-in');
    e2e.useAccount(users.alex);
    await click('#sign-in');
    await waitScreen('dashboard', 120000);
    await e2e.createClient(`${MARKER} Ashdown`);
  });

  await e2e.check('an anonymous message is sent from the help screen', async () => {
    await click('a[href="/help"]');
    await waitScreen('help');
    await waitOn('the feedback form', async () => (await text('#feedback-privacy'))?.includes('0.1.4'));
    await type('#feedback-subject', 'Exports');
    await type('#feedback-message', 'The export dialog could be clearer.');
    await screenshot('feedback-filled');
    await click('#feedback-send');
    await waitOn('the thank-you', async () => (await text('#feedback-sent'))?.includes('Your message was sent'));
    await screenshot('feedback-sent');
    const [first] = messages();
    assert.equal(first.replyTo, null);
    assert.deepEqual({ ...first.message, app: undefined }, { kind: 'feedback', subject: 'Exports',
      message: 'The export dialog could be clearer.', allowContact: false, app: undefined });
    assert.equal(first.message.app.version, '0.1.4');
  });

  await e2e.check('a message that allows a reply names the account to answer', async () => {
    await type('#feedback-subject', 'Reply wanted');
    await type('#feedback-message', 'Please write back.');
    await click('#feedback-contact');
    await click('#feedback-send');
    await waitOn('the reply address', async () => (await text('#feedback-sent'))?.includes(users.alex.user));
    await waitFor('both messages kept', () => messages().length === 2);
    assert.ok(messages().some((m) => m.replyTo === users.alex.user && m.message.allowContact));
  });

  await e2e.check('a rate limit is worded on the page with its wait', async () => {
    await e2e.providerFault({ serviceReply: { status: 429, body: '{"code":"rate_limited"}', headers: { 'Retry-After': '120' } } });
    await type('#feedback-subject', 'Again');
    await type('#feedback-message', 'One more.');
    await click('#feedback-send');
    await waitOn('the limit', async () => (await text('#feedback-error'))?.includes('2 minutes'));
    await screenshot('feedback-rate-limited');
    const refused = await e2e.invoke('send_feedback', { input: { kind: 'bug', subject: ' ', message: 'x', allowContact: false } });
    assert.deepEqual(refused.error, { code: 'invalid' });
  });

  await e2e.check('the partner programme shows no application and its invitation can be put away', async () => {
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-partners');
    await waitOn('the application state', async () => (await text('#partner-state'))?.includes('not applied'));
    await screenshot('partners-invited');
    await click('#partner-dismiss');
    await waitOn('the invitation gone', () => e2e.run(`return document.getElementById('partner-invitation') === null;`));
    const preferences = await e2e.ok('partner_preferences');
    assert.equal(preferences.invitation, 'dismissed');
    const roster = JSON.parse(await e2e.ok('partner_team'));
    assert.equal(roster.teamId, 'development-team');
  });

  await e2e.check('a sealed application is submitted once, and the invitation is then marked sent', async () => {
    const { subject } = await e2e.ok('partner_preferences');
    const other = await e2e.invoke('submit_partner_application', { input: envelope('someone-else') });
    assert.deepEqual(other.error, { code: 'refused' });
    const accepted = await e2e.ok('submit_partner_application', { input: envelope(subject) });
    assert.equal(accepted.state, 'received');
    const again = await e2e.invoke('submit_partner_application', { input: envelope(subject) });
    assert.deepEqual(again.error, { code: 'already_applied', status: 'received' });
    assert.equal((await e2e.ok('partner_preferences')).invitation, 'sent');
    await click('#settings-account');
    await click('#settings-partners');
    await waitOn('the received application', async () => (await text('#partner-state'))?.includes('was received'));
    await screenshot('partners-received');
  });

  await e2e.check('nothing the services received carries the workspace', async () => {
    const everything = everythingReceived();
    assert.ok(everything.length >= 3);
    for (const file of everything) assert.ok(!file.includes(MARKER), 'a marker word reached a service');
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();
