// The on-device models: their provisioning state and the readiness rows of each capability.
import * as v from 'valibot';
import { count, text, workspaceEvent } from '../readers.js';
import { call } from '../bridge.js';
import { createSyncedStore } from './store.js';

const ModelState = v.variant('kind', [
  v.object({ kind: v.literal('checking') }),
  v.object({ kind: v.literal('unsupported'), reason: text }),
  v.object({ kind: v.literal('downloading'), bytesDownloaded: v.number(), totalBytes: v.number() }),
  v.object({ kind: v.literal('paused'), bytesDownloaded: v.number(), totalBytes: v.number() }),
  v.object({ kind: v.literal('preparing') }),
  v.object({ kind: v.literal('ready') }),
  v.object({ kind: v.literal('failed'), message: text, retryable: v.boolean() }),
]);

// `capabilities` says what is ready now; `state` is the provisioning as a whole; `models` the catalogue.
export const ModelStatus = v.object({
  capabilities: v.object({
    transcription: v.boolean(), moodAnalysis: v.boolean(), summary: v.boolean(),
    searchAndLearning: v.boolean(), voiceRecognition: v.boolean(),
  }),
  state: ModelState,
  totalBytes: v.number(),
  models: v.array(v.object({ id: text, name: text, totalBytes: v.number() })),
});

// One row per capability, in the order the card lists them; `progress` is set once a row is ready.
export const SetupStatus = v.object({
  state: ModelState,
  capabilities: v.array(v.object({
    id: text,
    label: text,
    state: v.picklist(['waiting', 'active', 'preparing', 'ready', 'error']),
    progress: v.nullable(v.number()),
    totalBytes: v.optional(count),
  })),
  bytesDone: count,
  bytesTotal: count,
  diskFreeBytes: v.nullable(count),
  voice: v.picklist(['required', 'skipped', 'enrolled']),
});

export const ModelStatusChanged = workspaceEvent('model_status_changed', 'status', ModelStatus);

export const models = createSyncedStore({
  event: 'model-status-changed', reader: ModelStatusChanged, load: () => call('model_status', undefined, ModelStatus),
});
// The readiness rows have no event of their own: they are read again when the model state or its
// capabilities move (download progress alone does not change a row).
export const setup = createSyncedStore({ load: () => call('setup_status', undefined, SetupStatus) });
