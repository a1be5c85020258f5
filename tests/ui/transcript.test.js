// The transcript page's reading of time (words placed in their line, the line playing at a moment),
// its readers against the desktop's reply shapes, and its playback shortcuts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as v from 'valibot';
import { SHORTCUTS, actionFor } from '../../ui/src/shortcuts.js';
import { currentLineIndex, lineWords } from '../../ui/src/transcript-time.js';
import { SessionSpeaker } from '../../ui/src/stores/sessions.js';
import { PlaybackInfo, SessionTranscript, TranscriptEditLease } from '../../ui/src/stores/transcripts.js';

const line = (id, startSeconds, endSeconds, text, speaker = 'speaker-1') => ({ id, time: '00:00', startSeconds, endSeconds,
  speaker, text, originalSpeaker: speaker, originalText: text, textCorrected: false, speakerCorrected: false });

test('the words of a line start at the line, in order, inside it, and keep the text as it was', () => {
  const cases = [
    line('a', 10, 14, 'Last time we talked'),
    line('b', 3, 3, 'One'),
    line('c', 0, 2, '  spaced   out  '),
    line('d', 5, 9, 'Unicode – “quotes” and émigré'),
  ];
  for (const sample of cases) {
    const words = lineWords(sample);
    assert.equal(words.map((w) => w.text).join(''), sample.text, sample.id);
    const spoken = words.filter((w) => !w.space);
    assert.equal(spoken.length, sample.text.trim().split(/\s+/).length, sample.id);
    if (!sample.text.startsWith(' ')) assert.equal(words[0].start, sample.startSeconds, sample.id);
    for (let i = 1; i < words.length; i += 1) assert.ok(words[i].start >= words[i - 1].start, sample.id);
    for (const w of words) assert.ok(w.start >= sample.startSeconds && w.start <= sample.endSeconds, sample.id);
  }
  // A word starts where its first character falls, by characters across the line's time.
  assert.deepEqual(lineWords(line('e', 0, 10, 'aaaa bbbbb')).map((w) => w.start), [0, 4, 5]);
});

test('the current line is the last one started, before the first none, between lines the one before', () => {
  const lines = [line('a', 1, 4, 'x'), line('b', 12, 15, 'y'), line('c', 30, 32, 'z')];
  const cases = [[0, -1], [0.9995, 0], [1, 0], [5, 0], [11.99, 0], [12, 1], [29, 1], [30, 2], [600, 2]];
  for (const [time, index] of cases) assert.equal(currentLineIndex(lines, time), index, `at ${time}`);
  assert.equal(currentLineIndex([], 5), -1);
});

test('the readers take the desktop\'s transcript, lease, playback and session shapes, and refuse drift', () => {
  const transcript = { sessionId: 's', lines: [line('a', 0, 1, 'Hi')], vocabularyReplacements: [], provenance: {}, revision: 3 };
  assert.equal(v.parse(SessionTranscript, transcript).lines[0].text, 'Hi');
  assert.equal(v.parse(TranscriptEditLease, { id: 'l', transcript }).id, 'l');
  assert.deepEqual(v.parse(PlaybackInfo, { durationSeconds: 10, peaks: [0, 0.5, 1] }).peaks, [0, 0.5, 1]);
  const drift = [
    [SessionTranscript, { ...transcript, lines: [{ ...line('a', 0, 1, 'Hi'), startSeconds: '0' }] }],
    [SessionTranscript, { ...transcript, revision: 1.5 }],
    [PlaybackInfo, { durationSeconds: -1, peaks: [] }],
    [PlaybackInfo, { durationSeconds: 1, peaks: [2] }],
    [SessionSpeaker, { id: 'x', name: 'A', role: 'Boss', color: null }],
    [SessionSpeaker, { id: 'x', name: 'A', role: 'Client', color: 360 }],
  ];
  for (const [reader, value] of drift) assert.equal(v.safeParse(reader, value).success, false, JSON.stringify(value));
});

test('play, seek back and seek forward are the manifest\'s keys, apart from the modified arrows', () => {
  const key = (code, extra = {}) => ({ code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...extra });
  assert.equal(actionFor(key('Space')), 'play');
  assert.equal(actionFor(key('ArrowLeft', { shiftKey: true })), 'seekBack');
  assert.equal(actionFor(key('ArrowRight', { shiftKey: true })), 'seekForward');
  assert.equal(actionFor(key('ArrowLeft')), null);
  assert.equal(actionFor(key('Digit1', { ctrlKey: true, altKey: true })), 'transcript');
  assert.equal(actionFor(key('Digit1', { ctrlKey: true })), 'dashboard');
  assert.equal(actionFor(key('BracketLeft', { ctrlKey: true })), 'previousSession');
  assert.equal(SHORTCUTS.seekForward.shift, true);
});
