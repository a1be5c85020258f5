// Preparation fingerprints, briefs and citation proofs on a real encrypted, audited vault.
#include "tests/vault/assistant/assistant_fixture.hpp"
#include "vault/assistant/briefs.hpp"
#include "vault/assistant/fingerprint.hpp"
#include "vault/assistant/proofs.hpp"
#include "vault/clients/clients.hpp"

namespace talvorin::vault::testing {
namespace {

using namespace assistant;

// Adds preparation briefs and citation proofs to the assistant store fixture. `brief` builds a
// message that `save` stores against a fingerprint, while `lines` puts a transcript in the vault
// for `line_citation` to point at. `prove` takes a message directly, so a test can alter its
// evidence without saving it first.
class AssistantBriefsTest : public AssistantStoreTest {
 protected:
  // Computed from the vault at the moment of the call, so when a test calls it, before or after an
  // update, decides whether a save is seen as current.
  std::string fingerprint() { return preparation_fingerprint(*vault_, kTestClient).value(); }
  asst::AssistantMessageView brief(const std::string& chat) {
    auto m = answer(0, note_citation(kS1), "Plan", {current(kS1, false)}, chat);
    // The message id takes the last 12 characters of the chat id: a chat ending in 777777777771
    // gives 88888888-8888-4888-8888-777777777771. Briefs in different chats therefore do not share
    // an id. `chat` must be a full 36-character id.
    m.id = "88888888-8888-4888-8888-" + chat.substr(24);
    // The workflow is what makes the answer a session preparation; without it the save is refused.
    m.workflow = std::string(asst::kPrepareWorkflow);
    return m;
  }
  Status save(const asst::AssistantMessageView& m, const std::string& snapshot) {
    // Passes the generation current at the call, so a refusal comes from the message or the
    // snapshot and not from a reopened vault.
    return save_assistant_preparation(*vault_, m, "Brief for Ana", kTestClient, snapshot, vault_->close_generation(),
                                      {});
  }
  // Three lines in order: l1 from 0 to 4 and l3 from 9.5 to 9.5 by Ana, l2 from 4 to 9.5 by Dr
  // Lee. The proof tests rely on these times, and on l3 having no length. Returns void because
  // ASSERT_TRUE needs it.
  void lines(const std::string& session) {
    ASSERT_TRUE(exec("INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES ('" +
                     session + "','sp1',0,'Ana','Client','t'),('" + session + "','sp2',1,'Dr Lee','Therapist','t');" +
                     "INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,"
                     "vocabulary_marks) VALUES ('" +
                     session + "','l1',0,0.0,4.0,'sp1','First line','[]'),('" + session +
                     "','l2',1,4.0,9.5,'sp2','Second line','[]'),('" + session +
                     "','l3',2,9.5,9.5,'sp1','Third line','[]')")
                    .has_value());
  }
  // Cites as S2, which is the source the transcript proofs ask for; `start` is given apart from
  // the stored line so that a test can make the two disagree.
  static asst::AssistantCitation line_citation(const std::string& session, const std::string& line, double start) {
    asst::AssistantCitation c;
    c.source_id = "S2";
    c.label = "Transcript";
    c.session_id = session;
    c.part = "transcript";
    c.line_id = line;
    c.start_seconds = start;
    return c;
  }
  // The form in which transcript evidence is saved: a fixed prefix and a JSON object. `words` goes
  // in unescaped, so pass text without quotes or backslashes. The speaker is Ana whichever line is
  // cited.
  static std::string excerpt(const std::string& words) {
    return R"(Verbatim transcript excerpt: {"words":")" + words + R"(","speaker":{"name":"Ana"}})";
  }
  // Takes the chat and message ids from the message itself, so they agree; a test of mismatched
  // ids has to call assistant_citation_proof directly.
  Result<asst::AssistantCitationProof> prove(const asst::AssistantMessageView& m, std::string source, bool around) {
    return assistant_citation_proof(*vault_, m, {m.chat_id, m.id, std::move(source), around});
  }
};

// Applies one change at a time, compares with the starting fingerprint, then undoes it. Versions,
// finalising, archiving and the client's revision count; session notes edited without a new
// revision do not.
TEST_F(AssistantBriefsTest, TheFingerprintMovesOnlyWithWhatABriefIsPreparedFrom) {
  add_session(kS1, "Completed");
  add_session(kS2, "Completed");
  const std::string base = fingerprint();
  EXPECT_EQ(base.size(), 64u);
  const struct {
    const char* name;
    std::string change;
    std::string undo;
    bool moves;
  } cases[] = {
      {"note version", std::string("UPDATE sessions SET note_version=3 WHERE id='") + kS1 + "'",
       std::string("UPDATE sessions SET note_version=NULL WHERE id='") + kS1 + "'", true},
      {"finalised note",
       std::string("UPDATE sessions SET note_version=1, note_finalised_at='x' WHERE id='") + kS1 + "'",
       std::string("UPDATE sessions SET note_version=NULL, note_finalised_at=NULL WHERE id='") + kS1 + "'", true},
      {"archived session", std::string("UPDATE sessions SET archived_at='x' WHERE id='") + kS2 + "'",
       std::string("UPDATE sessions SET archived_at=NULL WHERE id='") + kS2 + "'", true},
      {"client revision", "UPDATE clients SET revision=revision+1", "UPDATE clients SET revision=revision-1", true},
      {"session notes without revision", std::string("UPDATE sessions SET notes='x' WHERE id='") + kS1 + "'",
       std::string("UPDATE sessions SET notes='' WHERE id='") + kS1 + "'", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(exec(c.change).has_value()) << c.name;
    EXPECT_EQ(fingerprint() != base, c.moves) << c.name;
    ASSERT_TRUE(exec(c.undo).has_value()) << c.name;
    // Getting the same value back shows that the fingerprint depends on the present records and
    // not on how often they changed. It also gives the next case a clean start.
    EXPECT_EQ(fingerprint(), base) << c.name;
  }
  // The id's form is checked first, so a malformed one gets its own sentence and not that of a
  // client that isn't there.
  EXPECT_EQ(preparation_fingerprint(*vault_, "nope").error().message(), "Client ID is not a valid identifier.");
  ASSERT_TRUE(exec("UPDATE clients SET archived_at='t'").has_value());
  EXPECT_EQ(preparation_fingerprint(*vault_, kTestClient).error().message(),
            "Restore the client before preparing a brief.");
}

// A brief nobody has followed up gives way to the next one. Saving `second` removes `first`,
// leaving one chat; the follow-up then makes `second` a conversation worth keeping, so saving
// `third` leaves two.
TEST_F(AssistantBriefsTest, ANewBriefReplacesOnlyAnUntouchedOne) {
  add_session(kS1, "Completed");
  const std::string first = "77777777-7777-4777-8777-777777777771";
  const std::string second = "77777777-7777-4777-8777-777777777772";
  const std::string third = "77777777-7777-4777-8777-777777777773";
  ASSERT_TRUE(save(brief(first), fingerprint()).has_value());
  ASSERT_TRUE(save(brief(second), fingerprint()).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 1);
  // The brief holds position 0, so the clinician's question goes in at 1.
  ASSERT_TRUE(write(question(1, "Follow-up", second)).has_value());
  ASSERT_TRUE(save(brief(third), fingerprint()).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 2);
  // In order: first created, second created, first deleted, third created. The new brief is
  // recorded before the old one's removal, and the last save deletes nothing.
  EXPECT_EQ(kinds(), "assistant_chat_created,assistant_chat_created,assistant_chat_deleted,assistant_chat_created");
  const auto latest = latest_prepared_brief(*vault_, kTestClient).value();
  ASSERT_TRUE(latest.brief.has_value());
  EXPECT_EQ(latest.brief->chat_id, third);
  // The third brief was saved with the fingerprint that still holds, so it is not stale.
  EXPECT_FALSE(latest.stale);
  EXPECT_FALSE(latest.stale_reason.has_value());
}

TEST_F(AssistantBriefsTest, DeletingTheClientRemovesItsBriefsAndRecordsEach) {
  add_session(kS1, "Completed");
  const std::string first = "77777777-7777-4777-8777-777777777771";
  const std::string second = "77777777-7777-4777-8777-777777777772";
  ASSERT_TRUE(save(brief(first), fingerprint()).has_value());
  // Without this follow-up the next save would replace the first brief, and the client would have
  // one brief to delete instead of two.
  ASSERT_TRUE(write(question(1, "Follow-up", first)).has_value());
  ASSERT_TRUE(save(brief(second), fingerprint()).has_value());
  // An ordinary chat without a prepare_client_id, which has to survive the client's deletion.
  new_chat();
  ASSERT_TRUE(write(question(0, "Unrelated")).has_value());
  ASSERT_EQ(count("SELECT count(*) FROM assistant_chats WHERE prepare_client_id IS NOT NULL"), 2);
  ASSERT_TRUE(clients::delete_client(*vault_, kTestClient).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats WHERE prepare_client_id IS NOT NULL"), 0);
  // Counted separately because the messages live in their own table and must go with their chats.
  EXPECT_EQ(
      count(std::string("SELECT count(*) FROM assistant_messages WHERE chat_id IN ('") + first + "','" + second + "')"),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 1);
  // Three creations, then a deletion for each of the two briefs; the unrelated chat has none. The
  // client's own event is not part of this list and is counted below.
  EXPECT_EQ(kinds(),
            "assistant_chat_created,assistant_chat_created,assistant_chat_created,assistant_chat_deleted,"
            "assistant_chat_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE kind='client_deleted'"), 1);
}

TEST_F(AssistantBriefsTest, BriefRefusalsKeepNothing) {
  add_session(kS1, "Completed");
  const std::string chat = "77777777-7777-4777-8777-777777777771";
  auto not_first = brief(chat);
  // A brief has to open its chat, at position 0.
  not_first.seq = 1;
  auto from_user = brief(chat);
  from_user.role = asst::AssistantRole::User;
  auto no_workflow = brief(chat);
  no_workflow.workflow.reset();
  // Taken before the update below. The table's other rows call fingerprint() after it, so they
  // hold a current snapshot and fail on the message alone.
  const std::string stale = fingerprint();
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET note_version=2 WHERE id='") + kS1 + "'").has_value());
  const struct {
    const char* name;
    asst::AssistantMessageView message;
    std::string snapshot;
    std::string sentence;
  } cases[] = {
      {"second position", not_first, fingerprint(), "Choose a session preparation."},
      {"user message", from_user, fingerprint(), "Choose a session preparation."},
      {"no workflow", no_workflow, fingerprint(), "Choose a session preparation."},
      {"records moved on", brief(chat), stale, "The client records changed. Prepare the brief again."},
  };
  for (const auto& c : cases) {
    const auto saved = save(c.message, c.snapshot);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().message(), c.sentence) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 0);
  // A refusal leaves no audit event either, not just no chat.
  EXPECT_EQ(kinds(), "");
}

TEST_F(AssistantBriefsTest, TheLatestBriefReportsStalenessAndHidesWithoutConsent) {
  add_session(kS1, "Completed");
  // With no brief saved the lookup succeeds and says so with nulls; it is not an error.
  EXPECT_EQ(asst::to_json(latest_prepared_brief(*vault_, kTestClient).value()),
            R"({"brief":null,"stale":false,"staleReason":null})");
  auto m = brief("77777777-7777-4777-8777-777777777771");
  // The flag marks the source as relying on the transcript. `brief` sets it to false; with that,
  // withdrawing the consent below would not be a reason to hide the brief.
  m.sources = {current(kS1, true)};
  ASSERT_TRUE(save(m, fingerprint()).has_value());
  // The session's revision moves after the save, so the brief is still returned but marked stale
  // with its reason.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET revision=revision+1 WHERE id='") + kS1 + "'").has_value());
  auto lookup = latest_prepared_brief(*vault_, kTestClient).value();
  EXPECT_TRUE(lookup.stale);
  EXPECT_EQ(lookup.stale_reason, std::string(asst::kStaleBriefReason));
  ASSERT_TRUE(exec(std::string("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,"
                               "decision,at) VALUES ('99999999-0000-4000-8000-000000000001','") +
                   kTestClient + "','" + kS1 +
                   "','{\"kind\":\"therapist\"}','therapist','transcription_and_analysis','withdrawn',2000)")
                  .has_value());
  lookup = latest_prepared_brief(*vault_, kTestClient).value();
  // Once consent is withdrawn the brief is withheld altogether. Staleness is then false although
  // the session is still changed, as there is no brief to describe.
  EXPECT_FALSE(lookup.brief.has_value());
  EXPECT_FALSE(lookup.stale);
}

TEST_F(AssistantBriefsTest, ANoteProofShowsTheSavedTextAndWhetherTheSessionChanged) {
  add_session(kS1, "Completed");
  new_chat();
  // The message is handed to the proof without being written to the vault, which lets the cases
  // below damage copies of it freely.
  auto m = answer(1, note_citation(kS1), "Plan: walk daily", {current(kS1, false)});
  auto proof = prove(m, "S1", true).value();
  EXPECT_EQ(proof.text, "Plan: walk daily");
  EXPECT_EQ(proof.session_type, "Follow-up");
  EXPECT_EQ(proof.section_title, std::string("Plan"));
  EXPECT_FALSE(proof.changed_since_cited);
  // Neighbouring lines were asked for, but a note has none, nor a start time.
  EXPECT_TRUE(proof.before.empty() && proof.after.empty());
  EXPECT_FALSE(proof.start_seconds.has_value());

  ASSERT_TRUE(exec(std::string("UPDATE sessions SET revision=revision+1 WHERE id='") + kS1 + "'").has_value());
  // The saved text can still be shown; the flag tells the reader that the session's revision is no
  // longer the cited one.
  EXPECT_TRUE(prove(m, "S1", false).value().changed_since_cited);

  const std::string unavailable = "This saved source proof is unavailable. Open the current session.";
  auto altered = m;
  // The text changes while the citation keeps its old hash, so the two no longer match.
  altered.provenance->evidence[0].text = "Plan: stop walking";
  auto wrong_part = answer(1, note_citation(kS1), "x", {current(kS1, false)});
  wrong_part.citations[0].part = "letter";
  // The hash is worked out again for the new part and text. It matches, so the unknown part is
  // what causes the refusal, not the hash.
  wrong_part.citations[0].evidence_hash = asst::evidence_identity_hash(wrong_part.citations[0], "x").value();
  wrong_part.provenance->evidence[0].text = "x";
  // 65537 is one more than 65536, which puts the evidence just past 64 KiB.
  auto oversized = answer(1, note_citation(kS1), std::string(65537, 'e'), {current(kS1, false)});
  auto no_version = m;
  // Without a saved version of the session there is nothing to compare its revision with, so the
  // proof is refused instead of claiming that nothing changed.
  no_version.sources.clear();
  const struct {
    const char* name;
    asst::AssistantMessageView message;
    std::string source;
    std::string chat;
  } cases[] = {
      {"altered evidence", altered, "S1", kChat},
      {"unknown source", m, "S7", kChat},
      {"other chat", m, "S1", "66666666-6666-4666-8666-666666666666"},
      {"unknown part", wrong_part, "S1", kChat},
      {"oversized evidence", oversized, "S1", kChat},
      {"no source version", no_version, "S1", kChat},
  };
  for (const auto& c : cases) {
    // Called directly because one case asks with a chat id other than the message's own.
    const auto refused = assistant_citation_proof(*vault_, c.message, {c.chat, c.message.id, c.source, false});
    ASSERT_FALSE(refused.has_value()) << c.name;
    // The cases share one sentence and code, so the answer does not reveal which check failed.
    EXPECT_EQ(refused.error().message(), unavailable) << c.name;
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::NotFound) << c.name;
  }

