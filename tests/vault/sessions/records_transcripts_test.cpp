// Transcription runs, transcript commit and transcript reading on real SQLCipher vaults,
// including a commit that fails half-way (a constraint, a killed process) and racing writers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cmath>
#include <thread>

#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::vault::testing {
namespace {

namespace ds = domain::session;
using sessions::persist_transcript;

// Drives a session through beginning, committing, failing and cancelling a transcription run, then
// checks the outcome through the read functions and plain SQL. The session row ties the steps
// together: a successful begin raises its generation, and commit, fail and cancel name the
// generation they act for, so a late call from an earlier run changes nothing. Tests therefore add
// a session, begin a run, and commit with the number that run received. A live commit leaves the
// run going and a full commit ends it. The last tests break a commit part-way and compare what is
// stored with a snapshot taken before it.
constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";

// Accepts a result of any value type. The first check must stop the helper, because reading
// error() from a result that holds a value is undefined. It leaves this helper alone, so the
// calling test carries on after a failure.
void expect_refused(const auto& result, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

class RunsTest : public TranscriptsTest {
 protected:
  // Begins a run and commits `n` words with `origin`.
  sessions::TranscriptCommit commit(ds::TranscriptOrigin origin, std::size_t n, double offset = 0) {
    // The generation is read from the session row, so the payload belongs to the latest run. Only
    // a test that wants a stale payload has to pass a number by hand.
    auto committed = persist_transcript(*vault_, make_payload(kS, generation(kS), n, 5, offset), origin, std::nullopt);
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().message());
    // After a failed commit the caller gets an empty commit without a session, and the failure is
    // already recorded. Callers check `session` before they look inside it.
    return committed.value_or(sessions::TranscriptCommit{});
  }
  ds::SessionTranscript transcript() {
    auto read = sessions::get_transcript(*vault_, kS);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    return read.value_or(ds::SessionTranscript{});
  }
};

// Two cases break two rules at once to pin which refusal wins: a notes-only session that is also
// archived gets the notes message, and one in review with an analysis running gets the analysis
// message.
TEST_F(RunsTest, BeginRefusesByStateAndOrder) {
  struct Case {
    const char* name;
    // `columns` and `values` are spliced into the session INSERT, so a non-empty one starts with
    // its own comma and the two must list the same number of items.
    std::string status, mode, columns, values;
    WorkspaceErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"recording", "Recording", "recorded", "", "", WorkspaceErrorCode::Conflict,
       "Finish or keep the recording before transcribing it."},
      {"completed", "Completed", "recorded", "", "", WorkspaceErrorCode::Conflict,
       "This session already has a transcript."},
      {"notes before archive", "Notes draft", "notes", ",archived_at", ",'t'", WorkspaceErrorCode::Conflict,
       "This notes-only session does not use recorded audio."},
      {"archived", "Audio ready", "recorded", ",archived_at", ",'t'", WorkspaceErrorCode::Conflict,
       "Restore this session before starting transcription."},
      {"analysis before live check", "Needs review", "recorded", ",summary_active", ",1", WorkspaceErrorCode::Conflict,
       "Wait for the current analysis to finish before refining the transcript."},
      {"deleted", "Audio ready", "recorded", ",deleted_at", ",'t'", WorkspaceErrorCode::NotFound,
       "Session no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session id, and its media id is built from it, so the rows of the
    // previous case must go before the next insert.
    ASSERT_TRUE(exec("DELETE FROM sessions; DELETE FROM media_objects; DELETE FROM consent_records").has_value());
    add_session(kS, c.status, c.mode, c.columns, c.values);
    expect_refused(sessions::begin_transcription(*vault_, kS), c.code, c.message);
    // A refused begin must not use up a generation.
    EXPECT_EQ(generation(kS), 0);
  }
}

TEST_F(RunsTest, BeginTwiceFailStaleAndCancel) {
  add_session(kS, "Audio ready");
  auto run = sessions::begin_transcription(*vault_, kS);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->generation, 1);
  EXPECT_EQ(run->media_id, std::string("m-") + kS);
  // The second begin is refused while the first runs, and the generation stays 1. Had it moved to
  // 2, the running job could no longer commit its own result.
  expect_refused(sessions::begin_transcription(*vault_, kS), WorkspaceErrorCode::Conflict,
                 "Transcription is already running for this session.");
  EXPECT_EQ(generation(kS), 1);

