// Clients: the list (active or archived) and the client drawer to add, edit, archive, restore or
// delete one. Validation sentences show beside the form, word for word.
import { useLocation } from 'preact-iso';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { longDate } from '../format.js';
import { useStore } from '../hooks.js';
import { clients, handleGateError, removeRecord, upsertClient } from '../stores/workspace.js';
import { PreparationBrief } from './preparation-brief.jsx';
import { Icon } from '../ui/icons.jsx';
import { fieldForMessage } from './client-fields.js';
import { Avatar, Button, Dialog, Empty, ErrorState, Field, Loading, Segmented, toast } from '../ui/primitives.jsx';
import { clientActions, createClient, exportClientRecords, getClientVoiceStatus, updateClient } from '../stores/clients.js';
import { clientSessionsChanged } from '../stores/sessions.js';
import { SHORTCUTS, matches } from '../shortcuts.js';

const PRONOUNS = ['', 'He / him', 'She / her', 'They / them'];
const blankForm = (reference) => ({ name: '', reference, pronouns: '', email: '', phone: '', focus: '', notes: '', recordingPreference: 'Allowed' });
const formOf = (client) => ({
  name: client.name, reference: client.reference, pronouns: client.pronouns, email: client.email, phone: client.phone,
  focus: client.focus, notes: client.notes, recordingPreference: client.recordingPreference,
});

