// A session's voice review: who each speaker track is, and the offer to learn the client's voice.
import * as v from 'valibot';
import { count, maybeText, seconds, text } from '../readers.js';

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
