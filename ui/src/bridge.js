// The page's one door to the desktop: named commands and pushed events. Every refusal, whatever its
// form, leaves here as a UiError; every reply a screen uses passes a reader first.
import * as v from 'valibot';

const internals = () => {
  const bridge = globalThis.window?.__TALVORIN_INTERNALS__;
  if (!bridge) throw new UiError('internal', 'The desktop bridge is not available.');
  return bridge;
};

export const DRIFT_MESSAGE = "Talvorin received a reply this page doesn't understand. Restart Talvorin and try again.";
const FALLBACK_MESSAGE = 'Something went wrong. Try again.';

// `code` is the WorkspaceError code, or one of: `not_available` (command not registered yet),
// `invalid_args`, `refused` (a shell command's plain sentence), `drift` (reply failed its reader),
// or a partner failure code.
export class UiError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'UiError';
    this.code = code;
  }
  // The page leaves for the gate on these: the workspace is closed behind it.
  get sendsToGate() {
    return this.code === 'vault_locked' || this.code === 'account_required' || this.code === 'account_mismatch';
  }
}

const partnerMessages = {
  already_applied: 'You have already applied.',
  unavailable: 'The partner programme is unavailable right now. Try again later.',
};

// The desktop refuses as {code, message}; a plain string and a bare {code} are still read.
// Arguments the page sent wrong are its own fault: the clinician sees the general sentence.
export function normaliseError(raw) {
  if (raw instanceof UiError) return raw;
  if (typeof raw === 'string') {
    if (/^Command \S+ not found$/.test(raw)) return new UiError('not_available', 'This part of Talvorin is not available yet.');
    if (raw.startsWith('invalid args')) return new UiError('invalid_args', FALLBACK_MESSAGE);
    return new UiError('refused', raw);
  }
  if (raw && typeof raw === 'object' && typeof raw.code === 'string') {
    if (raw.code === 'invalid_args') return new UiError('invalid_args', FALLBACK_MESSAGE);
    const worded = typeof raw.message === 'string' && raw.message;
    const error = new UiError(raw.code, worded ? raw.message : partnerMessages[raw.code] ?? FALLBACK_MESSAGE);
    // The feedback and partner failures' one extra fact each, which the page words itself.
    if (Number.isInteger(raw.retryAfterSeconds)) error.retryAfterSeconds = raw.retryAfterSeconds;
    if (typeof raw.status === 'string') error.status = raw.status;
    return error;
  }
  return new UiError('internal', FALLBACK_MESSAGE);
}

// Shell commands take their named arguments as they are.
export async function invokeRaw(command, args = {}) {
  try {
    return await internals().invoke(command, args);
  } catch (error) {
    throw normaliseError(error);
  }
}

// Workspace commands: at most one `input` record, the reply checked by `reader` (a valibot schema).
export async function call(command, input, reader) {
  const value = await invokeRaw(command, input === undefined ? {} : { input });
  return read(reader, value, command);
}

export function read(reader, value, what = 'reply') {
  if (!reader) return value;
  const result = v.safeParse(reader, value);
  if (result.success) return result.output;
  console.error(`${what}: reply drift`, result.issues.map((issue) => `${v.getDotPath(issue) ?? ''} ${issue.message}`));
  throw new UiError('drift', DRIFT_MESSAGE);
}

export function listen(event, handler) {
  return internals().listen(event, ({ payload }) => handler(payload));
}

export function errorMessage(error) {
  return normaliseError(error).message;
}
