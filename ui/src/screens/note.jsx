// The session's note tabs. "Summary and treatment": drafting the note in a chosen format from the
// transcript, or for a notes-only session from the clinician's recap (its live preview while the
// model writes), editing it with every edit saved against the revision last answered, each cited
// statement's sources beside it, terminology flags to settle, wording rules for later drafts, the
// sources behind a rewritten action passage, finalising into numbered versions and amending, copy
// and PDF export. "My notes": the clinician's own notes of the session, which are the recap of a
// notes-only session and, until a note is drafted from it, its note: finalised, amended, copied and
// exported there.
import { useLocation } from 'preact-iso';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { clock, longDate } from '../format.js';
import { useLoad, useStore } from '../hooks.js';
import { ARCHIVED_SENTENCE, defaultClientSpeaker, editable as canEdit, failedSummary, noteView, summaryJob } from '../note/note-state.js';
import * as N from '../note/readers.js';
import { editedReviewSections } from '../note/sections.js';
import { SHORTCUTS, label, matches } from '../shortcuts.js';
import { handleGateError, jobs, settings } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, Empty, ErrorState, Field, Loading, Progress, toast } from '../ui/primitives.jsx';
import { NoteEditor } from './note-editor.jsx';
import { listOwnNoteFormats } from '../stores/note-formats.js';
import { addNoteTerminology, amendNote, copyNoteToClipboard, createNoteDraftSaver, draftNoteFromRecap, finaliseNote, getNoteSourceContext,
  getNoteSources, getNoteSourcesSettings, getNoteVersion, getSummary, listNoteVersions, saveClinicianNotes, saveLearningCoverageReview,
  saveNotePdf, saveNoteSourcesSettings, startSummary } from '../stores/notes.js';
import { useModelBlocker } from './model-blocker.jsx';
import { getSession, updateSessionSpeakers } from '../stores/sessions.js';

