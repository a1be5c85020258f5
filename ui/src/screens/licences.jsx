// The open-source licences dialog, opened from About and from Help. The desktop hides the window's
// controls while it shows; it is told when the dialog opens and closes (by the page load's epoch).
// The list is made at build time from what the programs link, the page bundles and the models the
// application downloads; it is a module of its own, loaded when the dialog first opens.
import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { createStore } from '../stores/store.js';
import { Button, Dialog, ErrorState, Loading, toast } from '../ui/primitives.jsx';
import { openLicencesDialog } from '../window-chrome.js';

let listing = null;
// The path is not written as a literal: the page bundle must not take the list in.
function loadLicences(path = '/licences.js') {
  listing ??= import(path).then((module) => module.default).catch((error) => {
    listing = null;
    throw error;
  });
  return listing;
}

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

function LicenceList() {
  const [entries, setEntries] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    loadLicences().then((list) => live && setEntries(list), () => live && setFailed(true));
    return () => { live = false; };
  }, []);
  if (failed) return <ErrorState error="The licences could not be shown. Reinstall Talvorin to restore them." />;
  if (!entries) return <Loading label="Loading the licences…" />;
  const groups = [...new Set(entries.map((entry) => entry.group))];
  return (
    <div class="licence-list" id="licence-list">
      {groups.map((group) => (
        <section key={group} class="licence-group" aria-label={group}>
          <h3>{group}</h3>
          {entries.filter((entry) => entry.group === group).map((entry) => (
            <details key={entry.name} class="licence-entry" data-component={entry.name}>
              <summary>
                <span class="licence-name">{entry.name}</span>
                <span class="licence-version">{entry.version}</span>
                <span class="licence-kind meta" title={entry.licence}>{entry.licence}</span>
              </summary>
              {entry.source && <p class="meta licence-source">{entry.source}</p>}
              <pre class="licence-text">{entry.text}</pre>
            </details>
          ))}
        </section>
      ))}
    </div>
  );
}

export function Licences() {
  const open = Boolean(useStore(shown));
  return (
    <Dialog open={open} wide title="Open-source licences" onClose={closeLicences}
      actions={<Button kind="primary" autofocus onClick={closeLicences} id="licences-close">Close</Button>}>
      <p>Talvorin is built with the components below; each keeps its own licence. The on-device models are downloaded when you set them up and are used under theirs.</p>
      {open && <LicenceList />}
    </Dialog>
  );
}
