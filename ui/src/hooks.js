// Preact glue for the stores.
import { useEffect, useState } from 'preact/hooks';

export function useStore(store) {
  const [value, setValue] = useState(store.get());
  useEffect(() => {
    setValue(store.get());
    return store.subscribe(setValue);
  }, [store]);
  return value;
}

// Runs `load` on mount (and when deps change); gives {status, value, error, retry}.
export function useLoad(load, deps = []) {
  const [state, setState] = useState({ status: 'loading', value: undefined, error: null });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, status: 'loading', error: null }));
    load().then(
      (value) => live && setState({ status: 'ready', value, error: null }),
      (error) => live && setState({ status: 'error', value: undefined, error }),
    );
    return () => { live = false; };
  }, [...deps, attempt]);
  return { ...state, retry: () => setAttempt((n) => n + 1), set: (value) => setState({ status: 'ready', value, error: null }) };
}