  const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kS + "'");
  // Generation 0 is older than the running 1. A stale failure report is answered with false rather
  // than an error, and neither the revision nor the status may move.
  EXPECT_EQ(sessions::fail_transcription(*vault_, kS, 0, "stale").value(), false);
  EXPECT_EQ(count(std::string("SELECT revision FROM sessions WHERE id='") + kS + "'"), revision);
  EXPECT_EQ(text(std::string("SELECT status FROM sessions WHERE id='") + kS + "'"), "Transcribing");

  EXPECT_EQ(sessions::cancel_transcription(*vault_, kS, 1).value(), true);
  // In SQLite, joining text with NULL gives NULL, so IFNULL turns the missing reason into "-" and
  // keeps the status visible in the result.
  EXPECT_EQ(text(std::string("SELECT status || '/' || IFNULL(failure_reason,'-') FROM sessions WHERE id='") + kS + "'"),
            "Audio ready/-");
  // Cancelling does not give the number back. The next run gets 2, so a late result from run 1
  // cannot be taken for it.
  EXPECT_EQ(generation(kS), 1);
  // The run is already over, so a repeated cancel reports false and is not an error.
  EXPECT_EQ(sessions::cancel_transcription(*vault_, kS, 1).value(), false);

  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  EXPECT_EQ(sessions::fail_transcription(*vault_, kS, 2, "Engine stopped.").value(), true);
  // The reason is joined without IFNULL here: if it were missing, the whole text would be NULL and
  // the comparison would fail.
  EXPECT_EQ(text(std::string("SELECT status || '/' || failure_reason || '/' || interrupted FROM sessions WHERE id='") +
                 kS + "'"),
            "Transcription failed/Engine stopped./0");
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET deleted_at='t' WHERE id='") + kS + "'").has_value());
  EXPECT_EQ(sessions::cancel_transcription(*vault_, kS, 2).value(), false);
}

TEST_F(RunsTest, LiveTranscriptThenFailureKeepsNeedsReviewWithReason) {
  add_session(kS, "Audio ready");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  const auto live = commit(ds::TranscriptOrigin::Live, 12);
  ASSERT_TRUE(live.session.has_value());
  // A live commit stores a transcript but does not end the run, so the session still counts as
  // transcribing and a full commit may follow under the same generation.
  EXPECT_EQ(live.session->status, ds::SessionStatusLabel::Transcribing);
  // With a live transcript stored, failure leads to review instead of "Transcription failed", and
  // the reason is kept beside it.
  EXPECT_EQ(sessions::fail_transcription(*vault_, kS, 1, "Out of memory.").value(), true);
  EXPECT_EQ(text(std::string("SELECT status || '/' || failure_reason || '/' || interrupted FROM sessions WHERE id='") +
                 kS + "'"),
            "Needs review/Out of memory./0");
  // Needs review over a live transcript may be refined again.
  auto again = sessions::begin_transcription(*vault_, kS);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->generation, 2);
}

TEST_F(RunsTest, TwoWritersStartingTheSameRunExactlyOneWins) {
  add_session(kS, "Audio ready");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Both threads wait here, so that the two begins overlap as closely as possible. The barrier
    // is declared before the threads and so outlives them.
    std::barrier start(2);
    // The slots start as errors merely to have a value. Each thread writes its own slot, so the
    // array needs no lock.
    std::array<Result<sessions::TranscriptionRun>, 2> results{std::unexpected(WorkspaceError::internal("")),
                                                              std::unexpected(WorkspaceError::internal(""))};
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        results[w] = sessions::begin_transcription(*vault_, kS);
      });
    }
    // Destroying a jthread joins it, so both results are complete before they are read below.
    writers.clear();
    const int wins = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(wins, 1);
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error().message(), "Transcription is already running for this session.");
    const auto& winner = results[0] ? results[0] : results[1];
    // Cancelling puts the session back to "Audio ready", without which the next round would have
    // no winner.
    ASSERT_TRUE(sessions::cancel_transcription(*vault_, kS, winner->generation).value());
  }
  // Ten rounds with one winner each give 10, so the losing begins took no number.
  EXPECT_EQ(generation(kS), 10);
}

