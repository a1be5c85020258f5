// The partner programme: the clinician's application and preferences, and the team roster.
import * as v from 'valibot';
import { call } from '../bridge.js';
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

export const getPartnerTeam = () => call('partner_team', undefined, PartnerRoster);
export const submitPartnerApplication = (sealed) => call('submit_partner_application', sealed, PartnerApplication);
export const getPartnerApplication = () => call('partner_application', undefined, PartnerApplication);
export const getPartnerPreferences = () => call('partner_preferences', undefined, PartnerPreferences);
export const setPartnerPreferences = (preferences) => call('set_partner_preferences', preferences);
