// Settings, "Note formats": the formats a note can be drafted in (the built-in ones, and the
// clinician's own to add, change and delete) and whether voice dictation is offered in notes.
// Every refusal of the desktop shows beside its field or under the form, word for word.
import { useEffect, useState } from 'preact/hooks';
import { useLoad, useStore } from '../../hooks.js';
import { BUILT_IN_FORMATS } from '../../note/readers.js';
import {
  LENGTHS, MAX_SECTIONS, PERSON_TERMS, SECTION_KINDS, deleteNoteFormat, emptySection, formatForm, listOwnNoteFormats,
  newFormatForm, noteFormatFieldFor, notesSettings, saveNoteFormat, saveNotesSettings,
} from '../../stores/note-formats.js';
import { handleGateError } from '../../stores/workspace.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Dialog, ErrorState, Field, Loading, Refusal, Segmented, toast } from '../../ui/primitives.jsx';

const sectionCount = (n) => `${n} ${n === 1 ? 'section' : 'sections'}`;

function SectionEditor({ index, section, count, onChange, onMove, onRemove }) {
  const id = `format-section-${index + 1}`;
  const set = (key) => (event) => onChange({ ...section, [key]: event.currentTarget.type === 'checkbox'
    ? event.currentTarget.checked : event.currentTarget.value });
  return (
    <li class="format-section" id={id}>
      <div class="row format-section-head">
        <strong class="grow">Section {index + 1}</strong>
        <button type="button" class="icon-button" aria-label={`Move section ${index + 1} up`} title="Move up" disabled={index === 0}
          onClick={() => onMove(-1)}><Icon name="chevron-down" size={16} class="flip" /></button>
        <button type="button" class="icon-button" aria-label={`Move section ${index + 1} down`} title="Move down" disabled={index === count - 1}
          onClick={() => onMove(1)}><Icon name="chevron-down" size={16} /></button>
        <button type="button" class="icon-button" aria-label={`Remove section ${index + 1}`} title="Remove section" disabled={count === 1}
          onClick={onRemove} id={`${id}-remove`}><Icon name="trash-2" size={16} /></button>
      </div>
      <div class="grid-2">
        <Field id={`${id}-title`} label="Title">
          <input id={`${id}-title`} value={section.title} onInput={set('title')} autocomplete="off" maxLength={60} />
        </Field>
        <div class="field">
          <span class="label">Written as</span>
          <Segmented label={`Section ${index + 1} written as`} value={section.kind} options={SECTION_KINDS}
            onChange={(kind) => onChange({ ...section, kind })} />
        </div>
      </div>
      <Field id={`${id}-guidance`} label="What it should hold" optional hint="A sentence or two, at most 300 characters.">
        <textarea id={`${id}-guidance`} rows={2} value={section.guidance} onInput={set('guidance')} maxLength={300} />
      </Field>
      <div class="row format-section-flags">
        <label class="check-row"><input type="checkbox" checked={section.clientShareable} onChange={set('clientShareable')}
          id={`${id}-shareable`} /><span>Suitable to share with the client</span></label>
        <label class="check-row"><input type="checkbox" checked={section.followUp} onChange={set('followUp')}
          id={`${id}-follow-up`} /><span>Holds follow-up work</span></label>
      </div>
    </li>
  );
}

// Adds a format (no `format`) or changes one, against the revision it was read at.
function FormatEditor({ format, onSaved, onCancel, onReload }) {
  const [form, setForm] = useState(() => (format ? formatForm(format) : newFormatForm()));
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const setSection = (index, next) => setForm({ ...form, sections: form.sections.map((s, i) => (i === index ? next : s)) });
  const move = (index, step) => {
    const sections = [...form.sections];
    [sections[index], sections[index + step]] = [sections[index + step], sections[index]];
    setForm({ ...form, sections });
  };
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const saved = await saveNoteFormat(form, format);
      toast(format ? 'Note format saved.' : 'Note format added.');
      onSaved(saved);
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const field = error?.code === 'validation' ? noteFormatFieldFor(error.message) : null;
  const title = format ? `Edit “${format.name}”` : 'New note format';
  return (
    <section class="card" aria-labelledby="format-editor-title" id="format-editor">
      <div class="card-head"><h2 id="format-editor-title">{title}</h2></div>
      <form class="card-body" onSubmit={submit} aria-label={title}>
        <Field id="format-name" label="Name" error={field === 'name' ? error.message : null}>
          <input id="format-name" value={form.name} autocomplete="off" maxLength={80}
            aria-invalid={field === 'name' ? 'true' : undefined} aria-describedby={field === 'name' ? 'format-name-error' : undefined}
            onInput={(event) => setForm({ ...form, name: event.currentTarget.value })} />
        </Field>
        <div class="grid-2">
          <div class="field">
            <span class="label">Length</span>
            <Segmented label="Length" value={form.length} options={LENGTHS} onChange={(length) => setForm({ ...form, length })} />
          </div>
          <div class="field">
            <span class="label">The person in care is called</span>
            <Segmented label="Person term" value={form.personTerm} options={PERSON_TERMS}
              onChange={(personTerm) => setForm({ ...form, personTerm })} />
          </div>
        </div>
        <div class="field">
          <span class="label" id="format-sections-label">Sections, in the order the note shows them</span>
          <ol class="format-sections" aria-labelledby="format-sections-label">
            {form.sections.map((section, index) => (
              <SectionEditor key={index} index={index} section={section} count={form.sections.length}
                onChange={(next) => setSection(index, next)} onMove={(step) => move(index, step)}
                onRemove={() => setForm({ ...form, sections: form.sections.filter((_, i) => i !== index) })} />
            ))}
          </ol>
          {field === 'sections' && <p class="field-error" id="format-sections-error"><Icon name="circle-alert" size={16} />{error.message}</p>}
          <div class="row">
            <Button size="sm" icon="plus" disabled={form.sections.length >= MAX_SECTIONS} id="format-add-section"
              onClick={() => setForm({ ...form, sections: [...form.sections, emptySection()] })}>Add section</Button>
            <span class="meta">Up to eight sections.</span>
          </div>
        </div>
        <Refusal error={field ? null : error} id="format-error" onReload={onReload} />
        <div class="row form-actions">
          <Button onClick={onCancel} disabled={busy} id="format-cancel">Cancel</Button>
          <Button kind="primary" type="submit" busy={busy} id="format-save">{format ? 'Save format' : 'Add format'}</Button>
        </div>
      </form>
    </section>
  );
}

