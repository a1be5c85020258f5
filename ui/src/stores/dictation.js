// Dictation into a note: its status and the recognised text as the desktop pushes them.
import * as v from 'valibot';
import { count, maybeText, text } from '../readers.js';

export const DictationStatus = v.object({
  editorId: text,
  generation: text,
  phase: v.picklist(['waiting', 'starting', 'listening', 'stopping', 'stopped']),
  level: v.number(),
  recognizerReady: v.boolean(),
  deviceName: maybeText,
  inputSilent: v.boolean(),
  error: maybeText,
});

export const DictationText = v.object({
  editorId: text,
  generation: text,
  sequence: count,
  segment: count,
  kind: v.picklist(['partial', 'final']),
  text,
});