TEST_F(RunsTest, FullCommitStoresEverythingInOrderAndReadsBack) {
  add_session(kS, "Audio ready", "recorded", ",live_draft", ",'{}'");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  auto payload = make_payload(kS, 1, 20);
  // A replaced word must not carry the confidence of the word it replaced, or the commit is
  // refused. It is cleared before the replacement is set.
  payload.words[3].confidence.reset();
  payload.words[3].vocabulary = domain::vocabulary::VocabularyReplacement{"sir tra lean", "sertraline"};
  payload.words[3].text = "sertraline";
  auto committed = persist_transcript(*vault_, payload, ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  ASSERT_TRUE(committed->session.has_value());
  EXPECT_EQ(committed->session->status, ds::SessionStatusLabel::NeedsReview);
  // The session was added with a live draft, and the full commit has to clear it.
  EXPECT_FALSE(committed->session->live_draft_ready);
  EXPECT_TRUE(committed->session->transcript_ready);
  EXPECT_EQ(committed->session->transcript_revision, 1);
  // Line ordinals start at 1, while speakers, words and turns are counted from 0.
  EXPECT_EQ(count("SELECT MIN(ordinal) FROM transcript_lines"), 1);
  EXPECT_EQ(count("SELECT MIN(ordinal) FROM session_speakers"), 0);
  // The smallest and largest index are joined as text: 0 and 19 give "019", which reads as the
  // integer 19. A first index of 1 would give 119.
  EXPECT_EQ(count("SELECT MIN(word_index) || MAX(word_index) FROM transcript_words"), 19);
  EXPECT_EQ(count("SELECT MIN(turn_index) FROM transcript_turns"), 0);
  EXPECT_EQ(text("SELECT vocabulary_source FROM transcript_words WHERE word_index = 3"), "clinician");
  // The replacement as stored, byte for byte: its word's columns and its line's marks.
  EXPECT_EQ(text("SELECT vocabulary_original || '|' || vocabulary_term FROM transcript_words WHERE word_index = 3"),
            "sir tra lean|sertraline");
  // The offsets count from the start of the line: "word0 word1 word2 " is 3 × 6 = 18 characters
  // and "sertraline" has 10, so the mark runs from 18 up to, but not including, 28.
  EXPECT_EQ(text("SELECT vocabulary_marks FROM transcript_lines WHERE vocabulary_marks <> '[]'"),
            R"([{"source":"clinician","start":18,"end":28,"original":"sir tra lean","term":"sertraline"}])");
  EXPECT_EQ(count("SELECT attribution_policy_version FROM transcripts"), 12);

  const auto read = transcript();
  EXPECT_EQ(read.provenance.origin, ds::TranscriptOrigin::Full);
  EXPECT_EQ(read.provenance.asr_model_id, "asr");
  EXPECT_EQ(read.revision, 1);
  ASSERT_EQ(read.vocabulary_replacements.size(), 1u);
  EXPECT_EQ(read.vocabulary_replacements[0].word_index, 3u);
  EXPECT_EQ(read.vocabulary_replacements[0].replacement, "sertraline");
  std::size_t words = 0;
  // A line of k words holds k - 1 spaces, so spaces plus one per line must add up to the 20 words
  // committed.
  for (const auto& line : read.lines)
    words += static_cast<std::size_t>(std::count(line.text.begin(), line.text.end(), ' ')) + 1;
  EXPECT_EQ(words, 20u);
  EXPECT_EQ(sessions::get_transcript(*vault_, kS).value(), read);  // stable without a change
}

TEST_F(RunsTest, CommitRefusalsAndRunsThatNoLongerOwnTheSession) {
  add_session(kS, "Audio ready", "uploaded");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  auto payload = make_payload(kS, 1, 4);
  expect_refused(persist_transcript(*vault_, payload, ds::TranscriptOrigin::Live, std::nullopt),
                 WorkspaceErrorCode::Conflict, "Only a recording can publish a live transcript.");
  // make_payload gave this word a confidence of 0.9, which together with a replacement makes the
  // payload invalid.
  payload.words[0].vocabulary = domain::vocabulary::VocabularyReplacement{"sir tra lean", "sertraline"};
  expect_refused(persist_transcript(*vault_, payload, ds::TranscriptOrigin::Full, std::nullopt),
                 WorkspaceErrorCode::Validation,
                 "A vocabulary replacement cannot retain the original word's confidence.");

  // A new run replaced this one: nothing is written.
  ASSERT_TRUE(sessions::cancel_transcription(*vault_, kS, 1).value());
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  // The session is now at generation 2 while this payload says 1. Losing ownership is a successful
  // result without a session, not an error.
  auto stale = persist_transcript(*vault_, make_payload(kS, 1, 4), ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->session.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM transcripts"), 0);

  // A deleted session is not owned by any run any more, whatever its consent says.
  ASSERT_TRUE(exec("UPDATE sessions SET deleted_at='t'").has_value());
  auto deleted = persist_transcript(*vault_, make_payload(kS, 2, 4), ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_FALSE(deleted->session.has_value());
  // The session is brought back so that run 2 owns it again for the commit below.
  ASSERT_TRUE(exec("UPDATE sessions SET deleted_at=NULL").has_value());

  // With no transcript stored an empty full transcript is committed.
  auto empty = persist_transcript(*vault_, make_payload(kS, 2, 0), ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(empty.has_value() && empty->session.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM transcripts"), 1);
}

TEST_F(RunsTest, LiveThenFullRefinesAndKeepsTheClinicianEdits) {
  add_session(kS, "Audio ready");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  const auto live = commit(ds::TranscriptOrigin::Live, 20);
  EXPECT_EQ(live.session->status, ds::SessionStatusLabel::Transcribing);
  // A second live transcript never replaces a stored one.
  EXPECT_FALSE(commit(ds::TranscriptOrigin::Live, 3).session.has_value());

  // These edits stand for the clinician's: a renamed speaker with a role and colour, and new
  // wording for line-1 that leaves its speaker as it was.
  ASSERT_TRUE(
      exec(std::string(
               "UPDATE session_speakers SET name='Dr Lee', role='Therapist', color=30 WHERE speaker_id='speaker-1';"
               "INSERT INTO transcript_corrections(session_id,line_id,speaker_id,text,updated_at) VALUES ('") +
           kS + "','line-1',NULL,'Hello there.','t')")
          .has_value());
  // An empty full transcript is refused here because it would replace a stored live one. With
  // nothing stored it is accepted, as the previous test shows.
  expect_refused(persist_transcript(*vault_, make_payload(kS, 1, 0), ds::TranscriptOrigin::Full, std::nullopt),
                 WorkspaceErrorCode::Conflict, "Refinement found no words. Your live transcript is kept.");

  // The shift of 0.05 s moves the first word from 0–0.8 to 0.05–0.85, so the edits must be carried
  // over although no time matches exactly.
  const auto full = commit(ds::TranscriptOrigin::Full, 20, 0.05);
  ASSERT_TRUE(full.session.has_value());
  EXPECT_EQ(full.session->status, ds::SessionStatusLabel::NeedsReview);
  // The live commit made revision 1 and the refinement makes 2. The refused commits in between
  // count for nothing.
  EXPECT_EQ(full.session->transcript_revision, 2);
  ASSERT_FALSE(full.session->speakers.empty());
  EXPECT_EQ(full.session->speakers[0],
            (ds::SessionSpeakerRecord{"speaker-1", "Dr Lee", ds::SpeakerRole::Therapist, 30}));
  const auto read = transcript();
  EXPECT_EQ(read.provenance.origin, ds::TranscriptOrigin::Full);
  ASSERT_FALSE(read.lines.empty());
  // The corrected line keeps its id, which the correction refers to, and its wording. The next
  // line has no correction and takes an id from the refinement.
  EXPECT_EQ(read.lines[0].id, "line-1");
  EXPECT_EQ(read.lines[0].text, "Hello there.");
  EXPECT_TRUE(read.lines[0].text_corrected);
  EXPECT_EQ(read.lines[1].id, "refined-1");
}

// The last word's end is not a number, which its NOT NULL column refuses after every other
// word was written: the refinement is rolled back and the live transcript with the
// clinician's correction stays as it was, and readable.
TEST_F(RunsTest, CommitFailingOnItsLastWordLeavesThePreviousTranscript) {
  add_session(kS, "Audio ready");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  commit(ds::TranscriptOrigin::Live, 30);
  ASSERT_TRUE(
      exec(std::string("INSERT INTO transcript_corrections(session_id,line_id,speaker_id,text,updated_at) VALUES ('") +
           kS + "','line-2',NULL,'Kept wording.','t')")
          .has_value());
  // Both snapshots are taken after the correction is added, so comparing with them also proves
  // that the correction survived.
  const auto before = transcript();
  const auto session_before = sessions::get_session(*vault_, kS).value();

  auto payload = make_payload(kS, 1, 40, 5, 0.05);
  // SQLite stores a NaN as NULL, which is how a bad number turns into a NOT NULL violation.
  payload.words.back().end = std::nan("");
  expect_refused(persist_transcript(*vault_, payload, ds::TranscriptOrigin::Full, std::nullopt),
                 WorkspaceErrorCode::VaultError, std::string(core::ipc::kDatabaseFailureMessage));
  EXPECT_EQ(transcript(), before);
  EXPECT_EQ(sessions::get_session(*vault_, kS).value(), session_before);
  EXPECT_EQ(count("SELECT count(*) FROM transcript_words"), 30);

  // The vault stays usable and the same run can still commit.
  payload.words.back().end = payload.words.back().start + 0.5;
  auto committed = persist_transcript(*vault_, payload, ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(committed.has_value() && committed->session.has_value());
  // The 40 refined words replace the 30 live ones and are not added to them.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_words"), 40);
}

// Counts down the word inserts still to let through. It is a global because the hook below is a
// plain C callback, and it is set in the child process alone.
int kill_after_words = 0;
// SQLite calls this for each row changed in a rowid table. SIGKILL cannot be caught, so no
// destructor, rollback or close runs, just as in a real kill.
void kill_mid_commit(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::string_view(table) == "transcript_words" && --kill_after_words == 0) ::raise(SIGKILL);
}

// A process killed half-way through writing a two-hour refinement: after reopening, the
// previous transcript is intact and readable, and the run can commit again.
TEST_F(RunsTest, ProcessKilledMidCommitLeavesThePreviousTranscript) {
  add_session(kS, "Audio ready");
  ASSERT_TRUE(sessions::begin_transcription(*vault_, kS).has_value());
  commit(ds::TranscriptOrigin::Live, 200);
  const auto before = transcript();
  // An open SQLite connection must not be carried across fork, so the parent closes the vault
  // first and the child opens its own.
  vault_.reset();

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto vault = make_vault();
    // The child leaves through _exit so that it does not run on into the rest of the test program.
    // Code 2 means the vault did not open, and 3 that the commit returned without being killed.
    if (!open_for_test(*vault, fixed_key(1), test_owner())) ::_exit(2);
    {
      // The lock is held for this block alone, to reach the connection and install the hook, and
      // is released before the commit starts.
      auto locked = VaultLocks::state(*vault).lock();
      // The kill comes at the 15,000th of 20,000 word inserts, well inside the commit.
      kill_after_words = 15'000;
      sqlite3_update_hook(std::get<VaultOpen>(*locked.guard).connection->handle(), kill_mid_commit, nullptr);
    }
    (void)persist_transcript(*vault, make_payload(kS, 1, 20'000, 12, 0.05), ds::TranscriptOrigin::Full, std::nullopt);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  vault_ = make_vault();
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(transcript(), before);
  EXPECT_EQ(text(std::string("SELECT status FROM sessions WHERE id='") + kS + "'"), "Transcribing");
  // Just the 200 live words are there; none of the rows the child had inserted may show after
  // reopening.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_words"), 200);
  auto committed =
      persist_transcript(*vault_, make_payload(kS, 1, 300, 12, 0.05), ds::TranscriptOrigin::Full, std::nullopt);
  ASSERT_TRUE(committed.has_value() && committed->session.has_value())
      << (committed ? "" : committed.error().message());
}

}  // namespace
}  // namespace talvorin::vault::testing
