// The partner programme: where the owner's application stands, and the invitation to apply, which
// can be put away. Every request speaks for the signed-in owner of the open workspace; the page
// words each failure code itself.
import { useState } from 'preact/hooks';
import { call, normaliseError } from '../bridge.js';
import { useLoad } from '../hooks.js';
import { PartnerApplication, PartnerPreferences } from '../readers.js';
import { Button, ErrorState, Loading } from '../ui/primitives.jsx';

const STATES = {
  none: 'You have not applied yet.',
  received: 'Your application was received.',
  in_review: 'Your application is being reviewed.',
  approved: 'Your application was approved. Welcome to the partner programme.',
  declined: 'Your application was not accepted this time.',
};

export function partnerFailure(error) {
  switch (error.code) {
    case 'offline': return "Talvorin couldn't reach the partner programme. Check the internet connection and try again.";
    case 'desktop_update_required': return 'Update Talvorin to take part in the partner programme.';
    case 'sign_in_required': return 'Open your workspace while signed in to take part in the partner programme.';
    case 'already_applied': return `You have already applied. ${STATES[error.status] ?? ''}`.trim();
    case 'refused': return 'The partner programme did not accept this request.';
    default: return 'The partner programme is unavailable right now. Try again later.';
  }
}

const when = (text) => (text ? new Date(text).toLocaleDateString() : null);

export function PartnersSection() {
  const load = useLoad(async () => {
    const [application, preferences] = await Promise.all([
      call('partner_application', undefined, PartnerApplication).catch((error) => ({ failed: normaliseError(error) })),
      call('partner_preferences', undefined, PartnerPreferences),
    ]);
    return { application, preferences };
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const dismiss = async () => {
    setBusy(true);
    setError(null);
    try {
      const preferences = { ...load.value.preferences, invitation: 'dismissed' };
      await call('set_partner_preferences', preferences);
      load.set({ ...load.value, preferences });
    } catch (failure) {
      setError(partnerFailure(normaliseError(failure)));
    } finally {
      setBusy(false);
    }
  };
  if (load.status === 'loading') return <section class="card"><Loading /></section>;
  if (load.status === 'error') {
    return <section class="card"><ErrorState error={{ message: partnerFailure(normaliseError(load.error)) }} retry={load.retry} /></section>;
  }
  const { application, preferences } = load.value;
  const invited = preferences.invitation === null && application.state === 'none';
  return (
    <section class="card" aria-labelledby="partners-title" id="partners">
      <div class="card-head"><h2 id="partners-title">Partner programme</h2></div>
      <div class="card-body stack">
        <p class="meta">Partners help shape Talvorin. An application is sealed on this computer for the programme's
          team before it is sent; no client records are part of it.</p>
        {application.failed
          ? <p class="callout callout-warning" role="status" id="partner-application-error">{partnerFailure(application.failed)}</p>
          : (
            <p id="partner-state" data-state={application.state}>
              {STATES[application.state]}
              {application.createdAt && ` Applied on ${when(application.createdAt)}.`}
            </p>
          )}
        {invited && (
          <div class="callout callout-accent" id="partner-invitation">
            <span class="grow">You are invited to apply to the partner programme.</span>
            <Button size="sm" busy={busy} onClick={dismiss} id="partner-dismiss">Not now</Button>
          </div>
        )}
        {preferences.invitation === 'sent' && <p class="meta" id="partner-sent">Your application was sent from this computer.</p>}
        {error && <p class="callout callout-danger" role="alert" id="partner-error">{error}</p>}
      </div>
    </section>
  );
}