  ASSERT_TRUE(exec(std::string("DELETE FROM sessions WHERE id='") + kS1 + "'").has_value());
  // Evidence that is itself intact is not enough: with the session gone the proof fails, and with
  // a sentence of its own.
  EXPECT_EQ(prove(m, "S1", false).error().message(), "This session could not be found.");
}

TEST_F(AssistantBriefsTest, ATranscriptProofChecksTheLineItsTimesAudioAndNeighbours) {
  add_session(kS1, "Completed");
  // Audio needs consent to recording in addition to valid times; the last part of the test
  // withdraws it.
  grant(kS1, "recording");
  lines(kS1);
  // Builds a new answer citing the given line and start, with evidence saying "spoken words". The
  // stored line's text differs, so the result shows which of the two is used.
  const auto proof_of = [&](const std::string& line, double start, bool around) {
    return prove(answer(1, line_citation(kS1, line, start), excerpt("spoken words"), {current(kS1, true)}), "S2",
                 around);
  };
  const auto middle = proof_of("l2", 4.0, true).value();
  EXPECT_EQ(middle.text, "spoken words");
  // Line l2 belongs to Dr Lee, but the saved excerpt names Ana: the proof keeps the text and
  // speaker as they were cited. Times and neighbours come from the stored transcript.
  EXPECT_EQ(middle.speaker, std::string("Ana"));
  EXPECT_EQ(middle.start_seconds, 4.0);
  EXPECT_EQ(middle.end_seconds, 9.5);
  ASSERT_EQ(middle.before.size(), 1u);
  ASSERT_EQ(middle.after.size(), 1u);
  EXPECT_EQ(middle.before[0].speaker, "Ana");
  EXPECT_EQ(middle.after[0].line_id, "l3");  // an end equal to its start is accepted for a neighbour

  const auto first = proof_of("l1", 0.0, true).value();
  // The first line has no predecessor, which gives an empty list and not an error.
  EXPECT_TRUE(first.before.empty());
  ASSERT_EQ(first.after.size(), 1u);
  EXPECT_TRUE(proof_of("l1", 0.0, false).value().after.empty());

  // The cited start must lie less than a millisecond from the stored one. For l2 at 4.0, a start
  // of 4.0009 is off by 0.0009 and passes, while 4.001 is off by 0.001 and loses the times. l3
  // matches exactly but has no length to play. A start that differs does not count as a changed
  // session; a missing line does.
  const struct {
    const char* name;
    std::string line;
    double start;
    bool times;
    bool changed;
  } cases[] = {
      {"start within a millisecond", "l2", 4.0009, true, false},
      {"start a millisecond away", "l2", 4.001, false, false},
      {"zero-length line", "l3", 9.5, false, false},
      {"line gone", "l9", 1.0, false, true},
  };
  for (const auto& c : cases) {
    const auto proof = proof_of(c.line, c.start, false).value();
    EXPECT_EQ(proof.start_seconds.has_value(), c.times) << c.name;
    EXPECT_EQ(proof.has_audio, c.times) << c.name;
    EXPECT_EQ(proof.changed_since_cited, c.changed) << c.name;
    // The saved words are shown even when the times are dropped or the line is gone.
    EXPECT_EQ(proof.text, "spoken words") << c.name;
  }

  // Corrections are kept beside the original line and win over it. The neighbour l1 then reads
  // with the corrected text and with speaker sp2, Dr Lee, in place of sp1.
  ASSERT_TRUE(exec("INSERT INTO transcript_corrections(session_id,line_id,speaker_id,text,updated_at) VALUES ('" +
                   std::string(kS1) + "','l1','sp2','Corrected first','t')")
                  .has_value());
  EXPECT_EQ(proof_of("l2", 4.0, true).value().before[0].text, "Corrected first");
  EXPECT_EQ(proof_of("l2", 4.0, true).value().before[0].speaker, "Dr Lee");

  ASSERT_TRUE(exec(std::string("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,"
                               "decision,at) VALUES ('99999999-0000-4000-8000-000000000002','") +
                   kTestClient + "','" + kS1 + "','{\"kind\":\"therapist\"}','therapist','recording','withdrawn',2000)")
                  .has_value());
  const auto without_recording = proof_of("l2", 4.0, false).value();
  // Consent to recording governs playback alone: the times stay while the audio goes.
  EXPECT_TRUE(without_recording.start_seconds.has_value());
  EXPECT_FALSE(without_recording.has_audio);

  // Evidence without the excerpt's prefix and JSON cannot be read as a transcript excerpt, so the
  // proof is refused although its line exists.
  const auto bad_excerpt =
      prove(answer(1, line_citation(kS1, "l2", 4.0), "plain words", {current(kS1, true)}), "S2", false);
  EXPECT_EQ(bad_excerpt.error().code(), WorkspaceErrorCode::NotFound);
}

TEST_F(AssistantBriefsTest, ANotesOnlySessionNeverHasAudio) {
  add_session(kS2, "Completed", "notes");
  // Recording is granted on purpose, so that the missing audio follows from the kind of session
  // and not from a lack of this consent.
  grant(kS2, "recording");
  lines(kS2);
  // A notes-only session holds no consent to transcription, so no transcript proof plays.
  const auto proof = prove(answer(1, line_citation(kS2, "l2", 4.0), excerpt("w"), {current(kS2, false)}), "S2", false);
  // Accepts a refusal as well as a proof without audio. has_value() comes first because a refused
  // result has no proof to look into.
  EXPECT_FALSE(proof.has_value() && proof->has_audio);
}

}  // namespace
}  // namespace talvorin::vault::testing
