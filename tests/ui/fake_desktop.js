// A scripted desktop for page tests and screenshots: canned replies per command, events on demand,
// and a log of every call. Never part of the shipped page.
export function installFakeDesktop(replies = {}) {
  const listeners = new Map();
  const calls = [];
  const internals = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const reply = replies[cmd];
      if (reply === undefined) {
        return Promise.reject({ code: 'not_available', message: 'This part of Talvorin is not available yet.' });
      }
      try {
        const value = typeof reply === 'function' ? reply(args) : reply;
        return Promise.resolve(value);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
  };
  globalThis.window = globalThis.window ?? globalThis;
  globalThis.window.__TALVORIN_INTERNALS__ = internals;
  return {
    calls,
    replies,
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}

// The event pump's payloads as the desktop sends them: the tag, then the one member.
export const pumped = {
  recording: (snapshot) => ({ type: 'recording_changed', recording: snapshot }),
  jobs: (list) => ({ type: 'jobs_changed', jobs: list }),
  models: (status) => ({ type: 'model_status_changed', status }),
  settings: (settings) => ({ type: 'settings_changed', settings }),
};

// Records shaped as the desktop writes them.
export const sample = {
  client: (over = {}) => ({
    id: 'c1', name: 'Jordan Reyes', reference: 'CL-014', pronouns: 'They / them', email: '', phone: '', focus: 'Sleep and worry',
    notes: '', color: 'lilac', recordingPreference: 'Allowed', recordingPreferenceUpdatedAt: null, archivedAt: null,
    sessionCount: 3, lastSessionDate: '2026-03-09', revision: 1, createdAt: '2026-01-01T09:00:00Z', updatedAt: '2026-01-01T09:00:00Z', ...over,
  }),
  session: (over = {}) => ({
    id: 's1', clientId: 'c1', captureMode: 'Recorded', mediaId: null, type: 'Follow-up', date: '2026-03-10', durationSeconds: 3000,
    status: 'Needs review', failureReason: null, interrupted: false, sourceName: '', isRecording: false, archived: false, archivedAt: null,
    transcriptReady: true, liveDraftReady: false, transcriptPreview: '', speakers: [], speakerIdentityChecked: false, selfSpeakerId: null,
    modelsLabel: null, moodSpeakerId: null, moodAnalyzedAt: null, summaryReady: false, notes: '', noteStatus: { kind: 'draft' },
    speakerRevision: 1, transcriptRevision: 1, revision: 1, createdAt: '2026-03-10T09:30:00Z', updatedAt: '2026-03-10T09:30:00Z', ...over,
  }),
  recording: (over = {}) => ({
    sessionId: null, phase: 'Idle', durationSeconds: 0, savedAt: null, deviceName: 'USB conference microphone', level: 0,
    voiceIsolation: false, noSound: false, deviceLost: false, nearingLimit: false, liveReady: false, liveStopped: false,
    liveStage: null, liveBlocker: null, livePreparation: 'ready', captureStopped: false, error: null, ...over,
  }),
  job: (over = {}) => ({
    id: 'job-1', kind: { type: 'transcription', sessionId: 's2' }, label: 'Transcribe conversation', detail: 'Priya Natarajan',
    stage: 'Identifying speakers', transcriptionStage: null, moodSpeakerId: null, summaryClientSpeakerId: null, summaryStage: null,
    status: 'Running', resultRevision: 0, progress: 64, cancellable: true, retryable: false, error: null, updatedAt: '2026-03-10T10:00:00Z', ...over,
  }),
  models: (kind = 'downloading') => ({
    capabilities: { transcription: true, moodAnalysis: true, summary: false, searchAndLearning: false, voiceRecognition: true },
    state: kind === 'downloading' ? { kind, bytesDownloaded: 1300e6, totalBytes: 2422e6 } : { kind },
    totalBytes: 2422e6,
    models: [{ id: 'transcription', name: 'Transcription model', repoId: 'r', revision: 'x', license: 'MIT', totalBytes: 632314500 },
      { id: 'summary-model', name: 'Summary model', repoId: 'r', revision: 'x', license: 'MIT', totalBytes: 1789685500 }],
  }),
  appLock: (over = {}) => ({
    locked: true, method: 'pin', biometricEnabled: false, touchIdAvailable: false, appleWatchAvailable: false, idleMinutes: 15,
    waitSeconds: 0, requiresSystemAuthentication: false, recordingBlocksLock: false, busy: false, closedBecause: null, ...over,
  }),
  setup: (over = {}) => ({
    state: { kind: 'downloading', bytesDownloaded: 1300e6, totalBytes: 2422e6 },
    capabilities: [
      { id: 'Transcription', label: 'Transcription and speakers', state: 'ready', progress: 1 },
      { id: 'MoodAnalysis', label: 'Mood and emotions', state: 'ready', progress: 1 },
      { id: 'Summary', label: 'Note drafting', state: 'active', progress: null },
      { id: 'VoiceRecognition', label: 'Voice recognition', state: 'ready', progress: 1 },
      { id: 'SearchAndLearning', label: 'Search and learning', state: 'waiting', progress: null },
    ],
    bytesDone: 1300e6, bytesTotal: 2422e6, diskFreeBytes: 50e9, voice: 'required', ...over,
  }),
  settings: () => ({
    profile: { name: 'Dr Amara Lindqvist', role: 'Psychotherapist' },
    sessionDefaults: { type: 'Follow-up', language: 'en', speakers: '2' },
    noteDefaults: { formatId: 'soap' }, revision: 1, updatedAt: '2026-01-01T09:00:00Z',
  }),
};

export function bootstrapReply(over = {}) {
  return {
    vault: { state: 'ready', message: null, schemaVersion: 1 },
    settings: sample.settings(),
    clientList: { clients: [sample.client()], nextReference: 'CL-015' },
    sessions: [sample.session()],
    modelStatus: sample.models(),
    jobs: [sample.job()],
    ...over,
  };
}
