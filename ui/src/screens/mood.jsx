// The mood tab: the stored mood analysis of one speaker (normally the client) drawn as two charts, the
// strongest tone of each line over the session and the emotions' average share, with the lines where
// the strongest emotions peak; a speaker chosen and analysed (again) as a background job whose
// progress comes from the job table. The charts are plain SVG so they read at a glance and print.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { clock } from '../format.js';
import { useLoad, useStore } from '../hooks.js';
import { handleGateError, jobs } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Empty, ErrorState, Loading, Progress } from '../ui/primitives.jsx';
import { getMoodAnalysis, startMoodAnalysis } from '../stores/mood.js';
import { getTranscript } from '../stores/transcripts.js';
import { useModelBlocker } from './model-blocker.jsx';
import { fullDateTime } from '../dates.js';

const ACTIVE = ['Queued', 'Running', 'Paused'];

// A colour family per emotion, so related emotions share a hue; neutral stays grey. The labels are
// always named, the colour only helps the eye.
const FAMILIES = {
  distress: ['fear', 'nervousness', 'sadness', 'grief', 'remorse', 'disappointment', 'embarrassment'],
  frustration: ['anger', 'annoyance', 'disapproval', 'disgust'],
  insight: ['curiosity', 'realization', 'surprise', 'confusion'],
};
const family = (labelName) => {
  if (labelName === 'neutral') return 'neutral';
  return Object.keys(FAMILIES).find((name) => FAMILIES[name].includes(labelName)) ?? 'warmth';
};
const capitalised = (word) => word.charAt(0).toUpperCase() + word.slice(1);
const percent = (value) => `${Math.round(value * 100)}%`;

function analysedAt(text) {
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return text;
  return fullDateTime(at);
}

// The strongest emotion of each analysed line as a bar at its time, as tall as the model's confidence.
function ToneTimeline({ view, duration }) {
  const width = 600;
  const height = 200;
  const left = 40;
  const bottom = 24;
  const plot = { w: width - left - 8, h: height - bottom - 8 };
  const end = Math.max(duration, ...view.timeline.map((p) => p.endSeconds), 1);
  const x = (s) => left + (s / end) * plot.w;
  const y = (p) => 8 + (1 - p) * plot.h;
  // At most about six ticks, in seconds for a short recording and in minutes otherwise.
  const step = [1, 2, 5, 10, 30, 60, 120, 300, 600, 900, 1800, 3600].find((s) => end / s <= 6) ?? 3600;
  const ticks = [];
  for (let t = 0; t <= end; t += step) ticks.push(t);
  const tickText = (t) => (step < 60 ? `${Math.floor(t / 60)}:${String(t % 60).padStart(2, '0')}` : `${t / 60} min`);
  const shown = [...new Set(view.timeline.map((p) => p.label))];
  return (
    <figure class="mood-figure" aria-labelledby="mood-timeline-title">
      <svg viewBox={`0 0 ${width} ${height}`} class="mood-chart" id="mood-timeline" role="img"
        aria-label={`Strongest emotion of each of ${view.timeline.length} lines over the session`}>
        {[0, 0.25, 0.5, 0.75, 1].map((p) => (
          <g key={p}>
            <line x1={left} x2={width - 8} y1={y(p)} y2={y(p)} class="mood-grid" />
            <text x={left - 6} y={y(p) + 4} class="mood-axis" text-anchor="end">{percent(p)}</text>
          </g>
        ))}
        {ticks.map((t) => <text key={t} x={x(t)} y={height - 6} class="mood-axis" text-anchor="middle">{tickText(t)}</text>)}
        {view.timeline.map((point) => {
          const w = Math.max(3, x(point.endSeconds) - x(point.startSeconds) - 1);
          return (
            <rect key={point.lineId} x={x(point.startSeconds)} y={y(point.probability)} width={w}
              height={Math.max(1, y(0) - y(point.probability))} rx="1.5" class={`mood-bar mood-${family(point.label)}`}
              data-label={point.label}>
              <title>{`${clock(point.startSeconds)} · ${capitalised(point.label)} ${percent(point.probability)}`}</title>
            </rect>
          );
        })}
      </svg>
      <figcaption class="mood-legend">
        {shown.map((name) => <span key={name} class="row"><i class={`mood-swatch mood-${family(name)}`} />{capitalised(name)}</span>)}
      </figcaption>
    </figure>
  );
}

