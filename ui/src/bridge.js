// The page's side of the desktop bridge: named commands answered by the desktop, and events it
// pushes to this page. The desktop injects its internals before any page script runs.
const internals = () => {
  const bridge = window.__TALVORIN_INTERNALS__;
  if (!bridge) throw new Error('The desktop bridge is not available.');
  return bridge;
};

// Resolves with the command's value; rejects with its error object ({code, message}) or text.
export function invoke(command, args = {}) {
  return internals().invoke(command, args);
}

// Calls `handler({event, payload})` for each event of that name; returns the function that stops it.
export function listen(event, handler) {
  return internals().listen(event, handler);
}

// A readable sentence for any refusal the desktop sends.
export function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return 'Something went wrong. Try again.';
}
