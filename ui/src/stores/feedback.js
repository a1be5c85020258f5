// Feedback sent from the page: the context shown beside the form and the receipt.
import * as v from 'valibot';
import { maybeText, text } from '../readers.js';

export const FeedbackContext = v.object({ version: text, channel: text, os: maybeText, available: v.boolean() });

export const FeedbackReceipt = v.object({ replyTo: maybeText, activityRecorded: v.boolean() });