// The emotions' average share over the analysed lines, strongest first.
function EmotionShares({ groups }) {
  const [all, setAll] = useState(false);
  const rows = all ? groups : groups.slice(0, 8);
  const top = Math.max(groups[0]?.mean ?? 0, 0.01);
  const row = 22;
  const width = 600;
  const labelWidth = 120;
  const barWidth = width - labelWidth - 56;
  return (
    <div class="stack">
      <svg viewBox={`0 0 ${width} ${rows.length * row}`} class="mood-chart" id="mood-groups" role="img"
        aria-label="Average share of each emotion, strongest first">
        {rows.map((group, index) => (
          <g key={group.label} transform={`translate(0 ${index * row})`} data-label={group.label}>
            <text x={labelWidth - 8} y={15} class="mood-label" text-anchor="end">{capitalised(group.label)}</text>
            <rect x={labelWidth} y={4} height={14} rx="2" width={Math.max(2, (group.mean / top) * barWidth)}
              class={`mood-bar mood-${family(group.label)}`} />
            <text x={labelWidth + Math.max(2, (group.mean / top) * barWidth) + 6} y={15} class="mood-axis">{percent(group.mean)}</text>
          </g>
        ))}
      </svg>
      {groups.length > 8 && (
        <div><Button kind="ghost" size="small" onClick={() => setAll(!all)}>
          {all ? 'Show the strongest 8' : `Show all ${groups.length} emotions`}</Button></div>
      )}
    </div>
  );
}

