// A session's transcript: its lines, the corrections, the edit lease and the playback facts.
import * as v from 'valibot';
import { revision, seconds, text } from '../readers.js';

export const TranscriptLine = v.object({
  id: text,
  time: text,
  startSeconds: seconds,
  endSeconds: seconds,
  speaker: text,
  text,
  originalSpeaker: text,
  originalText: text,
  textCorrected: v.boolean(),
  speakerCorrected: v.boolean(),
});

export const SessionTranscript = v.object({
  sessionId: text,
  lines: v.array(TranscriptLine),
  revision,
});

export const TranscriptEditLease = v.object({ id: text, transcript: SessionTranscript });

export const PlaybackInfo = v.object({
  durationSeconds: seconds,
  peaks: v.array(v.pipe(v.number(), v.minValue(0), v.maxValue(1))),
});
