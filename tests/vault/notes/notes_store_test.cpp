// The notes store on a real audited vault: note formats with their revisions and the default
// format, finalised note versions that never change, the clinician vocabulary and wording
// rules, writing preferences, and forgetting everything learned.
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/workspace/note_formats.hpp"
#include "vault/notes/learning.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/notes/sources.hpp"
#include "vault/notes/summary.hpp"
#include "vault/notes/summary_runs.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "vault/vocabulary/vocabulary.hpp"
#include "vault/vocabulary/vocabulary_propose.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::testing {
namespace {

namespace nf = domain::notes;
namespace dv = domain::vocabulary;
namespace dl = domain::notes::learning;
namespace dn = domain::notes;
namespace formats = workspace::note_formats;
namespace ds = domain::notes::summary;
using domain::notes::EvidenceSource;

constexpr const char* kNotesSession = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Builds a valid two-section input. With neither id nor expected it describes a new format; an
// update needs both, and the refusal cases pass just one of them. Homework is the action section,
// which the finalising test relies on when it looks for an action owner.
nf::SaveNoteFormatInput format_input(std::string name, std::optional<std::string> id = std::nullopt,
                                     std::optional<std::int64_t> expected = std::nullopt) {
  nf::SaveNoteFormatInput input;
  input.id = std::move(id);
  input.name = std::move(name);
  input.sections = {{false, false, "Themes", nf::SectionKind::Prose, ""},
                    {false, true, "Homework", nf::SectionKind::List, ""}};
  input.expected_revision = expected;
  return input;
}

// Turns a success into "<ok>", so a call that should have been refused fails the comparison with a
// readable difference instead of reading an error that is not there.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NotesStoreTest : public TranscriptsTest {
 protected:
  // Lists the kinds of recorded activity in sequence order, joined by commas. group_concat over no
  // rows gives NULL, which coalesce turns into an empty string, so "no activity" can be compared
  // like any other result.
  std::string audit_kinds() {
    return text("SELECT coalesce(group_concat(kind, ','),'') FROM (SELECT kind FROM audit_events ORDER BY seq)");
  }
  // Tests call this just before a change, because an accepted change can move the revision and
  // make an earlier number stale.
  std::int64_t session_revision(const std::string& id) {
    return count("SELECT revision FROM sessions WHERE id='" + id + "'");
  }
  dn::NoteMutationInput mutation(std::int64_t expected) { return {kNotesSession, expected}; }
};

TEST_F(NotesStoreTest, FormatsAreSavedWithRevisionsListedByNameAndRefusedWhenStale) {
  auto gamma = formats::save(*vault_, format_input("gamma"));
  ASSERT_TRUE(gamma.has_value()) << gamma.error();
  EXPECT_EQ(gamma->revision, 1);
  ASSERT_EQ(gamma->sections.size(), 2u);
  // The input names no keys; saving numbers the sections by position.
  EXPECT_EQ(gamma->sections[0].key, "s1");
  EXPECT_EQ(gamma->sections[1].key, "s2");
  ASSERT_TRUE(formats::save(*vault_, format_input("Beta")).has_value());
  ASSERT_TRUE(formats::save(*vault_, format_input("alpha")).has_value());

  // Revision 1 is the one just saved, so the update is accepted and moves the format to 2. That
  // also makes the first refusal below stale, since it still passes 1.
  auto updated = formats::save(*vault_, format_input("gamma two", gamma->id, 1));
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->revision, 2);

  // Each row breaks one rule. An ID and an expected revision go together: a new format must have
  // neither and an update must have both. A built-in word such as "soap" is not accepted as the ID
  // of a saved format.
  const struct {
    const char* name;
    nf::SaveNoteFormatInput input;
    const char* message;
  } refusals[] = {
      {"stale revision", format_input("x", gamma->id, 1), "This note format changed. Reload it before saving."},
      {"new with a revision", format_input("x", std::nullopt, 1), "Reload this note format before saving."},
      {"update without one", format_input("x", gamma->id), "Reload this note format before saving."},
      {"built-in word", format_input("x", "soap", 1), "Note format ID is not a valid identifier."},
      {"no sections",
       [] {
         auto input = format_input("x");
         input.sections.clear();
         return input;
       }(),
       "Name the format and add one to eight sections."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(message_of(formats::save(*vault_, refusal.input)), refusal.message);
  }

  auto listed = formats::list(*vault_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& format : *listed) names.push_back(format.name);
  // The built-in formats come first, then the saved ones by name without regard to case. Ordering
  // by bytes would put "Beta" before "alpha". The renamed format is listed under its new name
  // only.
  EXPECT_EQ(names, (std::vector<std::string>{"Talvorin summary", "SOAP", "DAP", "BIRP", "GIRP", "alpha", "Beta",
                                             "gamma two"}));
  auto read = vault_->with_connection([&](Connection& db) { return formats::read(db, gamma->id); });
  ASSERT_TRUE(read.has_value());
  // The whole record is compared, so this also shows that none of the refused saves changed it.
  EXPECT_EQ(*read, *updated);
  EXPECT_EQ(audit_kinds(), "") << "saving formats records no activity";
}

TEST_F(NotesStoreTest, TwoWritersAtOneRevisionExactlyOneWins) {
  auto saved = formats::save(*vault_, format_input("Shared"));
  ASSERT_TRUE(saved.has_value());
  // Both slots start as errors, so a slot that its thread never filled cannot be counted as a win.
  std::vector<Result<nf::NoteFormat>> results(2, std::unexpected(WorkspaceError::internal("not run")));
  {
    // Each thread writes only its own element, and both are joined when this inner scope ends, so
    // the results are read after both saves are done.
    std::jthread first([&] { results[0] = formats::save(*vault_, format_input("From window one", saved->id, 1)); });
    std::jthread second([&] { results[1] = formats::save(*vault_, format_input("From window two", saved->id, 1)); });
  }
  const int wins = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
  EXPECT_EQ(wins, 1);
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error().message(), "This note format changed. Reload it before saving.");
    }
  }
  // Only one format exists, so this reads its revision. It is 2 and not 3 because just one of the
  // two saves was applied to revision 1.
  EXPECT_EQ(count("SELECT revision FROM note_formats"), 2);
}

