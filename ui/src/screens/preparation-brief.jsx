// A client's preparation brief in the client drawer: the newest one, marked when newer records
// exist, and Prepare, which writes a new one with the assistant and opens it in its chat.
import { useLocation } from 'preact-iso';
import { useEffect, useState } from 'preact/hooks';
import { useLoad } from '../hooks.js';
import { useModelBlocker } from './model-blocker.jsx';
import { newRequestId } from '../search.js';
import { handleGateError } from '../stores/workspace.js';
import { Icon } from '../ui/icons.jsx';
import { Button, Loading, Refusal } from '../ui/primitives.jsx';
import { cancelAssistantRequest, latestPreparationBrief, listenToToolSteps, prepareBrief } from '../stores/assistant.js';

// The brief as plain sentences: the source tags belong to the assistant's view of it.
export const briefText = (text) => text.replace(/ ?\[S\d+\]/g, '');

export function PreparationBrief({ client }) {
  const { route } = useLocation();
  const lookup = useLoad(() => latestPreparationBrief(client.id), [client.id]);
  const [blocked, blockerNote] = useModelBlocker('summary');
  const [running, setRunning] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    if (!running) return undefined;
    return listenToToolSteps(running.requestId, (step) => setRunning((now) => (now ? { ...now, step } : now)));
  }, [running?.requestId]);
  const prepare = async () => {
    const requestId = newRequestId();
    setError(null);
    setRunning({ requestId, step: null });
    try {
      const chat = await prepareBrief(requestId, client.id);
      setRunning(null);
      route(`/assistant?chat=${chat.id}`);
    } catch (failure) {
      setRunning(null);
      if (!handleGateError(failure)) setError(failure);
    }
  };
  const stop = () => cancelAssistantRequest(running.requestId).catch((failure) => setError(failure));
  const brief = lookup.value?.brief;
  return (
    <section class="brief" aria-labelledby="brief-title" id="client-brief">
      <div class="row brief-head"><h3 id="brief-title" class="grow">Preparation brief</h3>
        {lookup.value?.stale && <span class="badge badge-warning" title={lookup.value.staleReason ?? undefined}>
          <Icon name="triangle-alert" size={14} />Newer records</span>}</div>
      {lookup.status === 'loading' && <Loading />}
      {lookup.status === 'error' && <Refusal error={lookup.error} id="brief-load-error" />}
      {lookup.status === 'ready' && !brief && <p class="meta">No brief yet. The assistant reads this client’s records and notes what to pick up next time.</p>}
      {brief && (
        <>
          {lookup.value.stale && lookup.value.staleReason && <p class="meta">{lookup.value.staleReason}</p>}
          <p class="brief-text" id="brief-text">{briefText(brief.message.text)}</p>
        </>
      )}
      {running && <p class="meta row" role="status" id="brief-status"><Icon name="loader-circle" class="spin" size={16} />
        {running.step ?? 'Preparing the brief…'}</p>}
      {!running && blockerNote('brief-blocked')}
      <Refusal error={error} id="brief-error" />
      <div class="row">
        {running
          ? <Button icon="square" onClick={stop} id="brief-stop">Stop</Button>
          : <Button icon="sparkles" onClick={prepare} id="brief-prepare" disabled={!!blocked}
            aria-describedby={blocked ? 'brief-blocked' : undefined}>{brief ? 'Prepare again' : 'Prepare'}</Button>}
        {brief && !running && <Button kind="ghost" onClick={() => route(`/assistant?chat=${brief.chatId}`)} id="brief-open">Open in the assistant</Button>}
      </div>
    </section>
  );
}
