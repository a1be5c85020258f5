// Every date and time on the page in the desktop's locale: the desktop gives the web view its locale
// for dates (navigator.language), and each format here is one Intl format of it, so a date reads the
// same on every screen. The date field follows the document's language, set from it at start.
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
