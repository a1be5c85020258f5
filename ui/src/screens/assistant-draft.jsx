// One assistant draft (a GP update, referral, session summary or between-session sheet) in the same
// editor as notes: its recipient, its source note version, save, copy, export as PDF and delete.
import { useEffect, useState } from 'preact/hooks';
import { useLoad, useStore } from '../hooks.js';
import { newRequestId } from '../search.js';
import { clients, handleGateError, sessions } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, ErrorState, Field, Loading, Refusal, toast } from '../ui/primitives.jsx';
import { NoteEditor } from './note-editor.jsx';
import { useModelBlocker } from './model-blocker.jsx';
import { cancelAssistantRequest, copyDraft, deleteDraft, DRAFT_KINDS, exportDraftPdf, generateDraft, getDraft, listenToToolSteps, saveDraft } from '../stores/assistant.js';
import { getSession } from '../stores/sessions.js';
import { fullDateTime } from '../dates.js';

export const DRAFT_LABELS = { gpUpdate: 'GP update', referral: 'Referral letter', sessionSummary: 'Session summary',
  betweenSessionSheet: 'Between-session sheet' };
const ADDRESSED = ['gpUpdate', 'referral'];

// The draft request: from the session's finalised note (its last finalised version while a new
// draft of it is open; none gives 0, which the desktop refuses in its own words), a recipient only
// for the kinds addressed to someone, a reason only for a referral.
export function generateDraftInput({ requestId, chatId, session, kind, recipient, referralReason }) {
  const status = session.noteStatus;
  const version = status.kind === 'finalised' ? status.version : status.latestVersion ?? 0;
  const input = { requestId, chatId, sessionId: session.id, sourceNoteVersion: version, kind,
    recipient: ADDRESSED.includes(kind) ? recipient : { name: '', organization: '', address: '' } };
  if (kind === 'referral') input.referralReason = referralReason;
  return input;
}

