// The partner programme: the clinician's application and preferences, and the team roster.
import * as v from 'valibot';
import { count, maybeText, text } from '../readers.js';

export const PARTNER_STATES = ['none', 'received', 'in_review', 'approved', 'declined'];

export const PartnerApplication = v.object({
  state: v.picklist(PARTNER_STATES), createdAt: maybeText, decidedAt: maybeText,
});

export const PartnerPreferences = v.object({
  subject: text,
  invitation: v.nullable(v.picklist(['dismissed', 'sent'])),
  pin: v.nullable(v.object({ root: text, epoch: count, teamId: text, rosterHash: text })),
});

export const PartnerRoster = v.string();
