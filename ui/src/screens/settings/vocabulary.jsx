// Settings, vocabulary: the words Talvorin should recognise in speech. The clinician adds terms with
// their other spellings, takes terms from the built-in clinical list, approves the suggestions made
// from transcript corrections, and removes terms. Every refusal shows beside its field, word for word.
import { useEffect, useState } from 'preact/hooks';
import { errorMessage } from '../../bridge.js';
import { useLoad } from '../../hooks.js';
import { handleGateError } from '../../stores/workspace.js';
import {
  CLINICAL_CATEGORIES, MAX_ALIASES, approveVocabularyTerm, createVocabularyTerm, deleteVocabularyTerm, listVocabulary,
  suggestClinicalVocabulary, vocabularyFieldFor,
} from '../../stores/vocabulary.js';
import { Icon } from '../../ui/icons.jsx';
import { Button, Empty, ErrorState, Field, Loading, toast } from '../../ui/primitives.jsx';

// A refusal that belongs to no one field, with Reload when the list the page shows is out of date.
export function ActionError({ error, id, onReload }) {
  if (!error) return null;
  const stale = error.code === 'conflict' || error.code === 'not_found';
  return (
    <div class="callout callout-danger" role="alert" id={id}>
      <Icon name="circle-alert" size={16} />
      <span class="grow">{errorMessage(error)}</span>
      {onReload && stale && <Button size="sm" onClick={onReload} id={`${id}-reload`}>Reload</Button>}
    </div>
  );
}

// The refusal of a row's change, shown in that row.
export function RowError({ action, row, id, onReload }) {
  if (!action.error || action.error.key !== row) return null;
  return <ActionError error={action.error.failure} id={id} onReload={onReload} />;
}

// Runs one change at a time for a card: which row is busy, and the refusal of the last attempt.
export function useAction() {
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const run = async (key, work) => {
    setBusy(key);
    setError(null);
    try {
      return await work();
    } catch (failure) {
      if (!handleGateError(failure)) setError({ key, failure });
      return undefined;
    } finally {
      setBusy(null);
    }
  };
  return { busy, error, run, clear: () => setError(null) };
}

function AddTermForm({ onAdded }) {
  const [term, setTerm] = useState('');
  const [aliases, setAliases] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const entry = await createVocabularyTerm(term, aliases);
      setTerm('');
      setAliases('');
      toast(`“${entry.term}” added to your vocabulary.`);
      onAdded();
    } catch (failure) {
      if (!handleGateError(failure)) setError({ field: vocabularyFieldFor(failure.message, term), failure });
    } finally {
      setBusy(false);
    }
  };
  const errorFor = (field) => (error?.field === field ? errorMessage(error.failure) : null);
  const described = (id, field, hint) => (errorFor(field) ? `${id}-error` : hint ? `${id}-hint` : undefined);
  return (
    <form class="card-body" onSubmit={submit} aria-label="Add a term">
      <div class="grid-2">
        <Field id="vocab-term" label="Term" error={errorFor('term')} hint="A word or phrase, as it should be written.">
          <input id="vocab-term" value={term} autocomplete="off" maxLength={160} aria-invalid={errorFor('term') ? 'true' : undefined}
            aria-describedby={described('vocab-term', 'term', true)} onInput={(event) => { setTerm(event.currentTarget.value); setError(null); }} />
        </Field>
        <Field id="vocab-aliases" label="Also heard as" optional error={errorFor('aliases')}
          hint={`Other spellings or pronunciations, separated by commas (up to ${MAX_ALIASES}).`}>
          <input id="vocab-aliases" value={aliases} autocomplete="off" aria-invalid={errorFor('aliases') ? 'true' : undefined}
            aria-describedby={described('vocab-aliases', 'aliases', true)} onInput={(event) => { setAliases(event.currentTarget.value); setError(null); }} />
        </Field>
      </div>
      {error && !error.field && <ActionError error={error.failure} id="vocab-add-error" />}
      <div class="row form-actions">
        <Button kind="primary" type="submit" icon="plus" busy={busy} disabled={!term.trim()} id="vocab-add">Add term</Button>
      </div>
    </form>
  );
}

