// Feedback sent from the page: the context shown beside the form and the receipt.
import * as v from 'valibot';
import { call } from '../bridge.js';
import { maybeText, text } from '../readers.js';

export const FeedbackContext = v.object({ version: text, channel: text, os: maybeText, available: v.boolean() });

export const FeedbackReceipt = v.object({ replyTo: maybeText, activityRecorded: v.boolean() });

export const getFeedbackContext = () => call('feedback_context', undefined, FeedbackContext);
export const sendFeedback = (form) => call('send_feedback', form, FeedbackReceipt);