// For each of the strongest emotions, the line where it peaks, quoted from the transcript.
function NotableMoments({ view, lines, legend }) {
  const byId = new Map((lines ?? []).map((line) => [line.id, line]));
  const notable = view.groups.filter((g) => g.label !== 'neutral').slice(0, 4).map((group) => {
    const index = legend.indexOf(group.label);
    let best = null;
    for (const moment of view.moments) {
      if (!best || moment.probabilities[index] > best.probabilities[index]) best = moment;
    }
    return best && { label: group.label, moment: best, value: best.probabilities[index], line: byId.get(best.lineId) };
  }).filter(Boolean);
  return (
    <section class="side-section" aria-labelledby="mood-moments-title" id="mood-moments">
      <div><h3 id="mood-moments-title">Notable moments</h3><p class="meta">Where each of the strongest emotions peaks.</p></div>
      <ul class="rows mood-moments">
        {notable.map((item) => (
          <li key={item.label} class="stack mood-moment">
            <div class="row"><i class={`mood-swatch mood-${family(item.label)}`} /><strong class="grow">{capitalised(item.label)}</strong>
              <span class="meta num">{clock(item.moment.startSeconds)} · {percent(item.value)}</span></div>
            {item.line && <p>“{item.line.text}”</p>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function AnalysisProgress({ job }) {
  const queued = job.status === 'Queued';
  return (
    <div class="card pad stack" id="mood-progress" role="status">
      <div class="row"><Icon name="loader-circle" class="spin-slow" /><h3 class="grow">Analysing mood</h3>
        {typeof job.progress === 'number' && !queued && <span class="num meta">{job.progress}%</span>}</div>
      <Progress value={queued ? null : job.progress} label="Analysing mood" />
      <p class="meta">{[queued ? 'Queued' : job.stage, job.detail].filter(Boolean).join(' · ')}</p>
    </div>
  );
}

// The speaker to analyse and the button that starts the job.
function AnalyseBar({ session, view, running, onStarted }) {
  const [blocked, blockerNote] = useModelBlocker('moodAnalysis');
  const defaultSpeaker = view?.speakerId ?? session.speakers.find((s) => s.role === 'Client')?.id ?? session.speakers[0]?.id ?? '';
  const [speaker, setSpeaker] = useState(defaultSpeaker);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => setSpeaker(defaultSpeaker), [defaultSpeaker]);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      onStarted(await startMoodAnalysis(session.id, speaker));
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack">
      <div class="row mood-bar-row">
        <label class="row mood-speaker" for="mood-speaker"><span class="meta">Speaker</span>
          <select id="mood-speaker" value={speaker} onChange={(event) => setSpeaker(event.currentTarget.value)} disabled={running}>
            {session.speakers.map((s) => <option key={s.id} value={s.id}>{s.name}{s.role === 'Client' ? ' (client)' : ''}</option>)}
          </select>
        </label>
        {view && <span class="meta grow" id="mood-summary">Analysed {analysedAt(view.analyzedAt)} · {view.momentCount} {view.momentCount === 1 ? 'line' : 'lines'}</span>}
        {!view && <span class="grow" />}
        <Button kind={view ? 'ghost' : 'primary'} icon={view ? 'rotate-ccw' : 'activity'} busy={busy} disabled={running || !!blocked}
          aria-describedby={blocked ? 'mood-blocked' : undefined} onClick={start} id="start-mood-analysis">{view ? 'Analyse again' : 'Analyse mood'}</Button>
      </div>
      {blockerNote('mood-blocked')}
      {error && <p class="field-error" role="alert" id="mood-error"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
    </div>
  );
}

// The latest mood job of this session, and a count that moves each time one completes.
function useMoodJob(sessionId) {
  const jobList = useStore(jobs).value ?? [];
  const own = jobList.filter((job) => job.kind.sessionId === sessionId && job.kind.type === 'mood_analysis');
  const latest = own[0] ?? null;
  const completed = own.filter((job) => job.status === 'Completed').map((job) => `${job.id}@${job.updatedAt}`).join(',');
  return { own, latest, running: own.find((job) => ACTIVE.includes(job.status)) ?? null, completed };
}

export function MoodTab({ session }) {
  const [, blockerNote] = useModelBlocker('moodAnalysis');
  const { own, latest, running, completed } = useMoodJob(session.id);
  const [started, setStarted] = useState(null);
  const analysis = useLoad(() => getMoodAnalysis(session.id), [session.id, completed]);
  const transcript = useLoad(() => getTranscript(session.id),
    [session.id, session.transcriptRevision]);
  const duration = useMemo(() => Math.max(session.durationSeconds ?? 0,
    ...(transcript.value?.lines ?? []).map((line) => line.endSeconds)), [session.durationSeconds, transcript.value]);

  if (session.captureMode === 'NotesOnly') {
    return <Empty icon="notebook-pen" title="No recording" text="This notes-only session has no audio." />;
  }
  if (!session.transcriptReady) {
    return <Empty icon="activity" title="No transcript yet" text="Review a transcript before starting mood analysis."
      action={blockerNote('mood-blocked')} />;
  }
  if (analysis.status === 'error') return <ErrorState error={analysis.error} retry={analysis.retry} />;
  if (analysis.status === 'loading' && analysis.value === undefined) return <Loading />;
  const view = analysis.value;
  // The start's reply stands in for the job until the job table lists it (a short run may end first).
  const job = running ?? (started && !own.some((j) => j.id === started.id) ? started : null);
  const failed = !job && latest?.status === 'Failed' ? latest : null;
  const speakerName = view && (session.speakers.find((s) => s.id === view.speakerId)?.name ?? view.speakerId);
  return (
    <div class="columns mood-columns" id="mood-tab" data-state={job ? 'running' : view ? 'ready' : 'empty'}>
      <div class="stack-lg">
        <AnalyseBar session={session} view={view} running={Boolean(job)} onStarted={setStarted} />
        {job && <AnalysisProgress job={job} />}
        {failed && (
          <div class="callout callout-danger" role="alert" id="mood-failed">
            <Icon name="circle-alert" size={16} /><span>{failed.error ?? failed.detail}</span>
          </div>
        )}
        {view?.stale && (
          <div class="callout callout-warning" id="mood-stale">
            <Icon name="triangle-alert" size={16} /><span>The transcript or its speakers changed after this analysis. Analyse again to bring it up to date.</span>
          </div>
        )}
        {view ? (
          <>
            <section class="card" aria-labelledby="mood-timeline-title">
              <div class="card-head"><h3 id="mood-timeline-title">Tone over the session</h3>
                <span class="meta">{speakerName} · strongest emotion of each line</span></div>
              <div class="card-body mood-body">
                <ToneTimeline view={view} duration={duration} />
              </div>
            </section>
            <section class="card" aria-labelledby="mood-groups-title">
              <div class="card-head"><h3 id="mood-groups-title">Emotions across the session</h3>
                <span class="meta">Average share over {view.momentCount} {view.momentCount === 1 ? 'line' : 'lines'}</span></div>
              <div class="card-body mood-body"><EmotionShares groups={view.groups} /></div>
            </section>
          </>
        ) : !job && (
          <Empty icon="activity" title="No mood analysis yet"
            text="Choose the client's speaker and analyse the emotional tone of their words, on this computer." />
        )}
      </div>
      <aside class="side-column stack-lg">
        {view && <NotableMoments view={view} lines={transcript.value?.lines} legend={view.legend} />}
        <div class="callout" id="mood-caption">
          <Icon name="info" size={16} /><span>Estimated by an on-device model from the words of one speaker only. A prompt for reflection, not a clinical assessment.</span>
        </div>
      </aside>
    </div>
  );
}
