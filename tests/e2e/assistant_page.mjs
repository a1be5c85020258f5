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
