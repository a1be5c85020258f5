// Settings, learning: how Talvorin learns from the clinician's edits of drafted notes. Two switches,
// the writing preferences per note section (added here or accepted from suggestions), the preferred
// wording for notes, and forgetting all of it behind a question. Every change replies with the
// fresh view, so what shows is what the desktop keeps; refusals show beside their field.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorMessage } from '../../bridge.js';
import { useLoad } from '../../hooks.js';
import {
  addLearningPreference, decideLearningPreference, forgetLearning, getLearning, listOwnFormats, preferenceFieldFor,
  preferenceFormats, reconfirmLearningPreference, removeLearningPreference, rulesFor, saveLearningSettings,
} from '../../stores/learning.js';
import { approveVocabularyTerm, deleteVocabularyTerm } from '../../stores/vocabulary.js';
import { handleGateError } from '../../stores/workspace.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Dialog, Field, ErrorState, Loading, toast } from '../../ui/primitives.jsx';
import { ActionError, RowError, useAction } from './vocabulary.jsx';

function SwitchesCard({ view, onView, reload }) {
  const initial = { learnFromEdits: view.settings.learnFromEdits, useLearned: view.settings.useLearned };
  const [form, setForm] = useState(initial);
  const action = useAction();
  const dirty = form.learnFromEdits !== initial.learnFromEdits || form.useLearned !== initial.useLearned;
  const submit = (event) => {
    event.preventDefault();
    action.run('save', async () => {
      onView(await saveLearningSettings(view, form));
      toast('Learning settings saved.');
    });
  };
  const check = (key, id, label, hint) => (
    <label class="check-row learning-check" for={id}>
      <input type="checkbox" id={id} checked={form[key]} onChange={(event) => setForm({ ...form, [key]: event.currentTarget.checked })} />
      <span class="grow"><span>{label}</span><span class="meta">{hint}</span></span>
    </label>
  );
  return (
    <section class="card" aria-labelledby="learning-settings-title" id="learning-settings">
      <div class="card-head"><h3 id="learning-settings-title">Learning from your edits</h3>
        <span class={`badge ${view.settings.learnFromEdits ? 'badge-success' : 'badge-neutral'}`} id="learning-state">
          <Icon name={view.settings.learnFromEdits ? 'circle-check' : 'pause'} size={14} />
          {view.settings.learnFromEdits ? 'Learning' : 'Paused'}</span>
      </div>
      <form class="card-body" onSubmit={submit} aria-label="Learning settings">
        {check('learnFromEdits', 'learning-learn', 'Learn from my edits',
          'When you finalise a drafted note, Talvorin notes how you changed its sections. Everything stays on this computer.')}
        {check('useLearned', 'learning-use', 'Use what was learned in new drafts',
          'Your writing preferences and preferred wording shape the notes Talvorin drafts.')}
        <ActionError error={action.error?.failure} id="learning-settings-error" onReload={reload} />
        <div class="row form-actions">
          <Button onClick={() => { setForm(initial); action.clear(); }} disabled={!dirty || action.busy}>Discard changes</Button>
          <Button kind="primary" type="submit" busy={action.busy === 'save'} disabled={!dirty} id="learning-save">Save changes</Button>
        </div>
      </form>
    </section>
  );
}

const where = (preference) => `${preference.formatName} · ${preference.sectionTitle}`;
const sessions = (n) => `Seen in ${n} recent ${n === 1 ? 'note' : 'notes'}`;

function AddPreferenceForm({ formats, onView }) {
  const [choice, setChoice] = useState({ formatId: formats[0].id, sectionKey: formats[0].sections[0].key, rule: 'bullets' });
  const action = useAction();
  const format = formats.find((f) => f.id === choice.formatId) ?? formats[0];
  const section = format.sections.find((s) => s.key === choice.sectionKey) ?? format.sections[0];
  const rules = rulesFor(section);
  const pick = (next) => {
    const f = formats.find((x) => x.id === next.formatId) ?? formats[0];
    const s = f.sections.find((x) => x.key === next.sectionKey) ?? f.sections[0];
    const r = rulesFor(s).some((x) => x.rule === next.rule) ? next.rule : rulesFor(s)[0].rule;
    setChoice({ formatId: f.id, sectionKey: s.key, rule: r });
    action.clear();
  };
  const submit = (event) => {
    event.preventDefault();
    action.run('add', async () => {
      onView(await addLearningPreference({ formatId: format.id, sectionKey: section.key, rule: choice.rule }));
      toast('Writing preference added.');
    });
  };
  const field = action.error ? preferenceFieldFor(action.error.failure.message) : null;
  const errorFor = (name) => (field === name ? errorMessage(action.error.failure) : null);
  const select = (id, name, label, value, options, onChange) => (
    <Field id={id} label={label} error={errorFor(name)}>
      <select id={id} value={value} aria-invalid={errorFor(name) ? 'true' : undefined}
        aria-describedby={errorFor(name) ? `${id}-error` : undefined} onChange={(event) => onChange(event.currentTarget.value)}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </Field>
  );
  return (
    <form class="card-body learning-add" onSubmit={submit} aria-label="Add a writing preference">
      <div class="grid-3">
        {select('learning-format', 'format', 'Note format', format.id, formats.map((f) => [f.id, f.name]),
          (formatId) => pick({ ...choice, formatId, sectionKey: '' }))}
        {select('learning-section', 'section', 'Section', section.key, format.sections.map((s) => [s.key, s.title]),
          (sectionKey) => pick({ ...choice, sectionKey }))}
        {select('learning-rule', 'rule', 'Preference', choice.rule, rules.map((r) => [r.rule, r.label]),
          (rule) => pick({ ...choice, rule }))}
      </div>
      {action.error && !field && <ActionError error={action.error.failure} id="learning-add-error" />}
      <div class="row form-actions">
        <Button kind="primary" type="submit" icon="plus" busy={action.busy === 'add'} id="learning-add">Add preference</Button>
      </div>
    </form>
  );
}