TEST_F(NotesStoreTest, DeletingTheDefaultFormatResetsTheDefaultInTheSameWrite) {
  auto first = formats::save(*vault_, format_input("Default"));
  auto other = formats::save(*vault_, format_input("Other"));
  ASSERT_TRUE(first.has_value() && other.has_value());
  ASSERT_TRUE(exec("UPDATE workspace_settings SET default_note_format='" + first->id + "'").has_value());
  // Taken after the default is set by SQL, so that later differences come only from the deletions.
  const std::int64_t before = count("SELECT revision FROM workspace_settings");

  // The format is at revision 1, so 2 is refused as changed, while 0 is refused as no revision at
  // all. Neither attempt removes the row, and the deletion with revision 1 further down still
  // succeeds.
  EXPECT_EQ(message_of(formats::remove(*vault_, {first->id, 2})),
            "This note format changed. Reload it before deleting.");
  EXPECT_EQ(message_of(formats::remove(*vault_, {first->id, 0})), "Reload this note format before deleting it.");
  // Deleting a format that is not the default must leave both the default and the settings
  // revision alone. The call returns the workspace settings, which is where both are checked.
  auto kept = formats::remove(*vault_, {other->id, 1});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->note_defaults.format_id, first->id);
  EXPECT_EQ(kept->revision, before);

  auto reset = formats::remove(*vault_, {first->id, 1});
  ASSERT_TRUE(reset.has_value()) << reset.error();
  // The default falls back to the built-in "summary" format, and the settings revision rises by
  // exactly one, so anyone holding the earlier settings can tell that they changed.
  EXPECT_EQ(reset->note_defaults.format_id, "summary");
  EXPECT_EQ(reset->revision, before + 1);
  auto gone = vault_->with_connection([&](Connection& db) { return formats::read(db, first->id); });
  EXPECT_EQ(message_of(gone), "This note format is no longer available. Choose another.");
}

TEST_F(NotesStoreTest, AFinalisedVersionNeverChanges) {
  add_session(kNotesSession, "Notes draft", "notes");
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Discussed sleep.' WHERE id='") + kNotesSession + "'"));
  // Kept for the whole test: it is the right revision for the first finalisation and, once that
  // has succeeded, serves as the stale one for the amendment.
  const std::int64_t revision = session_revision(kNotesSession);

  // One past the current revision is refused just as an old one is: the expected revision has to
  // match exactly. The session is left as it was, since the next call succeeds with the real
  // number.
  EXPECT_EQ(message_of(notes::versions::finalise_note(*vault_, mutation(revision + 1))),
            "This note changed. Open it again before continuing.");
  auto first = notes::versions::finalise_note(*vault_, mutation(revision));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->session.status, domain::session::SessionStatusLabel::Completed);
  auto v1 = vault_->with_connection([](Connection& db) { return notes::versions::read_version(db, kNotesSession, 1); });
  ASSERT_TRUE(v1.has_value()) << v1.error();
  // A note typed by the clinician gets the "notes" format and has no source kind, because no draft
  // was generated for it.
  EXPECT_EQ(v1->format.id, "notes");
  EXPECT_FALSE(v1->source_kind.has_value());

  // Neither SQL nor the store's own paths can change it.
  auto direct = vault_->with_write_connection(
      [](Connection& db) { return db.exec_or_error("UPDATE note_versions SET document='{}'"); });
  EXPECT_FALSE(direct.has_value());
  // The error alone would not show that the row was left untouched, so the stored documents are
  // counted too.
  EXPECT_EQ(text("SELECT count(*) FROM note_versions WHERE document='{}'"), "0");
  const std::int64_t finalised_revision = session_revision(kNotesSession);
  // The revision given here is current, so it is the finalised state that refuses the call.
  EXPECT_EQ(message_of(notes::versions::finalise_note(*vault_, mutation(finalised_revision))),
            "Amend the finalised note before editing it.");
  // Finalising moved the session's revision on, so the number read at the start is now stale.
  EXPECT_EQ(message_of(notes::versions::amend_note(*vault_, mutation(revision))),
            "This note changed. Open it again before continuing.");
  auto amended = notes::versions::amend_note(*vault_, mutation(finalised_revision));
  ASSERT_TRUE(amended.has_value()) << amended.error();
  EXPECT_EQ(amended->status, domain::session::SessionStatusLabel::NotesDraft);
  // The first amendment made the session a draft again. Its new revision is passed, so the refusal
  // comes from the state and not from a stale number.
  EXPECT_EQ(message_of(notes::versions::amend_note(*vault_, mutation(amended->revision))),
            "Only a finalised note can be amended.");
  // This edit bypasses the store, so the statement raises the revision itself. The finalisation
  // after it reads the new number.
  ASSERT_TRUE(
      exec(std::string("UPDATE sessions SET notes='Discussed sleep and work.', revision=revision+1 WHERE id='") +
           kNotesSession + "'"));
  auto second = notes::versions::finalise_note(*vault_, mutation(session_revision(kNotesSession)));
  ASSERT_TRUE(second.has_value()) << second.error();

  // Version 1 is read again after version 2 exists and compared with the copy taken before the
  // amendment, both by digest and by document.
  auto again =
      vault_->with_connection([](Connection& db) { return notes::versions::read_version(db, kNotesSession, 1); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->info.sha256, v1->info.sha256);
  EXPECT_EQ(again->document, v1->document);
  auto listed = notes::versions::list_note_versions(*vault_, kNotesSession);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The list runs from newest to oldest.
  EXPECT_EQ((*listed)[0].version, 2);
  EXPECT_EQ((*listed)[1].version, 1);
  EXPECT_EQ(count(std::string("SELECT note_version FROM sessions WHERE id='") + kNotesSession + "'"), 2);
  // Only the two finalisations and the amendment are recorded; the refused attempts and the SQL
  // edits add nothing.
  EXPECT_EQ(audit_kinds(), "note_finalised,note_amended,note_finalised");
}

