// Light, dark or the system's appearance; an interface preference kept in local storage. The desktop
// is told, so the window's title bar and the toolkit's menus match the page.
import { invokeRaw } from './bridge.js';

const KEY = 'talvorin.appearance';
const ORDER = ['system', 'light', 'dark'];

export function appearance() {
  try {
    const saved = localStorage.getItem(KEY);
    return ORDER.includes(saved) ? saved : 'system';
  } catch {
    return 'system';
  }
}

export function applyAppearance(choice = appearance()) {
  if (choice === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = choice;
  // The page is drawn either way; a desktop that cannot follow keeps its own title bar.
  invokeRaw('set_window_appearance', { appearance: choice }).catch(() => {});
}

export const APPEARANCES = ORDER;

export function setAppearance(choice) {
  if (!ORDER.includes(choice)) return;
  try { localStorage.setItem(KEY, choice); } catch { /* storage unavailable: applies for this run only */ }
  applyAppearance(choice);
}

export function cycleAppearance() {
  const next = ORDER[(ORDER.indexOf(appearance()) + 1) % ORDER.length];
  setAppearance(next);
  return { system: 'follows the system', light: 'light', dark: 'dark' }[next];
}