// Drafting a document from a session's finalised note: the steps stream while it is written; Stop
// ends it. The draft opens when it is stored.
export function NewDraftDialog({ open, onClose, chatFor, onDrafted }) {
  const [blocked, blockerNote] = useModelBlocker('summary');
  const sessionList = useStore(sessions).value ?? [];
  const clientList = useStore(clients).value?.clients ?? [];
  const [form, setForm] = useState({ sessionId: '', kind: 'gpUpdate', name: '', organization: '', address: '', reason: '' });
  const [running, setRunning] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { if (open) { setError(null); if (sessions.get().status !== 'ready') sessions.refresh(); } }, [open]);
  useEffect(() => {
    if (!running) return undefined;
    return listenToToolSteps(running.requestId, (step) => setRunning((now) => (now ? { ...now, step } : now)));
  }, [running?.requestId]);
  const candidates = sessionList.filter((s) => !s.archived);
  const nameOf = (session) => clientList.find((c) => c.id === session.clientId)?.name ?? 'Client';
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });
  const submit = async () => {
    setError(null);
    const requestId = newRequestId();
    setRunning({ requestId, step: null });
    try {
      const session = await getSession(form.sessionId);
      const chatId = await chatFor();
      const draft = await generateDraft(generateDraftInput({ requestId, chatId, session, kind: form.kind,
        recipient: { name: form.name.trim(), organization: form.organization.trim(), address: form.address.trim() },
        referralReason: form.reason }));
      setRunning(null);
      onDrafted(draft);
    } catch (failure) {
      setRunning(null);
      if (!handleGateError(failure)) setError(failure);
    }
  };
  const stop = () => cancelAssistantRequest(running.requestId).catch((failure) => setError(failure));
  const field = (key, label, props = {}) => (
    <Field id={`new-draft-${key}`} label={label} optional={props.optional}>
      <input id={`new-draft-${key}`} value={form[key]} autocomplete="off" disabled={!!running} onInput={set(key)} />
    </Field>
  );
  const validation = error?.code === 'validation' ? error.message : null;
  return (
    <Dialog open={open} title="Draft a document" onClose={() => { if (!running) onClose(); }}
      actions={running
        ? <Button icon="square" onClick={stop} id="new-draft-stop">Stop</Button>
        : <><Button autofocus onClick={onClose}>Cancel</Button>
          <Button kind="primary" icon="sparkles" disabled={!form.sessionId || !!blocked} onClick={submit} id="new-draft-start"
            aria-describedby={blocked ? 'new-draft-blocked' : undefined}>Draft</Button></>}>
      <div class="stack">
        <p>The assistant writes from the session’s finalised note only, and cites it.</p>
        <Field id="new-draft-session" label="Session">
          <select id="new-draft-session" value={form.sessionId} disabled={!!running} onChange={set('sessionId')}>
            <option value="">Choose a session with a finalised note…</option>
            {candidates.map((s) => <option key={s.id} value={s.id}>{nameOf(s)} · {s.type} · {s.date}</option>)}
          </select>
        </Field>
        <Field id="new-draft-kind" label="Document">
          <select id="new-draft-kind" value={form.kind} disabled={!!running} onChange={set('kind')}>
            {DRAFT_KINDS.map((kind) => <option key={kind} value={kind}>{DRAFT_LABELS[kind]}</option>)}
          </select>
        </Field>
        {ADDRESSED.includes(form.kind) && <div class="grid-2">{field('name', 'Recipient', { optional: true })}
          {field('organization', 'Organisation', { optional: true })}</div>}
        {ADDRESSED.includes(form.kind) && field('address', 'Address', { optional: true })}
        {form.kind === 'referral' && (
          <Field id="new-draft-reason" label="Reason for referral" error={validation && /referral/.test(validation) ? validation : null}>
            <textarea id="new-draft-reason" rows={2} value={form.reason} disabled={!!running} onInput={set('reason')}
              aria-invalid={validation && /referral/.test(validation) ? 'true' : undefined} />
          </Field>
        )}
        {!running && blockerNote('new-draft-blocked')}
        {running && <p class="meta row" role="status" id="new-draft-status"><Icon name="loader-circle" class="spin" size={16} />
          {running.step ?? 'Drafting…'}</p>}
        {!(validation && /referral/.test(validation) && form.kind === 'referral') && <Refusal error={error} id="new-draft-error" />}
      </div>
    </Dialog>
  );
}

// What a save sends: the edited document, and the recipient only where the kind has one.
export function saveDraftInput(draft, document, recipient) {
  const input = { id: draft.id, document };
  if (draft.kind === 'gpUpdate' || draft.kind === 'referral') input.recipient = recipient;
  return input;
}

