// The voice review's choices: one per speaker track, the person it is or the track it merges into,
// turned into the rows of one review batch.

// A choice is a person ("therapist", "client", "someoneElse"), `merge:<track>` or '' (not chosen).
const MERGE = 'merge:';
export const mergeChoice = (speakerId) => `${MERGE}${speakerId}`;

// What the form starts from: the decision in force, else what recognition suggests, else nothing.
export function initialChoices(tracks) {
  return Object.fromEntries(tracks.map((t) => [t.speakerId, t.person ?? t.suggestedPerson ?? '']));
}

// The batch for the chosen tracks, in track order. A merged track carries the person of the track
// it joins (someone else when that one merges too, which the desktop refuses with its own sentence).
export function reviewRows(tracks, choices) {
  const rows = [];
  for (const track of tracks) {
    const choice = choices[track.speakerId] ?? '';
    if (!choice) continue;
    if (choice.startsWith(MERGE)) {
      const into = choice.slice(MERGE.length);
      const target = choices[into] ?? '';
      const person = target && !target.startsWith(MERGE) ? target : 'someoneElse';
      rows.push({ speakerId: track.speakerId, person, mergeInto: into });
    } else {
      rows.push({ speakerId: track.speakerId, person: choice });
    }
  }
  return rows;
}

// How long a speaker talked, as the card reads it.
export function talkTime(seconds) {
  const s = Math.round(Math.max(0, seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
}
