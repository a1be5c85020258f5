// The recording: its state as the desktop pushes it, the microphones and the live transcript.
import * as v from 'valibot';
import { count, maybeText, revision, text, workspaceEvent } from '../readers.js';
import { call, invokeRaw } from '../bridge.js';
import { liveTranscriptInput, microphonePreviewInput, startRecordingInput } from '../inputs.js';
import { createSyncedStore } from './store.js';
import { SessionRecord } from './sessions.js';

export const RecordingSnapshot = v.object({
  sessionId: maybeText,
  phase: v.picklist(['Idle', 'Recording', 'Paused', 'Finishing']),
  durationSeconds: v.number(),
  deviceName: text,
  level: v.number(),
  noSound: v.boolean(),
  deviceLost: v.boolean(),
  nearingLimit: v.boolean(),
  liveReady: v.boolean(),
  liveStopped: v.boolean(),
  liveStage: v.nullable(text),
  livePreparation: v.picklist(['unavailable', 'needsPreparation', 'preparing', 'ready']),
  captureStopped: v.boolean(),
  error: maybeText,
});

export const Microphone = v.object({ id: text, name: text, isDefault: v.boolean(), monitor: v.optional(v.boolean(), false) });

export const MicrophoneList = v.array(Microphone);

export const MicrophoneAccess = v.picklist(['notDetermined', 'restricted', 'denied', 'authorized']);

const LiveLine = v.object({ id: text, startSeconds: v.number(), text, confirmed: v.boolean() });

export const LiveTranscriptUpdate = v.variant('kind', [
  v.object({ kind: v.literal('delta'), baseRevision: revision, revision, fromLine: count, lines: v.array(LiveLine) }),
  v.object({ kind: v.literal('snapshot'), revision, transcript: v.object({ finalized: v.boolean(), lines: v.array(LiveLine) }) }),
]);

export const RecordingChanged = workspaceEvent('recording_changed', 'recording', RecordingSnapshot);

export const recording = createSyncedStore({
  event: 'recording-changed', reader: RecordingChanged,
  load: () => call('get_recording', undefined, RecordingSnapshot),
});

export const listMicrophones = () => call('list_microphones', undefined, MicrophoneList);
// null stops the preview.
export const setMicrophonePreview = (deviceId) => call('set_microphone_preview', microphonePreviewInput(deviceId), RecordingSnapshot);

// The access comes as its word, or as {status}.
const MicrophoneAccessReply = v.union([MicrophoneAccess, v.object({ status: MicrophoneAccess })]);
const accessWord = (reply) => (typeof reply === 'string' ? reply : reply.status);
export const getMicrophoneAccess = () => call('get_microphone_access', undefined, MicrophoneAccessReply).then(accessWord);
export const requestMicrophoneAccess = () => call('request_microphone_access', undefined, MicrophoneAccessReply).then(accessWord);

export const prepareLiveTranscription = () => invokeRaw('prepare_live_transcription');
export const startRecording = (form) => call('start_recording', startRecordingInput(form), SessionRecord);
export const pauseRecording = () => call('pause_recording', undefined, RecordingSnapshot);
export const resumeRecording = () => call('resume_recording', undefined, RecordingSnapshot);
export const finishRecording = () => call('finish_recording', undefined, SessionRecord);
export const setRecordingFocus = (focused) => invokeRaw('set_recording_focus', { focused });
export const getLiveTranscript = (sessionId, revision) => call('get_live_transcript', liveTranscriptInput(sessionId, revision), LiveTranscriptUpdate);

// Quitting while a recording runs: the desktop finishes it, then quits.
export const finishRecordingAndQuit = () => call('finish_recording_and_quit');

// The time recorded so far at `now`, as every screen shows it: the desktop reports the duration in
// the microphone's blocks (two seconds at a time), so a running recording counts on from the moment
// it was first seen running, one second at a time, caught up only when a report runs ahead of it.
let anchor = null;
export function recordingElapsed(snapshot, now = Date.now()) {
  if (!snapshot || snapshot.phase !== 'Recording') {
    anchor = null;
    return snapshot?.durationSeconds ?? 0;
  }
  const counted = anchor && anchor.sessionId === snapshot.sessionId ? anchor.base + Math.max(0, now - anchor.at) / 1000 : null;
  if (counted === null || snapshot.durationSeconds > counted + 1) {
    anchor = { sessionId: snapshot.sessionId, at: now, base: snapshot.durationSeconds };
    return snapshot.durationSeconds;
  }
  return Math.max(counted, snapshot.durationSeconds - 1);
}