TEST_F(NotesStoreTest, AVersionWhoseDocumentNoLongerMatchesItsDigestIsRefused) {
  add_session(kNotesSession, "Notes draft", "notes");
  ASSERT_TRUE(notes::versions::finalise_note(*vault_, mutation(session_revision(kNotesSession))).has_value());
  // The only way to alter a stored version is to replace the row outside the application.
  ASSERT_TRUE(
      exec("CREATE TEMP TABLE kept AS SELECT * FROM note_versions;"
           "DELETE FROM note_versions;"
           "INSERT INTO note_versions SELECT session_id,version,format_snapshot,"
           "replace(document,'\"doc\"','\"doc\" '),sha256,finalised_at,finalised_by,source_created_at,"
           "source_revision,source_speaker_revision,source_kind,generation_provenance FROM kept;"));
  auto read = notes::versions::get_note_version(*vault_, {kNotesSession, 1});
  EXPECT_EQ(message_of(read), "The stored note version could not be verified.");
  // Version 0 is refused as a choice, with a message of its own that differs from the one for a
  // version that fails verification.
  EXPECT_EQ(message_of(notes::versions::get_note_version(*vault_, {kNotesSession, 0})),
            "Choose an existing note version.");
}

TEST_F(NotesStoreTest, VocabularyEntriesAndTheApprovedSnapshot) {
  // A term the clinician enters is approved at once, unlike the proposed one below. The second
  // call is refused because of its alias alone: "zoloft" matches "Zoloft" when case is ignored.
  auto created = vocabulary::create_vocabulary_term(*vault_, {"Sertraline", {"Zoloft"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->approved);
  EXPECT_EQ(message_of(vocabulary::create_vocabulary_term(*vault_, {"Lustral", {"zoloft"}})),
            "This term is already saved. Review its entry.");

  // The earlier snapshot, with one term, is the baseline that shows approval moves the snapshot's
  // revision.
  auto before = vocabulary::approved_vocabulary(*vault_);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->terms.size(), 1u);
  // propose works on a connection the caller already holds, and its result has two layers: the
  // outer one says whether the call worked, the inner one whether an entry came of it. Both are
  // checked before the ID is read.
  auto proposed = vault_->with_write_connection([](Connection& db) {
    return vocabulary::propose(db, dv::VocabularyTermInput{"Mindfulness", {}});
  });
  ASSERT_TRUE(proposed.has_value() && proposed->has_value());
  const std::string id = (*proposed)->id;

  // The proposed entry is at revision 1, so 2 is stale and 0 is no revision. The last case passes
  // the right revision of the term created above, so only its approved state can refuse it.
  const struct {
    const char* name;
    dv::VocabularyEntryInput input;
    const char* message;
  } refusals[] = {
      {"stale revision", {id, 2}, "This vocabulary entry changed. Reload it and try again."},
      {"not an id", {"nope", 1}, "Choose a vocabulary entry."},
      {"no revision", {id, 0}, "Reload the vocabulary and try again."},
      {"already approved", {created->id, 1}, "This vocabulary entry is already approved."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(message_of(vocabulary::approve_vocabulary_term(*vault_, refusal.input)), refusal.message);
  }
  auto approved = vocabulary::approve_vocabulary_term(*vault_, {id, 1});
  ASSERT_TRUE(approved.has_value()) << approved.error();
  // Approval moves the entry from revision 1 to 2 but keeps its source, so a suggested term can
  // still be told from one the clinician typed.
  EXPECT_EQ(approved->revision, 2);
  EXPECT_EQ(approved->source, dv::VocabularySource::Suggested);

  auto after = vocabulary::approved_vocabulary(*vault_);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->revision, before->revision);
  ASSERT_EQ(after->terms.size(), 2u);
  // Mindfulness was added after Sertraline but comes first, so the order of the snapshot is not
  // the order in which terms were added.
  EXPECT_EQ(after->terms[0].term, "Mindfulness");

  // Revision 2 is the one approval produced. The second call finds no entry, and it is answered as
  // a possible deletion and not as a stale revision.
  ASSERT_TRUE(vocabulary::delete_vocabulary_term(*vault_, {id, 2}).has_value());
  EXPECT_EQ(message_of(vocabulary::delete_vocabulary_term(*vault_, {id, 3})),
            "This vocabulary entry may have been deleted.");
  EXPECT_EQ(vocabulary::approved_vocabulary(*vault_)->terms.size(), 1u);
  EXPECT_EQ(audit_kinds(), "") << "speech vocabulary records no activity";
}

TEST_F(NotesStoreTest, WordingRulesAreAddedDismissedAndRevived) {
  // A term made only of spaces counts as empty, and "Client" for "client" is no rule, because a
  // difference in case alone is not a difference in wording.
  const struct {
    const char* preferred;
    const char* replaced;
    const char* message;
  } refusals[] = {
      {"  ", "client", "Enter both preferred and instead-of terms."},
      {"Client", "client", "Preferred wording must differ from the word it replaces."},
      {"person", "person", "Preferred wording must differ from the word it replaces."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.preferred);
    EXPECT_EQ(message_of(vocabulary::add_note_terminology(*vault_, refusal.preferred, refusal.replaced)),
              refusal.message);
  }
  auto rule = vocabulary::add_note_terminology(*vault_, " service user ", "patient");
  ASSERT_TRUE(rule.has_value()) << rule.error();
  // The spaces around the preferred term are trimmed before it is stored, which is why the
  // untrimmed and trimmed forms count as the same rule below.
  EXPECT_EQ(rule->term, "service user");
  EXPECT_EQ(rule->aliases, std::vector<std::string>{"patient"});
  EXPECT_EQ(message_of(vocabulary::add_note_terminology(*vault_, "service user", "patient")),
            "This wording rule already exists.");
  // Deleting a wording rule marks its row as dismissed and keeps it. Adding the same pair again
  // then revives that row with its old ID. The revision counts each step: 1 when added, 2 when
  // dismissed, 3 when revived.
  ASSERT_TRUE(vocabulary::delete_vocabulary_term(*vault_, {rule->id, 1}).has_value());
  EXPECT_EQ(text("SELECT state FROM clinician_vocabulary WHERE id='" + rule->id + "'"), "dismissed");
  auto revived = vocabulary::add_note_terminology(*vault_, "service user", "patient");
  ASSERT_TRUE(revived.has_value()) << revived.error();
  EXPECT_EQ(revived->id, rule->id);
  EXPECT_EQ(revived->revision, 3);
  // One entry each for the addition, the dismissal and the revival; the refused calls leave none.
  EXPECT_EQ(audit_kinds(), "learning_settings_changed,learning_settings_changed,learning_settings_changed");
}

TEST_F(NotesStoreTest, PreferencesAreAddedReplacedWithinTheirTraitAndRemoved) {
  auto view = notes::learning::add_learning_preference(*vault_, {"soap", "plan", dl::LearningRule::Bullets});
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_EQ(view->preferences.size(), 1u);
  EXPECT_EQ(view->preferences[0].format_name, "SOAP");
  EXPECT_EQ(view->preferences[0].section_title, "Plan");
  EXPECT_FALSE(view->preferences[0].requires_reconfirmation);
  // Short sentences and bullets belong to different traits, so both stand. Numbered shares its
  // trait with bullets and replaces it, which is why three additions leave two preferences.
  ASSERT_TRUE(notes::learning::add_learning_preference(*vault_, {"soap", "plan", dl::LearningRule::ShortSentences}));
  view = notes::learning::add_learning_preference(*vault_, {"soap", "plan", dl::LearningRule::Numbered});
  ASSERT_TRUE(view.has_value()) << view.error();
  std::vector<dl::LearningRule> rules;
  for (const auto& item : view->preferences) rules.push_back(item.rule);
  EXPECT_EQ(rules.size(), 2u);
  // The replaced preference stays in the table as dismissed and only leaves the view.
  EXPECT_EQ(count("SELECT count(*) FROM learning_preferences WHERE rule='bullets' AND state='dismissed'"), 1);

  // Naming an action's owner fits only an action section, so the rule is refused for "subjective"
  // although the format, the section and the rule all exist.
  const struct {
    const char* name;
    dl::AddLearningPreferenceInput input;
    const char* message;
  } refusals[] = {
      {"unknown format", {"nope", "plan", dl::LearningRule::Prose}, "Format not found."},
      {"unknown section", {"soap", "nope", dl::LearningRule::Prose}, "Section does not exist in format."},
      {"owner outside an action section",
       {"soap", "subjective", dl::LearningRule::NameActionOwner},
       "Rule is not compatible with this section."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(message_of(notes::learning::add_learning_preference(*vault_, refusal.input)), refusal.message);
  }
  // The dereference relies on Numbered being in the view. The reference points into
  // view->preferences, so view must not be assigned again while numbered is in use; the results
  // below go into new variables for that reason.
  const auto& numbered = *std::ranges::find_if(
      view->preferences, [](const auto& item) { return item.rule == dl::LearningRule::Numbered; });
  // One past the current revision is refused, and the preference is still there for the removal
  // that follows.
  EXPECT_EQ(message_of(notes::learning::remove_learning_preference(*vault_, {numbered.id, numbered.revision + 1})),
            "This writing preference changed. Refresh it before continuing.");
  EXPECT_EQ(message_of(notes::learning::reconfirm_learning_preference(*vault_, {"nope", 1})), "Invalid preference ID.");
  auto removed = notes::learning::remove_learning_preference(*vault_, {numbered.id, numbered.revision});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(removed->preferences.size(), 1u);
  // The settings have their own revision. Adding and removing preferences above did not move it,
  // so 1 is still accepted here, 7 is not, and the save makes it 2.
  EXPECT_EQ(message_of(notes::learning::save_learning_settings(*vault_, {true, false, 7})),
            "Learning settings changed. Refresh them before saving.");
  auto saved = notes::learning::save_learning_settings(*vault_, {true, false, 1});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->settings.revision, 2);
  EXPECT_EQ(count("SELECT revocation_revision FROM learning_settings"), 2);
}

TEST_F(NotesStoreTest, ForgettingRemovesEveryLearnedRowAndLeavesNoPhraseInTheFiles) {
  // The first word of this phrase is unusual enough that finding it in a file can only mean that
  // the phrase is still there. It is written both as a wording rule and as an observed term.
  const std::string phrase = "Quillfeatherine wording";
  add_session(kNotesSession, "Notes draft", "notes");
  // Gives the session a version 1, the version that the learning rows inserted below refer to.
  ASSERT_TRUE(notes::versions::finalise_note(*vault_, mutation(session_revision(kNotesSession))).has_value());
  ASSERT_TRUE(notes::learning::add_learning_preference(*vault_, {"soap", "plan", dl::LearningRule::Bullets}));
  ASSERT_TRUE(vocabulary::add_note_terminology(*vault_, phrase, "plain wording").has_value());
  const std::string sha(64, 'a');
  // Puts one row in each of these four tables, so that the zero counts after forgetting show a
  // removal and not a table that was empty all along.
  ASSERT_TRUE(exec(std::string("INSERT INTO learning_reviews VALUES ('") + kNotesSession +
                   "',1,'soap',1,'transcript',0,0,1,'[]');"
                   "INSERT INTO learning_observations VALUES ('" +
                   kNotesSession +
                   "',1,'plan','presentation','bullets');"
                   "INSERT INTO learning_term_observations VALUES ('" +
                   kNotesSession + "',1,'" + sha + "','" + phrase +
                   "','plain wording');"
                   "INSERT INTO learning_coverage_reviews VALUES ('" +
                   kNotesSession + "','plan',1,'transcript',0,0,'" + sha + "','[]');"));
  // A speech term sits in the same table as the wording rules but is not something learned, so it
  // must outlive the forgetting.
  ASSERT_TRUE(vocabulary::create_vocabulary_term(*vault_, {"Sertraline", {}}).has_value());
  // Read after the wording rule was added, so the increase by one checked below belongs to the
  // forgetting alone.
  const std::int64_t terminology_revision = count("SELECT note_terminology_revision FROM workspace_settings");

  // A wrong expected revision is refused, and the settings stay at revision 1, which the next call
  // uses.
  EXPECT_EQ(message_of(notes::learning::forget_learning(*vault_, 5)),
            "Learning settings changed. Refresh them before continuing.");
  auto view = notes::learning::forget_learning(*vault_, 1);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_TRUE(view->preferences.empty());
  EXPECT_TRUE(view->terminology.terms.empty());
  EXPECT_EQ(view->settings.revision, 2);
  for (const char* table : {"learning_preferences", "learning_reviews", "learning_observations",
                            "learning_term_observations", "learning_coverage_reviews"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM clinician_vocabulary WHERE kind='note_terminology'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM clinician_vocabulary WHERE kind='speech'"), 1);
  EXPECT_EQ(count("SELECT collection_epoch FROM learning_settings"), 2);
  EXPECT_EQ(count("SELECT note_terminology_revision FROM workspace_settings"), terminology_revision + 1);
  EXPECT_EQ(count("PRAGMA secure_delete"), 1) << "freed pages are overwritten before they are encrypted";

  EXPECT_EQ(count("PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "the checkpoint was not blocked";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const fs::path file = vault_->database_path().string() + suffix;
    if (!fs::exists(file)) continue;
    const std::string bytes = read_all(file);
    EXPECT_EQ(bytes.find("Quillfeatherine"), std::string::npos);
  }
}

TEST_F(NotesStoreTest, ClinicianNotesAndDraftEditsAreSavedAgainstTheirRevisions) {
  add_session(kNotesSession, "Notes draft", "notes");
  // Saves text for the one session under test. The caller supplies the revision, so the same
  // helper serves both current and stale saves.
  const auto notes = [&](std::string text, std::int64_t expected) {
    return notes::summary::save_clinician_notes(*vault_, {kNotesSession, std::move(text), expected});
  };
  // The limit is 16,384 bytes, which is 16 times 1,024, and that size itself is still accepted.
  // The order of the rows matters: the last accepted text, "a\tb\nc", is what the session holds
  // when the same notes are saved again further down.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } sizes[] = {
      {"16 KB exactly", std::string(16384, 'n'), true},
      {"one byte over", std::string(16385, 'n'), false},
      {"carriage return", "line\rline", false},
      {"tab and line feed", "a\tb\nc", true},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    // The revision is read on each pass because an accepted save moves it on.
    auto saved = notes(size.text, session_revision(kNotesSession));
    EXPECT_EQ(saved.has_value(), size.accepted);
    if (!size.accepted) {
      EXPECT_EQ(message_of(saved), "Keep clinician notes within 16 KB and remove control characters.");
    }
  }
  // The accepted saves above have moved the session past revision 1.
  EXPECT_EQ(message_of(notes("x", 1)), "This session changed. Open it again before saving notes.");

  // The same notes keep a finalised note finalised; changed ones reopen it, keeping its version number.
  ASSERT_TRUE(notes::versions::finalise_note(*vault_, mutation(session_revision(kNotesSession))).has_value());
  auto same = notes("a\tb\nc", session_revision(kNotesSession));
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->status, domain::session::SessionStatusLabel::Completed);
  EXPECT_TRUE(std::holds_alternative<domain::session::NoteFinalised>(same->note_status));
  auto reopened = notes("a changed note", session_revision(kNotesSession));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->status, domain::session::SessionStatusLabel::NotesDraft);
  // The session is a draft once more, but the draft still carries 1, the number of the version
  // finalised before.
  EXPECT_EQ(reopened->note_status, domain::session::NoteStatus(domain::session::NoteDraft{1}));
  // In order: the two accepted sizes, the finalisation, the save of identical notes, then the
  // amendment and the edit that came from the changed notes. Saving the same text is therefore
  // recorded as an edit, though it does not reopen the note, and one changed save adds two
  // entries.
  EXPECT_EQ(audit_kinds(), "note_edited,note_edited,note_finalised,note_edited,note_amended,note_edited");

  // A recorded session's notes sit beside its drafted note: a changed save sends that note back to review.
  const std::string recorded = "6a9e7a34-9dc0-11d1-b245-5ffdce74fad2";
  // The last two arguments add columns and their values to the fixture's insert, so each begins
  // with a comma. They make this a recorded session whose note is finalised at version 1.
  add_session(recorded, "Completed", "recorded", ",note_version,note_finalised_at", ",1,'2026-01-01T10:00:00Z'");
  auto review = notes::summary::save_clinician_notes(*vault_, {recorded, "Slept better.", session_revision(recorded)});
  ASSERT_TRUE(review.has_value()) << review.error();
  EXPECT_EQ(review->status, domain::session::SessionStatusLabel::NeedsReview);
  EXPECT_EQ(review->note_status, domain::session::NoteStatus(domain::session::NoteDraft{1}));

  const auto document = ds::EditorNode::doc(
      {ds::EditorNode::paragraph(std::vector<ds::EditorNode>{ds::EditorNode::text_node("Slept better this week.")})});
  // The session has notes but no generated draft yet, so there is nothing to edit, whatever
  // revision is given.
  EXPECT_EQ(message_of(notes::summary::save_summary_edits(*vault_, {kNotesSession, document, 1})),
            "Create a therapy-session draft before editing it.");
  // The values follow the table's column order. The draft is stored with the session's current
  // notes_revision as its source revision, which is why it does not read as stale. The NULL stands
  // in the place of the edited document, so it does not read as edited either.
  ASSERT_TRUE(
      exec("INSERT INTO session_summaries VALUES ('" + std::string(kNotesSession) + "','" + ds::to_json_text(document) +
           "','{}',NULL,'{}','soap','" + nf::to_json_text(*nf::builtin_format("soap")) + "'," +
           std::to_string(count(std::string("SELECT notes_revision FROM sessions WHERE id='") + kNotesSession + "'")) +
           ",'clinician_recap',0,1,1,'t','t')"));
  auto view = notes::summary::get_summary(*vault_, kNotesSession);
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_EQ(view->kind, ds::SummaryState::Kind::Draft);
  EXPECT_FALSE(view->draft->stale);
  EXPECT_FALSE(view->draft->edited);

  const auto edited = ds::EditorNode::doc({ds::EditorNode::paragraph(
      std::vector<ds::EditorNode>{ds::EditorNode::text_node("Slept much better this week.")})});
  // The accepted edit takes the draft from revision 1 to 2, so sending the same edit with 1 again
  // is refused, even though the content is identical.
  auto saved = notes::summary::save_summary_edits(*vault_, {kNotesSession, edited, 1});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->edited);
  EXPECT_EQ(saved->revision, 2);
  EXPECT_EQ(saved->document, edited);
  EXPECT_EQ(message_of(notes::summary::save_summary_edits(*vault_, {kNotesSession, edited, 1})),
            "This draft changed. Open it again before saving.");
  // New notes raise the session's notes revision above the one the draft was made from, and from
  // then on the draft reads as stale.
  ASSERT_TRUE(notes("the recap moved on", session_revision(kNotesSession)).has_value());
  EXPECT_TRUE(notes::summary::get_summary(*vault_, kNotesSession)->draft->stale) << "a recap draft follows the notes";
}