const STAGES = { LoadingModel: 'Loading the model', ReadingConversation: 'Reading the conversation', WritingDraft: 'Writing the draft', Saving: 'Saving' };
const time = (date) => `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
const fail = (set) => (error) => { if (!handleGateError(error)) set(error); };

function InlineError({ error, onReload, id }) {
  if (!error) return null;
  return (
    <p class="field-error" role="alert" id={id}><Icon name="circle-alert" size={16} />{errorMessage(error)}
      {onReload && error.code === 'conflict' && <button type="button" class="link-button" onClick={onReload}>Reload</button>}</p>
  );
}

// The format to draft in: the workspace's default once the settings arrive, unless the clinician
// has chosen one already.
function useFormatChoice(formats) {
  const defaults = useStore(settings).value?.noteDefaults?.formatId;
  const [formatId, setFormatId] = useState(defaults ?? 'summary');
  const chosen = useRef(false);
  useEffect(() => {
    if (!chosen.current && defaults && formats.some((f) => f.id === defaults)) setFormatId(defaults);
  }, [defaults, formats.length]);
  const choose = (id) => { chosen.current = true; setFormatId(id); };
  return [formatId, choose];
}

// The empty state: format and client speaker, then the draft is started.
function StartDraft({ session, formats, onStarted, onSession, failure }) {
  const [blocked, blockerNote] = useModelBlocker('summary');
  const [formatId, setFormatId] = useFormatChoice(formats);
  const [speakerId, setSpeakerId] = useState(() => defaultClientSpeaker(session));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      // The speaker chosen here is recorded as the client, as the draft needs.
      const chosen = session.speakers.find((s) => s.id === speakerId);
      if (chosen && chosen.role !== 'Client') {
        const input = { sessionId: session.id, speakers: session.speakers.map((s) => (s.id === chosen.id ? { ...s, role: 'Client' } : s)) };
        if (session.selfSpeakerId) input.selfSpeakerId = session.selfSpeakerId;
        onSession(await updateSessionSpeakers(input));
      }
      await startSummary(session.id, speakerId ?? '', formatId);
      onStarted();
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card pad stack note-start" id="note-start">
      <div class="with-icon"><Icon name="file-text" />
        <div class="stack">
          <h3>Draft the note from the transcript</h3>
          <p class="meta">Talvorin writes a draft on this computer. Every statement links to the lines it came from, so you can check it before you finalise.</p>
        </div>
      </div>
      <div class="row wrap">
        <Field id="note-format" label="Format">
          <select id="note-format" value={formatId} onChange={(event) => setFormatId(event.currentTarget.value)}>
            {formats.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
          </select>
        </Field>
        <Field id="note-client-speaker" label="Who is the client?" hint="This speaker is recorded as the client.">
          <select id="note-client-speaker" value={speakerId ?? ''} onChange={(event) => setSpeakerId(event.currentTarget.value)}>
            {session.speakers.map((s) => <option key={s.id} value={s.id}>{s.name}</option>)}
          </select>
        </Field>
      </div>
      {failure && !error && (
        <p class="callout callout-danger" role="alert" id="note-draft-failed"><Icon name="circle-alert" size={16} />
          {failure.error ?? "The draft couldn't be created. Try again."}</p>
      )}
      <InlineError error={error} id="note-start-error" />
      {blockerNote('summary-blocked')}
      <div><Button kind="primary" icon="file-text" busy={busy} onClick={start} id="create-summary" disabled={!!blocked}
        aria-describedby={blocked ? 'summary-blocked' : undefined}>Create summary</Button></div>
    </div>
  );
}

// A notes-only session's empty state: the note is drafted from the recap written in "My notes".
// A missing or unusable recap is the drafting's own refusal, shown with the way to the recap.
function StartRecapDraft({ session, formats, onStarted, onTab, failure }) {
  const [blocked, blockerNote] = useModelBlocker('summary');
  const [formatId, setFormatId] = useFormatChoice(formats);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      await draftNoteFromRecap(session.id, formatId);
      onStarted();
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  const written = session.notes.trim() !== '';
  return (
    <div class="card pad stack note-start" id="note-start">
      <div class="with-icon"><Icon name="notebook-pen" />
        <div class="stack">
          <h3>Draft the note from your recap</h3>
          <p class="meta">Talvorin writes a draft on this computer from the recap in My notes. Every statement links to the sentence of the recap it came from, so you can check it before you finalise.</p>
        </div>
      </div>
      {!written && <p class="callout" role="note" id="recap-missing"><Icon name="info" size={16} />Write a short recap of the session in My notes first.</p>}
      <div class="row wrap">
        <Field id="note-format" label="Format">
          <select id="note-format" value={formatId} onChange={(event) => setFormatId(event.currentTarget.value)}>
            {formats.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
          </select>
        </Field>
      </div>
      {failure && !error && (
        <p class="callout callout-danger" role="alert" id="note-draft-failed"><Icon name="circle-alert" size={16} />
          {failure.error ?? "The draft couldn't be created. Try again."}</p>
      )}
      <InlineError error={error} id="note-start-error" />
      {blockerNote('summary-blocked')}
      <div class="row">
        <Button kind="primary" icon="file-text" busy={busy} onClick={start} id="draft-from-recap" disabled={!!blocked}
          aria-describedby={blocked ? 'summary-blocked' : undefined}>Draft note from recap</Button>
        <button type="button" class="link-button" onClick={() => onTab('notes')} id="open-recap">{written ? 'Edit the recap' : 'Write the recap'}</button>
      </div>
    </div>
  );
}

function Drafting({ job, document, format }) {
  const queued = job?.status === 'Queued';
  const stage = job?.stage ? STAGES[job.stage] ?? job.stage : null;
  return (
    <div class="stack-lg" id="note-streaming">
      <div class="card pad stack" role="status">
        <div class="row"><Icon name="loader-circle" class="spin-slow" /><h3 class="grow">Writing the {format?.name ?? 'note'} draft</h3>
          {typeof job?.progress === 'number' && !queued && <span class="num meta">{job.progress}%</span>}</div>
        <Progress value={queued || !job ? null : job.progress} label="Drafting the note" />
        <p class="meta">{queued ? 'Queued' : stage ?? 'Starting…'}</p>
      </div>
      {document && <NoteEditor key={JSON.stringify(document).length} document={document} editable={false} label="Draft preview" actions={{ current: null }} />}
    </div>
  );
}

function SourceRow({ row, speakers, chosen }) {
  if (row.kind === 'stale') return <div class="source-row stale meta">This line has changed since the draft and can no longer be shown.</div>;
  if (row.kind === 'recapSentence') return <div class={`source-row ${chosen ? 'chosen' : ''}`}><p>{row.text}</p></div>;
  const index = speakers.findIndex((s) => s.id === row.speaker.id);
  return (
    <div class={`source-row ${chosen ? 'chosen' : ''}`} data-line-id={row.lineId}>
      <div class="row"><span class={`chip speaker-${index < 0 ? 0 : (index % 3) + 1}`}><span class="dot" />{row.speaker.name}</span>
        <span class="grow" /><span class="num meta">{clock(row.startSeconds)}</span></div>
      <p>{row.text}</p>
      {row.editedSinceDraft && <p class="meta">Corrected since the draft</p>}
    </div>
  );
}

// "2 lines" of a transcript, "1 sentence" of a recap.
function sourceCount(rows) {
  const unit = rows.some((r) => r.kind === 'recapSentence') ? 'sentence' : 'line';
  return `${rows.length} ${unit}${rows.length === 1 ? '' : 's'}`;
}

// The chosen statement's sources: its lines as they stand now, the lines around the first one.
function SourcesPanel({ session, statement, sourceRevision, version, show, onShow, onClose, children }) {
  const { route } = useLocation();
  const state = useLoad(async () => {
    if (!statement) return null;
    const input = { sessionId: session.id, sourceRevision, groups: [statement.attrs.sources] };
    if (version) input.version = version;
    const [group] = await getNoteSources(input);
    const first = group?.rows.find((r) => r.kind === 'transcriptLine');
    let context = null;
    if (first) {
      const ask = { sessionId: session.id, sourceRevision, lineId: first.lineId };
      if (version) ask.version = version;
      context = await getNoteSourceContext(ask);
    }
    return { rows: group?.rows ?? [], first, context };
  }, [statement?.from, statement?.to, JSON.stringify(statement?.attrs.sources), sourceRevision, version]);
  return (
    <aside class="side-column stack-lg sources-panel" id="sources-panel" aria-labelledby="sources-title">
      <div class="side-head"><h3 id="sources-title">Sources</h3>
        {state.value && <span class="badge badge-neutral">{sourceCount(state.value.rows)}</span>}
        <span class="grow" />
        {statement && <button type="button" class="icon-button" aria-label="Close sources" onClick={onClose}><Icon name="x" size={16} /></button>}</div>
      {!statement && <p class="meta">{session.captureMode === 'NotesOnly'
        ? 'Underlined sentences are linked to your recap. Select one to see where it came from.'
        : 'Underlined sentences are linked to the transcript. Select one to see its source lines.'}</p>}
      {statement && <blockquote class="source-statement">{statement.text}</blockquote>}
      {statement && state.status === 'loading' && <Loading />}
      {statement && state.status === 'error' && <ErrorState error={state.error} retry={state.retry} />}
      {statement && state.value && (
        <div class="card source-card">
          {state.value.context?.before && <SourceRow row={state.value.context.before} speakers={session.speakers} />}
          {state.value.rows.map((row, i) => <SourceRow key={i} row={row} speakers={session.speakers} chosen />)}
          {state.value.context?.after && <SourceRow row={state.value.context.after} speakers={session.speakers} />}
          {state.value.first && (
            <div class="row source-actions">
              <button type="button" class="link-button num" id="play-source"
                onClick={() => route(`/sessions/${session.id}?tab=transcript&line=${encodeURIComponent(state.value.first.lineId)}&at=${state.value.first.startSeconds}`)}>
                <Icon name="play" size={16} />{clock(state.value.first.startSeconds)}</button>
              <span class="grow" />
              <button type="button" class="link-button" id="show-in-transcript"
                onClick={() => route(`/sessions/${session.id}?tab=transcript&line=${encodeURIComponent(state.value.first.lineId)}&at=${state.value.first.startSeconds}`)}>
                Show in transcript</button>
            </div>
          )}
        </div>
      )}
      <label class="switch-row"><input type="checkbox" role="switch" checked={show} onChange={(event) => onShow(event.currentTarget.checked)} id="show-sources" />
        <span>Show sources while I read</span></label>
      {children}
    </aside>
  );
}

// A wording rule for later drafts: the unwanted wording is flagged there with the preferred one.
function WordingPanel() {
  const [unwanted, setUnwanted] = useState('');
  const [preferred, setPreferred] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [added, setAdded] = useState(null);
  const add = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    setAdded(null);
    try {
      const entry = await addNoteTerminology(preferred, unwanted);
      setAdded({ preferred: entry.term, unwanted: entry.aliases[0] ?? unwanted.trim() });
      setUnwanted('');
      setPreferred('');
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  const invalid = error?.code === 'validation' ? 'true' : undefined;
  return (
    <form class="card pad stack side-panel" id="wording-panel" aria-labelledby="wording-title" onSubmit={add}>
      <div class="row"><Icon name="spell-check" size={16} /><h3 id="wording-title">Preferred wording</h3></div>
      <p class="meta">Later drafts flag the wording you avoid and suggest yours.</p>
      <Field id="wording-unwanted" label="Instead of">
        <input id="wording-unwanted" value={unwanted} onInput={(event) => setUnwanted(event.currentTarget.value)} aria-invalid={invalid}
          aria-describedby={error ? 'wording-error' : undefined} />
      </Field>
      <Field id="wording-preferred" label="Write">
        <input id="wording-preferred" value={preferred} onInput={(event) => setPreferred(event.currentTarget.value)} aria-invalid={invalid}
          aria-describedby={error ? 'wording-error' : undefined} />
      </Field>
      <InlineError error={error} id="wording-error" />
      {added && <p class="meta" role="status" id="wording-added"><Icon name="circle-check" size={14} /> Later drafts suggest “{added.preferred}” instead of “{added.unwanted}”.</p>}
      <div><Button type="submit" busy={busy} disabled={!unwanted.trim() || !preferred.trim()} id="add-wording">Add wording rule</Button></div>
    </form>
  );
}

// One rewritten action passage: the clinician confirms which of the draft's sources support it.
function CoverageSection({ session, section, sourceRevision, saver, reload }) {
  const rows = useLoad(() => getNoteSources({ sessionId: session.id, sourceRevision, groups: section.sources.map((s) => [s]) }),
    [session.id, sourceRevision, JSON.stringify(section.sources)]);
  const [chosen, setChosen] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [confirmed, setConfirmed] = useState(false);
  const toggle = (index, on) => {
    setConfirmed(false);
    setChosen((now) => (on ? [...now, index].slice(-2) : now.filter((i) => i !== index)));
  };
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await saver.flush();
      const state = saver.store.get();
      if (state.status === 'error') throw state.error;
      await saveLearningCoverageReview({ sessionId: session.id, expectedDraftRevision: state.revision, sectionKey: section.key,
        sources: [...chosen].sort((a, b) => a - b).map((i) => section.sources[i]) });
      setConfirmed(true);
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card pad stack side-panel coverage-review" id={`coverage-${section.key}`} data-section={section.key}>
      <div class="row"><Icon name="list-checks" size={16} /><h3>Your rewritten {section.title}</h3></div>
      <p class="meta">Which of the draft's sources support what you wrote? Choose one or two.</p>
      {rows.status === 'loading' && <Loading />}
      {rows.status === 'error' && <ErrorState error={rows.error} retry={rows.retry} />}
      {rows.value && (
        <div class="stack coverage-sources">
          {rows.value.map((group, index) => {
            const row = group.rows[0];
            const words = !row ? 'This source can no longer be shown.' : row.kind === 'stale' ? 'This line has changed since the draft.' : row.text;
            return (
              <label class="check-row coverage-source" key={index}>
                <input type="checkbox" checked={chosen.includes(index)} onChange={(event) => toggle(index, event.currentTarget.checked)} />
                <span>{row?.kind === 'transcriptLine' && <span class="num meta">{clock(row.startSeconds)} </span>}{words}</span>
              </label>
            );
          })}
        </div>
      )}
      <InlineError error={error} onReload={reload} id={`coverage-${section.key}-error`} />
      {confirmed && <p class="meta" role="status" id={`coverage-${section.key}-saved`}><Icon name="circle-check" size={14} /> Sources confirmed for this passage.</p>}
      <div><Button busy={busy} disabled={!chosen.length} onClick={confirm} id={`confirm-coverage-${section.key}`}>Confirm sources</Button></div>
    </div>
  );
}

function TermPopover({ statement, onUse, onKeep }) {
  const { preferred, unwanted } = statement.attrs;
  return (
    <div class="popover term-popover" role="dialog" aria-label="Terminology check" style={{ top: `${statement.top + 8}px`, left: `${Math.max(0, statement.left - 24)}px` }}>
      <div class="row"><Icon name="spell-check" size={16} /><strong>Terminology check</strong></div>
      <p>You prefer <strong>{preferred}</strong> to <strong>{unwanted}</strong>.</p>
      <div class="row"><Button kind="primary" size="sm" onClick={onUse} id="use-preferred">Use “{preferred}”</Button>
        <Button kind="ghost" size="sm" onClick={onKeep} id="keep-term">Keep as written</Button></div>
    </div>
  );
}

function ExportDialog({ open, onClose, onExport }) {
  const [protect, setProtect] = useState(false);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => { if (open) { setProtect(false); setPassword(''); setError(null); } }, [open]);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await onExport(protect ? password : undefined);
      onClose();
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} title="Export the note as PDF" onClose={onClose}
      actions={<><Button autofocus onClick={onClose}>Cancel</Button><Button kind="primary" icon="file-down" busy={busy} onClick={save} id="export-save">Choose where to save</Button></>}>
      <p class="meta">The PDF holds the note without its source links and terminology flags.</p>
      <label class="check-row"><input type="checkbox" checked={protect} onChange={(event) => setProtect(event.currentTarget.checked)} id="export-protect" />Protect it with a password</label>
      {protect && (
        <Field id="export-password" label="Password" error={error?.code === 'validation' ? errorMessage(error) : null}>
          <input id="export-password" type="password" value={password} autocomplete="new-password" onInput={(event) => setPassword(event.currentTarget.value)}
            aria-invalid={error?.code === 'validation' ? 'true' : undefined} aria-describedby={error?.code === 'validation' ? 'export-password-error' : undefined} />
        </Field>
      )}
      {error && !(protect && error.code === 'validation') && <InlineError error={error} />}
    </Dialog>
  );
}

// The note on the clipboard, or in a PDF where the clinician chooses; `input` names the session and,
// when one is shown, the version.
async function copyNote(input, format) {
  await copyNoteToClipboard(input, format);
  toast(format === 'formatted' ? 'Note copied as formatted text.' : 'Note copied as plain text.');
}
async function exportNotePdf(input, password) {
  const result = await saveNotePdf(input, password);
  if (result === 'saved') toast('PDF saved.');
}

function CopyMenu({ onCopy, disabled }) {
  const [open, setOpen] = useState(false);
  const choose = (format) => { setOpen(false); onCopy(format); };
  return (
    <div class="menu-wrap">
      <Button icon="copy" disabled={disabled} onClick={() => setOpen((o) => !o)} aria-haspopup="menu" aria-expanded={open ? 'true' : 'false'} id="copy-note"
        title={`Copy (${label(SHORTCUTS.copy)})`}>Copy<Icon name="chevron-down" size={16} /></Button>
      {open && (
        <div class="menu" role="menu">
          <button type="button" role="menuitem" id="copy-formatted" onClick={() => choose('formatted')}>Formatted text</button>
          <button type="button" role="menuitem" id="copy-text" onClick={() => choose('text')}>Plain text</button>
        </div>
      )}
    </div>
  );
}

function Versions({ versions, shown, onShow }) {
  if (!versions?.length) return null;
  return (
    <label class="versions">
      <Icon name="history" size={16} /><span class="sr-only">Version</span>
      <select id="note-version" value={shown ?? ''} onChange={(event) => onShow(event.currentTarget.value ? Number(event.currentTarget.value) : null)}>
        <option value="">Current note</option>
        {versions.map((v) => <option key={v.version} value={v.version}>Version {v.version} · {longDate(v.finalisedAt.slice(0, 10))}</option>)}
      </select>
    </label>
  );
}

function SaveStatus({ saver }) {
  const state = useStore(saver.store);
  if (state.status === 'saving' || state.status === 'pending') return <span class="meta save-status" id="save-status" data-status={state.status}>Saving…</span>;
  if (state.status === 'error') return <span class="meta save-status bad" id="save-status" data-status="error">Not saved</span>;
  return <span class="meta save-status" id="save-status" data-status="saved">{state.savedAt ? `Saved ${time(state.savedAt)}` : 'Saved'}</span>;
}

// The draft, editable or read only, with its actions and sources.
function DraftNote({ session, draft, view, onSession, reload }) {
  const saver = useMemo(() => createNoteDraftSaver(session.id, draft.revision), [session.id, draft.revision, draft.createdAt]);
  const saveState = useStore(saver.store);
  const [statement, setStatement] = useState(null);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [exporting, setExporting] = useState(false);
  const [shownVersion, setShownVersion] = useState(null);
  const sourcesSetting = useLoad(() => getNoteSourcesSettings(), []);
  const versions = useLoad(() => listNoteVersions(session.id), [session.id, session.revision]);
  const version = useLoad(() => (shownVersion ? getNoteVersion(session.id, shownVersion) : Promise.resolve(null)), [shownVersion]);
  const actions = useRef(null);
  const timer = useRef(null);
  const writable = canEdit(session, view) && !shownVersion;
  const finalised = view === 'finalised';

  useEffect(() => () => { clearTimeout(timer.current); saver.flush(); }, [saver]);
  // The newest text of the note: a view made after an edit (finalised, read only) starts from it;
  // a draft read again (after a finalise, an amend or a reload) replaces it.
  const latestDocument = useRef(draft.document);
  const seenRevision = useRef(draft.revision);
  if (seenRevision.current !== draft.revision) {
    seenRevision.current = draft.revision;
    latestDocument.current = draft.document;
  }
  const onChange = (document) => {
    latestDocument.current = document;
    saver.edit(document);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => saver.flush(), 600);
  };
  const run = async (name, work) => {
    setBusy(name);
    setError(null);
    try {
      await work();
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(null);
    }
  };
  const finalise = () => run('finalise', async () => {
    clearTimeout(timer.current);
    await saver.flush();
    if (saver.store.get().status === 'error') throw saver.store.get().error;
    const result = await finaliseNote(session.id, saver.store.get().revision);
    onSession(result.session);
    const status = result.session.noteStatus;
    toast(status.kind === 'finalised' ? `Note finalised as version ${status.version}.` : 'Note finalised.');
    reload();
  });
  const amend = () => run('amend', async () => {
    onSession(await amendNote(session.id, draft.revision));
    reload();
  });
  const withVersion = (input) => (shownVersion ? { ...input, version: shownVersion } : input);
  const copy = (format) => run('copy', () => copyNote(withVersion({ sessionId: session.id }), format));
  const exportPdf = (password) => exportNotePdf(withVersion({ sessionId: session.id }), password);
  // Off until the workspace's setting is read, as a new workspace has it.
  const showSources = sourcesSetting.value?.showSources ?? false;
  const setShowSources = (next) => saveNoteSourcesSettings(next)
    .then(sourcesSetting.set, (failure) => toast(errorMessage(failure)));

  useEffect(() => {
    const onKey = (event) => {
      if (matches(SHORTCUTS.finalise, event)) {
        event.preventDefault();
        if (writable) finalise();
        else if (finalised && !session.archived) amend();
      } else if (matches(SHORTCUTS.save, event) && writable) { event.preventDefault(); clearTimeout(timer.current); saver.flush(); }
      // The draft is edited in place: its key puts the caret in the editor, while it takes edits.
      else if (matches(SHORTCUTS.edit, event) && writable) { event.preventDefault(); actions.current?.focus(); }
      else if (matches(SHORTCUTS.copy, event)) { event.preventDefault(); copy('formatted'); }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [writable, finalised, saver, shownVersion]);

  const onStatement = (chosen) => setStatement(chosen);
  // The version read last may still be the one shown before: its text must not stand in for the chosen one.
  const chosen = shownVersion && version.value?.info.version === shownVersion ? version.value : null;
  const shown = shownVersion ? chosen?.document : latestDocument.current;
  const sourceRevision = shownVersion ? chosen?.sourceRevision : draft.sourceRevision;
  const status = finalised ? session.noteStatus : null;
  // Recomputed as edits are saved (the save state changes with each).
  const reviewSections = writable ? editedReviewSections(draft, latestDocument.current) : [];
  return (
    <div class="columns note-columns">
      <div class="stack-lg">
        <div class="row wrap note-actions">
          <span class="format-label"><span class="meta">Format</span> <strong>{(shownVersion ? chosen?.format : draft.format)?.name}</strong></span>
          {finalised ? <span class="badge badge-success" id="note-state"><Icon name="circle-check" size={14} />Finalised v{status.version}</span>
            : <span class="badge badge-warning" id="note-state"><Icon name="pencil" size={14} />Draft</span>}
          {draft.stale && !finalised && (draft.sourceKind === 'ClinicianRecap'
            ? <span class="badge badge-warning" title="The recap changed after this draft was written.">Recap changed</span>
            : <span class="badge badge-warning" title="The transcript changed after this draft was written.">Transcript changed</span>)}
          <Versions versions={versions.value} shown={shownVersion} onShow={setShownVersion} />
          <span class="grow" />
          <CopyMenu onCopy={copy} />
          <Button icon="file-down" onClick={() => setExporting(true)} id="export-pdf">Export PDF</Button>
          {finalised
            ? !session.archived && <Button kind="primary" icon="pencil" busy={busy === 'amend'} onClick={amend} id="amend-note">Amend</Button>
            : !session.archived && <Button kind="primary" icon="check" busy={busy === 'finalise'} onClick={finalise} id="finalise-note"
              title={`Finalise (${label(SHORTCUTS.finalise)})`}>Finalise</Button>}
        </div>
        {session.archived && <p class="callout" role="note">{ARCHIVED_SENTENCE}</p>}
        {finalised && !shownVersion && <p class="meta">This note is finalised. Amend it to make changes; the finalised version stays as it is.</p>}
        <InlineError error={error} onReload={reload} id="note-error" />
        {saveState.status === 'error' && (
          <p class="field-error" role="alert" id="save-error"><Icon name="circle-alert" size={16} />{errorMessage(saveState.error)}
            {saveState.error.code === 'conflict'
              ? <button type="button" class="link-button" onClick={reload}>Reload</button>
              : <button type="button" class="link-button" onClick={() => saver.retry()}>Try again</button>}</p>
        )}
        {shownVersion && version.status === 'loading' && <Loading />}
        {shownVersion && version.status === 'error' && <ErrorState error={version.error} retry={version.retry} />}
        {shown && (
          <div class="note-wrap">
            <NoteEditor key={`${shownVersion ?? 'current'}-${draft.revision}-${writable}`} document={shown} editable={writable} label="Note"
              onChange={writable ? onChange : undefined} onStatement={showSources || writable ? onStatement : undefined}
              status={<SaveStatus saver={saver} />} hideSources={!showSources} actions={actions} />
            {statement?.kind === 'terminologyReview' && writable && (
              <TermPopover statement={statement}
                onUse={() => { actions.current?.usePreferred(statement.from + 1); setStatement(null); }}
                onKeep={() => { actions.current?.removeMark(statement.from + 1, 'terminologyReview'); setStatement(null); }} />
            )}
          </div>
        )}
      </div>
      <SourcesPanel session={session} statement={statement?.kind === 'evidence' ? statement : null} sourceRevision={sourceRevision}
        version={shownVersion} show={showSources} onShow={setShowSources}
        onClose={() => { actions.current?.clearChosen(); setStatement(null); }}>
        {writable && reviewSections.map((section) => <CoverageSection key={section.key} session={session} section={section}
          sourceRevision={draft.sourceRevision} saver={saver} reload={reload} />)}
        {writable && <WordingPanel />}
      </SourcesPanel>
      <ExportDialog open={exporting} onClose={() => setExporting(false)} onExport={exportPdf} />
    </div>
  );
}

export function SummaryTab({ session, onSession, onTab }) {
  const [, blockerNote] = useModelBlocker('summary');
  const jobState = useStore(jobs);
  const job = summaryJob(jobState.value, session.id);
  const [attempt, setAttempt] = useState(0);
  const state = useLoad(() => getSummary(session.id), [session.id, attempt, job?.progress, job?.stage, job?.status, session.revision]);
  const formats = useLoad(() => listOwnNoteFormats().then((own) => [...N.BUILT_IN_FORMATS, ...own]), []);
  const reload = () => setAttempt((n) => n + 1);
  const value = state.value;
  const view = noteView(session, value, job);

  if (state.status === 'error' && !value) return <ErrorState error={state.error} retry={state.retry} />;
  if (!value) return <Loading />;
  switch (view) {
    case 'noTranscript':
      return <Empty icon="text-quote" title="No transcript yet" text="Transcribe the recording first; the note is drafted from the transcript."
        action={blockerNote('summary-blocked')} />;
    case 'streaming':
      return <Drafting job={job} document={value.kind === 'streaming' ? value.document : null} format={value.kind === 'streaming' ? value.format : null} />;
    case 'nothing':
    case 'empty':
      if (session.archived) return <Empty icon="file-text" title="No note" text={ARCHIVED_SENTENCE} />;
      return (
        <div class="stack-lg">
          {view === 'nothing' && <p class="callout" role="note">{session.captureMode === 'NotesOnly'
            ? 'The recap held nothing Talvorin could draft a note from. You can add to it and try again, or keep your own notes.'
            : 'The transcript held nothing Talvorin could draft a note from. You can try again, or write your own notes.'}</p>}
          {formats.status === 'error' ? <ErrorState error={formats.error} retry={formats.retry} />
            : !formats.value ? <Loading />
            : session.captureMode === 'NotesOnly'
              ? <StartRecapDraft session={session} formats={formats.value} onStarted={reload} onTab={onTab}
                failure={failedSummary(jobState.value, session.id)} />
              : <StartDraft session={session} formats={formats.value} onStarted={reload} onSession={onSession}
                failure={failedSummary(jobState.value, session.id)} />}
        </div>
      );
    default:
      return <DraftNote key={`${value.draft.createdAt}`} session={session} draft={value.draft} view={view} onSession={onSession} reload={reload} />;
  }
}

export function NotesTab({ session, onSession, onTab }) {
  const [text, setText] = useState(session.notes);
  const [saved, setSaved] = useState(session.notes);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [savedAt, setSavedAt] = useState(null);
  const [exporting, setExporting] = useState(false);
  const save = async () => {
    if (text === saved || busy) return;
    setBusy(true);
    setError(null);
    try {
      const record = await saveClinicianNotes(session.id, text, session.revision);
      setSaved(record.notes);
      setSavedAt(new Date());
      onSession(record);
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  // Saving the draft moves the session's revision on: the notes are saved against a fresh read.
  useEffect(() => { getSession(session.id).then(onSession, fail(setError)); }, [session.id]);
  const readOnly = session.archived;
  // A notes-only session without a draft: these notes are its note, finalised and amended here.
  const ownNote = session.captureMode === 'NotesOnly' && !session.summaryReady && !readOnly;
  // Such a note leaves the workspace from here too, as it stands saved.
  const output = session.captureMode === 'NotesOnly' && !session.summaryReady && saved.trim() !== '';
  const copy = async (format) => {
    setError(null);
    try {
      await copyNote({ sessionId: session.id }, format);
    } catch (failure) {
      fail(setError)(failure);
    }
  };
  const finalised = session.noteStatus.kind === 'finalised';
  // A finalised note is changed only through Amend: until then its notes are read only.
  const sealed = ownNote && finalised;
  const mutate = async (command) => {
    setBusy(true);
    setError(null);
    try {
      if (command === 'finalise_note') {
        const result = await finaliseNote(session.id, session.revision);
        onSession(result.session);
        if (result.session.noteStatus.kind === 'finalised') toast(`Note finalised as version ${result.session.noteStatus.version}.`);
      } else {
        onSession(await amendNote(session.id, session.revision));
      }
    } catch (failure) {
      fail(setError)(failure);
    } finally {
      setBusy(false);
    }
  };
  // The note's shortcuts act as its buttons do, and only when those could be pressed.
  const keys = useRef(null);
  keys.current = (event) => {
    if (matches(SHORTCUTS.save, event)) {
      event.preventDefault();
      if (!readOnly && !sealed) save();
    } else if (matches(SHORTCUTS.edit, event)) {
      // Editing the notes is writing in their box, while it takes writing.
      event.preventDefault();
      if (!readOnly && !sealed) document.getElementById('clinician-notes')?.focus();
    } else if (matches(SHORTCUTS.copy, event) && output) {
      event.preventDefault();
      if (text === saved) copy('formatted');
    } else if (matches(SHORTCUTS.finalise, event) && ownNote) {
      event.preventDefault();
      if (busy) return;
      if (finalised) mutate('amend_note');
      else if (text === saved && saved.trim()) mutate('finalise_note');
    }
  };
  useEffect(() => {
    const onKey = (event) => keys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="stack-lg notes-tab">
      {readOnly && <p class="callout" role="note">{ARCHIVED_SENTENCE}</p>}
      <Field id="clinician-notes" label="Your notes for this session" hint="Saved in the encrypted workspace on this computer.">
        <textarea id="clinician-notes" class="notes-area" value={text} readOnly={readOnly || sealed} rows={14}
          onInput={(event) => setText(event.currentTarget.value)} onBlur={save}
          aria-invalid={error?.code === 'validation' ? 'true' : undefined} aria-describedby={error ? 'notes-error' : undefined} />
      </Field>
      {sealed && <p class="meta" id="notes-finalised">This note is finalised. Amend it to make changes; the finalised version stays as it is.</p>}
      <InlineError error={error} id="notes-error" />
      <div class="row">
        <Button kind="primary" busy={busy} disabled={readOnly || sealed || text === saved} onClick={save} id="save-notes">Save notes</Button>
        <span class="meta grow" id="notes-status">{text !== saved ? 'Unsaved changes' : savedAt ? `Saved ${time(savedAt)}` : ''}</span>
        {ownNote && (finalised
          ? <><span class="badge badge-success"><Icon name="circle-check" size={14} />Finalised v{session.noteStatus.version}</span>
            <Button busy={busy} icon="pencil" onClick={() => mutate('amend_note')} id="amend-notes">Amend</Button></>
          : <Button busy={busy} icon="check" disabled={text !== saved || !saved.trim()} onClick={() => mutate('finalise_note')} id="finalise-notes">Finalise</Button>)}
        {output && <>
          <CopyMenu onCopy={copy} disabled={text !== saved} />
          <Button icon="file-down" disabled={text !== saved} onClick={() => setExporting(true)} id="export-pdf">Export PDF</Button>
        </>}
      </div>
      {session.captureMode !== 'NotesOnly' && <p class="meta row" id="notes-note-place">
        {session.summaryReady
          ? <>The note drafted from the recording is finalised and exported on Summary and treatment.
            <Button size="sm" icon="file-text" onClick={() => onTab?.('summary')} id="notes-open-note">Finalise or export the note</Button></>
          : 'Once the recording is transcribed, draft the note on Summary and treatment; it is finalised and exported there. These notes stay with the session.'}
      </p>}
      {output && <ExportDialog open={exporting} onClose={() => setExporting(false)} onExport={(password) => exportNotePdf({ sessionId: session.id }, password)} />}
    </div>
  );
}
