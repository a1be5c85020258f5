// Whether the recording's focus view fills the window (the desktop hides its controls meanwhile).
import { createStore } from './store.js';

export const focusView = createStore(false);
