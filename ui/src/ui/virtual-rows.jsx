// A long list that draws only the rows in view and a few around them. Spacers above and below keep
// the list's whole height, so the scroll bar, scrolling to the end and the page's own scrolling are
// as with every row drawn. Rows are one height (the first drawn row is measured). Each row says its
// place (aria-posinset of aria-setsize), so a screen reader counts the whole list; the arrow keys,
// Home and End move between rows, drawing the row they reach and focusing its first control. The
// row that holds the focus stays drawn however far the list scrolls from it, so the keyboard's place
// is kept.
import { Fragment } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

const OVERSCAN = 8;
const FIRST_DRAW = 40;
const FOCUSABLE = 'a[href], button:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The element that scrolls the list: the nearest ancestor that scrolls, or the document.
function scrollerOf(element) {
  for (let node = element?.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return node;
  }
  return document.scrollingElement ?? document.documentElement;
}

// The rows from `start` to `end` that a viewport at the scroller's place shows, with the overscan.
export function visibleRange({ listTop, viewport, rowHeight, count, overscan = OVERSCAN }) {
  if (count === 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, -listTop) / rowHeight);
  const start = Math.max(0, Math.min(count - 1, first - overscan));
  const end = Math.min(count, first + Math.ceil(viewport / rowHeight) + 1 + overscan);
  return { start, end: Math.max(end, start + 1) };
}

// The row (its index) and the control holding the focus in `list`, or null.
function focusedRow(list, items, rowKey) {
  const row = list && document.activeElement?.closest?.('[data-index]');
  if (!row || row.parentElement !== list) return null;
  const at = Number(row.dataset.index);
  if (items[at] !== undefined && String(rowKey(items[at])) === row.dataset.rowKey) return { at, control: document.activeElement };
  const found = items.findIndex((item) => String(rowKey(item)) === row.dataset.rowKey);
  return found < 0 ? null : { at: found, control: document.activeElement };
}

const Spacer = ({ rows, height }) => (rows > 0
  ? <li class="virtual-spacer" aria-hidden="true" style={{ height: `${rows * height}px` }} /> : null);

// `renderRow(item, rowProps)` returns the row's <li>, spreading `rowProps` on it.
export function VirtualRows({ items, rowKey, renderRow, class: className = 'rows', label }) {
  const list = useRef(null);
  const pendingFocus = useRef(null);
  // The control focused when this render began: moving its row among the others may blur it.
  const keptFocus = useRef(null);
  const [rowHeight, setRowHeight] = useState(56);
  const [range, setRange] = useState({ start: 0, end: Math.min(items.length, FIRST_DRAW) });
  const count = items.length;

  const measure = () => {
    const element = list.current;
    if (!element) return;
    const scroller = scrollerOf(element);
    const viewTop = scroller === document.scrollingElement ? 0 : scroller.getBoundingClientRect().top;
    const next = visibleRange({ listTop: element.getBoundingClientRect().top - viewTop,
      viewport: scroller.clientHeight || window.innerHeight, rowHeight, count });
    setRange((now) => (now.start === next.start && now.end === next.end ? now : next));
  };

  useLayoutEffect(() => {
    const scroller = scrollerOf(list.current);
    const target = scroller === document.scrollingElement ? window : scroller;
    measure();
    target.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    return () => {
      target.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
    };
  }, [count, rowHeight]);

  // The drawn rows' height, and the row a key moved to once it is drawn.
  useLayoutEffect(() => {
    const row = list.current?.querySelector(':scope > [data-index]');
    const height = row?.getBoundingClientRect().height;
    if (height > 0 && Math.abs(height - rowHeight) > 0.5) setRowHeight(height);
    const kept = keptFocus.current;
    keptFocus.current = null;
    if (kept && kept.isConnected && document.activeElement !== kept
      && (document.activeElement === null || document.activeElement === document.body)) kept.focus({ preventScroll: true });
    if (pendingFocus.current !== null) {
      const target = list.current?.querySelector(`:scope > [data-index="${pendingFocus.current}"]`);
      const control = target?.querySelector(FOCUSABLE);
      if (control) {
        pendingFocus.current = null;
        control.focus({ preventScroll: true });
      }
    }
  });

  // Scrolls the row at `index` into view (drawing it) and focuses it.
  const goTo = (index) => {
    const element = list.current;
    const scroller = scrollerOf(element);
    const viewTop = scroller === document.scrollingElement ? 0 : scroller.getBoundingClientRect().top;
    const listOffset = element.getBoundingClientRect().top - viewTop + scroller.scrollTop;
    const rowTop = listOffset + index * rowHeight;
    const viewport = scroller.clientHeight || window.innerHeight;
    if (rowTop < scroller.scrollTop) scroller.scrollTop = rowTop;
    else if (rowTop + rowHeight > scroller.scrollTop + viewport) scroller.scrollTop = rowTop + rowHeight - viewport;
    pendingFocus.current = index;
    setRange((now) => (index >= now.start && index < now.end ? { ...now }
      : visibleRange({ listTop: listOffset - scroller.scrollTop, viewport, rowHeight, count })));
  };

  const onKeyDown = (event) => {
    const row = event.target.closest?.('[data-index]');
    if (!row || row.parentElement !== list.current || event.altKey || event.ctrlKey || event.metaKey) return;
    const at = Number(row.dataset.index);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: count - 1 }[event.key];
    if (next === undefined || next < 0 || next >= count || next === at) return;
    event.preventDefault();
    goTo(next);
  };

  const start = Math.min(range.start, Math.max(0, count - 1));
  const end = Math.min(range.end, count);
  const focused = focusedRow(list.current, items, rowKey);
  keptFocus.current = focused?.control ?? null;
  const kept = focused && (focused.at < start || focused.at >= end) ? focused.at : -1;
  const row = (at) => (
    <Fragment key={rowKey(items[at])}>
      {renderRow(items[at], { 'data-index': at, 'data-row-key': rowKey(items[at]), 'aria-posinset': at + 1, 'aria-setsize': count })}
    </Fragment>
  );
  // One keyed array, so the focused row keeps its element as it moves in or out of the window.
  const children = [];
  if (kept >= 0 && kept < start) children.push(<Spacer key="kept-above" rows={kept} height={rowHeight} />, row(kept));
  children.push(<Spacer key="above" rows={kept >= 0 && kept < start ? start - kept - 1 : start} height={rowHeight} />);
  for (let at = start; at < end; at += 1) children.push(row(at));
  children.push(<Spacer key="below" rows={kept >= end ? kept - end : count - end} height={rowHeight} />);
  if (kept >= end) children.push(row(kept), <Spacer key="kept-below" rows={count - kept - 1} height={rowHeight} />);
  return (
    <ul class={className} ref={list} aria-label={label} onKeyDown={onKeyDown} data-rows={count}>
      {children}
    </ul>
  );
}
