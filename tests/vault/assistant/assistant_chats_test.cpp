// Saved assistant conversations on a real encrypted, audited vault: chats, the message write
// path with its admission check, settings, saved evidence and the source checks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "tests/vault/assistant/assistant_fixture.hpp"
#include "vault/assistant/settings.hpp"
#include "vault/assistant/sources.hpp"

namespace talvorin::vault::testing {
namespace {

using namespace assistant;

// Follows two chats through their life. The second is created later, but the question written to
// the first moves that one to the top of the list and gives it its title.
TEST_F(AssistantStoreTest, ChatsAreCreatedListedRenamedAndDeletedWithTheirEvents) {
  new_chat();
  const std::string other = "55555555-5555-4555-8555-555555555555";
  new_chat(other);
  ASSERT_TRUE(write(question(0, "First")).has_value());
  const auto listed = list_assistant_chats(*vault_).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, kChat);  // newest change first
  EXPECT_EQ(listed[0].message_count, 1u);
  EXPECT_EQ(listed[1].message_count, 0u);
  EXPECT_FALSE(listed[0].incognito);
  EXPECT_EQ(listed[0].title, "First");

  // An unknown chat is a successful read with no value inside; an error is kept for a read that
  // fails.
  EXPECT_FALSE(get_assistant_chat(*vault_, "66666666-6666-4666-8666-666666666666").value().has_value());
  EXPECT_TRUE(get_assistant_chat(*vault_, other).value()->messages.empty());
  EXPECT_TRUE(assistant_chat_exists(*vault_, other).value());

  // Blanks around the id and the title are dropped, so an id with spaces still finds its chat.
  EXPECT_TRUE(
      rename_assistant_chat(*vault_, "  " + std::string("55555555-5555-4555-8555-555555555555") + " ", "  Sleep plan ")
          .value());
  EXPECT_TRUE(rename_assistant_chat(*vault_, "55555555-5555-4555-8555-555555555555", "Upper").value());
  EXPECT_EQ(text("SELECT title FROM assistant_chats WHERE id='" + other + "'"), "Upper");
  // A well-formed id without a chat gives false, not an error.
  EXPECT_FALSE(rename_assistant_chat(*vault_, "66666666-6666-4666-8666-666666666666", "x").value());

