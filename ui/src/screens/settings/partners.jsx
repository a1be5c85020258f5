// The partner programme: where the owner's application stands, the invitation to apply, which can
// be put away, and the application form, sealed on this page before the desktop sees it. Every
// request speaks for the signed-in owner of the open workspace; the page words each failure code.
import { useState } from 'preact/hooks';
import { normaliseError } from '../../bridge.js';
import { useLoad, useStore } from '../../hooks.js';
import { account, settings } from '../../stores/workspace.js';
import { checkApplication, LIMITS, SealError, sealApplication, teamKey } from '../../partner-seal.js';
import { Button, ErrorState, Field, Loading } from '../../ui/primitives.jsx';
import { getPartnerApplication, getPartnerPreferences, getPartnerTeam, setPartnerPreferences, submitPartnerApplication } from '../../stores/partners.js';
import { fullDate } from '../../dates.js';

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
    case 'account_changed': return "These partner settings were opened for another account. Open Settings again and try again.";
    default: return 'The partner programme is unavailable right now. Try again later.';
  }
}

const EMPTY_FORM = { name: '', practice: '', reason: '' };

// Checks, fetches the team key, seals and submits; the accepted application, or throws a sentence
// (SealError) or a partner failure. `fields` receives the per-field sentences when a field is wrong.
export async function applyToProgramme(answers, author, fields) {
  const checked = checkApplication(answers);
  if (checked.errors) {
    fields(checked.errors);
    return null;
  }
  fields({});
  const key = teamKey(await getPartnerTeam());
  const input = await sealApplication({ form: checked.form, author, key });
  return submitPartnerApplication(input);
}

// The name the form starts from: the profile's, else the signed-in account's.
export function knownName(profile, signedIn) {
  return (profile?.name || (signedIn?.status === 'signedIn' ? signedIn.name : '') || '').trim();
}

function ApplyForm({ author, onDone, onCancel }) {
  const profile = useStore(settings).value?.profile;
  const signedIn = useStore(account);
  const [form, setForm] = useState(() => ({ ...EMPTY_FORM, name: knownName(profile, signedIn) }));
  const [fieldErrors, setFieldErrors] = useState({});
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  // A field's sentence goes once the person changes that field; the others stay until they act on them.
  const change = (key) => (event) => {
    setForm({ ...form, [key]: event.currentTarget.value });
    if (fieldErrors[key]) setFieldErrors({ ...fieldErrors, [key]: undefined });
  };
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const accepted = await applyToProgramme(form, author, setFieldErrors);
      if (accepted) onDone(accepted);
    } catch (failure) {
      if (failure instanceof SealError) {
        setError(failure.message);
      } else {
        const reason = normaliseError(failure);
        if (reason.code !== 'already_applied') setError(partnerFailure(reason));
        // The desktop has recorded the invitation as sent; the section shows the state it reported.
        if (reason.code === 'already_applied') onDone({ state: reason.status, createdAt: null, decidedAt: null });
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack" id="partner-apply-form" onSubmit={submit} noValidate>
      <Field id="partner-name" label="Your name" error={fieldErrors.name}>
        <input id="partner-name" value={form.name} maxLength={LIMITS.name} autocomplete="name" onInput={change('name')} />
      </Field>
      <Field id="partner-practice" label="Practice or organisation" optional error={fieldErrors.practice}>
        <input id="partner-practice" value={form.practice} maxLength={LIMITS.practice} autocomplete="organization"
          onInput={change('practice')} />
      </Field>
      <Field id="partner-reason" label="Why would you like to join?" error={fieldErrors.reason}
        hint="Don't include anything about your clients.">
        <textarea id="partner-reason" rows={5} value={form.reason} maxLength={LIMITS.reason} onInput={change('reason')} />
      </Field>
      {error && <p class="callout callout-danger" role="alert" id="partner-apply-error">{error}</p>}
      <div class="row">
        <Button kind="primary" type="submit" busy={busy} id="partner-apply-send">Seal and send application</Button>
        <Button type="button" onClick={onCancel} disabled={busy} id="partner-apply-cancel">Cancel</Button>
      </div>
    </form>
  );
}

const when = (text) => (text ? fullDate(new Date(text)) || null : null);

export function PartnersSection() {
  const load = useLoad(async () => {
    const [application, preferences] = await Promise.all([
      getPartnerApplication().catch((error) => ({ failed: normaliseError(error) })),
      getPartnerPreferences(),
    ]);
    return { application, preferences };
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [applying, setApplying] = useState(false);
  // The application's state line says it was sent, and when: nothing else repeats it.
  const applied = (application) => {
    setApplying(false);
    load.set({ ...load.value, application, preferences: { ...load.value.preferences, invitation: 'sent' } });
  };
  const dismiss = async () => {
    setBusy(true);
    setError(null);
    try {
      const preferences = { ...load.value.preferences, invitation: 'dismissed' };
      await setPartnerPreferences(preferences);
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
  const canApply = !applying && application.state === 'none';
  return (
    <section class="card" aria-labelledby="partners-title" id="partners">
      <div class="card-head"><h2 id="partners-title">Partner programme</h2></div>
      <div class="card-body stack">
        <p class="meta">Partners help shape Talvorin. An application is sealed on this computer for the programme's
          team before it is sent; no client records are part of it.</p>
        {application.failed
          ? <p class="callout callout-warning" role="status" id="partner-application-error">{partnerFailure(application.failed)}</p>
          : (
            <p id="partner-state" role="status" data-state={application.state}>
              {STATES[application.state]}
              {application.createdAt && ` Applied on ${when(application.createdAt)}.`}
            </p>
          )}
        {invited && (
          <div class="callout callout-accent" id="partner-invitation">
            <span class="grow">You are invited to apply to the partner programme.</span>
            {canApply && <Button size="sm" kind="primary" onClick={() => setApplying(true)} id="partner-apply">Apply</Button>}
            <Button size="sm" busy={busy} onClick={dismiss} id="partner-dismiss">Not now</Button>
          </div>
        )}
        {!invited && canApply && (
          <div class="row"><Button size="sm" onClick={() => setApplying(true)} id="partner-apply">Apply</Button></div>
        )}
        {applying && <ApplyForm author={preferences.subject} onDone={applied} onCancel={() => setApplying(false)} />}
        {/* Said only where the state line cannot say it: the state unread, or none on record. */}
        {preferences.invitation === 'sent' && (application.failed || application.state === 'none')
          && <p class="meta" id="partner-sent">Your application was sent from this computer.</p>}
        {error && <p class="callout callout-danger" role="alert" id="partner-error">{error}</p>}
      </div>
    </section>
  );
}
