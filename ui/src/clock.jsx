// The page's one clock. Every countdown and elapsed time on screen reads it, so they all change in
// the same frame; it runs only while something on screen counts and the window can be seen, and
// each tick rewrites only the texts that count (no component is drawn again).
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

const watchers = new Set();
let timer = null;
let now = Date.now();

const hidden = () => globalThis.document?.visibilityState === 'hidden';

// The time every text counting now reads: the last tick's while the clock runs.
export const clockNow = () => (timer === null ? Date.now() : now);

function schedule() {
  if (timer !== null || watchers.size === 0 || hidden()) return;
  // On the next whole second, so one tick moves every text at once.
  timer = setTimeout(tick, 1000 - (Date.now() % 1000));
  now = Date.now();
}

function tick() {
  timer = null;
  schedule();
  for (const watcher of [...watchers]) watcher(now);
}

function stop() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

// A window shown again catches up at once; a hidden one costs nothing.
globalThis.document?.addEventListener?.('visibilitychange', () => {
  if (hidden()) return stop();
  if (timer === null && watchers.size > 0) tick();
  return undefined;
});

// `watcher(now)` on every tick until the returned function is called.
export function watchClock(watcher) {
  watchers.add(watcher);
  schedule();
  return () => {
    watchers.delete(watcher);
    if (watchers.size === 0) stop();
  };
}

// A text worked out from the clock, `text(now)`: drawn with its element and, while `ticking`,
// rewritten in place on each tick when it reads differently.
export function Clocked({ text, ticking = true, as: Tag = 'span', ...props }) {
  const element = useRef(null);
  const current = useRef(text);
  current.current = text;
  useLayoutEffect(() => {
    const next = text(clockNow());
    if (element.current && element.current.textContent !== next) element.current.textContent = next;
  });
  useEffect(() => {
    if (!ticking) return undefined;
    return watchClock((at) => {
      const next = current.current(at);
      if (element.current && element.current.textContent !== next) element.current.textContent = next;
    });
  }, [ticking]);
  return <Tag ref={element} {...props} />;
}

// A number and its unit kept on one line.
export const withUnit = (value, unit) => `${value}\u00a0${unit}`;
