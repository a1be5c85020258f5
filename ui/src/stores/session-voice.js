// A session's voice review and the commands that answer it.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { count, maybeText, Nullish, seconds, text } from '../readers.js';

// A session's voice review: who each speaker track is, and the offer to learn the client's voice.
// The version is quoted back unchanged with every change, so a stale page is refused, not merged.
export const VOICE_PEOPLE = ['therapist', 'client', 'someoneElse'];

export const VOICE_METHODS = ['unknown', 'manual', 'confirmed', 'suggested', 'automatic'];

const wholeNumber = v.pipe(v.number(), v.integer());

export const VoiceSessionVersion = v.object({
  sessionId: text,
  generation: wholeNumber,
  transcriptRevision: wholeNumber,
  speakerRevision: wholeNumber,
});

export const VoiceTrackReview = v.object({
  speakerId: text,
  method: v.nullable(v.picklist(VOICE_METHODS)),
  person: v.nullable(v.picklist(VOICE_PEOPLE)),
  name: text,
  suggestedName: maybeText,
  suggestedPerson: v.nullable(v.picklist(VOICE_PEOPLE)),
  previewStartSeconds: v.nullable(seconds),
  talkSeconds: seconds,
  lineCount: count,
  quote: maybeText,
});

export const ClientVoiceOffer = v.object({
  speakerId: text,
  clientName: text,
  previewStartSeconds: seconds,
  consentSequence: count,
});

export const SessionVoiceView = v.object({
  version: VoiceSessionVersion,
  checked: v.boolean(),
  tracks: v.array(VoiceTrackReview),
  clientOffer: v.nullable(ClientVoiceOffer),
});

export const getSessionVoice = (id) => call('get_session_voice', { id }, SessionVoiceView);
export const reviewVoiceSpeakers = (version, rows) => call('review_voice_speakers', { version, rows }, SessionVoiceView);
export const confirmClientVoice = (version, offer, consentGranted) => call('confirm_client_voice', { version, speakerId: offer.speakerId,
  consentGranted, expectedConsentSequence: offer.consentSequence }, SessionVoiceView);
export const dismissClientVoice = (version, neverForClient) => call('dismiss_client_voice', { version, neverForClient }, Nullish);
