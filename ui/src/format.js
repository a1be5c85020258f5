// Dates and durations as the clinician reads them (tabular figures come from the styles); dates in
// the desktop's locale (dates.js).
import { calendarDate, clockTime, weekdayDate } from './dates.js';

const pad = (n) => String(n).padStart(2, '0');

export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

// A length in whole seconds, rounded up as the workspace stores a session's length: a recording
// of 20.3 s is 21 s long, in its header and on its player's clock alike. A position in it (the
// player's time, the time recorded so far) counts whole seconds passed instead, as a clock does.
export const lengthSeconds = (seconds) => Math.max(0, Math.ceil(seconds || 0));

// Seconds under a minute, so a short import and a short recording read apart; over a minute, the
// minutes of the length as its clock shows them.
export function minutes(seconds) {
  if (!seconds) return 'no audio';
  const s = Math.max(1, lengthSeconds(seconds));
  if (s < 60) return `${s}\u00a0s`;
  const m = Math.floor(s / 60);
  return m >= 60 ? `${Math.floor(m / 60)}\u00a0h ${m % 60}\u00a0min` : `${m}\u00a0min`;
}

// The local time of day of an ISO timestamp ("14:05"); empty when it can't be read.
export function timeOfDay(timestamp) {
  return clockTime(new Date(timestamp ?? ''));
}

// How a session's audio came in, as the clinician says it.
export function captureWord(mode) {
  return { Recorded: 'Recorded', Uploaded: 'Imported', NotesOnly: 'Notes only' }[mode] ?? '';
}

// The line that tells sessions of one client and day apart: date and time, how it came in, length.
// A session being recorded has no length yet: it says so, with the time recorded so far
// (`liveSeconds`, from the recording) once there is any.
export function sessionWhen(session, liveSeconds = null) {
  const when = [longDate(session.date), timeOfDay(session.createdAt)].filter(Boolean).join(', ');
  if (session.status === 'Recording' || liveSeconds !== null) {
    return [when, 'Recording', liveSeconds >= 1 ? minutes(Math.floor(liveSeconds)) : ''].filter(Boolean).join(' · ');
  }
  const length = session.captureMode === 'NotesOnly' ? '' : minutes(session.durationSeconds);
  return [when, captureWord(session.captureMode), length].filter(Boolean).join(' · ');
}

// `date` is YYYY-MM-DD (the session's date), read as a calendar day, never shifted by time zone.
export const longDate = calendarDate;

export function today(now = new Date()) {
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function todayHeading(now = new Date()) {
  return weekdayDate(now);
}

// What the lock card asks for, from the configured method: the PIN is always 8 digits.
// The lock card's first sentence: why it shows, then that nothing was opened. The desktop's own
// reason (a full disk) comes before the page's guess: an unasked lock is not always an idle one.
// Until the status has answered (`undefined`), an unasked lock claims no reason.
export function lockReasonText(reason, status) {
  if (status?.closedBecause) return `${status.closedBecause} Your workspace stays encrypted.`;
  if (status === undefined && reason !== 'asked') return 'Your workspace stays encrypted.';
  const minutes = status?.idleMinutes;
  const why = reason === 'asked' ? 'You locked Talvorin.'
    : reason === 'idle' && minutes ? `Locked after ${minutes}\u00a0${minutes === 1 ? 'minute' : 'minutes'} without activity.`
      : reason === 'idle' ? 'Locked after a time without activity.' : null;
  return why ? `${why} Your workspace stays encrypted.` : 'Your workspace stays encrypted.';
}

export function unlockPrompt(status) {
  if (status?.requiresSystemAuthentication || status?.method === 'off') {
    return { method: 'off', label: 'Use system authentication to unlock the workspace.', field: null };
  }
  if (status?.method === 'pin') return { method: 'pin', label: 'Enter your 8-digit PIN', field: 'PIN' };
  if (status?.method === 'password') return { method: 'password', label: 'Enter your password', field: 'Password' };
  return { method: null, label: 'Enter your PIN or password', field: 'PIN or password' };
}
