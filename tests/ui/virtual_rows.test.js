// The long list's window: which rows a viewport at a scroll place draws, with the rows around it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { visibleRange } from '../../ui/src/ui/virtual-rows.jsx';

test('the rows in view and the overscan around them, never past either end', () => {
  const cases = [
    ['at the top', { listTop: 120, viewport: 600, rowHeight: 50, count: 5000 }, { start: 0, end: 21 }],
    ['scrolled into the list', { listTop: -5000, viewport: 600, rowHeight: 50, count: 5000 }, { start: 92, end: 121 }],
    ['at the end', { listTop: -249400, viewport: 600, rowHeight: 50, count: 5000 }, { start: 4980, end: 5000 }],
    ['past the end (a list that shrank)', { listTop: -900000, viewport: 600, rowHeight: 50, count: 10 }, { start: 9, end: 10 }],
    ['a short list', { listTop: 0, viewport: 600, rowHeight: 50, count: 3 }, { start: 0, end: 3 }],
    ['an empty list', { listTop: 0, viewport: 600, rowHeight: 50, count: 0 }, { start: 0, end: 0 }],
  ];
  for (const [what, input, expected] of cases) assert.deepEqual(visibleRange(input), expected, what);
});
