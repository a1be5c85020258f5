// Every date and time on the page in the desktop's locale: the desktop gives the web view its locale
// for dates (navigator.language), and each format here is one Intl format of it, so a date reads the
// same on every screen, the date field's calendar too.
const FALLBACK = 'en-GB';

export function dateLocale(language = globalThis.navigator?.language) {
  try {
    const [tag] = Intl.getCanonicalLocales(language || FALLBACK);
    return Intl.DateTimeFormat.supportedLocalesOf([tag]).length ? tag : FALLBACK;
  } catch {
    return FALLBACK;
  }
}

let locale = dateLocale();
const formats = new Map();
function formatter(options) {
  const key = JSON.stringify(options);
  if (!formats.has(key)) formats.set(key, new Intl.DateTimeFormat(locale, options));
  return formats.get(key);
}

// For tests: the formats of another locale.
export function useDateLocale(tag) {
  locale = dateLocale(tag);
  formats.clear();
  return locale;
}
export const currentDateLocale = () => locale;

const readable = (at) => at instanceof Date && !Number.isNaN(at.getTime());

// A calendar day (YYYY-MM-DD) as the locale writes it in full, never shifted by time zone.
export function calendarDate(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day ?? '');
  if (!m) return day ?? '';
  const at = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return formatter({ dateStyle: 'long', timeZone: 'UTC' }).format(at);
}

// An instant's local day in full ("19 December 2026" in en-GB, "December 19, 2026" in en-US).
export const fullDate = (at) => (readable(at) ? formatter({ dateStyle: 'long' }).format(at) : '');
// With its weekday ("Saturday, 19 December 2026").
export const weekdayDate = (at) => (readable(at) ? formatter({ dateStyle: 'full' }).format(at) : '');
// The local time of day ("14:05"; "2:05 PM" in en-US).
export const clockTime = (at) => (readable(at) ? formatter({ timeStyle: 'short' }).format(at) : '');
// A day and time in full ("19 December 2026, 14:05").
export const fullDateTime = (at) => (readable(at) ? `${fullDate(at)}, ${clockTime(at)}` : '');

// The calendar of the date field: days are YYYY-MM-DD, counted in UTC so no day is lost to a clock change.
const dayParts = (day) => {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day ?? '');
  return m ? [Number(m[1]), Number(m[2]) - 1, Number(m[3])] : null;
};
const dayText = (at) => at.toISOString().slice(0, 10);
export const isCalendarDay = (day) => {
  const parts = dayParts(day);
  return !!parts && dayText(new Date(Date.UTC(...parts))) === day;
};
// The day `count` days after `day` (before, when negative).
export function addDays(day, count) {
  const [y, m, d] = dayParts(day);
  return dayText(new Date(Date.UTC(y, m, d + count)));
}
// The same day of the month `count` months on, held to that month's last day (31 January + 1 is 28 or 29 February).
export function addMonths(day, count) {
  const [y, m, d] = dayParts(day);
  const last = new Date(Date.UTC(y, m + count + 1, 0)).getUTCDate();
  return dayText(new Date(Date.UTC(y, m + count, Math.min(d, last))));
}
// "December 2026" as the locale writes a month.
export function monthTitle(day) {
  const [y, m] = dayParts(day);
  return formatter({ month: 'long', year: 'numeric', timeZone: 'UTC' }).format(new Date(Date.UTC(y, m, 1)));
}
// The locale's first day of the week, 1 (Monday) to 7 (Sunday); Monday where the engine cannot say.
export function firstWeekday(tag = locale) {
  try {
    const about = new Intl.Locale(tag);
    const info = typeof about.getWeekInfo === 'function' ? about.getWeekInfo() : about.weekInfo;
    return Number.isInteger(info?.firstDay) ? info.firstDay : 1;
  } catch {
    return 1;
  }
}
// The weeks of the month holding `day`, each seven days from the locale's first weekday; days of the
// months around it fill the first and last weeks.
export function monthWeeks(day, first = firstWeekday()) {
  const [y, m] = dayParts(day);
  const start = new Date(Date.UTC(y, m, 1));
  const back = (start.getUTCDay() - (first % 7) + 7) % 7;
  let at = addDays(dayText(start), -back);
  const weeks = [];
  do {
    const week = [];
    for (let i = 0; i < 7; i += 1, at = addDays(at, 1)) week.push(at);
    weeks.push(week);
  } while (dayParts(at)[1] === m);
  return weeks;
}
// A week's days as the locale names them, short ("Mon") and in full ("Monday").
export function weekdayNames(week) {
  return week.map((day) => {
    const at = new Date(Date.UTC(...dayParts(day)));
    return { short: formatter({ weekday: 'short', timeZone: 'UTC' }).format(at), long: formatter({ weekday: 'long', timeZone: 'UTC' }).format(at) };
  });
}
export const dayOfMonth = (day) => dayParts(day)[2];
export const sameMonth = (a, b) => a.slice(0, 7) === b.slice(0, 7);