function ClientForm({ client, nextReference, onDone, onCancel }) {
  const [form, setForm] = useState(client ? formOf(client) : blankForm(nextReference));
  const [error, setError] = useState(null);
  // The next free reference arrives with the list, which may be read again after the form opened:
  // a reference the person has not typed follows it.
  const [offered, setOffered] = useState(nextReference);
  useEffect(() => {
    if (client || nextReference === offered) return;
    setOffered(nextReference);
    setForm((now) => (now.reference === offered ? { ...now, reference: nextReference } : now));
  }, [nextReference]);
  const [busy, setBusy] = useState(false);
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const record = client
        ? await updateClient(client, form, client.recordingPreference === 'NotesOnly' && form.recordingPreference === 'Allowed')
        : await createClient(form);
      upsertClient(record);
      // A new client takes the reference offered: the list is read again for the next free one.
      if (!client) clients.refresh();
      onDone(record);
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  // A taken reference comes back as a conflict: it still belongs beside its field.
  const field = ['validation', 'conflict'].includes(error?.code) ? fieldForMessage(error.message) : null;
  const fieldError = (key) => (field === key ? error.message : null);
  // A refused field takes the focus, so the person types the fix where the sentence is.
  useLayoutEffect(() => {
    if (field) document.getElementById(`client-${field}`)?.focus();
  }, [error]);
  const input = (key, label, props = {}) => (
    <Field id={`client-${key}`} label={label} error={fieldError(key)} optional={props.optional}>
      <input id={`client-${key}`} value={form[key]} onInput={set(key)} aria-invalid={fieldError(key) ? 'true' : undefined}
        aria-describedby={fieldError(key) ? `client-${key}-error` : undefined} {...props} />
    </Field>
  );
  return (
    <form class="client-form" onSubmit={submit} aria-label={client ? 'Edit client' : 'Add client'}>
      {input('name', 'Full name', { autofocus: true, autocomplete: 'off' })}
      <div class="grid-2">
        {input('reference', 'Client reference')}
        <Field id="client-pronouns" label="Pronouns" optional error={fieldError('pronouns')}>
          <select id="client-pronouns" value={form.pronouns} onChange={set('pronouns')}>
            {PRONOUNS.map((p) => <option key={p} value={p}>{p || 'Not given'}</option>)}
          </select>
        </Field>
      </div>
      <div class="grid-2">
        {input('email', 'Email', { type: 'email', optional: true })}
        {input('phone', 'Phone', { type: 'tel', optional: true })}
      </div>
      {input('focus', 'Focus of work', { optional: true })}
      <Field id="client-notes" label="Notes" optional error={fieldError('notes')}>
        <textarea id="client-notes" rows={3} value={form.notes} onInput={set('notes')} />
      </Field>
      <div class="field">
        <span class="label">Sessions with this client</span>
        <Segmented label="Sessions with this client" value={form.recordingPreference}
          onChange={(value) => setForm({ ...form, recordingPreference: value })}
          options={[{ value: 'Allowed', label: 'Recording allowed' }, { value: 'NotesOnly', label: 'Notes only' }]} />
      </div>
      {error && !field && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      <div class="drawer-actions">
        <Button onClick={onCancel}>Cancel</Button>
        <Button kind="primary" type="submit" busy={busy} id="client-save">{client ? 'Save changes' : 'Add client'}</Button>
      </div>
    </form>
  );
}

function VoiceStatus({ client }) {
  const [state, setState] = useState({ status: 'loading' });
  useEffect(() => {
    getClientVoiceStatus(client.id)
      .then((value) => setState({ status: 'ready', value }), (error) => setState({ status: 'error', error }));
  }, [client.id]);
  if (state.status === 'loading') return <p class="meta">Checking voice recognition…</p>;
  if (state.status === 'error') return <p class="meta">{errorMessage(state.error)}</p>;
  const { recognised, profileRevision } = state.value;
  if (recognised) return <p class="meta">Voice recognised in sessions.</p>;
  return <p class="meta">{profileRevision === null ? 'No voice profile for this client.' : 'Voice profile kept, not used in sessions.'}</p>;
}

function ClientDetail({ client, onEdit, onClose }) {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [confirmExport, setConfirmExport] = useState(false);
  const exportRecords = async () => {
    setBusy('export');
    setError(null);
    try {
      const outcome = await exportClientRecords(client.id);
      if (outcome === 'saved') toast(`${client.name}'s records were exported.`);
      setConfirmExport(false);
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
      setConfirmExport(false);
    } finally {
      setBusy(null);
    }
  };
  const act = async (command) => {
    setBusy(command);
    setError(null);
    try {
      if (command === 'delete_client') {
        await clientActions[command](client.id);
        removeRecord(clients, client.id);
        clientSessionsChanged(client.id, true);
        toast(`${client.name} was deleted.`);
        onClose();
      } else {
        upsertClient(await clientActions[command](client.id));
        clientSessionsChanged(client.id);
      }
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(null);
      setConfirmDelete(false);
    }
  };
  const archived = !!client.archivedAt;
  // The client shown is the current item: its key opens the form as Edit does (an archived one has no Edit).
  const keys = useRef(null);
  keys.current = (event) => {
    if (!matches(SHORTCUTS.edit, event)) return;
    event.preventDefault();
    if (!archived) onEdit();
  };
  useEffect(() => {
    const onKey = (event) => keys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="client-detail">
      <div class="client-title"><Avatar name={client.name} color={client.color} />
        <div><h2>{client.name}</h2><p class="meta">{client.reference}{client.pronouns && ` · ${client.pronouns}`}</p></div></div>
      <dl class="facts">
        <div><dt>Sessions</dt><dd class="num">{client.sessionCount}</dd></div>
        <div><dt>Last session</dt><dd>{client.lastSessionDate ? longDate(client.lastSessionDate) : 'None yet'}</dd></div>
        <div><dt>Email</dt><dd>{client.email || '—'}</dd></div>
        <div><dt>Phone</dt><dd>{client.phone || '—'}</dd></div>
        <div><dt>Focus</dt><dd>{client.focus || '—'}</dd></div>
        <div><dt>Sessions with this client</dt><dd>{client.recordingPreference === 'NotesOnly' ? 'Notes only' : 'Recording allowed'}</dd></div>
      </dl>
      {client.notes && <p class="notes">{client.notes}</p>}
      <VoiceStatus client={client} />
      {!archived && <PreparationBrief client={client} />}
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      <div class="drawer-actions">
        {!archived && <a class="btn btn-primary" href={`/new-session?client=${client.id}`}><Icon name="plus" size={16} /><span>New session</span></a>}
        {!archived && <Button icon="pencil" onClick={onEdit}>Edit</Button>}
        {archived
          ? <Button icon="archive-restore" busy={busy === 'restore_client'} onClick={() => act('restore_client')}>Restore</Button>
          : <Button kind="ghost" icon="archive" busy={busy === 'archive_client'} onClick={() => act('archive_client')}>Archive</Button>}
        <Button kind="ghost" id="client-export" onClick={() => setConfirmExport(true)}>Export records…</Button>
        <Button kind="danger-ghost" onClick={() => setConfirmDelete(true)}>Delete…</Button>
      </div>
      <Dialog open={confirmExport} title="Export records without encryption?"
        onClose={() => { if (busy !== 'export') setConfirmExport(false); }}
        actions={<><Button autofocus disabled={busy === 'export'} onClick={() => setConfirmExport(false)}>Cancel</Button>
          <Button kind="primary" id="client-export-confirm" busy={busy === 'export'} onClick={exportRecords}>Choose a folder</Button></>}>
        <p>A new folder will hold {client.name}'s profile, sessions, transcripts, audio and finalised notes as plain,
          unencrypted files. Keep it somewhere safe.</p>
        {busy === 'export' && <p class="meta" role="status" id="client-export-status">Exporting records… Long recordings
          take a while. Locking Talvorin stops the export and leaves nothing behind.</p>}
      </Dialog>
      <Dialog open={confirmDelete} title={`Delete ${client.name}?`} onClose={() => setConfirmDelete(false)}
        actions={<><Button autofocus onClick={() => setConfirmDelete(false)}>Keep client</Button>
          <Button kind="danger" busy={busy === 'delete_client'} onClick={() => act('delete_client')}>Delete client</Button></>}>
        <p>The client and all of their sessions, recordings and notes are removed from this computer.</p>
      </Dialog>
    </div>
  );
}

// A drawer whose body has its own heading (the client's name) keeps its title for screen readers only.
function Drawer({ title, heading = true, onClose, children }) {
  useEffect(() => {
    const onKey = (event) => { if (event.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <aside class="drawer" role="dialog" aria-modal="false" aria-label={title}>
      <div class="drawer-head"><h2 class={heading ? '' : 'sr-only'}>{title}</h2>
        <button type="button" class="icon-button" aria-label="Close" onClick={onClose}><Icon name="x" size={16} /></button></div>
      {children}
    </aside>
  );
}

export function Clients() {
  const state = useStore(clients);
  const { query, route } = useLocation();
  const [filter, setFilter] = useState('');
  const [view, setView] = useState('active');
  // `?new` opens the form, `?client=<id>` that client's drawer (a search for their name leads here).
  const [drawer, setDrawer] = useState(query.new ? { mode: 'new' } : query.client ? { mode: 'view', id: query.client } : null);
  useEffect(() => { if (query.new) setDrawer({ mode: 'new' }); }, [query.new]);
  useEffect(() => { if (query.client) setDrawer({ mode: 'view', id: query.client }); }, [query.client]);
  const close = () => { setDrawer(null); if (query.new || query.client) route('/clients', true); };
  let body;
  if (state.status === 'error') body = <ErrorState error={state.error} retry={() => clients.refresh()} />;
  else if (state.status !== 'ready') body = <Loading />;
  else {
    const needle = filter.trim().toLowerCase();
    const list = state.value.clients
      .filter((c) => (view === 'archived') === !!c.archivedAt)
      .filter((c) => !needle || c.name.toLowerCase().includes(needle) || c.reference.toLowerCase().includes(needle));
    if (!state.value.clients.length) {
      body = <Empty icon="users" title="No clients yet" text={`Add your first client; their reference starts at ${state.value.nextReference}.`}
        action={<Button kind="primary" icon="user-round-plus" onClick={() => setDrawer({ mode: 'new' })}>Add client</Button>} />;
    } else if (!list.length) {
      body = <p class="quiet pad">{view === 'archived' ? 'No archived clients.' : 'No clients match.'}</p>;
    } else {
      body = (
        <ul class="rows client-rows">
          {list.map((c) => (
            <li key={c.id}>
              <button type="button" class={`client-row ${drawer?.id === c.id ? 'selected' : ''}`} onClick={() => setDrawer({ mode: 'view', id: c.id })}>
                <Avatar name={c.name} color={c.color} />
                <span class="grow"><strong>{c.name}</strong><span class="meta">{c.reference}{c.focus && ` · ${c.focus}`}</span></span>
                <span class="meta num">{c.sessionCount} {c.sessionCount === 1 ? 'session' : 'sessions'}</span>
                <Icon name="chevron-right" class="chev" />
              </button>
            </li>
          ))}
        </ul>
      );
    }
  }
  const selected = drawer?.id && state.value?.clients.find((c) => c.id === drawer.id);
  return (
    <section class={`screen ${drawer ? 'with-drawer' : ''}`} data-screen="clients" id="screen">
      <header class="screen-head">
        <div><h1>Clients</h1><p class="meta">Everyone you see, with their sessions and consent.</p></div>
        <Button kind="primary" icon="user-round-plus" onClick={() => setDrawer({ mode: 'new' })} id="add-client">Add client</Button>
      </header>
      <div class="toolbar">
        <input type="search" class="filter" placeholder="Filter by name or reference" aria-label="Filter clients"
          value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
        <Segmented label="Show" value={view} onChange={setView}
          options={[{ value: 'active', label: 'Active' }, { value: 'archived', label: 'Archived' }]} />
      </div>
      <div class="card">{body}</div>
      {drawer?.mode === 'new' && (
        <Drawer title="Add client" onClose={close}>
          <ClientForm nextReference={state.value?.nextReference ?? ''} onCancel={close}
            onDone={(record) => { toast(`${record.name} was added.`); setDrawer({ mode: 'view', id: record.id }); }} />
        </Drawer>
      )}
      {drawer?.mode === 'edit' && selected && (
        <Drawer title="Edit client" onClose={close}>
          <ClientForm client={selected} onCancel={() => setDrawer({ mode: 'view', id: selected.id })}
            onDone={() => setDrawer({ mode: 'view', id: selected.id })} />
        </Drawer>
      )}
      {drawer?.mode === 'view' && selected && (
        <Drawer title={selected.name} heading={false} onClose={close}>
          <ClientDetail client={selected} onClose={close} onEdit={() => setDrawer({ mode: 'edit', id: selected.id })} />
        </Drawer>
      )}
    </section>
  );
}
