// Help: this computer's system information (for a support request, copyable), the product's links
// opened in the desktop's default handler, and the open-source licences.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useLoad } from '../hooks.js';
import { Icon } from '../ui/icons.jsx';
import { Button, ErrorState, Loading, toast } from '../ui/primitives.jsx';
import { FeedbackCard } from './feedback.jsx';
import { openLicences } from './licences.jsx';
import { openWebsite, readSystemInfo } from '../stores/system.js';
import { SHORTCUTS, matches } from '../shortcuts.js';

const LINKS = [
  ['https://talvorin.app/', 'Talvorin website', 'Guides and news about Talvorin.'],
  ['mailto:support@talvorin.app', 'Contact support', 'Write to the support team by email.'],
  ['https://id.talvorin.app/terms', 'Terms of service', 'The terms of your Talvorin account.'],
  ['https://id.talvorin.app/privacy', 'Privacy notice', 'How your account data is handled.'],
];

const GB = 1e9;
export function bytes(value) {
  if (value >= 100 * GB) return `${Math.round(value / GB)} GB`;
  if (value >= GB) return `${(value / GB).toFixed(1)} GB`;
  return `${Math.round(value / 1e6)} MB`;
}

// The facts as label and text, in the order shown and copied; unknown ones say so.
export function systemFacts(info) {
  const unknown = 'Not available';
  const cores = [info.physicalCores && `${info.physicalCores} cores`, info.logicalCores && `${info.logicalCores} threads`]
    .filter(Boolean).join(', ');
  const capacity = (c, word) => (c ? `${bytes(c.availableBytes)} ${word} of ${bytes(c.totalBytes)}` : unknown);
  return [
    ['Talvorin version', `${info.appVersion} (${info.buildMode})`],
    ['Operating system', info.operatingSystem ?? unknown],
    ['Processor', [info.processor, info.architecture].filter(Boolean).join(', ')],
    ['Cores', cores || unknown],
    ['Memory', capacity(info.memory, 'available')],
    ['Workspace disk', capacity(info.storage, 'free')],
  ];
}

function SystemInformation() {
  const info = useLoad(() => readSystemInfo());
  const copy = async () => {
    const text = systemFacts(info.value).map(([label, value]) => `${label}: ${value}`).join('\n');
    try {
      await navigator.clipboard.writeText(text);
      toast('System information copied.');
    } catch {
      toast("System information couldn't be copied. Select the text and copy it instead.");
    }
  };
  const keys = useRef(null);
  keys.current = (event) => {
    if (!matches(SHORTCUTS.copy, event)) return;
    event.preventDefault();
    if (info.status === 'ready') copy();
  };
  useEffect(() => {
    const onKey = (event) => keys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <section class="card" aria-labelledby="system-title">
      <div class="card-head">
        <h2 id="system-title">System information</h2>
        {info.status === 'ready' && <Button size="sm" icon="copy" onClick={copy} id="copy-system-info">Copy</Button>}
      </div>
      {info.status === 'loading' && <Loading />}
      {info.status === 'error' && <ErrorState error={info.error} retry={info.retry} />}
      {info.status === 'ready' && (
        <dl class="facts-list" id="system-info">
          {systemFacts(info.value).map(([label, value]) => <div key={label}><dt>{label}</dt><dd>{value}</dd></div>)}
        </dl>
      )}
    </section>
  );
}

function Links() {
  const [error, setError] = useState(null);
  const open = async (url) => {
    setError(null);
    try {
      await openWebsite(url);
    } catch (failure) {
      setError(failure);
    }
  };
  return (
    <section class="card" aria-labelledby="links-title">
      <div class="card-head"><h2 id="links-title">Talvorin on the web</h2></div>
      <ul class="rows link-rows">
        {LINKS.map(([url, label, text]) => (
          <li key={url}>
            <button type="button" class="link-row" onClick={() => open(url)}>
              <span class="grow"><strong>{label}</strong><span class="meta">{text}</span></span>
              <Icon name="external-link" size={16} />
            </button>
          </li>
        ))}
      </ul>
      {error && <p class="field-error card-section" role="alert"><Icon name="circle-alert" size={16} />{errorMessage(error)}</p>}
    </section>
  );
}

export function Help() {
  return (
    <section class="screen" data-screen="help" id="screen">
      <header class="screen-head"><div><h1>Help</h1><p class="meta">Details for a support request and where to find out more.</p></div></header>
      <div class="columns">
        <SystemInformation />
        <div class="stack-lg">
          <FeedbackCard />
          <Links />
          <section class="card" aria-labelledby="licences-title">
            <div class="card-head"><h2 id="licences-title">Open-source licences</h2></div>
            <div class="card-body">
              <p class="meta">The components Talvorin is built with, and their licences.</p>
              <div class="row"><Button onClick={openLicences} id="open-licences">Show licences</Button></div>
            </div>
          </section>
        </div>
      </div>
    </section>
  );
}
