// The recording: its state as the desktop pushes it, the microphones and the live transcript.
import * as v from 'valibot';
import { count, maybeText, revision, text, workspaceEvent } from '../readers.js';
import { call } from '../bridge.js';
import { createSyncedStore } from './store.js';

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
