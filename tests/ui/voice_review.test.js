// The voice card's reading of the desktop's review and the batch it sends back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { initialChoices, mergeChoice, reviewRows, talkTime } from '../../ui/src/voice-review.js';
import { SessionVoiceView } from '../../ui/src/stores/session-voice.js';

const version = { sessionId: '6f1c1b9e-0000-4000-8000-000000000001', generation: 1, transcriptRevision: 2, speakerRevision: 3 };
const track = (speakerId, extra = {}) => ({ speakerId, method: null, person: null, name: speakerId, suggestedName: null,
  suggestedPerson: null, previewStartSeconds: null, talkSeconds: 9, lineCount: 1, quote: null, ...extra });
const offer = { speakerId: 'b', clientName: 'Robin Example', previewStartSeconds: 7.75, consentSequence: 0 };

test('the review reader takes the desktop\'s view, keeps the version to quote back, and refuses drift', () => {
  const view = { version, checked: true, tracks: [track('a', { method: 'confirmed', person: 'therapist', quote: 'Welcome back' }),
    track('b', { suggestedPerson: 'client', suggestedName: 'Robin Example', previewStartSeconds: 11, talkSeconds: 63 })],
  clientOffer: offer };
  const read = v.parse(SessionVoiceView, view);
  assert.deepEqual(read, view);
  assert.deepEqual(v.parse(SessionVoiceView, { ...view, clientOffer: null }).clientOffer, null);
  const drift = [
    { ...view, version: { ...version, speakerRevision: '3' } },
    { ...view, version: { sessionId: version.sessionId, generation: 1, transcriptRevision: 2 } },
    { ...view, checked: 'yes' },
    { ...view, tracks: [track('a', { person: 'Client' })] },
    { ...view, tracks: [track('a', { method: 'guessed' })] },
    { ...view, tracks: [track('a', { lineCount: -1 })] },
    { ...view, tracks: [track('a', { talkSeconds: null })] },
    { ...view, clientOffer: { ...offer, consentSequence: 1.5 } },
    { ...view, clientOffer: { speakerId: 'b', clientName: 'Robin Example', previewStartSeconds: 1 } },
  ];
  for (const value of drift) assert.equal(v.safeParse(SessionVoiceView, value).success, false, JSON.stringify(value));
});

test('the form starts from the decision in force, else the suggestion, else no choice', () => {
  const tracks = [track('a', { person: 'therapist', suggestedPerson: 'client' }), track('b', { suggestedPerson: 'client' }), track('c')];
  assert.deepEqual(initialChoices(tracks), { a: 'therapist', b: 'client', c: '' });
});

test('the batch holds the chosen tracks in order, a merged one with the person of the track it joins', () => {
  const tracks = [track('a'), track('b'), track('c'), track('d')];
  const cases = [
    [{ a: 'therapist' }, [{ speakerId: 'a', person: 'therapist' }]],
    [{ a: 'therapist', b: 'client', c: '', d: 'someoneElse' },
      [{ speakerId: 'a', person: 'therapist' }, { speakerId: 'b', person: 'client' }, { speakerId: 'd', person: 'someoneElse' }]],
    [{ a: 'therapist', b: mergeChoice('a'), c: 'client' },
      [{ speakerId: 'a', person: 'therapist' }, { speakerId: 'b', person: 'therapist', mergeInto: 'a' }, { speakerId: 'c', person: 'client' }]],
    // Joining a track nobody chose, or one that merges itself: the desktop decides, the page sends someone else.
    [{ b: mergeChoice('c') }, [{ speakerId: 'b', person: 'someoneElse', mergeInto: 'c' }]],
    [{ a: mergeChoice('b'), b: mergeChoice('c') },
      [{ speakerId: 'a', person: 'someoneElse', mergeInto: 'b' }, { speakerId: 'b', person: 'someoneElse', mergeInto: 'c' }]],
    [{}, []],
  ];
  for (const [choices, rows] of cases) assert.deepEqual(reviewRows(tracks, choices), rows, JSON.stringify(choices));
});

test('talk time reads in seconds below a minute, then minutes and seconds', () => {
  const cases = [[0, '0 s'], [-3, '0 s'], [9.4, '9 s'], [59.6, '1 min'], [63, '1 min 3 s'], [3600, '60 min']];
  for (const [seconds, text] of cases) assert.equal(talkTime(seconds), text, String(seconds));
});
