// Strict readers of the desktop's replies and event payloads: a missing field, a wrong type or an
// unknown enum word is refused (the bridge turns that into a drift error) instead of half-rendering.
import * as v from 'valibot';

const text = v.string();
const maybeText = v.nullable(v.string());
const count = v.pipe(v.number(), v.integer(), v.minValue(0));
const revision = v.pipe(v.number(), v.integer());

export const AccountStatus = v.variant('status', [
  v.object({ status: v.literal('signedOut') }),
  v.object({ status: v.literal('signingIn'), phase: v.picklist(['idle', 'waiting', 'finishing']), address: v.optional(text) }),
  v.object({ status: v.literal('signedIn'), email: text, name: text }),
  // A build without an identity provider: the sentence says so and nobody can sign in.
  v.object({ status: v.literal('unavailable'), message: text }),
]);

export const SignInEvent = v.object({ phase: v.picklist(['idle', 'waiting', 'finishing']) });

export const SESSION_TYPES = ['Initial consultation', 'Follow-up', 'Check-in'];
export const SESSION_STATUSES = ['Importing', 'Import failed', 'Notes draft', 'Recording', 'Recording interrupted',
  'Audio ready', 'Transcribing', 'Needs review', 'Completed', 'Transcription failed'];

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

export const SessionRecord = v.object({
  id: text,
  clientId: text,
  captureMode: v.picklist(['Recorded', 'Uploaded', 'NotesOnly']),
  type: v.picklist(SESSION_TYPES),
  date: text,
  durationSeconds: v.number(),
  status: v.picklist(SESSION_STATUSES),
  failureReason: maybeText,
  interrupted: v.boolean(),
  isRecording: v.boolean(),
  archived: v.boolean(),
  archivedAt: maybeText,
  revision,
  createdAt: text,
  updatedAt: text,
});

export const SessionList = v.array(SessionRecord);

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

export const JOB_STATUSES = ['Queued', 'Running', 'Paused', 'Completed', 'Failed', 'Cancelled'];
export const JobRecord = v.object({
  id: text,
  kind: v.object({ type: text, sessionId: v.optional(text) }),
  label: text,
  detail: text,
  stage: maybeText,
  status: v.picklist(JOB_STATUSES),
  progress: v.nullable(v.number()),
  cancellable: v.boolean(),
  retryable: v.boolean(),
  error: maybeText,
  updatedAt: text,
  transcriptionStage: v.optional(maybeText),
  summaryStage: v.optional(maybeText),
});

export const JobList = v.array(JobRecord);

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

export const SPEECH_LANGUAGES = ['en'];
export const EXPECTED_SPEAKERS = ['2', '3', 'auto'];
export const WorkspaceSettings = v.object({
  profile: v.object({ name: text, role: text }),
  sessionDefaults: v.object({
    type: v.picklist(SESSION_TYPES), language: v.picklist(SPEECH_LANGUAGES), speakers: v.picklist(EXPECTED_SPEAKERS),
  }),
  noteDefaults: v.object({ formatId: text }),
  revision,
  updatedAt: text,
});

export const VaultState = v.object({
  state: v.picklist(['ready', 'locked', 'key_missing', 'unreadable', 'schema_mismatch', 'error']),
  message: maybeText,
});

export const WorkspaceBootstrap = v.object({
  vault: VaultState,
  settings: v.nullable(WorkspaceSettings),
  clientList: v.nullable(ClientList),
  sessions: v.nullable(SessionList),
  modelStatus: v.nullable(ModelStatus),
  jobs: v.nullable(JobList),
});

export const Microphone = v.object({ id: text, name: text, isDefault: v.boolean(), monitor: v.optional(v.boolean(), false) });
export const MicrophoneList = v.array(Microphone);
export const MicrophoneAccess = v.picklist(['notDetermined', 'restricted', 'denied', 'authorized']);

const LiveLine = v.object({ id: text, startSeconds: v.number(), text, confirmed: v.boolean() });
export const LiveTranscriptUpdate = v.variant('kind', [
  v.object({ kind: v.literal('delta'), baseRevision: revision, revision, fromLine: count, lines: v.array(LiveLine) }),
  v.object({ kind: v.literal('snapshot'), revision, transcript: v.object({ finalized: v.boolean(), lines: v.array(LiveLine) }) }),
]);

