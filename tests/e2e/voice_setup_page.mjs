// The page keeps a take from seven seconds on.
export const TAKE_SECONDS = 7;

// The voice section of the settings page as the voice setup tests read it: the setup card and the
// stored voice's state.
export const voiceSetupPage = (e2e) => ({
  setupCard: () => e2e.run(`const card = document.getElementById('voice-setup');
  return card ? { phase: card.dataset.phase, kept: Number(card.dataset.kept), shown: Number(card.dataset.shown),
    passage: document.getElementById('voice-passage')?.textContent ?? null,
    seconds: Number(document.querySelector('.enrol-take')?.dataset.seconds ?? -1),
    message: document.getElementById('voice-message')?.textContent ?? null,
    error: document.getElementById('voice-setup-error')?.textContent ?? null } : null;`),
  profileState: () => e2e.run(`return document.getElementById('voice-profile')?.dataset.state ?? null;`),
});
