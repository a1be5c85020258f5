// Input records carry exactly the keys the desktop reads; it refuses any other.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as I from '../../ui/src/inputs.js';
import { SHORTCUTS, actionFor, desktopBindings } from '../../ui/src/shortcuts.js';
import { fieldForMessage } from '../../ui/src/screens/client-fields.js';
import manifestSource from '../../src/app/shortcuts/manifest.cpp';

const form = { name: ' Ada Lovelace ', reference: 'CL-001', pronouns: 'She / her', email: '', phone: '', focus: '', notes: '', recordingPreference: 'Allowed' };
const ticks = { therapist: { recording: true, transcriptionAndAnalysis: true, voiceRecognition: true }, client: { recording: true, transcriptionAndAnalysis: true } };
const keys = (value) => Object.keys(value).sort();

test('each input builder sends only its record\'s keys', () => {
  const cases = [
    [I.createClientInput(form), ['email', 'focus', 'name', 'notes', 'phone', 'pronouns', 'recordingPreference', 'reference']],
    [I.updateClientInput('c1', form, 3), ['confirmRecordingAllowed', 'email', 'expectedRevision', 'focus', 'id', 'name', 'notes', 'phone', 'pronouns', 'recordingPreference', 'reference']],
    [I.startRecordingInput({ clientId: 'c1', type: 'Follow-up', date: '2026-03-10', deviceId: 'mic', ticks }), ['clientId', 'consents', 'date', 'deviceId', 'type']],
    [I.createSessionInput({ clientId: 'c1', audioToken: 't', type: 'Follow-up', date: '2026-03-10', ticks }), ['audioToken', 'clientId', 'consents', 'date', 'type']],
    [I.createNotesSessionInput({ clientId: 'c1', type: 'Check-in', date: '2026-03-10', ticks }), ['clientId', 'date', 'type']],
    [I.liveTranscriptInput('s1'), ['id']],
    [I.liveTranscriptInput('s1', 0), ['afterRevision', 'id']],
    [I.microphonePreviewInput('mic'), ['deviceId']],
    [I.microphonePreviewInput(null), []],
    [I.startSignInInput('createAccount'), ['intent']],
    [I.unlockSecretInput('12345678'), ['secret']],
  ];
  for (const [value, expected] of cases) assert.deepEqual(keys(value), expected, JSON.stringify(value));
  assert.equal(I.createClientInput(form).name, 'Ada Lovelace');
});

test('consent: only ticked boxes become granted changes, each participant in the desktop\'s form', () => {
  const changes = I.consentChanges('c1', ticks);
  assert.equal(changes.length, 5);
  assert.deepEqual(changes[0], { participant: { kind: 'therapist' }, scope: 'recording', decision: 'granted' });
  assert.deepEqual(changes[4], { participant: { kind: 'client', clientId: 'c1' }, scope: 'transcriptionAndAnalysis', decision: 'granted' });
  const ready = [
    [ticks, true],
    [{ ...ticks, client: { recording: true } }, false],
    [{ therapist: { recording: true, transcriptionAndAnalysis: true }, client: { recording: true, transcriptionAndAnalysis: true } }, true],
    [{ therapist: {}, client: {} }, false],
  ];
  for (const [value, expected] of ready) assert.equal(I.readyToRecord(value), expected, JSON.stringify(value));
});

test('shortcuts: exact modifiers, and the three desktop bindings in the desktop\'s form', () => {
  const key = (code, mods = {}) => ({ code, ctrlKey: !!mods.ctrl, metaKey: false, shiftKey: !!mods.shift, altKey: !!mods.alt });
  assert.equal(actionFor(key('KeyN', { ctrl: true })), 'newSession');
  assert.equal(actionFor(key('KeyN', { ctrl: true, shift: true })), 'newClient');
  assert.equal(actionFor(key('KeyP', { ctrl: true, shift: true })), 'pauseRecording');
  assert.equal(actionFor(key('KeyN')), null);
  assert.equal(actionFor(key('F1')), 'help');
  // The shared letters go apart by their modifiers.
  assert.equal(actionFor(key('KeyN', { ctrl: true, alt: true })), 'announcements');
  assert.equal(actionFor(key('KeyN', { ctrl: true, shift: true, alt: true })), 'assistantNewChat');
  assert.equal(actionFor(key('KeyE', { ctrl: true })), 'assistant');
  assert.equal(actionFor(key('KeyE', { ctrl: true, shift: true })), 'edit');
  assert.equal(actionFor(key('Backspace')), null);
  const bindings = desktopBindings();
  assert.deepEqual(bindings.map((b) => b.action), ['about', 'settings', 'newSession']);
  assert.deepEqual(bindings[0].shortcut, SHORTCUTS.about);
});

test('the page\'s shortcuts are the desktop manifest\'s actions and keys', () => {
  const manifest = JSON.parse(manifestSource.split('R"json(')[1].split(')json"')[0]);
  assert.deepEqual(Object.keys(SHORTCUTS).sort(), Object.keys(manifest.actions).sort());
  for (const [action, entry] of Object.entries(manifest.actions)) assert.deepEqual(SHORTCUTS[action], entry.shortcut, action);
});

test('validation sentences land beside their field', () => {
  const cases = [
    ["Enter the client's full name.", 'name'], ['Full name must be 100 characters or fewer.', 'name'],
    ['Client reference may only use letters, numbers and hyphens.', 'reference'], ['Another client already uses this reference.', 'reference'],
    ['Choose pronouns from the supported options.', 'pronouns'], ['Enter a valid email address or leave email blank.', 'email'],
    ['Phone number may only contain digits, spaces and +()-.', 'phone'], ['Client notes must be 8 KB or smaller.', 'notes'],
    ['Client revision must be a positive integer.', null],
  ];
  for (const [message, field] of cases) assert.equal(fieldForMessage(message), field, message);
});

import { consentEdits, consentGrid } from '../../ui/src/screens/recording-consent.jsx';

test('consent during a recording: the latest record stands; only changed boxes are sent', () => {
  const therapist = { kind: 'therapist' };
  const client = { kind: 'client', clientId: 'c1' };
  const consent = {
    sessionId: 's1', revision: 4, participants: [therapist, client],
    records: [
      { sequence: 2, participant: client, scope: 'recording', decision: 'withdrawn' },
      { sequence: 1, participant: client, scope: 'recording', decision: 'granted' },
      { sequence: 3, participant: therapist, scope: 'recording', decision: 'granted' },
    ],
  };
  const grid = consentGrid(consent);
  assert.equal(grid.get('client:c1|recording'), false, 'the withdrawal came later');
  assert.equal(grid.get('therapist:|recording'), true);
  const wanted = Object.fromEntries(grid);
  assert.deepEqual(consentEdits(consent, wanted), []);
  wanted['therapist:|recording'] = false;
  wanted['client:c1|voiceRecognition'] = true;
  assert.deepEqual(consentEdits(consent, wanted), [
    { participant: therapist, scope: 'recording', decision: 'withdrawn' },
    { participant: client, scope: 'voiceRecognition', decision: 'granted' },
  ]);
});
