// What start-up recovery found cut off by the end of the last run, taken once from the desktop
// when the workspace opens and shown in the shell's banner until dismissed.
// Single-threaded page code; no locks.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { createStore } from './store.js';
import { text } from '../readers.js';

// What the last run left cut off (recordings, a backup, a restore), told once; null otherwise.
export const RecoveryNotice = v.nullable(v.object({ message: text }));

// null, or the sentence to show.
export const recoveryNotice = createStore(null);

export async function takeRecoveryNotice() {
  try {
    const notice = await call('take_recovery_notice', undefined, RecoveryNotice);
    if (notice) recoveryNotice.set(notice.message);
  } catch (error) {
    // The desktop keeps what it found when the take fails; the next opening asks again.
    console.warn('take_recovery_notice', error?.message ?? error);
  }
}

export const dismissRecoveryNotice = () => recoveryNotice.set(null);