// A draft in a custom two-section format ("Themes", then "Homework", the action section) and the
// clinician's edit of it, as finalised.
ds::EditorNode two_sections(const std::string& themes, const std::string& homework) {
  const auto heading = [](const char* title) {
    return ds::EditorNode::heading(3, std::vector<ds::EditorNode>{ds::EditorNode::text_node(title)});
  };
  const auto paragraph = [](const std::string& text) {
    return ds::EditorNode::paragraph(std::vector<ds::EditorNode>{ds::EditorNode::text_node(text)});
  };
  return ds::EditorNode::doc({heading("Themes"), paragraph(themes), heading("Homework"), paragraph(homework)});
}

TEST_F(NotesStoreTest, FinalisingAnEditedDraftRecordsWhatItTaughtAndProposesRecurringWording) {
  auto format = formats::save(*vault_, format_input("Couples review"));
  ASSERT_TRUE(format.has_value()) << format.error();
  // The draft and the final note differ in two ways that can be learned: "client" becomes
  // "patient" under Themes, and under Homework an instruction with no named person becomes one
  // that says who will act.
  const auto draft = two_sections("The client described poor sleep.", "Keep a sleep diary.");
  const auto final_note = two_sections("The patient described poor sleep.", "Client will record sleep each night.");
  const char* sessions[] = {"6a1e0c7e-1b2d-4c3e-8f40-000000000001", "6a1e0c7e-1b2d-4c3e-8f40-000000000002",
                            "6a1e0c7e-1b2d-4c3e-8f40-000000000003"};
  std::vector<std::string> offers;
  for (const char* id : sessions) {
    SCOPED_TRACE(id);
    add_session(id, "Needs review", "recorded", ",summary_generation", ",1");
    ASSERT_TRUE(exec("INSERT INTO session_summaries VALUES ('" + std::string(id) + "','" + ds::to_json_text(draft) +
                     "','{}','" + ds::to_json_text(final_note) + "','{}','" + format->id + "','" +
                     nf::to_json_text(*format) + "',0,'transcript',0,4,1,'t','t')"));
    auto finalised = notes::versions::finalise_note(*vault_, {id, 4});
    ASSERT_TRUE(finalised.has_value()) << finalised.error();
    // Overwritten on each pass, so after the loop it holds only what the third finalisation
    // offered.
    offers = finalised->new_learning_offer_ids;
  }
  EXPECT_EQ(count("SELECT count(*) FROM learning_reviews"), 3);
  // Homework is the second section, so saving the format gave it the key s2. The edit there named
  // who does the task, and that is recorded as a rule about action owners.
  EXPECT_EQ(text(std::string("SELECT rule FROM learning_observations WHERE session_id='") + sessions[0] +
                 "' AND section_key='s2' AND trait='actionOwner'"),
            "nameActionOwner");
  // One note can yield several term observations, so sessions are counted and not rows.
  EXPECT_EQ(count("SELECT count(DISTINCT session_id) FROM learning_term_observations"), 3);
  // Only the third session makes a wording recur; every recurring pair becomes one proposal.
  ASSERT_FALSE(offers.empty());
  // The clinician's wording is the preferred term and the drafted word is the alias it replaces,
  // so the direction of the edit is kept.
  const std::string patient =
      text("SELECT id FROM clinician_vocabulary WHERE term='patient' AND aliases='[\"client\"]'");
  EXPECT_NE(std::ranges::find(offers, patient), offers.end());
  // The pending rules match the offers in number, so the first two sessions left no proposals of
  // their own.
  EXPECT_EQ(count("SELECT count(*) FROM clinician_vocabulary WHERE kind='note_terminology' AND state='pending'"),
            static_cast<std::int64_t>(offers.size()));
  auto view = notes::learning::learning_view(*vault_);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->terminology.suggestions.size(), offers.size());

  // Amending the notes takes them out of the support, so the suggestion leaves the lists and
  // can no longer be approved.
  auto amended = notes::versions::amend_note(*vault_, {sessions[2], 5});
  ASSERT_TRUE(amended.has_value()) << amended.error();
  EXPECT_TRUE(notes::learning::learning_view(*vault_)->terminology.suggestions.empty());
  // The entry is still stored at revision 1, so the approval is refused for lack of support and
  // not because the entry is missing or stale.
  EXPECT_EQ(message_of(vocabulary::approve_vocabulary_term(*vault_, {patient, 1})),
            "This wording suggestion no longer has three current finalised notes. Refresh learning settings.");

  // With learning from edits off a finalisation records nothing.
  ASSERT_TRUE(notes::learning::save_learning_settings(*vault_, {false, true, 1}).has_value());
  auto again = notes::versions::finalise_note(*vault_, {sessions[2], 6});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->new_learning_offer_ids.empty());
  // The count stays at three: finalising this session again adds no review while learning is off.
  EXPECT_EQ(count("SELECT count(*) FROM learning_reviews"), 3);
}

