// The open-source licences dialog, opened from About and from Help. The desktop hides the window's
// controls while it shows; it is told when the dialog opens and closes (by the page load's epoch).
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { createStore } from '../stores/store.js';
import { Button, Dialog, toast } from '../ui/primitives.jsx';
import { openLicencesDialog } from '../window-chrome.js';

// null, or the function that reports the dialog closed.
const shown = createStore(null);

export async function openLicences() {
  if (shown.get()) return;
  try {
    await openLicencesDialog((close) => shown.set(close));
  } catch (error) {
    toast(errorMessage(error));
  }
}

function closeLicences() {
  const close = shown.get();
  shown.set(null);
  close?.().catch((error) => toast(errorMessage(error)));
}

export function Licences() {
  const open = Boolean(useStore(shown));
  return (
    <Dialog open={open} title="Open-source licences" onClose={closeLicences}
      actions={<Button kind="primary" autofocus onClick={closeLicences} id="licences-close">Close</Button>}>
      <p>Talvorin is built with open-source software; each component keeps its own licence.</p>
    </Dialog>
  );
}
