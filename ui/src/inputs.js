// Input records, built with exactly the keys the desktop reads (it refuses unknown keys).
export const clientFields = (form) => ({
  name: form.name.trim(),
  reference: form.reference.trim(),
  pronouns: form.pronouns,
  email: form.email.trim(),
  phone: form.phone.trim(),
  focus: form.focus.trim(),
  notes: form.notes,
  recordingPreference: form.recordingPreference,
});

export const createClientInput = (form) => clientFields(form);

export const updateClientInput = (id, form, expectedRevision, confirmRecordingAllowed = false) => ({
  id, ...clientFields(form), confirmRecordingAllowed, expectedRevision,
});

export const idInput = (id) => ({ id });

export const therapist = () => ({ kind: 'therapist' });
export const clientParticipant = (clientId) => ({ kind: 'client', clientId });
export const CONSENT_SCOPES = ['recording', 'transcriptionAndAnalysis', 'voiceRecognition'];

// ticks: {therapist: {scope: bool}, client: {scope: bool}} -> granted changes only.
export function consentChanges(clientId, ticks) {
  const changes = [];
  for (const [who, participant] of [['therapist', therapist()], ['client', clientParticipant(clientId)]]) {
    for (const scope of CONSENT_SCOPES) {
      if (ticks[who]?.[scope]) changes.push({ participant, scope, decision: 'granted' });
    }
  }
  return changes;
}

// Recording needs both people's consent to be recorded and to transcription and analysis.
export function readyToRecord(ticks) {
  return ['therapist', 'client'].every((who) => ticks[who]?.recording && ticks[who]?.transcriptionAndAnalysis);
}

export const startRecordingInput = ({ clientId, type, date, deviceId, ticks }) => ({
  clientId, type, date, deviceId, consents: consentChanges(clientId, ticks),
});

export const createSessionInput = ({ clientId, audioToken, type, date, ticks }) => ({
  clientId, audioToken, type, date, consents: consentChanges(clientId, ticks),
});

export const createNotesSessionInput = ({ clientId, type, date }) => ({ clientId, type, date });

export const liveTranscriptInput = (id, afterRevision) =>
  (afterRevision === undefined ? { id } : { id, afterRevision });

export const microphonePreviewInput = (deviceId) => (deviceId ? { deviceId } : {});

export const startSignInInput = (intent) => ({ intent });
export const unlockSecretInput = (secret) => ({ secret });

// The profile name is not sent: it follows the account. The note default is kept as it was read.
export const saveWorkspaceSettingsInput = (settings, form) => ({
  role: form.role,
  sessionDefaults: { type: form.type, language: settings.sessionDefaults.language, speakers: form.speakers },
  noteDefaults: { formatId: settings.noteDefaults.formatId },
  expectedRevision: settings.revision,
});

export const IDLE_MINUTES = [1, 5, 15, 30, 60];

// An empty secret field is sent as null: no new secret keeps the stored one, no current secret
// asks for the computer account password instead. The lock off carries neither secret nor fingerprint.
export const setAppLockInput = ({ method, newSecret, currentSecret, biometric, idleMinutes }) => ({
  method,
  newSecret: method === 'off' || !newSecret ? null : newSecret,
  currentSecret: currentSecret || null,
  biometric: method === 'off' ? false : Boolean(biometric),
  idleMinutes,
});

export const activityLogInput = (beforeSequence) => (beforeSequence ? { beforeSequence } : {});

// The recovery key's step and the restore selection. Secrets go as typed (normalised), never kept.
export const beginRecoveryKeyInput = (action, secret) => (secret ? { action, secret } : { action });
export const confirmRecoveryKeyInput = (id, answers) => ({ id, answers: answers.map(normaliseKeyGroup) });
export const verifyBackupInput = (id, key) => ({ id, key: normaliseRecoveryKey(key) });

// People copy a key from paper: spaces and case don't count, and the letters the key never uses read
// as the digits they look like (O as 0, I and L as 1), as the key's alphabet intends.
export const normaliseKeyGroup = (text) => text.replace(/\s+/g, '').toUpperCase().replace(/O/g, '0').replace(/[IL]/g, '1');

// The whole key in its written form, four characters a group, whatever the person put between groups.
// Anything that is not 56 key characters is sent as typed, for the desktop to refuse in its own words.
export function normaliseRecoveryKey(text) {
  const symbols = normaliseKeyGroup(text).replace(/[-\u2010-\u2015_.]/g, '');
  if (!/^[0-9A-Z]{56}$/.test(symbols)) return text.trim();
  return symbols.match(/.{4}/g).join('-');
}