TEST_F(NotesStoreTest, CitedSourcesReadAsTheyStandNow) {
  namespace ne = domain::notes;
  const char* session = "6a1e0c7e-1b2d-4c3e-8f40-00000000000a";
  add_session(session, "Needs review", "recorded");
  const std::string s(session);
  // Four lines by two speakers. l1 is never cited, l2 and l3 are, and l4 starts at 9,000.5
  // seconds, just past the limit tested for neighbours.
  ASSERT_TRUE(exec("INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES ('" + s +
                   "','sp1',0,'Therapist','Therapist','t'),('" + s +
                   "','sp2',1,'Ana','Client','t');"
                   "INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,"
                   "vocabulary_marks) VALUES ('" +
                   s + "','l1',0,0,2,'sp1','How was the week?','[]'),('" + s +
                   "','l2',1,2,5,'sp2','I slept badly.','[]'),('" + s + "','l3',2,5,9,'sp2','Work was hard.','[]'),('" +
                   s + "','l4',3,9000.5,9001,'sp1','Out of range.','[]');"));
  // Each paragraph is one statement with a single evidence mark that lists all its sources. That
  // full list is what a request has to match.
  const auto cited = [](const char* text, std::vector<EvidenceSource> sources) {
    return ds::EditorNode::paragraph(std::vector<ds::EditorNode>{
        ds::EditorNode::text_node(text, std::vector<ds::EditorMark>{ds::EditorMark::evidence(std::move(sources))})});
  };
  const auto line = [](const char* id) { return EvidenceSource::transcript_line(id); };
  // l2 is cited alone and together with l3, while l9 is cited although no such line exists in the
  // transcript.
  const auto draft =
      ds::EditorNode::doc({cited("Sleep was poor.", {line("l2")}),
                           cited("Work and sleep suffered.", {line("l2"), line("l3")}), cited("Gone.", {line("l9")})});
  ASSERT_TRUE(exec("INSERT INTO session_summaries VALUES ('" + s + "','" + ds::to_json_text(draft) +
                   "','{}',NULL,'{}','soap','" + nf::to_json_text(*nf::builtin_format("soap")) +
                   "',0,'transcript',0,1,1,'2026-01-01T10:00:00Z','t')"));
  // The correction is dated a day after the draft was created, so l3 counts as edited since the
  // draft. The line's own row keeps its old text, and the corrected text is the one returned.
  ASSERT_TRUE(exec("INSERT INTO transcript_corrections(session_id,line_id,text,updated_at) VALUES ('" + s +
                   "','l3','Work was very hard.','2026-01-02T10:00:00Z')"));

  // The groups come back in the order they are asked for: the first is the second paragraph's
  // pair, the second is the line that no longer exists.
  ne::NoteSourcesBatchInput batch{s, std::nullopt, 0, {{line("l2"), line("l3")}, {line("l9")}}};
  auto groups = notes::sources::resolve_note_sources(*vault_, batch);
  ASSERT_TRUE(groups.has_value()) << groups.error();
  ASSERT_EQ(groups->size(), 2u);
  const auto& rows = (*groups)[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "I slept badly.");
  EXPECT_EQ(rows[0].speaker.name, "Ana");
  EXPECT_FALSE(rows[0].edited_since_draft);
  EXPECT_EQ(rows[1].text, "Work was very hard.");
  EXPECT_TRUE(rows[1].edited_since_draft) << "corrected after the draft";
  // A cited line that is gone yields a stale row in its group and does not make the whole request
  // fail.
  EXPECT_EQ((*groups)[1].rows.at(0).kind, ne::NoteSourceRow::Kind::Stale);

  // The draft was made from source revision 0, so 1 is refused. l3 on its own is refused although
  // the note cites it, because no statement has l3 as its full list.
  const struct {
    const char* name;
    ne::NoteSourcesBatchInput input;
    const char* message;
  } refusals[] = {
      {"moved source revision", {s, std::nullopt, 1, {{line("l2")}}}, "This note changed. Select its sentence again."},
      {"part of a statement", {s, std::nullopt, 0, {{line("l3")}}}, "This source does not belong to the note."},
      {"no groups", {s, std::nullopt, 0, {}}, "Choose a sentence in this note to see its sources."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(message_of(notes::sources::resolve_note_sources(*vault_, refusal.input)), refusal.message);
  }

  // Context is asked for by a single line, so l3 is enough here, unlike in the request above. Its
  // neighbour before is l2; l4 follows but lies beyond the time limit.
  auto around = notes::sources::note_source_context(*vault_, {s, std::nullopt, 0, "l3"});
  ASSERT_TRUE(around.has_value()) << around.error();
  ASSERT_TRUE(around->before.has_value());
  EXPECT_EQ(around->before->line_id, "l2");
  EXPECT_FALSE(around->after.has_value()) << "a neighbour past 9,000 seconds is left out";
  // l1 is a real line of this session, but no statement cites it, so its context is not given out.
  EXPECT_EQ(message_of(notes::sources::note_source_context(*vault_, {s, std::nullopt, 0, "l1"})),
            "This source does not belong to the note.");

  // Every form the id check accepts names the same session.
  const std::string kIdForms[] = {
      s,
      "  " + s + "\t",
      "6A1E0C7E-1B2D-4C3E-8F40-00000000000A",
      "{" + s + "}",
      "urn:uuid:" + s,
      "6a1e0c7e1b2d4c3e8f4000000000000a",
  };
  for (const auto& id : kIdForms) {
    SCOPED_TRACE(id);
    auto resolved = notes::sources::resolve_note_sources(*vault_, {id, std::nullopt, 0, {{line("l2")}}});
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->at(0).rows.at(0).text, "I slept badly.");
    auto context = notes::sources::note_source_context(*vault_, {id, std::nullopt, 0, "l3"});
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(context->before.has_value());
    EXPECT_EQ(context->before->line_id, "l2");
  }
}

