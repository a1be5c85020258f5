// End-to-end: a build configured without an identity provider (the test build's issuer set empty)
// starts the real `talvorin --automation`, and its sign-in card says that it has no sign-in service,
// with nothing to press; the account commands answer the same sentence instead of failing the start.
import assert from 'node:assert/strict';

import { E2E } from './app_session.mjs';

const e2e = await E2E.start({ env: { TALVORIN_OIDC_ISSUER: '' } });
const invoke = (...a) => e2e.invoke(...a);
const { screen, text, waitOn, waitScreen } = e2e.page;
const noService = 'This build of Talvorin has no sign-in service. It must be built with an identity provider ' +
  '(TALVORIN_OIDC_ISSUER) before anyone can sign in.';
const disabled = (css) => e2e.run('return document.querySelector(arguments[0])?.disabled ?? null;', [css]);

try {
  await e2e.openApp();

  await check('the sign-in card says the build has no sign-in service, with sign-in disabled', async () => {
    await waitScreen('sign-in');
    await waitOn('the no-service sentence', async () => (await text('#no-sign-in-service')) === noService);
    assert.equal(await disabled('#sign-in'), true);
    assert.equal(await disabled('#create-account'), true);
    await e2e.page.screenshot('no-sign-in-service');
  });

  await check('the account commands answer that nobody can sign in', async () => {
    assert.deepEqual(await invoke('account_status'), { value: { status: 'unavailable', message: noService } });
    assert.deepEqual(await invoke('start_sign_in', { input: { intent: 'signIn' } }),
      { error: { code: 'validation', message: noService } });
    assert.deepEqual(await invoke('reopen_sign_in_page'), { error: { code: 'validation', message: noService } });
    assert.deepEqual(await invoke('cancel_sign_in'), { value: { status: 'unavailable', message: noService } });
    assert.deepEqual(await invoke('bootstrap_workspace'), {
      error: { code: 'account_required', message: "Sign in to open this computer's workspace." } });
    assert.equal(await screen(), 'sign-in');
  });
} catch (error) {
  await e2e.finish(error);
}
await e2e.finish();

function check(name, body) { return e2e.check(name, body); }
