// The transcript tab: starting the transcription and following its job; then the transcript with its
// speakers, played word by word (the current line follows the audio, a word click seeks there),
// one line corrected at a time under an edit lease, and the speakers renamed, the clinician's own
// among them; the voice card beside it reviews who each voice is.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { clock, lengthSeconds } from '../format.js';
import { useLoad, useStore } from '../hooks.js';
import { Clocked } from '../clock.jsx';
import { SessionAudio } from '../playback.js';
import { currentLineIndex, lineWords } from '../transcript-time.js';
import { SHORTCUTS, isTextField, label, matches } from '../shortcuts.js';
import { countsDown, transcriptionBlocker } from '../model-readiness.js';
import { handleGateError, jobs, models } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Dialog, Empty, ErrorState, Field, Loading, Progress, toast } from '../ui/primitives.jsx';
import { VoiceReviewCard } from './voice-review.jsx';
import { getSession, SPEAKER_ROLES, updateSessionSpeakers } from '../stores/sessions.js';
import { beginTranscriptEdit, endTranscriptEdit, getPlaybackInfo, getTranscript, saveTranscriptCorrection, startTranscription } from '../stores/transcripts.js';

const SEEK_SECONDS = 10;
const ACTIVE = ['Queued', 'Running', 'Paused'];