TEST_F(NotesStoreTest, ASummaryRunClaimsItsSessionAndStoresOnlyWhileCurrent) {
  add_session(kNotesSession, "Notes draft", "notes");
  ASSERT_TRUE(notes::summary::save_clinician_notes(
      *vault_, {kNotesSession, "Slept badly. Work was hard.", session_revision(kNotesSession)}));
  // Taking the snapshot claims nothing; begin_summary does that. The summary revision is empty
  // because the session has no draft yet.
  auto snapshot = notes::summary::recap_snapshot(*vault_, {kNotesSession, "soap"});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->format.length, nf::NoteLength::Brief);
  EXPECT_FALSE(snapshot->summary_revision.has_value());

  auto run = notes::summary::begin_summary(*vault_, *snapshot);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->generation, 1);
  // The two sentences of the notes become two separate sources.
  EXPECT_EQ(run->sources.size(), 2u);
  // The run holds the session until it stores or finishes. Until then a second run and a
  // finalisation are both refused, the latter even with the current revision.
  EXPECT_EQ(message_of(notes::summary::begin_summary(*vault_, *snapshot)),
            "A summary is already being created for this session.");
  EXPECT_EQ(message_of(notes::versions::finalise_note(*vault_, mutation(session_revision(kNotesSession)))),
            "Wait for summary creation to finish before finalising this session.");

  ds::ValidatedSummary output;
  output.generated_json = "{}";
  output.format = run->format;
  output.document = ds::EditorNode::doc(
      {ds::EditorNode::paragraph(std::vector<ds::EditorNode>{ds::EditorNode::text_node("Sleep and work were hard.")})});
  std::stop_source cancel;
  auto other = output;
  // The built-in format is not equal to the one the run was started with, so a result that carries
  // it is refused.
  other.format = *nf::builtin_format("soap");
  EXPECT_EQ(message_of(notes::summary::persist_summary(*vault_, *run, other, {}, cancel.get_token())),
            "The note format changed. Create the draft again.");
  // A separate source is stopped here, so the token from cancel stays usable for the calls that
  // should go through.
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_EQ(message_of(notes::summary::persist_summary(*vault_, *run, output, {}, cancelled.get_token())),
            "Summary creation cancelled.");
  // The two refusals above left the claim in place, so the same run can still store its result.
  // Storing it also releases the session, as summary_active shows at the end of this block.
  auto stored = notes::summary::persist_summary(*vault_, *run, output, {}, cancel.get_token());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(*stored);
  auto view = notes::summary::get_summary(*vault_, kNotesSession);
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_EQ(view->kind, ds::SummaryState::Kind::Draft);
  EXPECT_EQ(view->draft->revision, 1);
  EXPECT_EQ(view->draft->source_kind, ds::SummarySourceKind::ClinicianRecap);
  EXPECT_FALSE(view->draft->stale);
  EXPECT_EQ(count(std::string("SELECT summary_active FROM sessions WHERE id='") + kNotesSession + "'"), 0);

  // A run restarted as a newer generation: the older one can neither store nor release the claim.
  auto again = notes::summary::recap_snapshot(*vault_, {kNotesSession, "soap"});
  ASSERT_TRUE(again.has_value());
  // A draft now exists, so the snapshot carries its revision, 1.
  EXPECT_EQ(again->summary_revision, std::optional<std::int64_t>(1));
  auto older = notes::summary::begin_summary(*vault_, *again);
  ASSERT_TRUE(older.has_value()) << older.error();
  // Finishing the older run without a result releases the session, and the newer run can then
  // begin from the same snapshot.
  ASSERT_TRUE(notes::summary::finish_summary_run(*vault_, *older).value());
  auto newer = notes::summary::begin_summary(*vault_, *again);
  ASSERT_TRUE(newer.has_value()) << newer.error();
  // A run that has been superseded gets false and not an error, both when it tries to finish and
  // when it tries to store.
  EXPECT_FALSE(notes::summary::finish_summary_run(*vault_, *older).value());
  EXPECT_FALSE(notes::summary::persist_summary(*vault_, *older, output, {}, cancel.get_token()).value());
  // Notes can be saved while a run is active. The newer run still holds the claim, but its source
  // text has moved on, so storing its result is refused with an error.
  ASSERT_TRUE(
      notes::summary::save_clinician_notes(*vault_, {kNotesSession, "Slept badly.", session_revision(kNotesSession)}));
  EXPECT_EQ(message_of(notes::summary::persist_summary(*vault_, *newer, output, {}, cancel.get_token())),
            "The conversation changed during drafting. Create the note again.");
  // The two edits are the saves of the notes, and the one draft entry is the result that was
  // stored. Beginning, finishing and being refused leave no record.
  EXPECT_EQ(audit_kinds(), "note_edited,note_drafted,note_edited");
}

}  // namespace
}  // namespace talvorin::vault::testing
