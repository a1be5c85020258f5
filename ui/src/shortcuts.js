// The page's shortcuts: the manifest's action ids and default keys ("mod" is Ctrl here). The three
// desktop-level ones are also sent to the desktop with configure_shortcuts.
export const SHORTCUTS = {
  dashboard: { code: 'Digit1', key: '1', mod: true },
  clients: { code: 'Digit2', key: '2', mod: true },
  sessions: { code: 'Digit3', key: '3', mod: true },
  archive: { code: 'Digit4', key: '4', mod: true },
  newSession: { code: 'KeyN', key: 'N', mod: true },
  newClient: { code: 'KeyN', key: 'N', mod: true, shift: true },
  settings: { code: 'Comma', key: ',', mod: true },
  help: { code: 'F1', key: 'F1' },
  about: { code: 'KeyA', key: 'A', mod: true, shift: true },
  search: { code: 'KeyK', key: 'K', mod: true },
  sidebar: { code: 'Backslash', key: '\\', mod: true },
  jobs: { code: 'KeyJ', key: 'J', mod: true },
  assistant: { code: 'KeyE', key: 'E', mod: true },
  assistantHistory: { code: 'KeyH', key: 'H', mod: true, shift: true },
  assistantNewChat: { code: 'KeyN', key: 'N', mod: true, shift: true, alt: true },
  assistantIncognito: { code: 'KeyP', key: 'P', mod: true, alt: true },
  assistantFocus: { code: 'KeyF', key: 'F', mod: true, alt: true },
  announcements: { code: 'KeyN', key: 'N', mod: true, alt: true },
  appearance: { code: 'KeyT', key: 'T', mod: true, alt: true },
  submit: { code: 'Enter', key: 'Enter', mod: true },
  edit: { code: 'KeyE', key: 'E', mod: true, shift: true },
  upload: { code: 'KeyU', key: 'U', mod: true },
  chooseFile: { code: 'KeyU', key: 'U', mod: true, shift: true },
  record: { code: 'KeyR', key: 'R', mod: true, shift: true },
  pauseRecording: { code: 'KeyP', key: 'P', mod: true, shift: true },
  transcript: { code: 'Digit1', key: '1', mod: true, alt: true },
  mood: { code: 'Digit2', key: '2', mod: true, alt: true },
  summary: { code: 'Digit3', key: '3', mod: true, alt: true },
  notes: { code: 'Digit4', key: '4', mod: true, alt: true },
  previousSession: { code: 'BracketLeft', key: '[', mod: true },
  nextSession: { code: 'BracketRight', key: ']', mod: true },
  play: { code: 'Space', key: 'Space' },
  seekBack: { code: 'ArrowLeft', key: 'Left', shift: true },
  seekForward: { code: 'ArrowRight', key: 'Right', shift: true },
  lockTalvorin: { code: 'KeyL', key: 'L', mod: true, shift: true },
  save: { code: 'KeyS', key: 'S', mod: true },
  copy: { code: 'KeyC', key: 'C', mod: true, shift: true },
  finalise: { code: 'KeyM', key: 'M', mod: true, shift: true },
  archiveSession: { code: 'Backspace', key: 'Backspace', mod: true },
};

export const DESKTOP_ACTIONS = ['about', 'settings', 'newSession'];

export function desktopBindings(shortcuts = SHORTCUTS) {
  return DESKTOP_ACTIONS.map((action) => ({ action, shortcut: shortcuts[action] }));
}

export function matches(shortcut, event) {
  return event.code === shortcut.code && !!shortcut.mod === (event.ctrlKey || event.metaKey)
    && !!shortcut.shift === event.shiftKey && !!shortcut.alt === event.altKey;
}

export function actionFor(event, shortcuts = SHORTCUTS) {
  // Exact modifier match, so Ctrl N and Ctrl Shift N stay apart.
  for (const [action, shortcut] of Object.entries(shortcuts)) if (matches(shortcut, event)) return action;
  return null;
}

// Keys typed into a text field are its own (Space, Shift arrows, Ctrl Backspace).
export const isTextField = (target) => target instanceof HTMLElement
  && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));

export function label(shortcut) {
  return [shortcut.mod && 'Ctrl', shortcut.shift && 'Shift', shortcut.alt && 'Alt', shortcut.key].filter(Boolean).join(' ');
}
