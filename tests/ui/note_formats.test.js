// Note formats and notes settings on the settings screen: the records sent (exactly the members the
// desktop reads), where refusals show, and the revision shared with the workspace settings.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeDesktop, pumped, sample } from './fake_desktop.js';

const fake = installFakeDesktop({ complete_startup: null, account_status: { status: 'signedOut' } });
const { read } = await import('../../ui/src/bridge.js');
const N = await import('../../ui/src/note/readers.js');
const F = await import('../../ui/src/stores/note-formats.js');
const { settings, startWorkspace } = await import('../../ui/src/stores/workspace.js');

const STALE = 'Settings changed in another operation. Reload settings and try again.';
const section = (over = {}) => ({ clientShareable: false, followUp: false, key: 's1', title: 'Goals', kind: 'prose', guidance: '', ...over });
const format = (over = {}) => ({ id: '0b8e7a52-4d3c-4f0e-9a51-3a3c1f2d9e10', name: 'Couples review', sections: [section(),
  section({ key: 's2', title: 'Agreed tasks', kind: 'list', clientShareable: true, followUp: true, guidance: 'What each partner agreed to try.' })],
length: 'brief', personTerm: 'serviceUser', revision: 3, ...over });

test('readers take the notes settings and saved formats as the desktop writes them and refuse what drifted', () => {
  const cases = [
    [F.NotesSettings, { voiceDictation: true, revision: 4 }, true],
    [F.NotesSettings, { voiceDictation: 1, revision: 4 }, false],
    [F.NotesSettings, { voiceDictation: false }, false],
    [N.NoteFormatList, [format()], true],
    [N.NoteFormatList, [format({ personTerm: 'patient' })], true],
    [N.NoteFormatList, [format({ length: 'long' })], false],
    [N.NoteFormatList, [format({ sections: [{ ...section(), kind: 'table' }] })], false],
  ];
  for (const [reader, value, accepted] of cases) {
    let ok = true;
    try { read(reader, value); } catch (error) { ok = false; assert.equal(error.code, 'drift'); }
    assert.equal(ok, accepted, JSON.stringify(value));
  }
});

test('a format is sent without section keys; a change names the format and the revision it was read at', () => {
  const saved = format();
  const form = F.formatForm(saved);
  assert.ok(form.sections.every((s) => !('key' in s)), 'the desktop assigns keys by position');
  const cases = [
    [F.saveNoteFormatInput(F.newFormatForm()), { id: null, name: '', sections: [F.emptySection()], length: 'standard',
      personTerm: 'client', expectedRevision: null }],
    [F.saveNoteFormatInput({ ...form, sections: [...form.sections].reverse() }, saved), { id: saved.id, name: 'Couples review',
      sections: [
        { clientShareable: true, followUp: true, title: 'Agreed tasks', kind: 'list', guidance: 'What each partner agreed to try.' },
        { clientShareable: false, followUp: false, title: 'Goals', kind: 'prose', guidance: '' },
      ], length: 'brief', personTerm: 'serviceUser', expectedRevision: 3 }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(input, expected);
    assert.deepEqual(Object.keys(input), ['id', 'name', 'sections', 'length', 'personTerm', 'expectedRevision']);
    for (const s of input.sections) assert.deepEqual(Object.keys(s), ['clientShareable', 'followUp', 'title', 'kind', 'guidance']);
  }
  assert.deepEqual(F.deleteNoteFormatInput(saved), { id: saved.id, expectedRevision: 3 });
  assert.deepEqual(F.saveNotesSettingsInput(false, 7), { voiceDictation: false, expectedRevision: 7 });
});

test('format refusals show beside the name, under the sections, or for the whole form', () => {
  const fields = [
    ['Name the format and add one to eight sections.', 'name'],
    ['Format name must be 80 characters or fewer.', 'name'],
    ['Format name cannot contain control characters.', 'name'],
    ['Section title must be 60 characters or fewer.', 'sections'],
    ['Check the section titles, keys and guidance limits.', 'sections'],
    ['Keep guidance within 300 characters and remove control characters.', 'sections'],
    ['This note format changed. Reload it before saving.', null],
    ['Remove an unused note format before adding another.', null],
  ];
  for (const [message, field] of fields) assert.equal(F.noteFormatFieldFor(message), field, message);
});

// One revision counts both saves, as the desktop keeps it.
function sharedRevisionDesktop() {
  const row = { voiceDictation: true, revision: 1, settings: sample.settings() };
  const sent = [];
  fake.replies.get_notes_settings = () => ({ voiceDictation: row.voiceDictation, revision: row.revision });
  fake.replies.get_workspace_settings = () => ({ ...row.settings, revision: row.revision });
  fake.replies.save_notes_settings = ({ input }) => {
    sent.push(input);
    if (input.expectedRevision !== row.revision) throw { code: 'conflict', message: STALE };
    row.voiceDictation = input.voiceDictation;
    row.revision += 1;
    return { voiceDictation: row.voiceDictation, revision: row.revision };
  };
  fake.replies.delete_note_format = ({ input }) => {
    sent.push(input);
    row.revision += 1;
    return { ...row.settings, noteDefaults: { formatId: 'summary' }, revision: row.revision };
  };
  return { row, sent };
}
const settled = (store, check) => new Promise((resolve) => {
  if (check(store.get())) { resolve(); return; }
  const stop = store.subscribe((state) => { if (check(state)) { stop(); resolve(); } });
});

test('a notes settings save carries the revision last read and moves the workspace settings on with it', async () => {
  await startWorkspace();
  fake.emit('settings-changed', pumped.settings(sample.settings()));
  const { row, sent } = sharedRevisionDesktop();
  await F.notesSettings.refresh();
  assert.deepEqual(F.notesSettings.get().value, { voiceDictation: true, revision: 1 });

  await F.saveNotesSettings(false);
  await F.saveNotesSettings(true);
  assert.deepEqual(sent.map((s) => s.expectedRevision), [1, 2]);
  assert.deepEqual(F.notesSettings.get().value, { voiceDictation: true, revision: 3 });
  await settled(settings, (state) => state.value?.revision === 3);

  // Changed elsewhere: the save is refused with the sentence, and nothing shown changes until reloaded.
  row.revision = 9;
  await assert.rejects(F.saveNotesSettings(false), (error) => error.code === 'conflict' && error.message === STALE);
  assert.deepEqual(F.notesSettings.get().value, { voiceDictation: true, revision: 3 });
  await F.notesSettings.refresh();
  await F.saveNotesSettings(false);
  assert.equal(row.voiceDictation, false);
});

test('deleting a format takes the workspace settings of the reply and reads the notes settings again', async () => {
  const { row, sent } = sharedRevisionDesktop();
  row.revision = 20;
  await F.deleteNoteFormat(format());
  assert.deepEqual(sent, [{ id: format().id, expectedRevision: 3 }]);
  assert.equal(settings.get().value.revision, 21);
  assert.equal(settings.get().value.noteDefaults.formatId, 'summary');
  await settled(F.notesSettings, (state) => state.value?.revision === 21);
});
