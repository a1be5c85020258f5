// The computer's own facts (Help) and the website links the desktop opens.
import * as v from 'valibot';
import { call, invokeRaw } from '../bridge.js';
import { count, maybeText, text } from '../readers.js';

const Capacity = v.nullable(v.object({ totalBytes: count, availableBytes: count }));

export const SystemInfo = v.object({
  operatingSystem: maybeText,
  architecture: text,
  processor: maybeText,
  physicalCores: v.nullable(count),
  logicalCores: v.nullable(count),
  memory: Capacity,
  storage: Capacity,
  appVersion: text,
  buildMode: text,
});

export const readSystemInfo = () => call('read_system_info', undefined, SystemInfo);
// The desktop opens only its own sites' addresses.
export const openWebsite = (url) => invokeRaw('open_website', { url });

// The desktop's global shortcuts, as the page's shortcut table binds them.
export const configureShortcuts = (bindings) => invokeRaw('configure_shortcuts', { bindings });
