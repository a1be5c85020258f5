// What start-up recovery found cut off by the end of the last run, taken once from the desktop
// when the workspace opens and shown in the shell's banner until dismissed.
// Single-threaded page code; no locks.
import { call } from '../bridge.js';
import * as R from '../readers.js';
import { createStore } from './store.js';

// null, or the sentence to show.
export const recoveryNotice = createStore(null);

export async function takeRecoveryNotice() {
  try {
    const notice = await call('take_recovery_notice', undefined, R.RecoveryNotice);
    if (notice) recoveryNotice.set(notice.message);
  } catch (error) {
    // The desktop keeps what it found when the take fails; the next opening asks again.
    console.warn('take_recovery_notice', error?.message ?? error);
  }
}

export const dismissRecoveryNotice = () => recoveryNotice.set(null);