function PreferencesCard({ view, formats, onView, reload }) {
  const action = useAction();
  const change = (preference, work, done) => action.run(preference.id, async () => {
    onView(await work(preference));
    toast(done);
  });
  return (
    <section class="card" aria-labelledby="learning-preferences-title" id="learning-preferences">
      <div class="card-head"><h3 id="learning-preferences-title">Writing preferences</h3>
        <span class="badge badge-neutral">{view.preferences.length}</span></div>
      <div class="card-body"><p class="meta">How you like a section of a note written. One presentation and one sentence
        length per section.</p></div>
      {formats.status === 'ready' && <AddPreferenceForm formats={formats.value} onView={onView} />}
      {formats.status === 'error' && <ErrorState error={formats.error} retry={formats.retry} />}
      {view.preferences.length === 0 ? (
        <p class="quiet" id="learning-no-preferences">No writing preferences yet.</p>
      ) : (
        <ul class="rows learning-rows" aria-label="Writing preferences">
          {view.preferences.map((preference) => (
            <li key={preference.id} class="learning-row" data-rule={preference.rule} data-id={preference.id}>
              <div class="grow">
                <strong>{preference.label}</strong>
                <span class="meta">{where(preference)}</span>
                {preference.requiresReconfirmation && (
                  <span class="meta warning-text"><Icon name="triangle-alert" size={14} />This section changed since you chose
                    this. Keep it to use it again.</span>
                )}
              </div>
              <div class="row">
                {preference.requiresReconfirmation && (
                  <Button size="sm" icon="check" busy={action.busy === preference.id}
                    onClick={() => change(preference, reconfirmLearningPreference, 'Writing preference kept.')}>Keep</Button>
                )}
                <Button size="sm" kind="danger-ghost" icon="trash-2" disabled={action.busy === preference.id}
                  onClick={() => change(preference, removeLearningPreference, 'Writing preference removed.')}
                  aria-label={`Remove ${preference.label} in ${where(preference)}`}>Remove</Button>
              </div>
              <RowError action={action} row={preference.id} id="learning-preference-error" onReload={reload} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function SuggestionsCard({ view, onView, reload }) {
  const action = useAction();
  if (view.suggestions.length === 0) return null;
  const decide = (preference, decision) => action.run(preference.id, async () => {
    onView(await decideLearningPreference(preference, decision));
    toast(decision === 'accept' ? 'Writing preference added.' : 'Suggestion dismissed.');
  });
  return (
    <section class="card" aria-labelledby="learning-suggestions-title" id="learning-suggestions">
      <div class="card-head"><h3 id="learning-suggestions-title">Suggested from your edits</h3>
        <span class="badge badge-accent">{view.suggestions.length}</span></div>
      <ul class="rows learning-rows" aria-label="Suggested writing preferences">
        {view.suggestions.map((preference) => (
          <li key={preference.id} class="learning-row" data-rule={preference.rule} data-id={preference.id}>
            <div class="grow">
              <strong>{preference.label}</strong>
              <span class="meta">{where(preference)} · {sessions(preference.supportingSessions)}</span>
            </div>
            <div class="row">
              <Button size="sm" icon="check" busy={action.busy === preference.id}
                onClick={() => decide(preference, 'accept')}>Accept</Button>
              <Button size="sm" kind="ghost" disabled={action.busy === preference.id}
                onClick={() => decide(preference, 'dismiss')}>Dismiss</Button>
            </div>
            <RowError action={action} row={preference.id} id="learning-suggestion-error" onReload={reload} />
          </li>
        ))}
      </ul>
    </section>
  );
}

// Preferred wording is kept in the vocabulary store: its changes reply with the entry, so the
// learning view is read again after each.
function WordingCard({ view, reload }) {
  const action = useAction();
  const { terms, suggestions } = view.terminology;
  const change = (entry, work, done) => action.run(entry.id, async () => {
    await work(entry);
    toast(done);
    reload();
  });
  const rule = (entry) => <>Write “{entry.term}” instead of “{entry.aliases[0]}”</>;
  return (
    <section class="card" aria-labelledby="learning-wording-title" id="learning-wording">
      <div class="card-head"><h3 id="learning-wording-title">Preferred wording</h3>
        <span class="badge badge-neutral">{terms.length}</span></div>
      <div class="card-body"><p class="meta">Wording you prefer in drafted notes. Add a rule from a highlighted word in a
        note draft.</p></div>
      {terms.length + suggestions.length === 0 && <p class="quiet">No wording rules yet.</p>}
      {terms.length + suggestions.length > 0 && (
        <ul class="rows learning-rows" aria-label="Preferred wording">
          {suggestions.map((entry) => (
            <li key={entry.id} class="learning-row" data-term={entry.term}>
              <div class="grow"><strong>{rule(entry)}</strong><span class="meta">Suggested from your edits</span></div>
              <div class="row">
                <Button size="sm" icon="check" busy={action.busy === entry.id}
                  onClick={() => change(entry, approveVocabularyTerm, 'Wording rule added.')}>Accept</Button>
                <Button size="sm" kind="ghost" disabled={action.busy === entry.id}
                  onClick={() => change(entry, deleteVocabularyTerm, 'Suggestion dismissed.')}>Dismiss</Button>
              </div>
              <RowError action={action} row={entry.id} id="learning-wording-error" onReload={reload} />
            </li>
          ))}
          {terms.map((entry) => (
            <li key={entry.id} class="learning-row" data-term={entry.term}>
              <div class="grow"><strong>{rule(entry)}</strong></div>
              <Button size="sm" kind="danger-ghost" icon="trash-2" busy={action.busy === entry.id}
                onClick={() => change(entry, deleteVocabularyTerm, 'Wording rule removed.')}>Remove</Button>
              <RowError action={action} row={entry.id} id="learning-wording-error" onReload={reload} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ForgetCard({ view, onView, reload }) {
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const forget = () => action.run('forget', async () => {
    onView(await forgetLearning(view));
    setAsking(false);
    toast('Everything learned was forgotten.');
  });
  return (
    <section class="card" aria-labelledby="learning-forget-title" id="learning-forget">
      <div class="card-head"><h3 id="learning-forget-title">Forget what was learned</h3></div>
      <div class="card-body">
        <p class="meta">Removes every writing preference, suggestion and wording rule. Your notes stay as they are.</p>
        <div class="row">
          <Button kind="danger-ghost" icon="trash-2" onClick={() => { action.clear(); setAsking(true); }} id="learning-forget-open">
            Forget learning…</Button>
        </div>
      </div>
      <Dialog open={asking} title="Forget everything Talvorin learned?" onClose={() => setAsking(false)}
        actions={<>
          <Button autofocus onClick={() => setAsking(false)}>Keep it</Button>
          <Button kind="danger" busy={action.busy === 'forget'} onClick={forget} id="learning-forget-confirm">Forget learning</Button>
        </>}>
        <p>Your writing preferences, suggestions and preferred wording are removed, and new drafts no longer use them.</p>
        {action.error && (
          <p class="field-error" role="alert" id="learning-forget-error"><Icon name="circle-alert" size={16} />
            {errorMessage(action.error.failure)}
            {action.error.failure.code === 'conflict' && (
              <Button size="sm" onClick={() => { setAsking(false); reload(); }} id="learning-forget-reload">Reload</Button>)}
          </p>
        )}
      </Dialog>
    </section>
  );
}

export function LearningSection() {
  const learning = useLoad(getLearning);
  const own = useLoad(listOwnFormats);
  const formats = useMemo(() => (own.status === 'ready' ? { ...own, value: preferenceFormats(own.value) } : own), [own.status, own.value]);
  useEffect(() => { const error = learning.error ?? own.error; if (error) handleGateError(error); }, [learning.error, own.error]);
  const reload = () => learning.retry();
  if (!learning.value) {
    return <section class="card">{learning.status === 'error' ? <ErrorState error={learning.error} retry={reload} /> : <Loading />}</section>;
  }
  const view = learning.value;
  return (
    <>
      <SwitchesCard key={view.settings.revision} view={view} onView={learning.set} reload={reload} />
      <SuggestionsCard view={view} onView={learning.set} reload={reload} />
      <PreferencesCard view={view} formats={{ ...formats, retry: own.retry }} onView={learning.set} reload={reload} />
      <WordingCard view={view} reload={reload} />
      <ForgetCard view={view} onView={learning.set} reload={reload} />
    </>
  );
}
