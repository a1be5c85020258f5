// Small observable stores. A synced store follows one desktop event and one read: it listens
// before it reads, and a read that was overtaken by an event (or by a later read) is dropped.
// Single-threaded page code; no locks.
import { listen, normaliseError, read } from '../bridge.js';

export function createStore(initial) {
  let value = initial;
  const subscribers = new Set();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const subscriber of [...subscribers]) subscriber(value);
    },
    update(change) { this.set(change(value)); },
    subscribe(subscriber) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
  };
}

// A record with a revision replaces the stored one only when it is not older.
export function newerOrSame(current, next) {
  if (!current || typeof current.revision !== 'number' || typeof next?.revision !== 'number') return true;
  return next.revision >= current.revision;
}

// state: {status: 'idle'|'loading'|'ready'|'error', value, error}. `reader` turns the event's payload
// into the stored value; `load` reads (and checks) the value itself.
export function createSyncedStore({ event, load, reader, apply = (_, next) => next }) {
  const store = createStore({ status: 'idle', value: undefined, error: null });
  let epoch = 0;
  let stop = null;
  const accept = (next) => {
    const current = store.get().value;
    if (!newerOrSame(current, next)) return;
    store.set({ status: 'ready', value: apply(current, next), error: null });
  };
  const synced = {
    ...store,
    // Events first: a payload always moves the epoch, so a read started before it is stale.
    attach() {
      if (stop || !event) return;
      stop = listen(event, (payload) => {
        epoch += 1;
        try {
          accept(read(reader, payload, event));
        } catch (error) {
          store.set({ ...store.get(), status: 'error', error: normaliseError(error) });
        }
      });
    },
    start() {
      synced.attach();
      return synced.refresh();
    },
    // The epoch before a read made elsewhere (the bootstrap); seed() drops the value if it moved.
    mark: () => epoch,
    async refresh() {
      const mine = ++epoch;
      if (store.get().status !== 'ready') store.set({ ...store.get(), status: 'loading', error: null });
      try {
        const value = await load();
        if (mine === epoch) accept(value);
      } catch (error) {
        if (mine === epoch) store.set({ ...store.get(), status: 'error', error: normaliseError(error) });
      }
    },
    // Seeds from a read that began at `since` (mark()); an event after that is newer and wins.
    seed(value, since = epoch) {
      if (since !== epoch) return false;
      epoch += 1;
      store.set({ status: 'ready', value, error: null });
      return true;
    },
    // Drops the state (a lock, a sign-out); the listener stays so nothing is missed.
    reset() {
      epoch += 1;
      store.set({ status: 'idle', value: undefined, error: null });
    },
    stop() {
      stop?.();
      stop = null;
    },
  };
  return synced;
}

// Live transcript: a delta applies only on the revision it was made from; otherwise the caller
// reads a snapshot again. Returns null when a snapshot is needed.
export function applyLiveUpdate(state, update) {
  if (update.kind === 'snapshot') return { revision: update.revision, lines: update.transcript.lines };
  if (!state || update.baseRevision !== state.revision) return null;
  if (update.fromLine > state.lines.length) return null;
  return { revision: update.revision, lines: [...state.lines.slice(0, update.fromLine), ...update.lines] };
}

const identity = (value) => value;

// Replaces one record in a list store when the reply is not older than what is shown.
export function upsertRecord(store, record, pick = identity) {
  const state = store.get();
  if (state.status !== 'ready') return;
  const list = pick(state.value);
  const index = list.findIndex((item) => item.id === record.id);
  if (index >= 0 && !newerOrSame(list[index], record)) return;
  const next = index >= 0 ? list.map((item, i) => (i === index ? record : item)) : [record, ...list];
  store.set({ ...state, value: pick === identity ? next : { ...state.value, clients: next } });
}

export function removeRecord(store, id) {
  const state = store.get();
  if (state.status !== 'ready') return;
  const value = Array.isArray(state.value) ? state.value.filter((item) => item.id !== id)
    : { ...state.value, clients: state.value.clients.filter((item) => item.id !== id) };
  store.set({ ...state, value });
}
