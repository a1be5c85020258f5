// Reports to the desktop the views that take the whole window, so it hides the window's controls
// while they show: the licences dialog and the live-transcript focus view.
import { invokeRaw as invoke } from './bridge.js';

// Runs `show(close)` as the licences dialog; the desktop keeps the controls hidden until close().
export async function openLicencesDialog(show) {
  const epoch = await invoke('license_window_epoch');
  await invoke('set_license_window', { open: true, epoch });
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await invoke('set_license_window', { open: false, epoch });
  };
  show(close);
  return close;
}

export function setRecordingFocus(focused) {
  return invoke('set_recording_focus', { focused });
}
