// Mood analysis of a session: the analysis as the desktop keeps it, and the job that makes it.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { seconds } from '../readers.js';
import { JobRecord } from './jobs.js';

const share = v.pipe(v.number(), v.minValue(0), v.maxValue(1));
export const MoodAnalysisView = v.nullable(v.object({
  speakerId: v.string(),
  analyzedAt: v.string(),
  stale: v.boolean(),
  policyVersion: v.number(),
  momentCount: v.pipe(v.number(), v.integer(), v.minValue(0)),
  groups: v.array(v.object({ label: v.string(), mean: share })),
  timeline: v.array(v.object({ lineId: v.string(), startSeconds: seconds, endSeconds: seconds, label: v.string(), probability: share })),
  legend: v.array(v.string()),
  moments: v.array(v.object({ lineId: v.string(), startSeconds: seconds, endSeconds: seconds, probabilities: v.array(share) })),
}));

export const getMoodAnalysis = (id) => call('get_mood_analysis', { id }, MoodAnalysisView);
export const startMoodAnalysis = (sessionId, speakerId) => call('start_mood_analysis', { sessionId, speakerId }, JobRecord);
