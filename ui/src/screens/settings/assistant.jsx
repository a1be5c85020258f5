// Settings, assistant: what the assistant may answer, from the records only or general questions
// too; saved against the revision last read.
import { useState } from 'preact/hooks';
import { useLoad } from '../../hooks.js';
import { handleGateError } from '../../stores/workspace.js';
import { Button, ErrorState, Loading, Refusal, Segmented, toast } from '../../ui/primitives.jsx';
import { getAssistantSettings, saveAssistantSettings } from '../../stores/assistant.js';

const SCOPES = [{ value: 'workspaceOnly', label: 'Only my records' }, { value: 'workspaceAndGeneral', label: 'My records and general questions' }];

function ScopeForm({ saved, onSaved }) {
  const [scope, setScope] = useState(saved.scope);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      onSaved(await saveAssistantSettings(scope, saved.revision));
      toast('Assistant settings saved.');
    } catch (failure) {
      if (!handleGateError(failure)) setError(failure);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card-body">
      <div class="field">
        <span class="label">The assistant answers from</span>
        <Segmented label="The assistant answers from" value={scope} options={SCOPES} onChange={setScope} />
        <p class="hint">{scope === 'workspaceOnly' ? 'The assistant answers only from the records in this workspace.'
          : 'The assistant also answers general questions that are not about your records.'}</p>
      </div>
      <Refusal error={error} id="assistant-settings-error" onReload={onSaved.reload} />
      <div class="row form-actions">
        <Button kind="primary" busy={busy} disabled={scope === saved.scope} onClick={save} id="assistant-settings-save">Save</Button>
      </div>
    </div>
  );
}

export function AssistantSection() {
  const settings = useLoad(() => getAssistantSettings());
  const onSaved = Object.assign((next) => settings.set(next), { reload: settings.retry });
  return (
    <section class="card" aria-labelledby="assistant-settings-title" id="assistant-settings">
      <div class="card-head"><h2 id="assistant-settings-title">Assistant</h2>
        <span class="meta">Answers are worked out on this computer</span></div>
      {settings.status === 'loading' && <Loading />}
      {settings.status === 'error' && <ErrorState error={settings.error} retry={settings.retry} />}
      {settings.status === 'ready' && <ScopeForm key={settings.value.revision} saved={settings.value} onSaved={onSaved} />}
    </section>
  );
}