const Capacity = v.nullable(v.object({ totalBytes: count, availableBytes: count }));
export const SystemInfo = v.object({
  operatingSystem: maybeText,
  architecture: text,
  processor: maybeText,
  physicalCores: v.nullable(count),
  logicalCores: v.nullable(count),
  memory: Capacity,
  storage: Capacity,
  appVersion: text,
  buildMode: text,
});

export const FeedbackContext = v.object({ version: text, channel: text, os: maybeText, available: v.boolean() });
export const FeedbackReceipt = v.object({ replyTo: maybeText, activityRecorded: v.boolean() });

export const PARTNER_STATES = ['none', 'received', 'in_review', 'approved', 'declined'];
export const PartnerApplication = v.object({
  state: v.picklist(PARTNER_STATES), createdAt: maybeText, decidedAt: maybeText,
});
export const PartnerPreferences = v.object({
  subject: text,
  invitation: v.nullable(v.picklist(['dismissed', 'sent'])),
  pin: v.nullable(v.object({ root: text, epoch: count, teamId: text, rosterHash: text })),
});
export const PartnerRoster = v.string();

// Sequence numbers travel as decimal text; a verified log names its newest entry.
const sequence = v.pipe(v.string(), v.regex(/^[1-9][0-9]{0,18}$/));
export const ActivityLogVerification = v.variant('state', [
  v.object({ state: v.literal('verified'), checkedAtMs: v.pipe(v.number(), v.integer()), headSequence: sequence }),
  v.object({ state: v.literal('altered') }),
]);
export const ActivityLogRow = v.object({
  sequence,
  atMs: v.nullable(v.pipe(v.number(), v.integer())),
  event: v.pipe(v.string(), v.regex(/^[a-z_]+$/)),
  objectKind: text,
  objectId: maybeText,
  objectName: maybeText,
});
export const ActivityLogPage = v.object({
  rows: v.array(ActivityLogRow),
  nextCursor: v.nullable(sequence),
  verification: ActivityLogVerification,
});
export const FileResult = v.picklist(['saved', 'cancelled']);

