// Feedback and partner failures: each code is worded on the page, with the one fact it carries.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { normaliseError } from '../../ui/src/bridge.js';
import { feedbackFailure } from '../../ui/src/screens/feedback.jsx';
import { partnerFailure } from '../../ui/src/screens/settings/partners.jsx';

test('feedback failures name what to do, a rate limit with its wait', () => {
  const cases = [
    [{ code: 'rate_limited', retryAfterSeconds: 45 }, 'Try again in 45 seconds.'],
    [{ code: 'rate_limited', retryAfterSeconds: 600 }, 'Try again in 10 minutes.'],
    [{ code: 'offline' }, 'Check the internet connection'],
    [{ code: 'daily_limit' }, 'Try again tomorrow.'],
    [{ code: 'sign_in_required' }, 'Sign in again'],
    [{ code: 'invalid' }, 'up to 120 characters'],
    [{ code: 'unavailable' }, "can't be sent right now"],
    [{ code: 'unexpected' }, "can't be sent right now"],
  ];
  for (const [raw, words] of cases) {
    assert.ok(feedbackFailure(normaliseError(raw)).includes(words), JSON.stringify(raw));
  }
});

test('partner failures carry the state of an existing application', () => {
  assert.ok(partnerFailure(normaliseError({ code: 'already_applied', status: 'approved' })).includes('was approved'));
  assert.ok(partnerFailure(normaliseError({ code: 'desktop_update_required' })).startsWith('Update Talvorin'));
  assert.equal(partnerFailure(normaliseError({ code: 'account_changed' })),
    'These partner settings were opened for another account. Open Settings again and try again.');
  assert.ok(partnerFailure(normaliseError({ code: 'sign_in_required' })).includes('signed in'));
  assert.ok(partnerFailure(normaliseError({ code: 'refused' })).includes('did not accept'));
});
