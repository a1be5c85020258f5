// One assistant draft (a GP update, referral, session summary or between-session sheet) in the same
// editor as notes: its recipient, its source note version, save, copy, export as PDF and delete.
import { useState } from 'preact/hooks';
import { call } from '../bridge.js';
import { useLoad } from '../hooks.js';
import * as R from '../readers.js';
import { handleGateError } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, ErrorState, Field, Loading, Refusal, toast } from '../ui/primitives.jsx';
import { NoteEditor } from './note-editor.jsx';

export const DRAFT_LABELS = { gpUpdate: 'GP update', referral: 'Referral letter', sessionSummary: 'Session summary',
  betweenSessionSheet: 'Between-session sheet' };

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
    await call('assistant_save_draft', saveDraftInput(draft, document, recipient), R.Nullish);
    setDirty(false);
    toast('Draft saved.');
  });
  const copy = () => act('copy', async () => {
    await call('assistant_copy_draft', { id: draft.id }, R.Nullish);
    toast('Draft copied.');
  });
  const exportPdf = () => act('export', async () => {
    const result = await call('assistant_export_draft_pdf', password ? { id: draft.id, password } : { id: draft.id }, R.FileResult);
    setPassword('');
    setExporting(false);
    if (result === 'saved') toast('Draft exported as PDF.');
  });
  const remove = () => act('delete', async () => {
    await call('assistant_delete_draft', { id: draft.id }, R.Flag);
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
          <p class="meta">Drafted by the assistant · {new Date(draft.createdAt).toLocaleString('en-GB', { day: 'numeric', month: 'short',
            hour: '2-digit', minute: '2-digit' })}</p>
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
  const draft = useLoad(() => call('assistant_get_draft', { id }, R.MaybeAssistantDraft), [id]);
  if (draft.status === 'loading') return <Loading label="Opening the draft…" />;
  if (draft.status === 'error') return <ErrorState error={draft.error} retry={draft.retry} />;
  if (!draft.value) return <ErrorState error={{ code: 'not_found', message: 'This draft is no longer available.' }} />;
  return <DraftEditor draft={draft.value} summary={summary} onDeleted={onDeleted} />;
}