  EXPECT_TRUE(delete_assistant_chat(*vault_, kChat).value());
  // A repeated delete reports false and, as the events below show, records nothing.
  EXPECT_FALSE(delete_assistant_chat(*vault_, kChat).value());
  // The question went with its chat.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_messages"), 0);
  // Two creations and one deletion: the renames and the question add nothing to this list.
  EXPECT_EQ(kinds(), "assistant_chat_created,assistant_chat_created,assistant_chat_deleted");
}

// Both fields are checked before anything is written. The title cases are blank once trimmed, one
// character over the limit of 100, and a tab inside the text.
TEST_F(AssistantStoreTest, RenameRefusalsHaveTheirSentenceAndChangeNothing) {
  new_chat();
  const struct {
    std::string id;
    std::string title;
    std::string sentence;
  } cases[] = {
      {"not-a-uuid", "Fine", "Chat ID is not a valid identifier."},
      {kChat, "   ", "Enter a chat title."},
      {kChat, std::string(101, 't'), "Chat title must be 100 characters or fewer."},
      {kChat, "a\tb", "Chat title cannot contain control characters."},
  };
  for (const auto& c : cases) {
    const auto renamed = rename_assistant_chat(*vault_, c.id, c.title);
    ASSERT_FALSE(renamed.has_value()) << c.sentence;
    EXPECT_EQ(renamed.error().message(), c.sentence);
    EXPECT_EQ(renamed.error().code(), WorkspaceErrorCode::Validation);
  }
  EXPECT_EQ(text("SELECT title FROM assistant_chats"), "New conversation");
}

// The first question names a chat that still has its default title. Runs of blanks and line breaks
// become one space, and 60 characters are cut to 40. A message at position 1 or an empty question
// leaves the default.
TEST_F(AssistantStoreTest, FirstQuestionTitlesANewChatOnce) {
  const struct {
    const char* name;
    asst::AssistantMessageView message;
    std::string title;
  } cases[] = {
      {"spaces and a line break", question(0, "  How   did\nsleep go"), "How did sleep go"},
      {"long question", question(0, std::string(60, 'q')), std::string(40, 'q')},
      {"second message", question(1, "Later"), "New conversation"},
      {"empty question", question(0, ""), "New conversation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_chat();
    ASSERT_TRUE(write(c.message).has_value());
    EXPECT_EQ(text(std::string("SELECT title FROM assistant_chats WHERE id='") + kChat + "'"), c.title);
    // new_chat() uses the same id for each case, so the chat has to go before the next one begins.
    ASSERT_TRUE(delete_assistant_chat(*vault_, kChat).value());
  }
  new_chat();
  // A title chosen by the clinician before the first question is not overwritten by it.
  ASSERT_TRUE(rename_assistant_chat(*vault_, kChat, "Mine").value());
  ASSERT_TRUE(write(question(0, "Question")).has_value());
  EXPECT_EQ(text("SELECT title FROM assistant_chats"), "Mine");
}

// Writes a question with attached context and an answer with a citation, then reads them back and
// compares whole messages, so a field lost in storage shows up as a difference.
TEST_F(AssistantStoreTest, MessagesRoundTripAndEmptyListsAreStoredAsArrays) {
  add_session(kS1, "Completed");
  new_chat();
  auto asked = question(0, "Question");
  asked.attached_context = asst::AttachedContextDescriptor::this_session(kS1);
  ASSERT_TRUE(write(asked).has_value());
  auto answered = answer(1, note_citation(kS1), "Plan: walk daily", {current(kS1, false)});
  // An absent workflow has to come back absent, not as an empty string.
  answered.workflow = std::nullopt;
  ASSERT_TRUE(write(answered).has_value());
  const auto chat = get_assistant_chat(*vault_, kChat).value().value();
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.messages[0], asked);
  EXPECT_EQ(chat.messages[1], answered);
  EXPECT_EQ(assistant_message(*vault_, kChat, message_id(1)).value().value(), answered);
  EXPECT_FALSE(assistant_message(*vault_, kChat, message_id(7)).value().has_value());
  // Joining with || gives NULL as soon as one part is NULL, so this text also proves that the
  // three lists are stored as [] and the missing provenance as the JSON word null.
  EXPECT_EQ(text("SELECT tool_calls||tool_results||citations||provenance FROM assistant_messages WHERE seq=0"),
            "[][][]null");
  // The stored context spells its key session_id; the undecodable-row test shows the camelCase
  // spelling being refused.
  EXPECT_EQ(text("SELECT attached_context FROM assistant_messages WHERE seq=0"),
            std::string(R"({"kind":"thisSession","session_id":")") + kS1 + "\"}");
}

// Damages the second of two messages in several ways. The first stays readable, yet the read fails
// as a whole, so a conversation is not shown with a message silently left out.
TEST_F(AssistantStoreTest, AnUndecodableRowFailsTheWholeChat) {
  new_chat();
  ASSERT_TRUE(write(question(0, "One")).has_value());
  ASSERT_TRUE(write(question(1, "Two")).has_value());
  const struct {
    const char* name;
    const char* update;
  } cases[] = {
      {"citation of the wrong shape", "UPDATE assistant_messages SET citations='[{\"sourceId\":\"S1\"}]' WHERE seq=1"},
      {"citation with a stale flag",
       "UPDATE assistant_messages SET citations='[{\"evidenceHash\":\"h\",\"sourceId\":\"S1\",\"label\":\"l\","
       "\"sessionId\":\"s\",\"part\":\"note\",\"changedSinceCited\":false}]' WHERE seq=1"},
      {"provenance of the wrong shape", "UPDATE assistant_messages SET provenance='{}' WHERE seq=1"},
      {"source versions not a list", "UPDATE assistant_messages SET source_versions='{}' WHERE seq=1"},
      {"context with camelCase id",
       "UPDATE assistant_messages SET attached_context='{\"kind\":\"thisSession\",\"sessionId\":\"s\"}' WHERE seq=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec(c.update).has_value());
    const auto chat = get_assistant_chat(*vault_, kChat);
    ASSERT_FALSE(chat.has_value());
    // The reader gets the general storage sentence, which does not say which column was at fault.
    // The vault stays open, since the next statement still runs.
    EXPECT_EQ(chat.error().message(), "Talvorin couldn't read or save your data. Try again.");
    EXPECT_EQ(chat.error().code(), WorkspaceErrorCode::VaultError);
    // Puts the row back in a readable state so that the next case fails for its own damage alone.
    ASSERT_TRUE(exec("UPDATE assistant_messages SET citations=NULL, provenance='null', source_versions='[]', "
                     "attached_context=NULL WHERE seq=1")
                    .has_value());
  }
  EXPECT_EQ(get_assistant_chat(*vault_, kChat).value()->messages.size(), 2u);  // NULL lists read as empty
}

// Each refusal must leave no message and no title, and must keep the vault open. The write is
// called directly because the cases choose their own generation and stop token.
TEST_F(AssistantStoreTest, TheAdmissionCheckKeepsNothingOfARefusedWrite) {
  add_session(kS1, "Completed");
  new_chat();
  std::stop_source stopped;
  stopped.request_stop();
  auto stale = answer(1, note_citation(kS1), "Plan", {current(kS1, false)});
  // One revision ahead of the stored session: a difference in either direction is a changed
  // source, not just an older one.
  stale.sources[0].revision += 1;
  auto too_many = answer(1, note_citation(kS1), "Plan", {});
  // One more than the 64 sources a message may carry.
  too_many.sources.assign(65, current(kS1, false));
  // The first case is both cancelled and of another generation; its expected code, Cancelled,
  // shows that cancellation is looked at before the generation.
  const struct {
    const char* name;
    asst::AssistantMessageView message;
    std::uint64_t generation;
    std::stop_token cancel;
    WorkspaceErrorCode code;
    std::string sentence;
  } cases[] = {
      {"cancelled and closed", question(0, "Q"), vault_->close_generation() + 1, stopped.get_token(),
       WorkspaceErrorCode::Cancelled, "The assistant request stopped."},
      {"workspace reopened",
       question(0, "Q"),
       vault_->close_generation() + 1,
       {},
       WorkspaceErrorCode::VaultLocked,
       "Unlock Talvorin before using the assistant."},
      {"source changed",
       stale,
       vault_->close_generation(),
       {},
       WorkspaceErrorCode::Conflict,
       "The source records changed. Start a new conversation with the current records."},
      {"too many sources",
       too_many,
       vault_->close_generation(),
       {},
       WorkspaceErrorCode::Validation,
       "Use fewer records in this assistant conversation."},
      {"chat deleted",
       question(0, "Q", "66666666-6666-4666-8666-666666666666"),
       vault_->close_generation(),
       {},
       WorkspaceErrorCode::NotFound,
       "This assistant conversation was deleted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write_assistant_message(*vault_, c.message, std::nullopt, c.generation, c.cancel);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), c.code);
    EXPECT_EQ(written.error().message(), c.sentence);
    EXPECT_EQ(count("SELECT count(*) FROM assistant_messages"), 0);
    // An accepted question at position 0 would have renamed the chat, so the default title shows
    // that this step was not kept either.
    EXPECT_EQ(text("SELECT title FROM assistant_chats"), "New conversation");
  }
  // Refusals are ordinary answers. They do not close the vault as a storage failure does.
  EXPECT_TRUE(vault_->ready());
}

// Sources are checked before the message is inserted and again after it. The trigger raises the
// revision in between, so the first check passes and the second finds a conflict.
TEST_F(AssistantStoreTest, ASessionEditedDuringTheWriteSavesNothing) {
  add_session(kS1, "Completed");
  new_chat();
  const auto message = answer(1, note_citation(kS1), "Plan", {current(kS1, false)});
  {
    // A trigger stands in for another writer changing the session between the two checks.
    ASSERT_TRUE(exec("CREATE TEMP TRIGGER bump AFTER INSERT ON assistant_messages BEGIN "
                     "UPDATE sessions SET revision=revision+1; END")
                    .has_value());
  }
  const auto written = write(message);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_messages"), 0);
  // The trigger's own update was undone too: the message and the revision were in one transaction,
  // and the rollback took both.
  EXPECT_EQ(revision(kS1), message.sources[0].revision);
}

TEST_F(AssistantStoreTest, ADuplicatePositionClosesTheVaultAsEveryStorageFailureDoes) {
  new_chat();
  ASSERT_TRUE(write(question(0, "One")).has_value());
  auto again = question(0, "Two");
  // A different message id, so that the clash is on the position in the chat and not on the id.
  again.id = message_id(9);
  const auto written = write(again);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Talvorin couldn't read or save your data. Try again.");
  // After the failed insert even a plain read is refused, because the vault has closed itself.
  EXPECT_FALSE(list_assistant_chats(*vault_).has_value());
}

// Counts down inserts into assistant_messages: 1 kills the process at the next one. Left at 0 it
// goes negative and does not fire, so set it just before the write under test.
int kill_on_insert = 0;
// SQLite calls this while the insert is still running, before the commit. The counter comes last
// in the condition, so inserts into other tables don't use it up. SIGKILL cannot be caught, so no
// destructor or rollback runs.
void kill_after_message(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::string_view(table) == "assistant_messages" && --kill_on_insert == 0) ::raise(SIGKILL);
}

// Checks that a write is undone after a crash. A child process dies inside the transaction, then
// the parent reopens the files and must find the chat as it was before.
TEST_F(AssistantStoreTest, AProcessKilledAfterTheMessageRowKeepsNothingOfTheWrite) {
  new_chat();
  ASSERT_TRUE(write(question(0, "Kept")).has_value());
  // Closed before the fork: an SQLite connection must not be carried into a child process. Parent
  // and child then open their own.
  vault_.reset();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    vault_ = make_vault();
    // The child leaves with _exit so that it does not return into the test runner. Code 2 means
    // that the vault did not open, 3 that the write returned without being killed; the parent
    // prints the code if no signal ended the child.
    if (!open()) ::_exit(2);
    {
      // The state lock is held in this block just to install the hook and is released before the
      // write, which has to reach the same vault state.
      auto locked = VaultLocks::state(*vault_).lock();
      kill_on_insert = 1;
      sqlite3_update_hook(std::get<VaultOpen>(*locked.guard).connection->handle(), kill_after_message, nullptr);
    }
    (void)write(question(1, "Lost"));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  vault_ = make_vault();
  ASSERT_TRUE(open().has_value());
  const auto chat = get_assistant_chat(*vault_, kChat).value().value();
  // The reopened chat holds the first message alone. Position 1 is free again, which the write
  // below confirms by using it.
  ASSERT_EQ(chat.messages.size(), 1u);
  EXPECT_EQ(chat.messages[0].text, "Kept");
  ASSERT_TRUE(write(question(1, "Again")).has_value());
}

// Saving needs the revision last read. It returns the next one, and a save with any other revision
// in the cases below changes nothing.
TEST_F(AssistantStoreTest, SettingsAreSavedAgainstTheirRevision) {
  const auto read = assistant_settings(*vault_).value();
  EXPECT_EQ(read.scope, asst::AssistantScope::WorkspaceOnly);
  const auto saved = save_assistant_settings(*vault_, read.revision, asst::AssistantScope::WorkspaceAndGeneral).value();
  EXPECT_EQ(saved.revision, read.revision + 1);
  EXPECT_EQ(assistant_settings(*vault_).value(), saved);
  // The revision first read is now one behind, so it conflicts. Zero and negative values can't
  // have come from a read and fail validation. The largest value is refused with the request to
  // reload, as there is no next revision to give it.
  const struct {
    std::int64_t revision;
    WorkspaceErrorCode code;
    std::string sentence;
  } cases[] = {
      {read.revision, WorkspaceErrorCode::Conflict,
       "Settings changed in another operation. Reload settings and try again."},
      {0, WorkspaceErrorCode::Validation, "Reload Assistant settings before saving."},
      {-4, WorkspaceErrorCode::Validation, "Reload Assistant settings before saving."},
      {INT64_MAX, WorkspaceErrorCode::Conflict, "Reload Assistant settings before saving."},
  };
  for (const auto& c : cases) {
    const auto refused = save_assistant_settings(*vault_, c.revision, asst::AssistantScope::WorkspaceOnly);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), c.code);
    EXPECT_EQ(refused.error().message(), c.sentence);
  }
  EXPECT_EQ(assistant_settings(*vault_).value(), saved);
  // Changed outside the application, past the table's own check.
  ASSERT_TRUE(
      exec("PRAGMA ignore_check_constraints=ON; UPDATE workspace_settings SET assistant_scope='WORKSPACE_ONLY'; "
           "PRAGMA ignore_check_constraints=OFF")
          .has_value());
  // An unknown spelling of the scope is an error. It is not replaced by a default, which could
  // widen or narrow the scope without the clinician knowing.
  const auto unreadable = assistant_settings(*vault_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "Assistant settings could not be read.");
  EXPECT_EQ(unreadable.error().code(), WorkspaceErrorCode::VaultUnreadable);
}