// Minutes and seconds below an hour, as the player reads.
function playerClock(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
  const ss = String(s % 60).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${mm}:${ss}` : `${mm}:${ss}`;
}

// A speaker's tint: the three speaker tokens in the session's speaker order.
const tint = (speakers, id) => {
  const index = speakers.findIndex((s) => s.id === id);
  return `speaker-${index < 0 ? 0 : (index % 3) + 1}`;
};

// Each speaker's name and tint by id, worked out once per speaker list and shared by every line.
const looks = new WeakMap();
function speakerLook(speakers) {
  let look = looks.get(speakers);
  if (!look) {
    look = new Map(speakers.map((s) => [s.id, { name: s.name, tint: tint(speakers, s.id) }]));
    looks.set(speakers, look);
  }
  return look;
}

// A speaker's chip as plain markup, not a component of its own: a long transcript has one a line.
function speakerChip(speakers, id) {
  const speaker = speakerLook(speakers).get(id);
  return <span class={`chip ${speaker?.tint ?? tint(speakers, id)}`}><span class="dot" aria-hidden="true" />{speaker?.name ?? id}</span>;
}

function StartTranscription({ session, onSession }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const failed = session.status === 'Transcription failed';
  const modelState = useStore(models);
  const jobState = useStore(jobs);
  // Said before the click, not refused after it.
  const modelValue = modelState.status === 'ready' ? modelState.value : null;
  const jobList = jobState.status === 'ready' ? jobState.value : [];
  const blocked = transcriptionBlocker(modelValue, jobList);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      await startTranscription(session.id);
      onSession(await getSession(session.id));
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card pad stack transcript-start" id="transcription-start">
      <div class="with-icon"><Icon name={failed ? 'circle-alert' : 'text-quote'} class={failed ? 'bad' : ''} />
        <div class="stack">
          <h3>{failed ? 'The transcript could not be made' : 'The audio is ready to transcribe'}</h3>
          <p class="meta">{failed ? session.failureReason ?? 'Try again.' : 'Talvorin writes the transcript on this computer, with who said what. Nothing leaves it.'}</p>
        </div>
      </div>
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      {blocked && <p class="meta with-icon" id="transcription-blocked"><Icon name="clock" size={16} />
        <Clocked ticking={countsDown(jobList)} text={(now) => transcriptionBlocker(modelValue, jobList, now)} /></p>}
      <div><Button kind="primary" icon={failed ? 'rotate-ccw' : 'text-quote'} busy={busy} onClick={start} id="start-transcription"
        disabled={!!blocked} aria-describedby={blocked ? 'transcription-blocked' : undefined}>
        {failed ? 'Try again' : 'Transcribe'}</Button></div>
    </div>
  );
}

function JobProgress({ job, title }) {
  const queued = job?.status === 'Queued';
  return (
    <div class="card pad stack" id="transcription-progress" role="status">
      <div class="row"><Icon name="loader-circle" class="spin-slow" /><h3 class="grow">{title}</h3>
        {typeof job?.progress === 'number' && !queued && <span class="num meta">{job.progress}%</span>}</div>
      <Progress value={queued || !job ? null : job.progress} label={title} />
      <p class="meta">{job ? [queued ? 'Queued' : job.stage, job.detail].filter(Boolean).join(' · ') : 'Starting…'}</p>
    </div>
  );
}

function Waveform({ peaks, duration, time, lines, speakers, onSeek }) {
  const played = duration ? time / duration : 0;
  const seekAt = (event) => {
    const box = event.currentTarget.getBoundingClientRect();
    onSeek(((event.clientX - box.left) / box.width) * duration);
  };
  const keys = (event) => {
    const step = { ArrowLeft: -SEEK_SECONDS, ArrowRight: SEEK_SECONDS }[event.key];
    if (step && !event.shiftKey) { event.preventDefault(); event.stopPropagation(); onSeek(time + step); }
  };
  // A turn per line, one path per speaker tint rather than an element per line: drawn again only when
  // the lines change, not as the audio moves.
  const turns = useMemo(() => {
    const paths = new Map();
    if (duration > 0) {
      const look = speakerLook(speakers);
      for (const line of lines) {
        const x = (line.startSeconds / duration) * 1000;
        const width = Math.max(1, ((line.endSeconds - line.startSeconds) / duration) * 1000);
        const tinted = look.get(line.speaker)?.tint ?? 'speaker-1';
        paths.set(tinted, `${paths.get(tinted) ?? ''}M${x.toFixed(2)} 0h${width.toFixed(2)}v4h-${width.toFixed(2)}z`);
      }
    }
    return (
      <svg class="turns" viewBox="0 0 1000 4" preserveAspectRatio="none" aria-hidden="true">
        {[...paths].map(([tinted, d]) => <path key={tinted} d={d} class={tinted} />)}
      </svg>
    );
  }, [lines, speakers, duration]);
  const n = Math.max(1, peaks.length);
  // Drawn against the loudest moment, so a quiet recording still shows its shape.
  const loudest = Math.max(0.01, ...peaks);
  return (
    <div class="waveform-wrap">
      <div class="waveform" role="slider" tabIndex={0} aria-label="Position in the recording" aria-valuemin="0"
        aria-valuemax={Math.round(duration)} aria-valuenow={Math.round(time)} aria-valuetext={`${playerClock(time)} of ${playerClock(lengthSeconds(duration))}`}
        onClick={seekAt} onKeyDown={keys}>
        <svg viewBox={`0 0 ${n * 3} 40`} preserveAspectRatio="none" aria-hidden="true">
          {peaks.map((peak, i) => {
            const h = Math.max(2, (peak / loudest) * 38);
            return <rect key={i} x={i * 3} y={20 - h / 2} width="2" height={h} class={(i + 0.5) / n <= played ? 'played' : 'rest'} />;
          })}
        </svg>
        <span class="playhead" style={{ left: `${Math.min(100, played * 100)}%` }} />
      </div>
      {turns}
    </div>
  );
}

function PlayerBar({ player, state, info, lines, speakers }) {
  return (
    <div class="card player" id="player" data-time={state.time.toFixed(2)} data-playing={state.playing ? 'true' : 'false'}>
      <button type="button" class="icon-button" id="seek-back" onClick={() => player.skip(-SEEK_SECONDS)}
        title={`Back 10 seconds (${label(SHORTCUTS.seekBack)})`} aria-label="Back 10 seconds"><Icon name="rotate-ccw" /></button>
      <button type="button" class="play-button" id="play" onClick={() => player.toggle()} aria-pressed={state.playing ? 'true' : 'false'}
        title={`${state.playing ? 'Pause' : 'Play'} (${label(SHORTCUTS.play)})`} aria-label={state.playing ? 'Pause' : 'Play'}>
        {state.loading ? <Icon name="loader-circle" class="spin" size={20} /> : <Icon name={state.playing ? 'pause' : 'play'} size={20} />}
      </button>
      <button type="button" class="icon-button" id="seek-forward" onClick={() => player.skip(SEEK_SECONDS)}
        title={`Forward 10 seconds (${label(SHORTCUTS.seekForward)})`} aria-label="Forward 10 seconds"><Icon name="rotate-cw" /></button>
      {/* The total is the recording's length, as its header gives it; played to the end, the time reads it too. */}
      <span class="player-time num"><strong>{playerClock(state.time >= info.durationSeconds ? lengthSeconds(state.time) : state.time)}</strong>
        {' / '}{playerClock(lengthSeconds(info.durationSeconds))}</span>
      <Waveform peaks={info.peaks} duration={info.durationSeconds} time={state.time} lines={lines} speakers={speakers}
        onSeek={(t) => player.seek(t)} />
      {state.error && <p class="field-error player-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(state.error)}</p>}
    </div>
  );
}

function LineEditor({ line, speakers, lease, sessionId, onSaved, onClose }) {
  const [text, setText] = useState(line.text);
  const [speaker, setSpeaker] = useState(line.speaker);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const field = useRef();
  useEffect(() => field.current?.focus(), []);
  const save = async () => {
    setBusy(true);
    setError(null);
    const input = { sessionId, lineId: line.id };
    if (text !== line.text) input.text = text;
    if (speaker !== line.speaker) input.speaker = speaker;
    try {
      onSaved(await saveTranscriptCorrection(input));
      onClose();
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  const keys = (event) => {
    if (event.key === 'Escape') { event.preventDefault(); onClose(); }
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) { event.preventDefault(); save(); }
  };
  return (
    <form class="line-editor stack" onSubmit={(event) => { event.preventDefault(); save(); }} onKeyDown={keys}>
      <div class="row">
        <label class="label" for="line-speaker">Speaker</label>
        <select id="line-speaker" value={speaker} onChange={(event) => setSpeaker(event.currentTarget.value)} disabled={!lease}>
          {speakers.map((s) => <option key={s.id} value={s.id}>{s.name}</option>)}
        </select>
      </div>
      <textarea id="line-text" ref={field} rows={3} value={text} aria-label="Line text" disabled={!lease}
        aria-invalid={error ? 'true' : undefined} aria-describedby={error ? 'line-error' : undefined}
        onInput={(event) => setText(event.currentTarget.value)} />
      {error && <p class="field-error" id="line-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
      <div class="row">
        <Button kind="primary" size="sm" icon="check" busy={busy} disabled={!lease} onClick={save} id="save-line">Save correction</Button>
        <Button kind="ghost" size="sm" onClick={onClose} id="cancel-line">Cancel</Button>
        <span class="meta">Ctrl Enter saves · Esc cancels</span>
      </div>
    </form>
  );
}

// One line open for correction at a time: the lease is taken when it opens and given back when it
// closes, the tab is left or the page goes.
function useEditLease(sessionId) {
  const [editing, setEditingState] = useState(null); // {lineId, lease|null, error}
  const editingRef = useRef(null);
  const leaseRef = useRef(null);
  const setEditing = (next) => {
    editingRef.current = next;
    setEditingState(next);
  };
  const release = () => {
    const lease = leaseRef.current;
    leaseRef.current = null;
    if (lease) endTranscriptEdit(lease).catch(() => {});
  };
  useEffect(() => release, [sessionId]);
  const open = async (lineId, onTranscript) => {
    release();
    const ticket = { lineId, lease: null, error: null };
    setEditing(ticket);
    try {
      const lease = await beginTranscriptEdit(sessionId);
      // A line closed while its lease was on the way gives it straight back.
      if (editingRef.current !== ticket) {
        endTranscriptEdit(lease.id).catch(() => {});
        return;
      }
      leaseRef.current = lease.id;
      onTranscript(lease.transcript);
      setEditing({ lineId, lease: lease.id, error: null });
    } catch (failure) {
      if (!handleGateError(failure) && editingRef.current === ticket) setEditing({ lineId, lease: null, error: failure });
    }
  };
  const close = () => {
    release();
    setEditing(null);
  };
  return { editing, open, close };
}

// Renders again only when one of its props or its own state changed: a long transcript redraws one
// line as the audio moves, not all of them.
class Pure extends Component {
  shouldComponentUpdate(next, nextState) {
    const keys = Object.keys(next);
    return nextState !== this.state || keys.length !== Object.keys(this.props).length
      || keys.some((key) => next[key] !== this.props[key]);
  }
}

// The words of a line as spans a click seeks to, the one playing underlined.
function Words({ line, time, actions }) {
  const words = lineWords(line);
  const wordAt = time !== null ? words.reduce((found, w, i) => (!w.space && w.start <= time + 1e-3 ? i : found), -1) : -1;
  return words.map((w, i) => (w.space ? w.text : (
    <span key={i} class={`word ${i === wordAt ? 'word-current' : ''}`} data-start={w.start.toFixed(2)}
      onClick={() => actions.seek(w.start)}>{w.text}</span>
  )));
}

// `time` is the audio's position for the current line, null for every other one. A line holds its
// text as one text node and its edit button no icon until the pointer or the focus comes to it, or it
// plays, or a search points at it: a long transcript then costs a few elements a line, and a line
// keeps its look and height either way. Its time and edit buttons, pointer and focus are handled by
// the list, not by listeners on each line.
class Line extends Pure {
  state = { full: false };

  drawInFull = () => { if (!this.state.full) this.setState({ full: true }); };

  componentDidMount() { this.props.views.set(this.props.line.id, this); }

  componentWillUnmount() { if (this.props.views.get(this.props.line.id) === this) this.props.views.delete(this.props.line.id); }

  render({ line, speakers, isCurrent, time, playing, editing, lease, editError, actions, sessionId, isTarget }, { full }) {
    const detailed = full || isCurrent || isTarget;
    return (
      <li class={`t-line ${isCurrent ? 'current' : ''} ${editing ? 'editing' : ''} ${isTarget ? 't-target' : ''}`} data-line-id={line.id}
        data-start={line.startSeconds} aria-current={isCurrent ? 'true' : undefined}>
        <button type="button" class="t-time num"
          aria-label={`Play from ${line.time}`}>{clock(line.startSeconds)}</button>
        <div class="t-body">
          <div class="t-head">
            {speakerChip(speakers, line.speaker)}
            {isCurrent && playing && <span class="meta">Playing</span>}
            {(line.textCorrected || line.speakerCorrected) && <span class="meta t-corrected" title={line.textCorrected ? `Heard: ${line.originalText}` : undefined}>Corrected</span>}
            {!editing && <button type="button" class="icon-button t-edit"
              aria-label={`Correct the line at ${line.time}`} title="Correct this line">{detailed && <Icon name="pencil" size={16} />}</button>}
          </div>
          {editing ? (
            editError ? (
              <div class="stack">
                <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(editError)}</p>
                <div><Button size="sm" onClick={actions.closeEdit}>Close</Button></div>
              </div>
            ) : <LineEditor line={line} speakers={speakers} lease={lease} sessionId={sessionId}
              onSaved={actions.transcript} onClose={actions.closeEdit} />
          ) : (
            <p class="t-text">{detailed ? <Words line={line} time={isCurrent ? time : null} actions={actions} /> : line.text}</p>
          )}
        </div>
      </li>
    );
  }
}

// The first paint holds the lines around where the view opens (the line a search points at, else the
// line playing, else the top): more than a screen of the shortest lines, so the view opens filled with
// real lines. The rest follow in order, a chunk a task, so no one task holds the page: first those
// below, appended at the list's end, then those above, each chunk with the view held where it was.
const SHORTEST_LINE_PX = 40;
const CHUNK = 150;
const aroundView = () => Math.ceil((window.innerHeight || 1000) / SHORTEST_LINE_PX) + 8;

function firstWindow(count, anchor) {
  const around = aroundView();
  return { from: Math.max(0, anchor - around), to: Math.min(count, anchor + around + 1) };
}

function nextWindow({ from, to }, count) {
  return to < count ? { from, to: Math.min(count, to + CHUNK) } : { from: Math.max(0, from - CHUNK), to };
}

function scrollerOf(node) {
  for (let n = node.parentElement; n; n = n.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(n).overflowY)) return n;
  }
  return document.scrollingElement;
}

function TranscriptLines({ lines, speakers, current, time, playing, editing, actions, sessionId, targetId }) {
  const list = useRef();
  // Fixed at the first paint: the anchor is where the view opens, not where it goes later.
  const [shown, setShown] = useState(() => {
    const target = targetId ? lines.findIndex((line) => line.id === targetId) : -1;
    return firstWindow(lines.length, target >= 0 ? target : Math.max(0, current));
  });
  // A transcript corrected or reloaded keeps what is shown, within its new length.
  const short = lines.length <= 2 * aroundView();
  const from = short ? 0 : Math.min(shown.from, lines.length);
  const to = short ? lines.length : Math.min(shown.to, lines.length);
  const whole = from === 0 && to === lines.length;
  // The first line shown and where it stood before lines were put above it.
  const held = useRef(null);
  const firstChunk = useRef(true);
  useEffect(() => {
    if (whole) return undefined;
    let timer = 0;
    const more = () => {
      const next = nextWindow({ from, to }, lines.length);
      const top = next.from < from ? list.current?.querySelector(`[data-line-id="${CSS.escape(lines[from].id)}"]`) : null;
      held.current = top ? { node: top, at: top.getBoundingClientRect().top } : null;
      setShown(next);
    };
    // The first chunk waits for the first screen's paint; each one after is a task of its own, the
    // page free to paint between them.
    let frame = 0;
    if (firstChunk.current) frame = requestAnimationFrame(() => { timer = setTimeout(more); });
    else timer = setTimeout(more);
    firstChunk.current = false;
    return () => { cancelAnimationFrame(frame); clearTimeout(timer); };
  }, [from, to, whole, lines.length]);
  useLayoutEffect(() => {
    const hold = held.current;
    held.current = null;
    if (!hold || !hold.node.isConnected) return;
    const moved = hold.node.getBoundingClientRect().top - hold.at;
    if (moved) scrollerOf(hold.node).scrollTop += moved;
  }, [from]);
  // A line opened from a search result is brought into view before it is painted.
  useLayoutEffect(() => {
    if (!targetId) return;
    list.current?.querySelector(`[data-line-id="${CSS.escape(targetId)}"]`)?.scrollIntoView({ block: 'center' });
  }, [targetId]);
  useEffect(() => {
    if (!playing || current < 0) return;
    const node = list.current?.querySelector(`[data-line-id="${CSS.escape(lines[current].id)}"]`);
    node?.scrollIntoView({ block: 'nearest', behavior: matchMedia('(prefers-reduced-motion: reduce)').matches ? 'auto' : 'smooth' });
  }, [current, playing]);
  // The lines mounted, by id: the list's handlers reach a line's own through it.
  const views = useMemo(() => new Map(), []);
  const lineOf = (event) => (event.target instanceof Element ? event.target.closest('.t-line') : null);
  const drawInFull = (event) => views.get(lineOf(event)?.dataset.lineId)?.drawInFull();
  const click = (event) => {
    const node = lineOf(event);
    if (!node) return;
    if (event.target.closest('.t-time')) actions.seek(Number(node.dataset.start));
    else if (event.target.closest('.t-edit')) actions.edit(node.dataset.lineId);
  };
  const row = (line, index) => {
    const isCurrent = index === current;
    const open = editing?.lineId === line.id;
    return (
      <Line key={line.id} line={line} speakers={speakers} isCurrent={isCurrent} time={isCurrent ? time : null}
        playing={isCurrent && playing} editing={open} lease={open ? editing.lease : null}
        editError={open ? editing.error : null} actions={actions} sessionId={sessionId} isTarget={line.id === targetId}
        views={views} />
    );
  };
  const rows = [];
  // The line playing is shown even before its chunk comes.
  if (current >= 0 && current < from) rows.push(row(lines[current], current));
  for (let index = from; index < to; index += 1) rows.push(row(lines[index], index));
  if (current >= to && current < lines.length) rows.push(row(lines[current], current));
  return (
    <ol class="transcript-lines" ref={list} aria-label="Transcript"
      onClick={click} onPointerOver={drawInFull} onFocusIn={drawInFull}>{rows}</ol>
  );
}

function SpeakersDialog({ open, session, onClose, onSession }) {
  const [draft, setDraft] = useState([]);
  const [self, setSelf] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => {
    if (!open) return;
    setDraft(session.speakers.map((s) => ({ ...s })));
    setSelf(session.selfSpeakerId);
    setError(null);
  }, [open]);
  const change = (id, key, value) => setDraft((list) => list.map((s) => (s.id === id ? { ...s, [key]: value } : s)));
  // The clinician's own voice is the therapist's, unless a role was already chosen for it.
  const chooseSelf = (id) => {
    setSelf(id);
    setDraft((list) => list.map((s) => (s.id === id && s.role === 'Unassigned' ? { ...s, role: 'Therapist' } : s)));
  };
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const input = { sessionId: session.id, speakers: draft };
      if (self) input.selfSpeakerId = self;
      onSession(await updateSessionSpeakers(input));
      toast('Speakers saved.');
      onClose();
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} title="Speakers" onClose={onClose}
      actions={<><Button autofocus onClick={onClose}>Cancel</Button><Button kind="primary" busy={busy} onClick={save} id="save-speakers">Save speakers</Button></>}>
      <p class="meta">Name each voice as it should read in the transcript and the note, and choose which one is you.</p>
      <div class="speaker-rows">
        {draft.map((speaker) => (
          <fieldset key={speaker.id} class="speaker-row" data-speaker-id={speaker.id}>
            <legend class="sr-only">{speaker.name}</legend>
            <Field id={`speaker-name-${speaker.id}`} label="Name">
              <input id={`speaker-name-${speaker.id}`} value={speaker.name} maxLength={60}
                onInput={(event) => change(speaker.id, 'name', event.currentTarget.value)} />
            </Field>
            <Field id={`speaker-role-${speaker.id}`} label="Role">
              <select id={`speaker-role-${speaker.id}`} value={speaker.role} onChange={(event) => change(speaker.id, 'role', event.currentTarget.value)}>
                {SPEAKER_ROLES.map((role) => <option key={role} value={role}>{role === 'Unassigned' ? 'Not set' : role}</option>)}
              </select>
            </Field>
            <label class="self-choice"><input type="radio" name="self-speaker" checked={self === speaker.id}
              onChange={() => chooseSelf(speaker.id)} />This is me</label>
          </fieldset>
        ))}
      </div>
      {error && <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
    </Dialog>
  );
}

function speakingTime(lines) {
  const talk = new Map();
  let total = 0;
  for (const line of lines) {
    const seconds = Math.max(0, line.endSeconds - line.startSeconds);
    talk.set(line.speaker, (talk.get(line.speaker) ?? 0) + seconds);
    total += seconds;
  }
  return { talk, total };
}

function SpeakersPanel({ session, lines, onEdit }) {
  const { talk, total } = useMemo(() => speakingTime(lines), [lines]);
  const speakers = session.speakers;
  return (
    <section class="side-section" aria-labelledby="speakers-title" id="speakers">
      <div class="side-head"><h3 id="speakers-title">Speakers</h3>
        <button type="button" class="link-button" onClick={onEdit} id="edit-speakers">Edit</button></div>
      <ul class="speaker-list">
        {speakers.map((speaker) => {
          const share = total ? Math.round(((talk.get(speaker.id) ?? 0) / total) * 100) : 0;
          const role = speaker.id === session.selfSpeakerId ? 'you' : speaker.role === 'Unassigned' ? '' : speaker.role.toLowerCase();
          return (
            <li key={speaker.id} data-speaker-id={speaker.id}>
              <div class="row">{speakerChip(speakers, speaker.id)}<span class="meta grow">{role}</span><span class="num meta">{share}%</span></div>
              <div class={`share ${tint(speakers, speaker.id)}`}><span style={{ width: `${share}%` }} /></div>
            </li>
          );
        })}
      </ul>
      <p class="meta">Share of speaking time · {speakers.length} {speakers.length === 1 ? 'speaker' : 'speakers'}</p>
    </section>
  );
}

// The recorded session's player: the audio plays as soon as it is stored, with or without a
// transcript. `audioRef` is the hidden audio element the caller draws.
function useSessionPlayer(session) {
  const audioRef = useRef();
  const info = useLoad(() => getPlaybackInfo(session.id), [session.id]);
  const [player, setPlayer] = useState(null);
  const [playerState, setPlayerState] = useState({ time: 0, playing: false, loading: false, error: null });
  useLayoutEffect(() => {
    if (!info.value || !audioRef.current) return undefined;
    const audio = new SessionAudio(session.id, audioRef.current, info.value.durationSeconds);
    setPlayer(audio);
    const stop = audio.subscribe(setPlayerState);
    return () => { stop(); audio.dispose(); };
  }, [session.id, info.value?.durationSeconds]);

  useEffect(() => {
    if (!player) return undefined;
    const onKey = (event) => {
      if (event.defaultPrevented || isTextField(event.target)) return;
      if (matches(SHORTCUTS.play, event)) {
        if (event.target instanceof HTMLButtonElement || event.target?.getAttribute?.('role') === 'tab') return;
        event.preventDefault();
        player.toggle();
      } else if (matches(SHORTCUTS.seekBack, event)) { event.preventDefault(); player.skip(-SEEK_SECONDS); }
      else if (matches(SHORTCUTS.seekForward, event)) { event.preventDefault(); player.skip(SEEK_SECONDS); }
      // The transcript has no Copy of its own (copy takes the note or the system information), so
      // copy's key does nothing here.
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [player]);
  return { audioRef, info, player, playerState };
}

// Before its transcript, a recorded session still plays: the player above the transcription's state.
function AudioBeforeTranscript({ session, children }) {
  const { audioRef, info, player, playerState } = useSessionPlayer(session);
  return (
    <div class="stack-lg" id="audio-before-transcript">
      <audio ref={audioRef} id="session-audio" class="sr-only" aria-hidden="true" />
      {info.status === 'error' ? <p class="field-error" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(info.error)}</p>
        : info.value && player && <PlayerBar player={player} state={playerState} info={info.value} lines={[]} speakers={session.speakers} />}
      {children}
    </div>
  );
}

function TranscriptReview({ session, client, onSession, onTab, target }) {
  const loaded = useLoad(() => getTranscript(session.id), [session.id, session.transcriptRevision]);
  const [transcript, setTranscript] = useState(null);
  // Before the paint, as the player below: the view opens with its lines, not a frame of loading each.
  useLayoutEffect(() => { if (loaded.value) setTranscript(loaded.value); }, [loaded.value]);
  const { audioRef, info: played, player, playerState } = useSessionPlayer(session);
  const info = played.value;

  // The player starts where a search result pointed.
  useEffect(() => {
    if (player && target && Number.isFinite(target.at)) player.seek(target.at);
  }, [player, target?.lineId, target?.at]);

  const edit = useEditLease(session.id);
  // One stable set of handlers for every line, so a line redraws only when its own data changes.
  const latest = useRef();
  latest.current = { player, edit };
  const actions = useMemo(() => ({
    seek: (seconds) => latest.current.player?.seek(seconds),
    edit: (lineId) => latest.current.edit.open(lineId, setTranscript),
    closeEdit: () => latest.current.edit.close(),
    transcript: setTranscript,
    listen: (seconds) => latest.current.player?.seek(seconds).then(() => latest.current.player?.play()),
  }), []);
  const [speakersOpen, setSpeakersOpen] = useState(false);
  const lines = transcript?.lines ?? [];
  const current = useMemo(() => currentLineIndex(lines, playerState.time), [lines, playerState.time]);
  const corrections = lines.filter((l) => l.textCorrected || l.speakerCorrected).length;

  if (loaded.status === 'error') return <ErrorState error={loaded.error} retry={loaded.retry} />;
  if (played.status === 'error') return <ErrorState error={played.error} retry={played.retry} />;
  return (
    <div class="columns transcript-columns">
      <div class="stack-lg">
        <audio ref={audioRef} id="session-audio" class="sr-only" aria-hidden="true" />
        {!transcript || !info || !player ? <Loading /> : (
          <>
            <PlayerBar player={player} state={playerState} info={info} lines={lines} speakers={session.speakers} />
            {lines.length ? (
              <TranscriptLines lines={lines} speakers={session.speakers} current={current} time={playerState.time}
                playing={playerState.playing} editing={edit.editing} actions={actions} sessionId={session.id}
                targetId={target?.lineId ?? null} />
            ) : <Empty icon="text-quote" title="No speech was found" text="The recording has no words Talvorin could transcribe." />}
          </>
        )}
      </div>
      <aside class="side-column stack-lg">
        {session.status === 'Needs review' && (
          <div class="card review-card">
            <div class="stack">
              <h3>Ready for your review</h3>
              <p class="meta">Check speaker names and correct any misheard words. Then create the note in Summary and treatment.</p>
              <div><Button kind="primary" icon="file-text" onClick={() => onTab('summary')}>Create summary</Button></div>
            </div>
          </div>
        )}
        {transcript && <VoiceReviewCard session={session} clientName={client?.name ?? null} onListen={actions.listen}
          onSpeakers={() => getSession(session.id).then(onSession, () => {})} />}
        {transcript && <SpeakersPanel session={session} lines={lines} onEdit={() => setSpeakersOpen(true)} />}
        {transcript && (
          <section class="side-section" aria-labelledby="facts-title">
            <h3 id="facts-title">Transcript</h3>
            <ul class="facts-list">
              <li><Icon name="circle-check" size={16} class="ok" />Full transcript · {lines.length} {lines.length === 1 ? 'line' : 'lines'}</li>
              <li><Icon name="pencil" size={16} />{corrections} {corrections === 1 ? 'correction' : 'corrections'} saved</li>
              <li><Icon name="shield-check" size={16} class="ok" />Made on this computer</li>
            </ul>
            <p class="meta"><kbd class="kbd">{label(SHORTCUTS.play)}</kbd> plays or pauses · <kbd class="kbd">{label(SHORTCUTS.seekBack)}</kbd> and <kbd class="kbd">{label(SHORTCUTS.seekForward)}</kbd> move 10 seconds · click a word to hear it</p>
          </section>
        )}
      </aside>
      <SpeakersDialog open={speakersOpen} session={session} onClose={() => setSpeakersOpen(false)} onSession={onSession} />
    </div>
  );
}

export function TranscriptTab({ session, client, onSession, onTab, target }) {
  const jobList = useStore(jobs).value ?? [];
  const running = (type) => jobList.find((job) => job.kind.sessionId === session.id && job.kind.type === type && ACTIVE.includes(job.status));
  if (session.captureMode === 'NotesOnly') {
    return <Empty icon="notebook-pen" title="No recording" text="This notes-only session has no audio." />;
  }
  if (session.transcriptReady) return <TranscriptReview session={session} client={client} onSession={onSession} onTab={onTab} target={target} />;
  const transcribing = running('transcription');
  if (transcribing || session.status === 'Transcribing') {
    return <AudioBeforeTranscript session={session}><JobProgress job={transcribing} title="Making the transcript" /></AudioBeforeTranscript>;
  }
  const importing = running('audio_import');
  if (importing || session.status === 'Importing') return <JobProgress job={importing} title="Preparing the audio" />;
  if (session.status === 'Audio ready' || session.status === 'Transcription failed') {
    return <AudioBeforeTranscript session={session}><StartTranscription session={session} onSession={onSession} /></AudioBeforeTranscript>;
  }
  return <Empty icon="text-quote" title="No transcript yet" text="The transcript appears here once the recording is finished." />;
}
