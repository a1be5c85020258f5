// Clients: their records, the list the page keeps, and the commands on one client.
import * as v from 'valibot';
import { count, maybeText, revision, text } from '../readers.js';
import { call } from '../bridge.js';
import { createSyncedStore, upsertRecord } from './store.js';

export const ClientRecord = v.object({
  id: text,
  name: text,
  reference: text,
  pronouns: text,
  email: text,
  phone: text,
  focus: text,
  notes: text,
  color: text,
  recordingPreference: v.picklist(['Allowed', 'NotesOnly']),
  archivedAt: maybeText,
  sessionCount: count,
  lastSessionDate: maybeText,
  revision,
});

export const ClientList = v.object({ clients: v.array(ClientRecord), nextReference: text });

export const ClientVoiceStatus = v.object({
  profileRevision: v.nullable(count),
  samples: count,
  recognised: v.boolean(),
});

export const clients = createSyncedStore({ load: () => call('list_clients', undefined, ClientList) });
export const upsertClient = (record) => upsertRecord(clients, record, (value) => value.clients);
