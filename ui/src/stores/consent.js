// A session's recording consent: who was asked for what, and each decision in order.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { CONSENT_SCOPES } from '../inputs.js';

const Participant = v.variant('kind', [
  v.object({ kind: v.literal('therapist') }),
  v.object({ kind: v.literal('client'), clientId: v.string() }),
  v.object({ kind: v.literal('guest'), speakerId: v.string() }),
]);
export const SessionConsent = v.object({
  sessionId: v.string(),
  revision: v.number(),
  participants: v.array(Participant),
  records: v.array(v.object({ sequence: v.number(), participant: Participant, scope: v.picklist(CONSENT_SCOPES), decision: v.picklist(['granted', 'withdrawn']) })),
});

export const getSessionConsent = (id) => call('get_session_consent', { id }, SessionConsent);
export const setSessionConsent = (sessionId, expectedRevision, changes) =>
  call('set_session_consent', { sessionId, expectedRevision, changes }, SessionConsent);
