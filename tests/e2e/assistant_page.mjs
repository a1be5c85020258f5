import { engineFrame as frame } from './app_session.mjs';

// The scripted model's end of a chat turn, and a turn that asks for one record tool.
export const chatDone = frame('chat.done', { text: '', wirePromptTokens: 1, promptTokens: 1, generatedTokens: 4,
  firstTokenMs: 1, totalMs: 2, prefillMs: 1, decodeMs: 1, grammarCompileMs: 0, thinkingTokens: 0,
  wirePrefixReused: false, grammarReused: false, peakRssBytes: 1, reusedCache: false, rejectedCalls: 0,
  recoveredCalls: 0, precision: 'checkpoint' });
export const toolLookup = (callId, name, args) => ({ reply: [
  frame('chat.tool_call', { callId, name, arguments: JSON.stringify(args) }), chatDone] });

// The assistant screen as the assistant tests drive it: the answers shown and a question sent.
export const assistantPage = (e2e) => {
  const answers = () =>
    e2e.run('return document.querySelectorAll(".message-assistant:not(.streaming)").length;');
  // Types a question and sends it; waits for the `n`th answer or a refusal, which leaves the
  // question in the box.
  const ask = async (question, n) => {
    await e2e.page.type('#assistant-input', question);
    await e2e.page.click('#assistant-send');
    await e2e.page.waitOn('the answer or its refusal', async () => (await answers()) >= n
      || !!(await e2e.page.text('#assistant-send-error')), 180000);
  };
  return { answers, ask };
};
