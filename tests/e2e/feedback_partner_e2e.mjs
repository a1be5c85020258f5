// Feedback and the partner programme through the page, on the real `talvorin --automation` under
// WebDriver against the development server's feedback and partner services: sign in through the test
// identity provider, send an anonymous message and one that allows a reply from the help screen, see a
// rate limit worded on the page, read the partner programme in settings, put its invitation away, and
// fill in the application form, which the page seals to the development team's key: the server opens
// it, and nothing else it received holds the answers in the clear. Nothing of the workspace (a client
// whose name is a marker word) may reach what the services received.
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

const applications = () => {
  const dir = join(received, 'partners');
  return existsSync(dir) ? readdirSync(dir).filter((name) => name.startsWith('application-'))
    .map((name) => JSON.parse(readFileSync(join(dir, name), 'utf8'))) : [];
};
const ANSWERS = { name: 'Robin Vale', practice: 'Harbour Counselling', reason: 'I would like to help shape the session notes.' };

// A hand-made envelope of the form the desktop forwards (it cannot be opened; the desktop refuses or
// the server answers before opening).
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
    // The kinds of message sit on one row, "Other" as well, in the narrow card.
    const rows = await e2e.run(`return [...document.querySelectorAll('[role=radiogroup][aria-label="Kind of message"] [role=radio]')]
      .map((b) => { const words = document.createRange(); words.selectNodeContents(b);
        return { label: b.textContent, top: b.getBoundingClientRect().top, lines: words.getClientRects().length }; });`);
    assert.deepEqual(rows.map((r) => r.label), ['Feedback', 'Bug', 'Suggestion', 'Other']);
    assert.equal(new Set(rows.map((r) => r.top)).size, 1, JSON.stringify(rows));
    assert.ok(rows.every((r) => r.lines === 1), JSON.stringify(rows));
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

  await e2e.check('the activity log names each message sent by its kind and reply', async () => {
    await click('a[href="/settings"]');
    await waitScreen('settings');
    await click('#settings-security');
    const labels = () => e2e.run(`return [...document.querySelectorAll('.activity-row strong')].map((e) => e.textContent);`);
    const shown = await waitOn('the two sends', async () => {
      const now = await labels();
      return now.includes('Anonymous feedback sent') && now.includes('Feedback sent with contact details') ? now : undefined;
    });
    assert.ok(!shown.some((label) => /anonymous sent|contact sent/i.test(label)), shown.join(' | '));
    await screenshot('activity-log-feedback');
    await e2e.page.appearance('Dark');
    await click('#settings-security');
    await waitOn('the two sends in the dark', async () => (await labels()).includes('Anonymous feedback sent'));
    await screenshot('activity-log-feedback-dark');
    await e2e.page.appearance('Light');
    await click('a[href="/help"]');
    await waitScreen('help');
  });

  await e2e.check('a rate limit is worded on the page with its wait', async () => {
    await e2e.providerFault({ serviceReply: { status: 429, body: '{"code":"rate_limited"}', headers: { 'Retry-After': '120' } } });
    await type('#feedback-subject', 'Again');
    await type('#feedback-message', 'One more.');
    await click('#feedback-send');
    await waitOn('the limit', async () => (await text('#feedback-error'))?.includes('2 minutes'));
    await screenshot('feedback-rate-limited');
    const refused = await e2e.invoke('send_feedback', { input: { kind: 'bug', subject: ' ', message: 'x', allowContact: false } });
    assert.deepEqual(refused.error, { code: 'invalid', message: 'Give a subject of up to 120 characters and a message of up to 5,000, without special control characters.' });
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

  await e2e.check('the application form words a missing answer beside its field and sends nothing', async () => {
    await click('#partner-apply');
    await waitOn('the application form', async () => (await text('#partner-apply-form')) !== null);
    // The form starts from the name the account gives.
    assert.equal(await e2e.page.value('#partner-name'), users.alex.name);
    await screenshot('partners-apply-prefilled');
    await click('#partner-name');
    await e2e.page.chord('\uE009', 'a');
    await e2e.page.keys('\uE003');
    await waitOn('the name field emptied', async () => (await e2e.page.value('#partner-name')) === '');
    await type('#partner-practice', ANSWERS.practice);
    await click('#partner-apply-send');
    await waitOn('the name refusal', async () => (await text('#partner-name-error'))?.includes('Enter your name.'));
    assert.ok((await text('#partner-reason-error'))?.includes('why you would like to join'));
    assert.deepEqual(applications(), []);
  });

  await e2e.check('a filled-in application is sealed on the page, and only the server opens it', async () => {
    await type('#partner-name', ANSWERS.name);
    await waitOn('the name refusal gone', async () => (await text('#partner-name-error')) === null);
    assert.ok((await text('#partner-reason-error'))?.includes('why you would like to join'));
    await type('#partner-reason', ANSWERS.reason);
    await screenshot('partners-apply-filled');
    // A roster without a usable key is worded at the form, and nothing is sealed to it.
    await e2e.providerFault({ serviceReply: { status: 200, body: '{"teamId":"development-team","keys":[]}' } });
    await click('#partner-apply-send');
    await waitOn('the roster refusal', async () => (await text('#partner-apply-error'))?.includes("team key can't be used"));
    assert.deepEqual(applications(), []);
    await click('#partner-apply-send');
    await waitOn('the received state', async () => (await text('#partner-state'))?.includes('was received'));
    // One sentence says the application went, with its day; nothing beside it says so again.
    assert.match(await text('#partner-state'), /^Your application was received\. Applied on .+\.$/);
    assert.deepEqual(await e2e.run(`return [...document.querySelectorAll('#partners .card-body > *')]
      .filter((e) => e.id !== 'partner-state' && /application was|was sent|already applied/i.test(e.textContent)).map((e) => e.textContent);`), []);
    await screenshot('partners-applied');
    await e2e.page.appearance('Dark');
    await click('#settings-partners');
    await waitOn('the received state in the dark', async () => (await text('#partner-state'))?.includes('was received'));
    await screenshot('partners-applied-dark');
    await e2e.page.appearance('Light');
    await click('#settings-partners');
    await waitOn('the received state again', async () => (await text('#partner-state'))?.includes('was received'));
    const [kept] = applications();
    assert.deepEqual(kept.opened, ANSWERS);
    const { subject } = await e2e.ok('partner_preferences');
    assert.equal(kept.sealed.team.context.author, subject);
    assert.equal(kept.sealed.team.enc.length, 1494);
    const sealed = JSON.stringify(kept.sealed);
    for (const answer of Object.values(ANSWERS)) assert.ok(!sealed.includes(answer), 'an answer travelled in the clear');
    for (const file of everythingReceived().filter((text) => !text.includes('"opened"'))) {
      assert.ok(!file.includes(ANSWERS.reason), 'an answer was kept outside the opened application');
    }
  });

  await e2e.check('the desktop refuses an envelope of another author, and a second application is already applied', async () => {
    const { subject } = await e2e.ok('partner_preferences');
    const other = await e2e.invoke('submit_partner_application', { input: envelope('someone-else') });
    assert.deepEqual(other.error, { code: 'refused', message: 'The partner programme did not accept this request.' });
    const again = await e2e.invoke('submit_partner_application', { input: envelope(subject) });
    assert.deepEqual(again.error, { code: 'already_applied', message: 'You have already applied.', status: 'received' });
    assert.equal((await e2e.ok('partner_preferences')).invitation, 'sent');
    assert.equal(applications().length, 1);
    await click('#settings-account');
    await click('#settings-partners');
    await waitOn('the received application', async () => (await text('#partner-state'))?.includes('was received'));
    assert.equal(await e2e.run(`return document.getElementById('partner-apply') === null;`), true);
    // The state line says it was received: that it was sent from here is not said beside it.
    assert.equal(await e2e.run(`return document.getElementById('partner-sent');`), null);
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
