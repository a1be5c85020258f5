// Feedback: a message, bug report, suggestion or other note to the makers, sent anonymously unless
// the clinician allows a reply. Only what is typed here leaves the computer, with the app's version
// and the system's name; the page words each failure code itself.
import { useState } from 'preact/hooks';
import { normaliseError } from '../bridge.js';
import { useLoad } from '../hooks.js';
import { Button, ErrorState, Field, Loading, Segmented } from '../ui/primitives.jsx';
import { getFeedbackContext, sendFeedback } from '../stores/feedback.js';

const KINDS = [
  { value: 'feedback', label: 'Feedback' }, { value: 'bug', label: 'Bug' },
  { value: 'suggestion', label: 'Suggestion' }, { value: 'other', label: 'Other' },
];

function wait(seconds) {
  if (seconds < 120) return `${seconds} seconds`;
  return `${Math.ceil(seconds / 60)} minutes`;
}

export function feedbackFailure(error) {
  switch (error.code) {
    case 'offline': return "Talvorin couldn't reach the feedback service. Check the internet connection and try again.";
    case 'rate_limited': return `Too many messages were sent in a short time. Try again in ${wait(error.retryAfterSeconds ?? 60)}.`;
    case 'daily_limit': return 'The feedback service has taken all the messages it can today. Try again tomorrow.';
    case 'sign_in_required': return 'Sign in again to send a message that can be answered, or send it without a reply.';
    case 'invalid': return 'Give a subject of up to 120 characters and a message of up to 5,000, without special control characters.';
    default: return "Feedback can't be sent right now. Try again later.";
  }
}

export function FeedbackCard() {
  const context = useLoad(() => getFeedbackContext());
  const empty = { kind: 'feedback', subject: '', message: '', allowContact: false };
  const [form, setForm] = useState(empty);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const send = async (event) => {
    event.preventDefault();
    setBusy(true);
    setOutcome(null);
    try {
      const receipt = await sendFeedback(form);
      setOutcome({ sent: true, replyTo: receipt.replyTo });
      setForm(empty);
    } catch (failure) {
      setOutcome({ sent: false, text: feedbackFailure(normaliseError(failure)) });
    } finally {
      setBusy(false);
    }
  };
  const ready = form.subject.trim() !== '' && form.message.trim() !== '';
  return (
    <section class="card" aria-labelledby="feedback-title" id="feedback">
      <div class="card-head"><h2 id="feedback-title">Send feedback</h2></div>
      {context.status === 'loading' && <Loading />}
      {context.status === 'error' && <ErrorState error={context.error} retry={context.retry} />}
      {context.status === 'ready' && (
        <form class="card-body stack" onSubmit={send}>
          <p class="meta" id="feedback-privacy">
            Only what you type here is sent, with Talvorin {context.value.version} and {context.value.os ?? 'this system'}.
            Never include client details.
          </p>
          {!context.value.available && (
            <p class="callout" role="status" id="feedback-unavailable">Feedback can't be sent from this installation.</p>
          )}
          <Segmented label="Kind of message" options={KINDS} value={form.kind} fill
            onChange={(kind) => setForm({ ...form, kind })} />
          <Field id="feedback-subject" label="Subject">
            <input id="feedback-subject" value={form.subject} maxLength={120} autocomplete="off"
              onInput={(event) => setForm({ ...form, subject: event.currentTarget.value })} />
          </Field>
          <Field id="feedback-message" label="Message">
            <textarea id="feedback-message" rows={6} value={form.message} maxLength={5000}
              onInput={(event) => setForm({ ...form, message: event.currentTarget.value })} />
          </Field>
          <label class="check-row">
            <input type="checkbox" id="feedback-contact" checked={form.allowContact}
              onChange={(event) => setForm({ ...form, allowContact: event.currentTarget.checked })} />
            <span>Allow a reply to my account's email address</span>
          </label>
          {outcome?.sent && (
            <p class="callout callout-accent" role="status" id="feedback-sent">
              {outcome.replyTo ? `Thank you. A reply will go to ${outcome.replyTo}.` : 'Thank you. Your message was sent.'}
            </p>
          )}
          {outcome && !outcome.sent && <p class="callout callout-danger" role="alert" id="feedback-error">{outcome.text}</p>}
          <div class="row">
            <Button kind="primary" type="submit" busy={busy} disabled={!ready || !context.value.available} id="feedback-send">
              Send
            </Button>
          </div>
        </form>
      )}
    </section>
  );
}