function FormatRow({ format, onEdit, onDelete }) {
  const own = format.revision !== undefined;
  return (
    <li class="format-row" data-format={format.id}>
      <Icon name="file-text" size={18} />
      <span class="grow">
        <strong class="format-name">{format.name}</strong>
        {own && <span class="meta">{sectionCount(format.sections.length)}</span>}
      </span>
      {own ? (
        <>
          <Button size="sm" kind="ghost" icon="pencil" onClick={onEdit} aria-label={`Edit ${format.name}`} class="format-edit">Edit</Button>
          <Button size="sm" kind="danger-ghost" icon="trash-2" onClick={onDelete} aria-label={`Delete ${format.name}`} class="format-delete">Delete…</Button>
        </>
      ) : <span class="badge badge-neutral">Built in</span>}
    </li>
  );
}

function DeleteFormat({ format, onClose, onDeleted, onReload }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await deleteNoteFormat(format);
      toast('Note format deleted.');
      onDeleted();
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={Boolean(format)} title="Delete this note format?" onClose={onClose}
      actions={<>
        <Button autofocus onClick={onClose}>Keep format</Button>
        <Button kind="danger" busy={busy} onClick={remove} id="format-delete-confirm">Delete format</Button>
      </>}>
      <p>Notes already written in “{format?.name}” keep their sections. New notes can no longer use it.</p>
      <Refusal error={error} id="format-delete-error" onReload={() => { onClose(); onReload(); }} />
    </Dialog>
  );
}

function FormatsCard() {
  const own = useLoad(listOwnNoteFormats);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  useEffect(() => { if (own.error) handleGateError(own.error); }, [own.error]);
  const reload = () => { setEditing(null); own.retry(); };
  const saved = (format) => {
    const list = own.value ?? [];
    const next = list.some((f) => f.id === format.id) ? list.map((f) => (f.id === format.id ? format : f)) : [...list, format];
    own.set(next.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'accent' })));
    setEditing(null);
  };
  return (
    <>
      {editing && <FormatEditor key={editing === 'new' ? 'new' : `${editing.id}:${editing.revision}`}
        format={editing === 'new' ? null : editing} onSaved={saved} onCancel={() => setEditing(null)} onReload={reload} />}
      <section class="card" aria-labelledby="formats-title" id="note-formats">
        <div class="card-head"><h2 id="formats-title">Note formats</h2>
          <Button size="sm" icon="plus" disabled={Boolean(editing) || own.status !== 'ready'} onClick={() => setEditing('new')}
            id="format-add">Add format</Button>
        </div>
        <div class="card-body">
          <p class="meta">A note is drafted in the sections of the format you choose. Built-in formats can't be changed; add your own for the way you write.</p>
        </div>
        {own.status === 'loading' && <Loading />}
        {own.status === 'error' && <ErrorState error={own.error} retry={own.retry} />}
        {own.status === 'ready' && (
          <ol class="rows format-rows" aria-label="Note formats">
            {BUILT_IN_FORMATS.map((format) => <FormatRow key={format.id} format={format} />)}
            {own.value.map((format) => <FormatRow key={format.id} format={format}
              onEdit={() => setEditing(format)} onDelete={() => setDeleting(format)} />)}
          </ol>
        )}
      </section>
      <DeleteFormat format={deleting} onClose={() => setDeleting(null)} onReload={reload}
        onDeleted={() => { own.set(own.value.filter((f) => f.id !== deleting.id)); setDeleting(null); }} />
    </>
  );
}

function DictationCard() {
  const state = useStore(notesSettings);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => { notesSettings.refresh(); }, []);
  useEffect(() => { if (state.error) handleGateError(state.error); }, [state.error]);
  const change = async (on) => {
    setBusy(true);
    setError(null);
    try {
      await saveNotesSettings(on);
      toast(on ? 'Voice dictation is on.' : 'Voice dictation is off.');
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const value = state.value;
  return (
    <section class="card" aria-labelledby="dictation-title" id="notes-settings">
      <div class="card-head"><h2 id="dictation-title">Voice dictation</h2></div>
      {!value && state.status === 'error' && <ErrorState error={state.error} retry={() => notesSettings.refresh()} />}
      {!value && state.status !== 'error' && <Loading />}
      {value && (
        <div class="card-body">
          <label class="switch-row">
            <input type="checkbox" role="switch" id="voice-dictation" checked={value.voiceDictation} disabled={busy}
              onChange={(event) => change(event.currentTarget.checked)} />
            <span>Offer dictation in notes</span>
          </label>
          <p class="hint">Dictate shows in the note editor: speak and your words are written at the cursor.</p>
          <Refusal error={error} id="notes-settings-error" onReload={() => { setError(null); notesSettings.refresh(); }} />
        </div>
      )}
    </section>
  );
}

export function NotesSection() {
  return <><FormatsCard /><DictationCard /></>;
}