function DraftEditor({ draft, summary, onDeleted }) {
  const [document, setDocument] = useState(draft.document);
  const [recipient, setRecipient] = useState(draft.recipient);
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [exporting, setExporting] = useState(false);
  const [password, setPassword] = useState('');
  const [deleting, setDeleting] = useState(false);
  const addressed = draft.kind === 'gpUpdate' || draft.kind === 'referral';
  const act = async (name, work) => {
    setBusy(name);
    setError(null);
    try {
      return await work();
    } catch (failure) {
      if (!handleGateError(failure)) setError({ at: name, error: failure });
      return undefined;
    } finally {
      setBusy(null);
    }
  };
  const save = () => act('save', async () => {
    await saveDraft(saveDraftInput(draft, document, recipient));
    setDirty(false);
    toast('Draft saved.');
  });
  const copy = () => act('copy', async () => {
    await copyDraft(draft.id);
    toast('Draft copied.');
  });
  const exportPdf = () => act('export', async () => {
    const result = await exportDraftPdf(draft.id, password);
    setPassword('');
    setExporting(false);
    if (result === 'saved') toast('Draft exported as PDF.');
  });
  const remove = () => act('delete', async () => {
    await deleteDraft(draft.id);
    setDeleting(false);
    onDeleted();
  });
  const field = (key, label) => (
    <Field id={`draft-${key}`} label={label}>
      <input id={`draft-${key}`} value={recipient[key]} autocomplete="off"
        onInput={(event) => { setRecipient({ ...recipient, [key]: event.currentTarget.value }); setDirty(true); }} />
    </Field>
  );
  const errorAt = (name) => (error?.at === name ? error.error : null);
  return (
    <div class="draft-view" data-draft={draft.id} data-kind={draft.kind}>
      <header class="chat-head">
        <div class="grow">
          <h2 id="draft-title">{DRAFT_LABELS[draft.kind]}{summary ? ` · ${summary.clientName}` : ''}
            <span class="badge badge-warning"><Icon name="pencil" size={12} />Draft</span></h2>
          <p class="meta">Drafted by the assistant · {fullDateTime(new Date(draft.createdAt))}</p>
        </div>
        <Button kind="danger-ghost" onClick={() => setDeleting(true)} id="draft-delete">Delete draft…</Button>
      </header>
      <div class="draft-body">
        <div class="row draft-tools">
          <p class="draft-source" id="draft-source"><Icon name="circle-check" size={16} />From finalised <strong>note version {draft.sourceNoteVersion}</strong>
            {summary ? ` · ${summary.sessionDate}` : ''}</p>
          <span class="grow" />
          <Button icon="copy" busy={busy === 'copy'} onClick={copy} id="draft-copy">Copy</Button>
          <Button kind="primary" icon="file-down" onClick={() => { setError(null); setExporting(true); }} id="draft-export">Export PDF</Button>
        </div>
        {addressed && (
          <section class="card recipient-card" aria-label="Recipient">
            <div class="card-body">
              <div class="grid-2">{field('name', 'Recipient')}{field('organization', 'Organisation')}</div>
              {field('address', 'Address')}
            </div>
          </section>
        )}
        <NoteEditor document={draft.document} editable label={DRAFT_LABELS[draft.kind]}
          onChange={(next) => { setDocument(next); setDirty(true); }} />
        <Refusal error={errorAt('save') ?? errorAt('copy') ?? errorAt('delete')} id="draft-error" />
        <div class="row form-actions">
          <Button kind="primary" busy={busy === 'save'} disabled={!dirty} onClick={save} id="draft-save">Save draft</Button>
        </div>
      </div>
      <Dialog open={exporting} title="Export the draft as PDF" onClose={() => { setExporting(false); setPassword(''); }}
        actions={<><Button autofocus onClick={() => { setExporting(false); setPassword(''); }}>Cancel</Button>
          <Button kind="primary" busy={busy === 'export'} onClick={exportPdf} id="draft-export-confirm">Export…</Button></>}>
        <p>You choose where the PDF goes next. A password keeps it closed to anyone without it.</p>
        <Field id="draft-password" label="Password" optional error={errorAt('export')?.message}
          hint="8 to 128 characters. Leave empty for a PDF without one.">
          <input id="draft-password" type="password" autocomplete="new-password" value={password}
            onInput={(event) => setPassword(event.currentTarget.value)} />
        </Field>
      </Dialog>
      <Dialog open={deleting} title="Delete this draft?" onClose={() => setDeleting(false)}
        actions={<><Button autofocus onClick={() => setDeleting(false)}>Keep draft</Button>
          <Button kind="danger" busy={busy === 'delete'} onClick={remove} id="draft-delete-confirm">Delete draft</Button></>}>
        <p>The draft is removed from this workspace. The note it came from stays as it is.</p>
      </Dialog>
    </div>
  );
}

export function DraftView({ id, summary, onDeleted }) {
  const draft = useLoad(() => getDraft(id), [id]);
  if (draft.status === 'loading') return <Loading label="Opening the draft…" />;
  if (draft.status === 'error') return <ErrorState error={draft.error} retry={draft.retry} />;
  if (!draft.value) return <ErrorState error={{ code: 'not_found', message: 'This draft is no longer available.' }} />;
  return <DraftEditor draft={draft.value} summary={summary} onDeleted={onDeleted} />;
}