function ClinicalSearch({ revision, onAdded }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState({ query: '', items: [], error: null });
  const action = useAction();
  // Each keystroke asks again; a reply to an older query is dropped. A change of the list asks again,
  // so that a term just added is no longer offered.
  useEffect(() => {
    let live = true;
    if (query.trim().length < 2) {
      setFound({ query, items: [], error: null });
      return undefined;
    }
    suggestClinicalVocabulary(query).then(
      (items) => live && setFound({ query, items, error: null }),
      (error) => live && !handleGateError(error) && setFound({ query, items: [], error }),
    );
    return () => { live = false; };
  }, [query, revision]);
  const add = (item) => action.run(item.term, async () => {
    await createVocabularyTerm(item.term, '');
    toast(`“${item.term}” added to your vocabulary.`);
    onAdded();
  });
  return (
    <section class="card" aria-labelledby="vocab-clinical-title" id="vocab-clinical">
      <div class="card-head"><h3 id="vocab-clinical-title">Clinical vocabulary</h3></div>
      <div class="card-body">
        <Field id="vocab-search" label="Find a clinical term" error={found.error ? errorMessage(found.error) : null}
          hint="Assessments, conditions, medications, therapies and more that are not in your vocabulary yet.">
          <input id="vocab-search" type="search" value={query} autocomplete="off" maxLength={128}
            aria-invalid={found.error ? 'true' : undefined} aria-describedby={found.error ? 'vocab-search-error' : 'vocab-search-hint'}
            onInput={(event) => setQuery(event.currentTarget.value)} />
        </Field>
      </div>
      {found.items.length > 0 && (
        <ul class="rows vocab-rows" aria-label="Clinical terms">
          {found.items.map((item) => (
            <li key={item.term} class="vocab-row" data-term={item.term}>
              <div class="grow"><strong>{item.term}</strong><span class="meta">{CLINICAL_CATEGORIES[item.category]}</span></div>
              <Button size="sm" icon="plus" busy={action.busy === item.term} onClick={() => add(item)}>Add</Button>
              <RowError action={action} row={item.term} id="vocab-clinical-error" />
            </li>
          ))}
        </ul>
      )}
      {query.trim().length >= 2 && found.query === query && !found.error && found.items.length === 0 && (
        <p class="quiet" id="vocab-clinical-none">No clinical terms match “{query.trim()}” that are not already yours.</p>
      )}
    </section>
  );
}

const aliasLine = (entry) => (entry.aliases.length ? `Also heard as ${entry.aliases.join(', ')}` : null);

function TermRows({ entries, label, action, errorId, onReload, children }) {
  return (
    <ul class="rows vocab-rows" aria-label={label}>
      {entries.map((entry) => (
        <li key={entry.id} class="vocab-row" data-term={entry.term}>
          <div class="grow"><strong>{entry.term}</strong>{aliasLine(entry) && <span class="meta">{aliasLine(entry)}</span>}</div>
          <div class="row">{children(entry)}</div>
          <RowError action={action} row={entry.id} id={errorId} onReload={onReload} />
        </li>
      ))}
    </ul>
  );
}

function VocabularyLists({ list, reload }) {
  const action = useAction();
  const change = (entry, work, done) => action.run(entry.id, async () => {
    await work(entry);
    toast(done);
    reload();
  });
  return (
    <>
      {list.suggestions.length > 0 && (
        <section class="card" aria-labelledby="vocab-suggestions-title" id="vocab-suggestions">
          <div class="card-head"><h3 id="vocab-suggestions-title">Suggested from your corrections</h3>
            <span class="badge badge-accent">{list.suggestions.length}</span></div>
          <div class="card-body"><p class="meta">Words you typed when correcting transcripts. Add them so that the next
            transcripts get them right.</p></div>
          <TermRows entries={list.suggestions} label="Suggested terms" action={action} errorId="vocab-action-error"
            onReload={reload}>
            {(entry) => (<>
              <Button size="sm" icon="check" busy={action.busy === entry.id} onClick={() => change(entry, approveVocabularyTerm,
                `“${entry.term}” added to your vocabulary.`)}>Add</Button>
              <Button size="sm" kind="ghost" disabled={action.busy === entry.id} onClick={() => change(entry, deleteVocabularyTerm,
                'Suggestion dismissed.')}>Dismiss</Button>
            </>)}
          </TermRows>
        </section>
      )}
      <section class="card" aria-labelledby="vocab-terms-title" id="vocab-terms">
        <div class="card-head"><h3 id="vocab-terms-title">Your terms</h3>
          <span class="badge badge-neutral">{list.terms.length}</span></div>
        {list.terms.length === 0 ? (
          <Empty icon="spell-check" title="No terms yet" text="Terms you add here are used when your sessions are transcribed." />
        ) : (
          <TermRows entries={list.terms} label="Your terms" action={action} errorId="vocab-action-error" onReload={reload}>
            {(entry) => (
              <Button size="sm" kind="danger-ghost" icon="trash-2" busy={action.busy === entry.id}
                onClick={() => change(entry, deleteVocabularyTerm, `“${entry.term}” removed.`)}
                aria-label={`Remove ${entry.term}`}>Remove</Button>
            )}
          </TermRows>
        )}
      </section>
    </>
  );
}

export function VocabularySection() {
  const list = useLoad(listVocabulary);
  useEffect(() => { if (list.error) handleGateError(list.error); }, [list.error]);
  const reload = () => list.retry();
  return (
    <>
      <section class="card" aria-labelledby="vocab-add-title" id="vocab-add-card">
        <div class="card-head"><h3 id="vocab-add-title">Add a term</h3></div>
        <div class="card-body"><p class="meta">Names, medications and other words your sessions use. Talvorin writes them
          as you spell them here when it transcribes.</p></div>
        <AddTermForm onAdded={reload} />
      </section>
      {list.status === 'loading' && !list.value && <section class="card"><Loading /></section>}
      {list.status === 'error' && <section class="card"><ErrorState error={list.error} retry={reload} /></section>}
      {list.value && <VocabularyLists list={list.value} reload={reload} />}
      <ClinicalSearch revision={list.value?.revision} onAdded={reload} />
    </>
  );
}
