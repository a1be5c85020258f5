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
  take_recovery_notice: null,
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
  feedback_context: { version: '0.1.4', channel: 'stable', os: 'Debian GNU/Linux 12', available: true },
  partner_application: { state: 'none', createdAt: null, decidedAt: null },
  partner_preferences: { subject: 'preview-owner', invitation: null, pin: null },
  assistant_latest_prepare: { brief: null, stale: false, staleReason: null },
  get_assistant_settings: { scope: 'workspaceOnly', revision: 1 },
  get_session_consent: {
    sessionId: 's1', revision: 2, participants: [{ kind: 'therapist' }, { kind: 'client', clientId: 'c1' }],
    records: ['recording', 'transcriptionAndAnalysis', 'voiceRecognition'].flatMap((scope, i) => [
      { sequence: i * 2 + 1, participant: { kind: 'therapist' }, scope, decision: 'granted' },
      ...(scope === 'voiceRecognition' ? [] : [{ sequence: i * 2 + 2, participant: { kind: 'client', clientId: 'c1' }, scope, decision: 'granted' }]),
    ]),
  },
};
const base = scenario.replace(/-dark$/, '');
// A drafted note as the mockups show it: statements cited from transcript lines, one flagged term.
const speakers = [{ id: 'sp1', name: 'Dr Amara Lindqvist', role: 'Therapist', color: null }, { id: 'sp2', name: 'Jordan Reyes', role: 'Client', color: null }];
const cite = (...ids) => ({ type: 'evidence', attrs: { sources: ids.map((lineId) => ({ kind: 'transcriptLine', lineId })) } });
const tx = (text, ...marks) => (marks.length ? { type: 'text', text, marks } : { type: 'text', text });
const section = (title, ...content) => [{ type: 'heading', attrs: { level: 3 }, content: [tx(title)] }, { type: 'paragraph', content }];
const noteDoc = { type: 'doc', content: [
  ...section('Subjective', tx('Jordan reported waking at around 3–4 am on most nights since the last session, with difficulty getting back to sleep.', cite('l1')), tx(' '),
    tx('They described their heart racing on waking, followed straight away by worry about the work rota.', cite('l2', 'l3')), tx(' '),
    tx('Jordan rated the distress of early mornings at 7 out of 10, down from 9 before Christmas.', cite('l4'))),
  ...section('Objective', tx('Jordan brought a sleep diary completed on most days', cite('l5')), tx(' and '), tx('reflected openly on what was different on better nights.', cite('l6'))),
  ...section('Assessment', tx('Presentation is consistent with '), tx('insomnia', { type: 'terminologyReview', attrs: { unwanted: 'insomnia', preferred: 'early-morning waking' } }),
    tx(' linked to work stress. '), tx('Sleep disruption appears maintained by anticipatory worry about the rota and checking the phone on waking.', cite('l7'))),
  ...section('Plan', tx('No email after 8 pm and the laptop kept out of the bedroom on three evenings this week.', cite('l8'))),
] };
const noteSession = sample.session({ speakers, selfSpeakerId: 'sp1' });
const draft = { document: noteDoc, generated: noteDoc, format: { id: 'soap', name: 'SOAP', sections: [], length: 'standard', personTerm: 'client', revision: 0 },
  coverageReviewSections: [], edited: false, sourceRevision: 4, sourceKind: 'Transcript', stale: false, createdAt: '2026-03-10T09:58:00Z', revision: 3 };
const sourceLine = (lineId, speaker, startSeconds, text) => ({ kind: 'transcriptLine', lineId, text, speaker: speakers[speaker], speakerIdentityChecked: true,
  startSeconds, endSeconds: startSeconds + 8, editedSinceDraft: false });
