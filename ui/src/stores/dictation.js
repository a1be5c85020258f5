// Dictation into a note: its status and the recognised text as the desktop pushes them.
import * as v from 'valibot';
import { call, listen, read } from '../bridge.js';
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

export const prewarmDictation = () => call('prewarm_dictation');
export const startDictation = (editorId) => call('start_dictation', { editorId }, DictationStatus);
export const stopDictation = (generation) => call('stop_dictation', { generation }, DictationStatus);

// The status and text of one editor's dictation, each read; `editorId()` names the editor listened
// for now, and another's events are let pass. A payload its reader refuses goes to `drift`.
export function listenToDictation(editorId, { status, text, drift }) {
  const take = (reader, event, deliver) => (payload) => {
    if (payload?.editorId !== editorId()) return;
    let next;
    try {
      next = read(reader, payload, event);
    } catch (failure) {
      drift(failure);
      return;
    }
    deliver(next);
  };
  const stops = [
    listen('dictation-status', take(DictationStatus, 'dictation-status', status)),
    listen('dictation-text', take(DictationText, 'dictation-text', text)),
  ];
  return () => stops.forEach((unlisten) => unlisten?.());
}
