// A calendar day chosen from a month grid. The field reads the day in full, as every other date on
// the page does ("30 December 2026"); the toolkit's own date input would write it in figures. The grid
// is a dialog of its own: arrow keys move a day or a week, Page Up and Page Down a month, Home and End
// to the week's ends, Enter or Space chooses, Escape closes and gives the focus back to the field.
import { useEffect, useRef, useState } from 'preact/hooks';
import { addDays, addMonths, calendarDate, dayOfMonth, isCalendarDay, monthTitle, monthWeeks, sameMonth, weekdayNames } from '../dates.js';
import { Icon } from './icons.jsx';

const MOVES = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };

function Month({ id, value, today, onPick, onClose }) {
  const [focused, setFocused] = useState(value);
  const grid = useRef(null);
  const weeks = monthWeeks(focused);
  const names = weekdayNames(weeks[0]);
  useEffect(() => { grid.current?.querySelector(`[data-day="${focused}"]`)?.focus(); }, [focused]);
  const onKey = (event) => {
    const week = weeks.find((w) => w.includes(focused));
    let next = null;
    if (event.key in MOVES) next = addDays(focused, MOVES[event.key]);
    else if (event.key === 'PageUp') next = addMonths(focused, -1);
    else if (event.key === 'PageDown') next = addMonths(focused, 1);
    else if (event.key === 'Home') next = week[0];
    else if (event.key === 'End') next = week[6];
    else if (event.key === 'Escape') { event.preventDefault(); event.stopPropagation(); onClose(); return; }
    if (next) { event.preventDefault(); setFocused(next); }
  };
  return (
    <div class="date-popover" role="dialog" aria-modal="false" aria-labelledby={`${id}-month`} id={`${id}-calendar`} onKeyDown={onKey}>
      <div class="date-popover-head">
        <button type="button" class="icon-button" aria-label="Previous month" id={`${id}-previous`}
          onClick={() => setFocused(addMonths(focused, -1))}><Icon name="chevron-left" size={16} /></button>
        <strong id={`${id}-month`} aria-live="polite">{monthTitle(focused)}</strong>
        <button type="button" class="icon-button" aria-label="Next month" id={`${id}-next`}
          onClick={() => setFocused(addMonths(focused, 1))}><Icon name="chevron-right" size={16} /></button>
      </div>
      <table class="date-grid" role="grid" aria-labelledby={`${id}-month`} ref={grid}>
        <thead><tr>{names.map((name) => <th key={name.long} scope="col" abbr={name.long}>{name.short}</th>)}</tr></thead>
        <tbody>
          {weeks.map((week) => (
            <tr key={week[0]}>
              {week.map((day) => (
                <td key={day} role="gridcell" aria-selected={day === value ? 'true' : 'false'}>
                  <button type="button" data-day={day} tabIndex={day === focused ? 0 : -1} aria-label={calendarDate(day)}
                    aria-current={day === today ? 'date' : undefined}
                    class={`date-day ${sameMonth(day, focused) ? '' : 'date-day-outside'} ${day === value ? 'date-day-chosen' : ''}`}
                    onClick={() => onPick(day)}>{dayOfMonth(day)}</button>
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function DateField({ id, label, value, onChange, today }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const button = useRef(null);
  const close = (refocus = true) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  // A press anywhere outside the field and its calendar closes the calendar, keeping the day.
  useEffect(() => {
    if (!open) return undefined;
    const away = (event) => { if (!root.current?.contains(event.target)) setOpen(false); };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);
  const day = isCalendarDay(value) ? value : today;
  return (
    <div class="date-field" ref={root}>
      <button type="button" id={id} ref={button} class="date-field-button" aria-haspopup="dialog" aria-expanded={open ? 'true' : 'false'}
        aria-label={`${label}: ${calendarDate(value)}`} data-day={value} onClick={() => setOpen(!open)}>
        <span class="grow">{calendarDate(value)}</span><Icon name="calendar" size={16} />
      </button>
      {open && <Month id={id} value={day} today={today} onClose={close} onPick={(picked) => { onChange(picked); close(); }} />}
    </div>
  );
}
