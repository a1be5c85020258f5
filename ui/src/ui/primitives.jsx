// The page's small primitives: buttons, dialog (native <dialog>), toasts, segmented control,
// fields and the standard loading, empty and error states.
import { useEffect, useRef } from 'preact/hooks';
import { errorMessage } from '../bridge.js';
import { useStore } from '../hooks.js';
import { createStore } from '../stores/store.js';
import { Icon } from './icons.jsx';

export function Button({ kind = 'secondary', size, icon, children, busy, class: className = '', ...rest }) {
  return (
    <button type="button" class={`btn btn-${kind} ${size ? `btn-${size}` : ''} ${className}`} aria-busy={busy ? 'true' : undefined}
      disabled={busy || rest.disabled} {...rest}>
      {busy ? <Icon name="loader-circle" class="spin" size={16} /> : icon && <Icon name={icon} size={16} />}
      {children && <span>{children}</span>}
    </button>
  );
}

// Modal dialog: Esc closes, focus starts on the safe button (marked `autofocus`).
export function Dialog({ open, title, eyebrow, onClose, children, actions, wide }) {
  const ref = useRef();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog ref={ref} class={`dialog ${wide ? 'dialog-wide' : ''}`} aria-labelledby="dialog-title"
      onCancel={(event) => { event.preventDefault(); onClose?.(); }}>
      {open && (
        <form method="dialog" onSubmit={(event) => event.preventDefault()}>
          {eyebrow && <p class="dialog-eyebrow">{eyebrow}</p>}
          <h2 id="dialog-title">{title}</h2>
          <div class="dialog-body">{children}</div>
          {actions && <div class="dialog-actions">{actions}</div>}
        </form>
      )}
    </dialog>
  );
}

const toasts = createStore([]);
let toastId = 0;
export function toast(text) {
  const id = ++toastId;
  toasts.update((list) => [...list, { id, text }]);
  setTimeout(() => toasts.update((list) => list.filter((t) => t.id !== id)), 5000);
}
export function Toaster() {
  const list = useStore(toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {list.map((t) => <div class="toast" key={t.id}>{t.text}</div>)}
    </div>
  );
}

// One choice among a few, as a radio group with roving focus (arrow keys move and choose).
// fill: the options share the row's width, each on one line (a narrow card's choices).
export function Segmented({ label, options, value, onChange, disabled, fill }) {
  const move = (event, index) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const next = options[(index + step + options.length) % options.length];
    onChange(next.value);
    event.currentTarget.parentElement.children[(index + step + options.length) % options.length]?.focus();
  };
  return (
    <div class={fill ? 'segmented segmented-fill' : 'segmented'} role="radiogroup" aria-label={label}>
      {options.map((option, index) => (
        <button type="button" role="radio" key={option.value} aria-checked={option.value === value ? 'true' : 'false'}
          tabIndex={option.value === value ? 0 : -1} disabled={disabled}
          onClick={() => onChange(option.value)} onKeyDown={(event) => move(event, index)}>
          {option.label}
        </button>
      ))}
    </div>
  );
}

// A refusal that belongs to no one field, as the desktop worded it; a conflict offers to read again.
export function Refusal({ error, id, onReload }) {
  if (!error) return null;
  return (
    <div class="callout callout-danger" role="alert" id={id}>
      <Icon name="circle-alert" size={16} />
      <span class="grow">{error.message ?? errorMessage(error)}</span>
      {onReload && error.code === 'conflict' && <Button size="sm" onClick={onReload} id={`${id}-reload`}>Reload</Button>}
    </div>
  );
}

export function Field({ id, label, hint, error, children, optional }) {
  return (
    <div class={`field ${error ? 'field-invalid' : ''}`}>
      <label for={id}>{label}{optional && <span class="optional"> optional</span>}</label>
      {children}
      {error ? <p class="field-error" id={`${id}-error`}><Icon name="circle-alert" size={16} />{error}</p>
        : hint && <p class="hint" id={`${id}-hint`}>{hint}</p>}
    </div>
  );
}

export function Loading({ label = 'Loading…' }) {
  return <div class="state state-loading" role="status"><Icon name="loader-circle" class="spin" /><span>{label}</span></div>;
}

export function Empty({ icon, title, text, action }) {
  return (
    <div class="state state-empty">
      <div class="disc"><Icon name={icon} size={22} /></div>
      <h3>{title}</h3>
      {text && <p>{text}</p>}
      {action}
    </div>
  );
}

export function ErrorState({ error, retry }) {
  return (
    <div class="state state-error" role="alert">
      <div class="disc disc-danger"><Icon name="circle-alert" size={22} /></div>
      <p>{errorMessage(error)}</p>
      {retry && <Button icon="rotate-ccw" onClick={retry}>Retry</Button>}
    </div>
  );
}

// `value` is a percentage (0-100), or null while queued.
export function Progress({ value, label }) {
  const known = typeof value === 'number';
  const percent = known ? Math.max(0, Math.min(100, Math.round(value))) : 0;
  return (
    <div class={`progress ${known ? '' : 'progress-queued'}`} role="progressbar" aria-label={label}
      aria-valuemin="0" aria-valuemax="100" aria-valuenow={known ? percent : undefined}>
      <div class="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

const SEGMENTS = 32;
export function levelVerdict(level, noSound) {
  if (noSound || level < 0.02) return 'No sound';
  if (level > 0.8) return 'Too loud';
  if (level < 0.12) return 'Quiet';
  return 'Level good';
}
// A paused recording hears nothing on purpose: the meter goes dark without a verdict.
export function LevelMeter({ level = 0, noSound, paused = false, label = 'Input level' }) {
  const shown = paused ? 0 : level;
  const lit = Math.round(Math.max(0, Math.min(1, shown)) * SEGMENTS);
  const verdict = paused ? null : levelVerdict(level, noSound);
  return (
    <div class="meter-wrap">
      <div class="meter-head"><span>{label}</span>
        {verdict && <span class={`verdict verdict-${verdict === 'Level good' ? 'good' : 'warn'}`}>{verdict}</span>}</div>
      <div class="meter" role="meter" aria-label={label} aria-valuemin="0" aria-valuemax="100"
        aria-valuenow={Math.round(shown * 100)} aria-valuetext={verdict ?? 'Paused'} data-level={shown.toFixed(3)}>
        {Array.from({ length: SEGMENTS }, (_, i) => (
          <span key={i} class={`seg ${i < lit ? 'on' : ''} ${i >= SEGMENTS * 0.8 ? 'top' : ''}`} />
        ))}
      </div>
    </div>
  );
}

const statusStyle = {
  'Needs review': ['accent', 'pencil'], Transcribing: ['neutral', 'loader-circle'], Importing: ['neutral', 'loader-circle'],
  Completed: ['success', 'circle-check'], 'Notes draft': ['outline', 'notebook-pen'], 'Audio ready': ['accent', 'play'],
  'Transcription failed': ['danger', 'circle-alert'], 'Import failed': ['danger', 'circle-alert'],
  Recording: ['recording', 'mic'], 'Recording interrupted': ['warning', 'triangle-alert'],
};
export function StatusBadge({ status }) {
  const [tone, icon] = statusStyle[status] ?? ['neutral', 'info'];
  return <span class={`badge badge-${tone}`}><Icon name={icon} size={14} />{status}</span>;
}

export function Avatar({ name, color }) {
  const initials = name.split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0]).join('').toUpperCase();
  return <span class={`avatar avatar-${color || 'teal'}`} aria-hidden="true">{initials}</span>;
}

export function Kbd({ children }) {
  return <kbd class="kbd">{children}</kbd>;
}