// Answers with evidence stand at positions 1 and 5, questions elsewhere. Asking at 3 goes back to
// the answer at 1 and asking at 5 finds that position itself; at 0 there is no earlier answer, and
// S2 was not cited at all.
TEST_F(AssistantStoreTest, SavedEvidenceComesFromTheNewestAnswerAtOrBeforeThePosition) {
  add_session(kS1, "Completed");
  new_chat();
  for (std::uint32_t seq = 0; seq < 6; ++seq) {
    if (seq == 1 || seq == 5) {
      // The text carries its position, so the result tells which of the two answers it came from.
      ASSERT_TRUE(
          write(answer(seq, note_citation(kS1), "text at " + std::to_string(seq), {current(kS1, false)})).has_value());
    } else {
      ASSERT_TRUE(write(question(seq, "q")).has_value());
    }
  }
  const struct {
    std::uint32_t seq;
    std::string source;
    std::optional<std::string> text;
  } cases[] = {
      {1, "S1", "text at 1"},  {5, "S1", "text at 5"},  {3, "S1", "text at 1"},
      {0, "S1", std::nullopt}, {5, "S2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_assistant_evidence(*vault_, kChat, c.source, c.seq).value(), c.text);
}

TEST_F(AssistantStoreTest, SourceVersionsFollowTheSessionItsArchiveAndItsConsent) {
  add_session(kS1, "Completed");
  add_session(kS2, "Completed", "notes");
  // Use of the transcript is requested, but a notes-only session yields a version with that flag
  // false.
  EXPECT_EQ(assistant_source_version(*vault_, kS2, true).value(), current(kS2, false));
  EXPECT_EQ(assistant_source_version(*vault_, std::string(" ") + kS1, true).value(), current(kS1, true));
  // Claiming the transcript of a notes-only session is refused, even though the lookup above
  // quietly lowers the flag.
  EXPECT_FALSE(validate_assistant_sources(*vault_, {current(kS2, true)}).has_value());
  // The limit counts entries, not distinct sessions: 64 copies of one source pass and 65 do not.
  EXPECT_TRUE(validate_assistant_sources(*vault_, std::vector(64, current(kS1))).has_value());
  EXPECT_EQ(validate_assistant_sources(*vault_, std::vector(65, current(kS1))).error().message(),
            "Use fewer records in this assistant conversation.");
  EXPECT_EQ(validate_assistant_sources(*vault_, {{"nope", 1, false}}).error().message(),
            "Session ID is not a valid identifier.");

  ASSERT_TRUE(exec(std::string("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,"
                               "decision,at) VALUES ('99999999-0000-4000-8000-000000000001','") +
                   kTestClient + "','" + kS1 +
                   "','{\"kind\":\"therapist\"}','therapist','transcription_and_analysis'," + "'withdrawn',2000)")
                  .has_value());
  // Withdrawing consent to transcription affects sources that rely on the transcript. The same
  // session used for its note alone stays valid, both as a source and in a chat's history.
  EXPECT_TRUE(validate_assistant_sources(*vault_, {current(kS1, false)}).has_value());
  EXPECT_TRUE(validate_assistant_history_consent(*vault_, {current(kS1, false)}).has_value());
  EXPECT_EQ(validate_assistant_history_consent(*vault_, {current(kS1, true)}).error().code(),
            WorkspaceErrorCode::ConsentRequired);

  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='t' WHERE id='") + kS1 + "'").has_value());
  EXPECT_EQ(assistant_source_version(*vault_, kS1, false).error().message(),
            "Restore this session before using it with the assistant.");
  // The session is restored before the client is archived, so the second refusal can come from the
  // client alone.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at=NULL WHERE id='") + kS1 + "'").has_value());
  ASSERT_TRUE(exec("UPDATE clients SET archived_at='t'").has_value());
  EXPECT_EQ(assistant_source_version(*vault_, kS1, false).error().message(),
            "Restore this session before using it with the assistant.");
}

TEST_F(AssistantStoreTest, TheClinicianProfileComesFromTheWorkspaceSettings) {
  ASSERT_TRUE(exec("UPDATE workspace_settings SET profile_name='Sam Rivera', profile_role='Counsellor'").has_value());
  const auto profile = assistant_clinician_profile(*vault_).value();
  EXPECT_EQ(profile.name, "Sam Rivera");
  EXPECT_EQ(profile.role, "Counsellor");
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so one that
// vanishes during a scan counts as not holding the marker.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private answer is handed to a callback and not to the database. The test lets one be kept,
// goes on with a stored chat, and then searches the log, the tables and the files for its text.
TEST_F(AssistantStoreTest, APrivateAnswerIsKeptOnlyWithCurrentSourcesAndNeverStored) {
  add_session(kS1, "Completed");
  // One long word that nothing else here would write, so finding it anywhere means that the
  // private text got out.
  const std::string marker = "Xylophonequartzmarker";
  ::testing::internal::CaptureStderr();
  std::vector<std::string> private_chat;
  // Plays the part of the chat held in memory. It should run after the sources were accepted, so
  // the size of private_chat tells whether it ran.
  const auto keep = [&] {
    private_chat.push_back(marker);
    return Status{};
  };
  auto stale = current(kS1, false);
  stale.revision += 1;
  // The stale version is refused before the callback, and private_chat stays empty.
  EXPECT_FALSE(with_current_assistant_sources(*vault_, vault_->close_generation(), {}, {stale}, keep).has_value());
  EXPECT_TRUE(private_chat.empty());
  ASSERT_TRUE(
      with_current_assistant_sources(*vault_, vault_->close_generation(), {}, {current(kS1, false)}, keep).has_value());
  EXPECT_EQ(private_chat.size(), 1u);
  // Stored chats go on around it; the private text reaches neither them nor any file or log.
  new_chat();
  ASSERT_TRUE(write(question(0, "A stored question")).has_value());
  // Ends the capture begun before the answer was kept, so the log covers the refusal, the private
  // answer and the stored question.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(marker), std::string::npos);
  // instr gives a position counted from 1 and 0 when there is no match, so >0 picks the rows that
  // hold the marker.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats c JOIN assistant_messages m ON m.chat_id=c.id WHERE "
                  "instr(c.title||m.text||m.provenance,'" +
                  marker + "')>0"),
            0);
  const auto scan = [&](const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(file_bytes(entry.path()).find(marker), std::string::npos) << entry.path();
    }
  };
  // Searched twice: while the vault is open, when its working files may exist beside the database,
  // and again after locking, when closing may have written more.
  scan(dir_);
  ASSERT_TRUE(vault_->lock().has_value());
  scan(dir_);
  // Other programs share the temporary folder: its files may vanish while it is read.
  std::error_code error;
  // The error_code overloads keep a directory or file that disappears from throwing and failing
  // the test.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    std::error_code gone;
    // Passes over files above 64 MiB (64 shifted left by 20 bits) and those whose details can no
    // longer be read, which keeps the scan short.
    if (!entry.is_regular_file(gone) || entry.file_size(gone) > (64u << 20) || gone) continue;
    const auto written = entry.last_write_time(gone);
    // Files last written more than five minutes ago are passed over, as they are taken to be older
    // than this test.
    if (gone || fs::file_time_type::clock::now() - written > std::chrono::minutes(5)) continue;
    EXPECT_EQ(file_bytes(entry.path()).find(marker), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
