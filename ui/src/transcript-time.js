// Where a transcript is in time: the words of a line with their starts, the line playing at a moment.

// Words of a line with their start times. The transcript gives each line's start and end; a word's
// place in the line, by characters, places it in time.
export function lineWords(line) {
  const parts = line.text.split(/(\s+)/).filter((part) => part.length);
  const length = Math.max(1, line.text.length);
  const span = Math.max(0, line.endSeconds - line.startSeconds);
  let offset = 0;
  return parts.map((part) => {
    const word = { text: part, space: /^\s+$/.test(part), start: line.startSeconds + (span * offset) / length };
    offset += part.length;
    return word;
  });
}

// The line playing at `time`: the last whose start is not after it.
export function currentLineIndex(lines, time) {
  let low = 0;
  let high = lines.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (lines[mid].startSeconds <= time + 1e-3) { found = mid; low = mid + 1; } else high = mid - 1;
  }
  return found;
}
