// A session's transcript: its lines, the corrections, the edit lease and the playback facts.
import * as v from 'valibot';
import { call } from '../bridge.js';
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

export const getTranscript = (id) => call('get_transcript', { id }, SessionTranscript);
export const startTranscription = (id) => call('start_transcription', { id });
export const saveTranscriptCorrection = (input) => call('save_transcript_correction', input, SessionTranscript);
export const beginTranscriptEdit = (id) => call('begin_transcript_edit', { id }, TranscriptEditLease);
export const endTranscriptEdit = (leaseId) => call('end_transcript_edit', { leaseId });
export const getPlaybackInfo = (id) => call('get_playback_info', { id }, PlaybackInfo);