// Backups, the recovery key and restore. A chosen backup file comes back as an id only.
const uuid = v.pipe(v.string(), v.uuid());
export const BackupSettings = v.object({
  destinationName: maybeText,
  automatic: v.boolean(),
  lastSuccessAtMs: v.nullable(count),
  recoveryKeyConfigured: v.boolean(),
  overdue: v.boolean(),
});
export const MaybeBackupSettings = v.nullable(BackupSettings);
const group = v.pipe(v.number(), v.integer(), v.minValue(1), v.maxValue(13));
export const RecoveryKeyReveal = v.object({
  id: uuid,
  key: v.pipe(v.string(), v.regex(/^([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}$/)),
  confirmationGroups: v.nullable(v.tuple([group, group])),
});
export const MaybeBackupHandle = v.nullable(v.object({ id: uuid }));
export const RestorePreview = v.object({ id: uuid, createdAtMs: count, clients: count, sessions: count, notes: count });
export const Epoch = v.pipe(v.number(), v.integer(), v.minValue(0));
export const Nullish = v.nullish(v.unknown());

// What the last run left cut off (recordings, a backup, a restore), told once; null otherwise.
export const RecoveryNotice = v.nullable(v.object({ message: text }));
export const AppLockEvent = v.boolean();

export const APP_LOCK_METHODS = ['off', 'pin', 'password'];
export const AppLockStatus = v.object({
  locked: v.boolean(),
  method: v.picklist(APP_LOCK_METHODS),
  biometricEnabled: v.boolean(),
  touchIdAvailable: v.boolean(),
  appleWatchAvailable: v.boolean(),
  idleMinutes: count,
  waitSeconds: count,
  requiresSystemAuthentication: v.boolean(),
  recordingBlocksLock: v.boolean(),
  busy: v.boolean(),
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

export const ClientVoiceStatus = v.object({
  profileRevision: v.nullable(count),
  samples: count,
  recognised: v.boolean(),
});

// The clinician's own voice: whether it is set up, the run that records its three passages, and the
// voice settings with the revisions a change quotes back.
export const VOICE_SETUP_STATES = ['required', 'skipped', 'enrolled'];
export const VoiceSetupState = v.picklist(VOICE_SETUP_STATES);
export const ENROLLMENT_PHASES = ['starting', 'recording', 'stopping', 'recorded', 'playing', 'retry', 'checking', 'queued'];
const passageIndex = v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(2));
const finiteAtLeastZero = v.pipe(v.number(), v.finite(), v.minValue(0));
export const EnrollmentId = v.pipe(v.string(), v.uuid());
export const EnrollmentStatus = v.object({
  enrollmentId: EnrollmentId,
  generation: v.nullable(EnrollmentId),
  clipIndex: passageIndex,
  phase: v.picklist(ENROLLMENT_PHASES),
  level: finiteAtLeastZero,
  seconds: finiteAtLeastZero,
  message: maybeText,
});
export const EnrollmentSnapshot = v.nullable(EnrollmentStatus);
export const EnrollmentSaved = v.object({ enrollmentId: EnrollmentId, profileRevision: count });
export const VoiceSettings = v.object({
  revision: count,
  clientVoiceRecognition: v.boolean(),
  therapist: VoiceSetupState,
  therapistRevision: v.nullable(count),
  therapistSamples: count,
});

// The event pump's payload: the tag under `type`, then the one member the page keeps. A payload of
// another kind, or without its member, is drift like any malformed reply.
const workspaceEvent = (type, member, reader) =>
  v.pipe(v.object({ type: v.literal(type), [member]: reader }), v.transform((event) => event[member]));

export const RecordingChanged = workspaceEvent('recording_changed', 'recording', RecordingSnapshot);
export const JobsChanged = workspaceEvent('jobs_changed', 'jobs', JobList);
export const ModelStatusChanged = workspaceEvent('model_status_changed', 'status', ModelStatus);
export const SettingsChanged = workspaceEvent('settings_changed', 'settings', WorkspaceSettings);

// The update state as the desktop sends it: `state` names the variant (camelCase), its fields follow
// with their own spelling (`checked_at` stays snake_case).
export const UPDATE_WAIT_REASONS = ['recording', 'job', 'backup', 'unsaved'];
export const UPDATE_FAILED_STAGES = ['check', 'download', 'verify', 'install', 'backup'];
const bytes = v.pipe(v.number(), v.integer(), v.minValue(0));
export const UpdateView = v.variant('state', [
  v.object({ state: v.literal('idle') }),
  v.object({ state: v.literal('checking') }),
  v.object({ state: v.literal('available'), version: text, notes: text, date: text, size: v.nullable(bytes) }),
  v.object({ state: v.literal('waiting'), reason: v.picklist(UPDATE_WAIT_REASONS) }),
  v.object({ state: v.literal('downloading'), done: bytes, total: v.nullable(bytes) }),
  v.object({ state: v.literal('verifying') }),
  v.object({ state: v.literal('installing') }),
  v.object({ state: v.literal('restarting') }),
  v.object({ state: v.literal('failed'), stage: v.picklist(UPDATE_FAILED_STAGES), message: text }),
  v.object({ state: v.literal('upToDate'), checked_at: v.pipe(v.number(), v.integer(), v.minValue(0)) }),
]);

// The install waits for the page's answer to this nonce; an empty one could never be answered.
export const UpdateInstallConfirmation = v.object({ nonce: v.pipe(v.string(), v.minLength(1)) });

// A session as the session page reads it: the list record plus its speakers and transcript state.
export const SPEAKER_ROLES = ['Therapist', 'Client', 'Other', 'Unassigned'];
export const SessionSpeaker = v.object({
  id: text,
  name: text,
  role: v.picklist(SPEAKER_ROLES),
  color: v.nullable(v.pipe(v.number(), v.integer(), v.minValue(0), v.maxValue(359))),
});
// Where the session's note stands: a draft (with the last finalised version, if any) or finalised.
const noteVersion = v.pipe(v.number(), v.integer(), v.minValue(1));
export const NoteStatus = v.variant('kind', [
  v.object({ kind: v.literal('draft'), latestVersion: v.nullish(noteVersion) }),
  v.object({ kind: v.literal('finalised'), version: noteVersion, finalisedAt: text }),
]);
export const SessionDetailRecord = v.object({
  ...SessionRecord.entries,
  notes: text,
  noteStatus: NoteStatus,
  summaryReady: v.boolean(),
  transcriptReady: v.boolean(),
  speakers: v.array(SessionSpeaker),
  selfSpeakerId: maybeText,
  speakerRevision: revision,
  transcriptRevision: revision,
});

const seconds = v.pipe(v.number(), v.minValue(0));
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

// A session's voice review: who each speaker track is, and the offer to learn the client's voice.
// The version is quoted back unchanged with every change, so a stale page is refused, not merged.
export const VOICE_PEOPLE = ['therapist', 'client', 'someoneElse'];
export const VOICE_METHODS = ['unknown', 'manual', 'confirmed', 'suggested', 'automatic'];
const wholeNumber = v.pipe(v.number(), v.integer());
export const VoiceSessionVersion = v.object({
  sessionId: text,
  generation: wholeNumber,
  transcriptRevision: wholeNumber,
  speakerRevision: wholeNumber,
});
export const VoiceTrackReview = v.object({
  speakerId: text,
  method: v.nullable(v.picklist(VOICE_METHODS)),
  person: v.nullable(v.picklist(VOICE_PEOPLE)),
  name: text,
  suggestedName: maybeText,
  suggestedPerson: v.nullable(v.picklist(VOICE_PEOPLE)),
  previewStartSeconds: v.nullable(seconds),
  talkSeconds: seconds,
  lineCount: count,
  quote: maybeText,
});
export const ClientVoiceOffer = v.object({
  speakerId: text,
  clientName: text,
  previewStartSeconds: seconds,
  consentSequence: count,
});
export const SessionVoiceView = v.object({
  version: VoiceSessionVersion,
  checked: v.boolean(),
  tracks: v.array(VoiceTrackReview),
  clientOffer: v.nullable(ClientVoiceOffer),
});

export const PlaybackInfo = v.object({
  durationSeconds: seconds,
  peaks: v.array(v.pipe(v.number(), v.minValue(0), v.maxValue(1))),
});

// Search: a reply's results grouped by client, then session; each match with its excerpt, whose
// highlights are UTF-16 offsets (as JavaScript indexes strings).
export const SEARCH_PHASES = ['lexical', 'hybrid', 'hybridWithoutRerank', 'reranked', 'unavailable', 'filtered'];
export const INTERIM_SEARCH_PHASES = ['lexical', 'hybrid'];
const knowledgeNoteVersion = v.nullable(count);
export const KnowledgeSource = v.variant('kind', [
  v.object({ kind: v.literal('transcript'), lineIds: v.array(text), part: count }),
  v.object({ kind: v.literal('note_section'), sectionKey: text, noteVersion: knowledgeNoteVersion, part: count }),
  v.object({ kind: v.literal('note_document'), noteVersion: knowledgeNoteVersion, part: count }),
  v.object({ kind: v.literal('clinician_note'), part: count }),
  v.object({ kind: v.literal('recap'), part: count }),
]);
const Highlight = v.pipe(v.object({ start: count, end: count }), v.check((h) => h.start < h.end, 'empty highlight'));
export const SearchExcerpt = v.pipe(
  v.object({ text, highlights: v.array(Highlight) }),
  v.check((e) => e.highlights.every((h) => h.end <= e.text.length), 'highlight outside the excerpt'),
);
export const SearchMatch = v.object({
  chunkId: text,
  kind: v.picklist(['transcript', 'note_section', 'clinician_note', 'recap']),
  excerpt: SearchExcerpt,
  source: KnowledgeSource,
  speakerRole: v.picklist(['unknown', 'therapist', 'client', 'other']),
  speakerName: maybeText,
  startSeconds: v.nullable(seconds),
});
export const SearchQuery = v.object({
  freeText: text,
  dateRange: v.nullable(v.object({ start: maybeText, endExclusive: maybeText })),
  clientIds: v.array(text),
  speakerScope: v.nullable(v.picklist(['client', 'therapist'])),
  recordKinds: v.array(v.picklist(['notes', 'transcripts'])),
  sectionScope: v.nullable(v.literal('homework')),
});
export const SearchResponse = v.object({
  requestId: text,
  parsed: SearchQuery,
  phase: v.picklist(SEARCH_PHASES),
  groups: v.array(v.object({
    clientId: text,
    clientName: text,
    sessions: v.array(v.object({ sessionId: text, encounterDate: text, title: text, matches: v.array(SearchMatch) })),
  })),
});
export const Flag = v.boolean();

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

// The assistant: chats, messages with their citations, the streamed events, a citation's proof,
// drafts and the preparation brief. Records the page only passes on (tool rounds, provenance) are
// taken as they come.
const stamp = text;
export const AssistantSettings = v.object({ scope: v.picklist(['workspaceOnly', 'workspaceAndGeneral']), revision });
export const AssistantChatSummary = v.object({ id: text, title: text, incognito: v.boolean(), messageCount: count,
  createdAt: stamp, updatedAt: stamp });
export const AssistantChatList = v.array(AssistantChatSummary);
export const AssistantCitation = v.object({
  evidenceHash: text, sourceId: text, label: text, sessionId: text, part: text,
  sectionKey: v.optional(maybeText), noteVersion: v.optional(v.nullable(v.number())), lineId: v.optional(maybeText),
  startSeconds: v.optional(v.nullable(v.number())),
});
export const AttachedContext = v.variant('kind', [
  v.object({ kind: v.literal('thisSession'), session_id: text }),
  v.object({ kind: v.literal('clientHistory'), client_id: text }),
]);
export const AssistantMessageView = v.object({
  provenance: v.unknown(),
  id: text,
  chatId: text,
  seq: count,
  role: v.picklist(['user', 'assistant']),
  text,
  toolCalls: v.array(v.object({ id: text, name: text, arguments: text })),
  toolResults: v.array(v.unknown()),
  citations: v.array(AssistantCitation),
  attachedContext: v.nullable(AttachedContext),
  workflow: v.optional(maybeText),
  sources: v.array(v.unknown()),
  createdAt: stamp,
});
export const AssistantChatView = v.object({ id: text, title: text, incognito: v.boolean(), messages: v.array(AssistantMessageView),
  createdAt: stamp, updatedAt: stamp });
export const MaybeAssistantChat = v.nullable(AssistantChatView);
export const AssistantAnswerBlock = v.object({ heading: v.optional(maybeText), text, sourceIds: v.array(text), quotation: v.boolean() });
export const AssistantStreamEvent = v.object({ requestId: text, chatId: maybeText, text,
  answerPreview: v.optional(v.object({ blocks: v.array(AssistantAnswerBlock) })) });
const ProofLine = v.object({ lineId: text, speaker: text, text, startSeconds: v.number(), endSeconds: v.number() });
export const AssistantCitationProof = v.object({
  sessionId: text, sessionType: text, sessionDate: text, part: text, label: text, archived: v.boolean(),
  changedSinceCited: v.boolean(), text, sectionTitle: maybeText, sectionKey: maybeText, noteVersion: v.nullable(v.number()),
  lineId: maybeText, speaker: maybeText, startSeconds: v.nullable(v.number()), endSeconds: v.nullable(v.number()),
  hasAudio: v.boolean(), before: v.array(ProofLine), after: v.array(ProofLine),
});
export const DRAFT_KINDS = ['gpUpdate', 'referral', 'sessionSummary', 'betweenSessionSheet'];
export const Recipient = v.object({ name: text, organization: text, address: text });
export const AssistantDraftSummary = v.object({ id: text, kind: v.picklist(DRAFT_KINDS), sessionId: text, clientName: text,
  sessionDate: text, recipientName: maybeText, createdAt: stamp, updatedAt: stamp });
export const AssistantDraftList = v.array(AssistantDraftSummary);
export const AssistantDraftRecord = v.object({ provenance: v.unknown(), id: text, kind: v.picklist(DRAFT_KINDS), sessionId: text,
  sourceNoteVersion: count, recipient: Recipient, document: v.record(v.string(), v.unknown()), citations: v.array(AssistantCitation),
  createdAt: stamp, updatedAt: stamp });
export const MaybeAssistantDraft = v.nullable(AssistantDraftRecord);
export const PreparedBriefLookup = v.object({
  brief: v.nullable(v.object({ chatId: text, clientId: text, message: AssistantMessageView })),
  stale: v.boolean(), staleReason: maybeText,
});