if (base.startsWith('note')) {
  Object.assign(replies, {
    get_session: base === 'note-finalised' ? { ...noteSession, status: 'Completed', noteStatus: { kind: 'finalised', version: 2, finalisedAt: '2026-03-10T10:20:00Z' } }
      : base === 'note-empty' ? { ...noteSession, summaryReady: false } : noteSession,
    get_summary: base === 'note-empty' ? { kind: 'empty' } : base === 'note-streaming' ? { kind: 'streaming', document: { type: 'doc', content: noteDoc.content.slice(0, 3) }, format: draft.format }
      : { kind: 'draft', draft },
    list_note_formats: [],
    get_note_sources_settings: { showSources: true },
    list_note_versions: base === 'note-finalised' ? [2, 1].map((version) => ({ version, finalisedAt: '2026-03-10T10:20:00Z', finalisedBy: { name: 'Dr Amara Lindqvist', role: 'Psychotherapist' }, sha256: 'a'.repeat(64) })) : [],
    get_note_sources_batch: ({ input }) => [{ sources: input.groups[0], rows: [
      sourceLine('l2', 0, 751, 'Thank you for bringing it. When you wake at three, what’s the first thing you notice?'),
      sourceLine('l3', 1, 764, 'My heart racing. And then straight away I’m thinking about the rota and whether I’ve missed something.')] }],
    get_note_source_context: { before: null, after: sourceLine('l4', 0, 780, 'So your body wakes first, and then the worry joins in.') },
  });
  if (base === 'note-streaming') jobList.push(sample.job({ id: 'job-3', kind: { type: 'summary', sessionId: 's1' }, label: 'Create summary', stage: 'WritingDraft', progress: 40 }));
}
// A person's click on a marked statement (the editor reads mouse down and up, not click).
const clickOn = (css, index) => setTimeout(() => {
  const target = document.querySelectorAll(css)[index];
  if (!target) return;
  const box = target.getBoundingClientRect();
  const at = { bubbles: true, clientX: box.left + 6, clientY: box.top + box.height / 2, button: 0, detail: 1 };
  target.dispatchEvent(new MouseEvent('mousedown', at));
  target.dispatchEvent(new MouseEvent('mouseup', at));
}, 900);
if (base === 'note-sources') clickOn('.mark-evidence', 1);
if (base === 'note-term') clickOn('.mark-term', 0);
if (base === 'search') {
  replies.search = ({ input }) => ({ requestId: input.requestId, phase: 'lexical', parsed: { freeText: 'rota', dateRange: null, clientIds: ['c1'], speakerScope: null, recordKinds: [], sectionScope: null },
    groups: [{ clientId: 'c1', clientName: 'Jordan Reyes', sessions: [{ sessionId: 's1', encounterDate: '2026-03-10', title: 'Follow-up', matches: [
      { chunkId: 'k1', kind: 'transcript', excerpt: { text: 'My heart racing. And then straight away I’m thinking about the rota and whether I’ve missed something.', highlights: [{ start: 61, end: 65 }] },
        source: { kind: 'transcript', lineIds: ['l3'], part: 0 }, speakerRole: 'client', speakerName: 'Jordan Reyes', startSeconds: 764 },
      { chunkId: 'k2', kind: 'note_section', excerpt: { text: 'Sleep disruption appears maintained by anticipatory worry about the rota.', highlights: [{ start: 67, end: 71 }] },
        source: { kind: 'note_section', sectionKey: 'assessment', noteVersion: null, part: 0 }, speakerRole: 'unknown', speakerName: null, startSeconds: null }] }] }] });
  replies.search_rerank = () => new Promise(() => {});
  replies.search_is_current = true;
  replies.cancel_search = null;
  setTimeout(() => {
    document.getElementById('search-open')?.click();
    setTimeout(() => {
      const box = document.getElementById('search-input');
      box.value = 'Jordan rota';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }, 100);
  }, 300);
}
// Backups: a verified backup this morning and a saved key; the restore and key dialogs opened by a click.
if (base.startsWith('backups') || base === 'restore' || base === 'recovery-key') {
  const morning = new Date();
  morning.setHours(9, 12, 0, 0);
  Object.assign(replies, {
    get_backup_settings: { destinationName: 'Talvorin backups', automatic: true, lastSuccessAtMs: morning.getTime(),
      recoveryKeyConfigured: base !== 'recovery-key', overdue: false },
    app_lock_status: sample.appLock({ locked: false }),
    pick_backup: { id: '7b0c2f4e-8a51-4d6b-9c3e-2f1a5b6c7d8e' },
    verify_backup: ({ input }) => ({ id: input.id, createdAtMs: new Date(2026, 11, 14, 8, 12).getTime(), clients: 18, sessions: 142, notes: 205 }),
    begin_recovery_key: { id: '5d6e7f80-1a2b-4c3d-8e4f-506172839405',
      key: '7KQ3-M9VX-2HDT-R4PZ-8NWC-F6JB-3YAE-KT5G-Q2MS-9XVD-H7RN-4CPW-6ZJK-B8TE', confirmationGroups: [4, 11] },
    close_restore: null,
    close_recovery_key: null,
  });
  const press = (id, after) => setTimeout(() => document.getElementById(id)?.click(), after);
  if (base === 'restore') {
    press('restore-open', 400);
    press('restore-choose', 700);
    setTimeout(() => {
      const key = document.getElementById('restore-key');
      if (!key) return;
      key.value = '7KQ3-M9VX-2HDT-R4PZ-8NWC-F6JB-3YAE-KT5G-Q2MS-9XVD-H7RN-4CPW-6ZJK-B8TE';
      key.dispatchEvent(new Event('input', { bubbles: true }));
    }, 1000);
    press('restore-verify', 1200);
    setTimeout(() => {
      const typed = document.getElementById('restore-confirm-text');
      if (!typed) return;
      typed.value = 'restore';
      typed.dispatchEvent(new Event('input', { bubbles: true }));
    }, 1500);
  }
  if (base === 'recovery-key') press('recovery-create', 400);
}
// The assistant: a saved chat with a cited answer, one private chat, two drafts; the source of the
// second citation opened by a click.
if (base.startsWith('assistant')) {
  const at = (h, m) => { const d = new Date(); d.setHours(h, m, 0, 0); return d.toISOString(); };
  const citation = (n, label, lineId, startSeconds) => ({ evidenceHash: 'a'.repeat(64), sourceId: `S${n}`, label, sessionId: 's1', part: 'transcript',
    sectionKey: null, noteVersion: null, lineId, startSeconds });
  const question = { provenance: null, id: 'm1', chatId: 'chat-1', seq: 1, role: 'user', text: 'What did Jordan say about sleep across the last three sessions?',
    toolCalls: [], toolResults: [], citations: [], attachedContext: { kind: 'clientHistory', client_id: 'c1' }, workflow: null, sources: [], createdAt: at(10, 41) };
  const answer = { ...question, id: 'm2', seq: 2, role: 'assistant', attachedContext: null,
    text: 'Jordan described early waking in all three sessions, and it eased slowly.\n\n- 26 Nov: waking at 3–4 am on most nights, with a racing heart and worry about the work rota [S1]'
      + '\n\n- 3 Dec: kept a sleep diary on most days; the better nights followed evenings without email after 8 pm [S2]'
      + '\n\n- 10 Dec: back to sleep within 20 minutes on four of seven nights, and rated early-morning distress 5 out of 10, down from 7 [S3]',
    toolCalls: [{ id: 't1', name: 'search_records', arguments: '{}' }, { id: 't2', name: 'read_session', arguments: '{}' }],
    citations: [citation(1, 'Follow-up · 26 Nov', 'l1', 764), citation(2, 'Follow-up · 3 Dec', 'l2', 1274), citation(3, 'Follow-up · 10 Dec', 'l3', 482)] };
  const chat = { id: 'chat-1', title: 'Jordan’s sleep across sessions', incognito: false, messageCount: 2, createdAt: at(10, 40), updatedAt: at(10, 41) };
  const week = new Date(Date.now() - 4 * 86400000).toISOString();
  Object.assign(replies, {
    assistant_prewarm: null,
    assistant_list_chats: [chat, { ...chat, id: 'chat-2', title: 'Preparation: Priya Natarajan', updatedAt: at(8, 52) },
      { ...chat, id: 'chat-3', title: 'Avoidance themes since March', messageCount: 6, updatedAt: week }],
    assistant_list_drafts: [{ id: 'd1', kind: 'referral', sessionId: 's1', clientName: 'Jordan Reyes', sessionDate: '2026-12-10', recipientName: 'Dr Helen Marsh',
      createdAt: at(9, 0), updatedAt: at(9, 5) },
    { id: 'd2', kind: 'gpUpdate', sessionId: 's3', clientName: 'Hannah Whitcombe', sessionDate: '2026-12-03', recipientName: 'Dr Ahmed', createdAt: week, updatedAt: week }],
    assistant_open_chat: ({ input }) => (input.id === 'chat-1' ? { ...chat, messages: [question, answer] } : { ...chat, id: input.id, messages: [] }),
    assistant_new_chat: ({ input }) => ({ id: 'chat-p', title: input.incognito ? 'New incognito chat' : 'New conversation', incognito: input.incognito,
      messageCount: 0, createdAt: at(11, 0), updatedAt: at(11, 0) }),
    assistant_citation_proof: { sessionId: 's1', sessionType: 'Follow-up', sessionDate: 'Thu 3 Dec 2026', part: 'transcript', label: 'Follow-up · 3 Dec',
      archived: false, changedSinceCited: false, text: 'Those were the nights I didn’t look at email after eight. The laptop stayed in the other room and I was asleep by eleven.',
      sectionTitle: null, sectionKey: null, noteVersion: null, lineId: 'l2', speaker: 'Jordan Reyes', startSeconds: 1274, endSeconds: 1290, hasAudio: true,
      before: [{ lineId: 'l1', speaker: 'Dr Amara Lindqvist', text: 'What was different about Tuesday and Thursday?', startSeconds: 1266, endSeconds: 1273 }],
      after: [{ lineId: 'l3', speaker: 'Dr Amara Lindqvist', text: 'So the quiet evenings went with the better nights.', startSeconds: 1291, endSeconds: 1296 }] },
    assistant_get_draft: { provenance: null, id: 'd1', kind: 'referral', sessionId: 's1', sourceNoteVersion: 2,
      recipient: { name: 'Dr Helen Marsh', organization: 'Riverside Sleep Clinic', address: '14 Mill Lane, Exeter EX2 4PQ' },
      document: { type: 'doc', content: [
        { type: 'paragraph', content: [{ type: 'text', text: 'Dear Dr Marsh,' }] },
        { type: 'paragraph', content: [{ type: 'text', text: 'I am writing to refer Jordan Reyes, whom I have seen for six sessions of talking therapy since October. ' },
          { type: 'text', text: 'Jordan reports waking at 3–4 am on most nights, with a racing heart and worry about the work rota.', marks: [cite('l2')] }] },
        { type: 'paragraph', content: [{ type: 'text', text: 'Reason for referral: an assessment of persistent early waking that has eased only partly with sleep hygiene.' }] },
      ] }, citations: [], createdAt: at(9, 0), updatedAt: at(9, 5) },
    get_notes_settings: { voiceDictation: false, revision: 1 },
  });
  const press = (css, after) => setTimeout(() => document.querySelector(css)?.click(), after);
  if (base === 'assistant' || base === 'assistant-streaming') press('.chat-row[data-chat="chat-1"]', 400);
  if (base === 'assistant') press('.cite-chip[data-source="S2"]', 900);
  if (base === 'assistant-new-draft') press('#assistant-new-draft', 500);
  // The streaming benchmark: 50 chunks a second into the open chat, frames timed meanwhile, then the
  // same chunks appended to a plain element as the baseline. Results land in window.__streamBench.
  if (base === 'assistant-stream-bench') {
    replies.assistant_send = () => new Promise(() => {});
    press('.chat-row[data-chat="chat-1"]', 200);
    const words = 'Jordan said the late shifts made the nights worse because the rota kept changing and sleep came later '.split(' ');
    const chunk = (i) => `${words[i % words.length]} ${words[(i + 3) % words.length]} `;
    const measure = (seconds, emit) => new Promise((resolve) => {
      const gaps = [];
      const longTasks = [];
      const observer = PerformanceObserver.supportedEntryTypes?.includes('longtask')
        ? new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration))) : null;
      observer?.observe({ type: 'longtask' });
      let last = performance.now();
      let running = true;
      const frame = (now) => { gaps.push(now - last); last = now; if (running) requestAnimationFrame(frame); };
      requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
      let i = 0;
      const timer = setInterval(() => emit(i++), 20);
      setTimeout(() => {
        clearInterval(timer);
        running = false;
        observer?.disconnect();
        resolve({ chunks: i, frames: gaps.length, gaps, longTasks: longTasks.length });
      }, seconds * 1000);
    });
    window.__streamBench = new Promise((resolve) => setTimeout(async () => {
      const box = document.getElementById('assistant-input');
      box.value = 'Did anything make the bad nights worse?';
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 200));
      document.getElementById('assistant-send').click();
      await new Promise((r) => setTimeout(r, 300));
      const requestId = fakeDesktop.calls.find((c) => c.cmd === 'assistant_send')?.args.input.requestId;
      fakeDesktop.emit('assistant-tool-step', { requestId, chatId: 'chat-1', text: 'Writing the answer' });
      const seconds = 10;
      const page = await measure(seconds, (i) => fakeDesktop.emit('assistant-chunk', { requestId, chatId: 'chat-1', text: chunk(i) }));
      const shown = document.getElementById('assistant-preview')?.textContent.length ?? 0;
      const plainBox = document.createElement('pre');
      plainBox.style.cssText = 'white-space: pre-wrap; max-width: 700px; font: 15px/24px sans-serif';
      document.querySelector('.conversation-scroll')?.appendChild(plainBox);
      const plain = await measure(seconds, (i) => { plainBox.textContent += chunk(i); });
      resolve({ page, plain, shown });
    }, 1200));
  }
  if (base === 'assistant-streaming') {
    replies.assistant_send = () => new Promise(() => {});
    setTimeout(() => {
      const box = document.getElementById('assistant-input');
      box.value = 'Did anything make the bad nights worse?';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }, 800);
    press('#assistant-send', 1000);
    setTimeout(() => {
      const requestId = fakeDesktop.calls.find((c) => c.cmd === 'assistant_send')?.args.input.requestId;
      fakeDesktop.emit('assistant-tool-step', { requestId, chatId: 'chat-1', text: 'Searching records' });
      fakeDesktop.emit('assistant-chunk', { requestId, chatId: 'chat-1', text: 'The worse nights came after late shifts, when Jordan checked the rota in bed ' });
    }, 1300);
  }
}
// A client's drawer with the newest preparation brief, older than the records.
if (base === 'client-brief') {
  replies.assistant_latest_prepare = { brief: { chatId: 'chat-2', clientId: 'c1', message: { provenance: null, id: 'm9', chatId: 'chat-2', seq: 2, role: 'assistant',
    text: 'Pick up the early waking: Jordan kept a sleep diary and the quiet evenings helped [S1].\n\nAsk about the late shifts, which Jordan named as the hardest nights [S2].',
    toolCalls: [], toolResults: [], citations: [], attachedContext: null, workflow: 'prepare', sources: [], createdAt: '2026-12-17T08:52:00Z' } },
  stale: true, staleReason: 'New or updated records are available since this brief was prepared.' };
  setTimeout(() => document.querySelector('.client-row')?.click(), 500);
}
// The date field's calendar opened, as a click on the field opens it.
if (base === 'new-session-calendar') setTimeout(() => document.getElementById('session-date')?.click(), 600);
// A notes-only session, opened without naming a tab.
if (base === 'session-notes-only') replies.get_session = sessionList.find((s) => s.id === 's4');
// The lock card with a PIN, three digits typed.
if (base === 'locked-pin') {
  replies.bootstrap_workspace = () => { throw { code: 'vault_locked', message: 'Unlock Talvorin to continue.' }; };
  replies.app_lock_status = sample.appLock();
  setTimeout(() => {
    const field = document.getElementById('unlock-secret');
    if (!field) return;
    field.value = '804';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.focus();
  }, 600);
}
// Privacy and security with a PIN kept, and the consents of one session in the activity log.
if (base === 'settings-security') {
  replies.app_lock_status = sample.appLock({ locked: false });
  const at = Date.UTC(2026, 2, 10, 9, 4);
  const consent = (sequence, name) => ({ sequence: String(sequence), atMs: at, event: 'consent_recorded', label: 'Consent recorded',
    objectKind: 'consent', objectId: `0f8fad5b-d9cb-469f-a165-7086772895${String(sequence).padStart(2, '0')}`, objectName: name });
  replies.list_activity_log = { rows: [
    { sequence: '6', atMs: at + 60000, event: 'recording_started', label: 'Recording started', objectKind: 'session',
      objectId: '7c9e6679-7425-40de-944b-e07fc1f90ae7', objectName: 'Follow-up · Jordan Reyes' },
    consent(5, 'Transcription and analysis (client) · Jordan Reyes'), consent(4, 'Recording (client) · Jordan Reyes'),
    consent(3, 'Transcription and analysis (therapist) · Jordan Reyes'), consent(2, 'Recording (therapist) · Jordan Reyes'),
    { sequence: '1', atMs: at - 60000, event: 'signed_in', label: 'Signed in', objectKind: 'workspace', objectId: null, objectName: null },
  ], nextCursor: null, verification: { state: 'verified', checkedAtMs: at + 120000, headSequence: '6' } };
}
const paths = { dashboard: '/dashboard', clients: '/clients', 'client-new': '/clients?new=1', 'new-session': '/new-session',
  sessions: '/sessions', archive: '/archive', recording: '/new-session', focus: '/new-session', 'empty-dashboard': '/dashboard',
  'clients-error': '/clients', 'new-session-no-clients': '/new-session', note: '/sessions/s1?tab=summary', 'note-finalised': '/sessions/s1?tab=summary',
  'note-empty': '/sessions/s1?tab=summary', 'note-streaming': '/sessions/s1?tab=summary', 'note-sources': '/sessions/s1?tab=summary',
  'note-term': '/sessions/s1?tab=summary', backups: '/settings?section=backups', restore: '/settings?section=backups',
  'recovery-key': '/settings?section=backups', assistant: '/assistant', 'client-brief': '/clients', 'settings-assistant': '/settings?section=assistant', 'assistant-streaming': '/assistant', 'assistant-stream-bench': '/assistant', 'assistant-new-draft': '/assistant', 'assistant-draft': '/assistant?draft=d1',
  help: '/help', 'settings-partners': '/settings?section=partners', 'settings-updates': '/settings?section=updates',
  'new-session-calendar': '/new-session', 'session-notes-only': '/sessions/s4', 'settings-security': '/settings?section=security' };
if (scenario === 'signin') replies.account_status = { status: 'signedOut' };
if (scenario === 'no-sign-in-service') {
  replies.account_status = { status: 'unavailable', message: 'This build of Talvorin has no sign-in service. It must be built '
    + 'with an identity provider (TALVORIN_OIDC_ISSUER) before anyone can sign in.' };
}
if (scenario === 'recovery-notice') {
  replies.take_recovery_notice = { message: 'A recording was cut off when Talvorin last closed; its session is marked '
    + 'Recording interrupted. The last backup did not finish; its unfinished files were removed. Back up again from Settings.' };
}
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
if (base === 'recording' || base === 'focus') replies.get_recording = recordingNow;
const fakeDesktop = installFakeDesktop(replies);
history.replaceState(null, '', (paths[base] ?? '/dashboard') + location.hash);
if (base === 'focus') {
  replies.set_recording_focus = null;
  setTimeout(() => document.getElementById('focus-toggle')?.click(), 300);
}
