// The clinician's own note formats and the notes settings (voice dictation on or off): their readers,
// the records sent to save and delete them, and the notes settings shared by the settings screen and
// the note editor. The notes settings share their revision with the workspace settings, so a save of
// either moves the other's revision on: each is read again after the other is saved.
// Single-threaded page code; no locks.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { NoteFormat, NoteFormatList } from '../note/readers.js';
import { createSyncedStore, newerOrSame } from './store.js';
import { settings } from './workspace.js';
import { WorkspaceSettings } from './settings.js';

const revision = v.pipe(v.number(), v.integer());
export const NotesSettings = v.object({ voiceDictation: v.boolean(), revision });

export const MAX_SECTIONS = 8;
export const SECTION_KINDS = [{ value: 'prose', label: 'Prose' }, { value: 'list', label: 'List' }];
export const LENGTHS = [{ value: 'brief', label: 'Brief' }, { value: 'standard', label: 'Standard' }, { value: 'detailed', label: 'Detailed' }];
export const PERSON_TERMS = [{ value: 'client', label: 'Client' }, { value: 'patient', label: 'Patient' }, { value: 'serviceUser', label: 'Service user' }];

export const emptySection = () => ({ clientShareable: false, followUp: false, title: '', kind: 'prose', guidance: '' });
export const newFormatForm = () => ({ name: '', sections: [emptySection()], length: 'standard', personTerm: 'client' });

// The form of a saved format: what the clinician edits, without the keys the desktop assigns.
export const formatForm = (format) => ({
  name: format.name,
  sections: format.sections.map(({ clientShareable, followUp, title, kind, guidance }) => ({ clientShareable, followUp, title, kind, guidance })),
  length: format.length,
  personTerm: format.personTerm,
});

// A new format goes without id and revision; a change names the format and the revision it was read at.
export const saveNoteFormatInput = (form, format = null) => ({
  id: format?.id ?? null,
  name: form.name,
  sections: form.sections.map(({ clientShareable, followUp, title, kind, guidance }) => ({ clientShareable, followUp, title, kind, guidance })),
  length: form.length,
  personTerm: form.personTerm,
  expectedRevision: format?.revision ?? null,
});
export const deleteNoteFormatInput = (format) => ({ id: format.id, expectedRevision: format.revision });
export const saveNotesSettingsInput = (voiceDictation, expectedRevision) => ({ voiceDictation, expectedRevision });

// Where a refusal of a format save shows: beside the name, under the sections, or for the form.
export function noteFormatFieldFor(message) {
  if (/^Format name /.test(message) || message === 'Name the format and add one to eight sections.') return 'name';
  if (/^Section title /.test(message) || message === 'Check the section titles, keys and guidance limits.'
    || message === 'Keep guidance within 300 characters and remove control characters.') return 'sections';
  return null;
}

export const listOwnNoteFormats = () => call('list_note_formats', undefined, NoteFormatList);
export const saveNoteFormat = (form, format) => call('save_note_format', saveNoteFormatInput(form, format), NoteFormat);

export const notesSettings = createSyncedStore({ load: () => call('get_notes_settings', undefined, NotesSettings) });

// Deleting the default format resets the default: the reply is the workspace settings after it.
export async function deleteNoteFormat(format) {
  const after = await call('delete_note_format', deleteNoteFormatInput(format), WorkspaceSettings);
  if (newerOrSame(settings.get().value, after)) settings.set({ status: 'ready', value: after, error: null });
  notesSettings.refresh();
  return after;
}

// Saved against the revision last read; a stale one is refused by the desktop with its sentence.
export async function saveNotesSettings(voiceDictation) {
  const current = notesSettings.get().value;
  const saved = await call('save_notes_settings', saveNotesSettingsInput(voiceDictation, current?.revision ?? 0), NotesSettings);
  notesSettings.set({ status: 'ready', value: saved, error: null });
  settings.refresh();
  return saved;
}
