// The readers' shared pieces: the primitives every resource's readers are built from, and the replies
// that carry no record. Each resource's own readers live in its module in stores/.
import * as v from 'valibot';

export const text = v.string();
export const maybeText = v.nullable(v.string());
export const count = v.pipe(v.number(), v.integer(), v.minValue(0));
export const revision = v.pipe(v.number(), v.integer());

export const FileResult = v.picklist(['saved', 'cancelled']);

export const Epoch = v.pipe(v.number(), v.integer(), v.minValue(0));
export const Nullish = v.nullish(v.unknown());

// The event pump's payload: the tag under `type`, then the one member the page keeps. A payload of
// another kind, or without its member, is drift like any malformed reply.
export const workspaceEvent = (type, member, reader) =>
  v.pipe(v.object({ type: v.literal(type), [member]: reader }), v.transform((event) => event[member]));

export const seconds = v.pipe(v.number(), v.minValue(0));
export const Flag = v.boolean();
