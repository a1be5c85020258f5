// Clients: their records, the list the page keeps, and the commands on one client.
import * as v from 'valibot';
import { count, FileResult, maybeText, revision, text } from '../readers.js';
import { call } from '../bridge.js';
import { createClientInput, updateClientInput } from '../inputs.js';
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

export const createClient = (form) => call('create_client', createClientInput(form), ClientRecord);
// `allowRecording` when a notes-only client is allowed recordings again.
export const updateClient = (client, form, allowRecording) =>
  call('update_client', updateClientInput(client.id, form, client.revision, allowRecording), ClientRecord);
export const getClientVoiceStatus = (id) => call('get_client_voice_status', { id }, ClientVoiceStatus);
// The person has confirmed the records leave in plain text.
export const exportClientRecords = (clientId) =>
  call('export_client_records', { clientId, plaintextConfirmed: true }, FileResult);
// The drawer's actions on one client, by the command each sends; archive and restore reply with the record.
export const clientActions = {
  archive_client: (id) => call('archive_client', { id }, ClientRecord),
  restore_client: (id) => call('restore_client', { id }, ClientRecord),
  delete_client: (id) => call('delete_client', { id }),
};
