// Development preview: the page against the scripted desktop, one scenario per URL hash, for
// screenshots in a headless browser. Never bundled into the program.
import { bootstrapReply, installFakeDesktop, sample } from '../fake_desktop.js';

const scenario = location.hash.slice(1) || 'dashboard';
const signedIn = { status: 'signedIn', email: 'amara@example.test', name: 'Dr Amara Lindqvist' };
const clientList = {
  clients: [
    sample.client(),
    sample.client({ id: 'c2', name: 'Priya Natarajan', reference: 'CL-021', color: 'blue', focus: 'Grief', sessionCount: 1 }),
    sample.client({ id: 'c3', name: 'Hannah Whitcombe', reference: 'CL-009', color: 'mint', focus: '', sessionCount: 8 }),
    sample.client({ id: 'c4', name: 'Tomás Okafor', reference: 'CL-017', color: 'peach', recordingPreference: 'NotesOnly' }),
  ],
  nextReference: 'CL-022',
};
const sessionList = [
  sample.session({ id: 's9', clientId: 'c3', status: 'Recording interrupted', date: '2026-03-09', durationSeconds: 1380, type: 'Check-in' }),
  sample.session(),
  sample.session({ id: 's2', clientId: 'c2', status: 'Transcribing', type: 'Initial consultation', durationSeconds: 3720 }),
  sample.session({ id: 's3', clientId: 'c3', status: 'Completed', date: '2026-03-09', durationSeconds: 2880 }),
  sample.session({ id: 's4', clientId: 'c4', status: 'Notes draft', captureMode: 'NotesOnly', type: 'Check-in', date: '2026-03-06', durationSeconds: 0 }),
  sample.session({ id: 's5', clientId: 'c2', status: 'Transcription failed', date: '2026-03-04', durationSeconds: 2700 }),
  sample.session({ id: 's6', clientId: 'c1', status: 'Completed', date: '2026-02-20', archived: true, archivedAt: '2026-03-01T10:00:00Z' }),
];
const jobList = [sample.job(), sample.job({ id: 'job-2', label: 'Create summary', detail: 'Waiting for on-device processing.', status: 'Queued', progress: null, stage: null })];
const recordingNow = sample.recording({ sessionId: 's1', phase: 'Recording', durationSeconds: 2467, level: 0.55, liveReady: true });
const lines = [
  [2290, 'You mentioned Sunday evenings are the hardest. What tends to go through your mind then?'],
  [2309, 'Mostly the week ahead. I start running through every meeting, and by the time I\'m in bed my chest is tight and I\'m wide awake.'],
  [2332, 'So the worry starts well before bedtime. How many nights last week did that happen?'],
  [2343, 'Four, maybe five. Thursday was better, because I went for that walk after work like we talked about.'],
  [2377, 'And I didn\'t check my email after eight. I left the laptop in the car, which sounds silly, but it helped.'],
  [2421, 'It doesn\'t sound silly at all. It sounds like a boundary that worked.'],
  [2448, 'Yeah, I think I could do Monday and Wednesday and maybe Friday, if the late shift'],
].map(([startSeconds, text], i, all) => ({ id: `live-${i + 1}`, startSeconds, text, confirmed: i < all.length - 1 }));

const replies = {
  complete_startup: null,
  account_status: signedIn,
  bootstrap_workspace: bootstrapReply({ clientList, sessions: sessionList, jobs: jobList }),
  get_recording: sample.recording(),
  list_jobs: jobList,
  model_status: sample.models(),
  get_workspace_settings: sample.settings(),
  configure_shortcuts: null,
  report_activity: null,
  list_microphones: [{ id: 'usb', name: 'USB conference microphone', isDefault: true }, { id: 'built-in', name: 'Built-in microphone', isDefault: false }],
  get_microphone_access: 'authorized',
  set_microphone_preview: sample.recording({ level: 0.42 }),
  get_client_voice_status: () => ({ profileRevision: null, samples: 0, recognised: false }),
  get_live_transcript: { kind: 'snapshot', revision: 7, transcript: { sessionId: 's1', finalized: false, lines, diarized: null } },
  read_system_info: { appVersion: '0.1.0' },
  get_session_consent: {
    sessionId: 's1', revision: 2, participants: [{ kind: 'therapist' }, { kind: 'client', clientId: 'c1' }],
    records: ['recording', 'transcriptionAndAnalysis', 'voiceRecognition'].flatMap((scope, i) => [
      { sequence: i * 2 + 1, participant: { kind: 'therapist' }, scope, decision: 'granted' },
      ...(scope === 'voiceRecognition' ? [] : [{ sequence: i * 2 + 2, participant: { kind: 'client', clientId: 'c1' }, scope, decision: 'granted' }]),
    ]),
  },
};
const paths = { dashboard: '/dashboard', clients: '/clients', 'client-new': '/clients?new=1', 'new-session': '/new-session',
  sessions: '/sessions', archive: '/archive', recording: '/new-session', focus: '/new-session', 'empty-dashboard': '/dashboard',
  'clients-error': '/clients', 'new-session-no-clients': '/new-session' };
if (scenario === 'signin') replies.account_status = { status: 'signedOut' };
if (scenario === 'signing-in') replies.account_status = { status: 'signingIn', phase: 'waiting' };
if (scenario === 'locked') replies.bootstrap_workspace = () => { throw { code: 'vault_locked', message: 'Unlock Talvorin to continue.' }; };
if (scenario === 'offline') replies.account_status = () => { throw { code: 'validation', message: "Talvorin can't reach the account service. Check your internet connection and try again." }; };
if (scenario === 'vault') replies.bootstrap_workspace = bootstrapReply({ vault: { state: 'key_missing', message: "This computer's workspace key is missing. Sign in again to restore it.", schemaVersion: null } });
if (scenario === 'recording' || scenario === 'focus') replies.get_recording = recordingNow;
if (scenario === 'empty-dashboard' || scenario === 'new-session-no-clients') {
  replies.bootstrap_workspace = bootstrapReply({ clientList: { clients: [], nextReference: 'CL-001' }, sessions: [], jobs: [] });
  replies.list_jobs = [];
}
if (scenario === 'clients-error') replies.bootstrap_workspace = bootstrapReply({ clientList: null });
if (scenario === 'clients-error') replies.list_clients = () => { throw { code: 'vault_error', message: "Talvorin couldn't read the workspace. Try again." }; };
localStorage.setItem('talvorin.appearance', scenario.endsWith('-dark') ? 'dark' : 'light');
const base = scenario.replace(/-dark$/, '');
if (base === 'recording' || base === 'focus') replies.get_recording = recordingNow;
installFakeDesktop(replies);
history.replaceState(null, '', (paths[base] ?? '/dashboard') + location.hash);
if (base === 'focus') {
  replies.set_recording_focus = null;
  setTimeout(() => document.getElementById('focus-toggle')?.click(), 300);
}
