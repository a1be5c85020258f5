// SummaryService on a real encrypted workspace with the real job table and the scripted engine
// worker: drafts from a transcript and from a recap, answers the checks refuse, a fault seen in
// the live preview, a slow draft stopped by cancel, lock and consent withdrawal, retry and
// resume, and a stored draft finalised, amended and finalised again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/summary/summary_service.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/notes/summary.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::summary {
namespace {

using nlohmann::json;
using ondevice::engine::testing::eventually;
using ondevice::engine::testing::frame;
using ondevice::engine::testing::runs_script;
using ondevice::engine::testing::StandIn;
using ondevice::engine::testing::step;
namespace ds = domain::notes::summary;

// Both session ids are fixed, so a test that calls build() several times goes on working with the
// same stored session. kSession holds the recorded transcript and kNotes the written recap.
constexpr const char* kSession = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr const char* kNotes = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Counts bytes: the scripted worker answers the prompt's byte count ("$payloadBytes").
class ByteTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  // The size is in bytes, not characters, and has to match the worker's own figure for the same
  // prompt. A scripted count of 1 against this tokenizer makes the draft fail in the table of
  // refused answers below.
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size(); }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size(); }
};

// Counts every prompt as the same number of tokens.
class FixedTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  // The prompt's text is ignored, so a test can sit exactly on the budget's edge (47616 against
  // 47617) without building a transcript of that length.
  explicit FixedTokenizer(std::size_t tokens) : tokens_(tokens) {}
  Result<std::size_t> count(std::string_view) const override { return tokens_; }
  Result<std::size_t> count_text(std::string_view) const override { return tokens_; }

 private:
  std::size_t tokens_;
};

// An index that hears every notice and refuses the ones the test asks it to.
class Knowledge final : public knowledge::KnowledgeChanges {
 public:
  explicit Knowledge(bool refuse) : refuse_(refuse) {}
  Status client_state_changed(std::string_view) override { return heard(); }
  Status session_removed(std::string_view) override { return heard(); }
  Status source_changed(std::string_view id) override {
    // The id is noted before the refusal is decided, so a refused notice still appears in sources.
    // The index test expects the same single entry in its heard and refused rounds.
    sources.emplace_back(id);
    return heard();
  }
  Status roster_metadata_changed(std::string_view) override { return heard(); }
  std::vector<std::string> sources;

 private:
  // All four notices answer through here, so one flag decides for the whole index. An empty Status
  // is success.
  Status heard() const {
    if (refuse_) return std::unexpected(WorkspaceError::internal("The index is unavailable."));
    return {};
  }
  bool refuse_;
};

// The scripts below put this step in front of each generation, also when one worker script serves
// several generations in a row.
json loaded() { return step({frame("summaryModelLoaded")}); }

// prompt_tokens is json so that it can be either the placeholder string, which the worker replaces
// with the prompt's byte count, or a plain number. The number has to equal what the test's
// tokenizer counts, or the draft fails. token_limit sets the flag alone and does not shorten text:
// a caller that wants a cut-off answer passes text that is already cut.
json summary_text(const std::string& text, json prompt_tokens = "$payloadBytes", bool token_limit = false) {
  return frame("summaryText", {{"text", text},
                               {"promptTokens", prompt_tokens},
                               {"generatedTokens", 40},
                               {"prefillMs", 3},
                               {"decodeMs", 4},
                               {"loadMs", 5},
                               {"grammarSetupMs", 1},
                               {"firstTokenMs", 6},
                               {"cacheLimitBytes", 0},
                               {"reachedTokenLimit", token_limit}});
}

json progress(const char* stage, int completed, int total) {
  return frame("progress", {{"stage", stage}, {"completedTokens", completed}, {"totalTokens", total}});
}

// The text is the JSON as written so far, so it may stop inside a string, as the previews in
// drafting() and slow() do.
json preview(const std::string& text) { return frame("summaryPreview", {{"text", text}}); }

// This draft passes the checks, and small departures from it do not: its statements end with a
// full stop, its cites L1 and L2 are lines the prompt offers, and all four sections are present
// even where they are empty. Tests look for its first sentence in what was stored, so changing
// that wording means changing them too.
const std::string kSoapDraft =
    R"({"kind":"draft","subjective":[{"text":"The client slept badly this week.","cite":["L1"]}],)"
    R"("objective":[],"assessment":[],"plan":[{"text":"Keep a sleep diary.","cite":["L2"]}]})";

// The generation's answer: progress, a preview, then the final frames given.
json drafting(std::vector<json> last) {
  // The preview is the opening of kSoapDraft, cut inside the first statement. It is sent before
  // whatever final frames are given, even an answer of another kind, so it must not trip the
  // preview's own checks: a fault there would stop the run before the final answer is judged.
  std::vector<json> frames{progress("reading_conversation", 5, 10),
                           preview(R"({"kind":"draft","subjective":[{"text":"The client slept)")};
  // last is the function's own copy, so its frames can be moved out without touching the caller's.
  for (auto& f : last) frames.push_back(std::move(f));
  return step(std::move(frames));
}

// A generation that never ends: the worker shows a preview and keeps writing.
json slow() {
  // No final frame follows, so a run on this step ends when something outside the worker stops it.
  // Its progress frame carries a stage without token counts.
  return step(
      {frame("progress", {{"stage", "writing_draft"}}), preview(R"({"kind":"draft","subjective":[{"text":"Sle)")});
}

class SummaryServiceTest : public vault::testing::TranscriptsTest {
 protected:
  // HOME is changed for the whole process, so paths resolved from it land in the temporary folder
  // and not in the home of whoever runs the tests.
  void SetUp() override {
    TranscriptsTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // A run still works on the vault and the worker, so it has to be over before the base class
    // takes the workspace down. service_ is null when a test stopped before build().
    if (service_) {
      EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
    }
    TranscriptsTest::TearDown();
  }

  // May be called several times in one test. The scripted worker, coordinator and service are
  // replaced, while the vault, the job table, the events and client_ stay. Replacing stand_in_
  // destroys the previous worker, so a caller that started a draft first waits until running() is
  // 0.
  void build(const json& engine_script, std::optional<std::size_t> fixed_tokens = std::nullopt,
             std::shared_ptr<knowledge::KnowledgeChanges> knowledge = nullptr) {
    stand_in_.emplace(engine_script);
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    // Nothing here installs a model in the models folder, so the summary capability is marked
    // ready by hand before the service is made.
    coordinator_->state().mark_ready(domain::speech::ModelCapability::Summary);
    // The callback keeps its own copy of fixed_tokens because the service can call it after
    // build() has returned. It ignores its argument, so no tokenizer file is needed.
    service_ = SummaryService::create({vault_, coordinator_, jobs_, knowledge, [fixed_tokens](const std::string&) {
                                         // Declared as the base type so that both branches can
                                         // assign to it and the Result below gets exactly the
                                         // pointer type it holds.
                                         std::shared_ptr<const language_model::LanguageModelTokenizer> tokenizer;
                                         if (fixed_tokens) {
                                           tokenizer = std::make_shared<FixedTokenizer>(*fixed_tokens);
                                         } else {
                                           tokenizer = std::make_shared<ByteTokenizer>();
                                         }
                                         return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                             tokenizer);
                                       }});
  }

  // A recorded session with a reviewed transcript of 20 words; its second speaker is the client.
  void transcript_session() {
    // The order matters: the session row comes first, then the transcription is begun, then its
    // transcript is stored, and the speakers can be read after that. A failed ASSERT leaves this
    // helper but not the test that called it, so client_ may still be empty afterwards.
    add_session(kSession, "Audio ready", "recorded");
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, kSession).has_value());
    auto committed = vault::sessions::persist_transcript(*vault_, vault::testing::make_payload(kSession, 1, 20),
                                                         domain::session::TranscriptOrigin::Full, std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    // Descending order with a limit of one picks the highest speaker id. The same id gets the
    // Client role below and is what start() sends.
    client_ = text(std::string("SELECT speaker_id FROM session_speakers WHERE session_id='") + kSession +
                   "' ORDER BY speaker_id DESC LIMIT 1");
    ASSERT_TRUE(exec("UPDATE session_speakers SET role='Client' WHERE speaker_id='" + client_ + "'").has_value());
  }

  void notes_session() {
    add_session(kNotes, "Notes draft", "notes");
    // The save is given the session's revision, so it is read from the row just added and not
    // assumed to be some starting number.
    const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kNotes + "'");
    ASSERT_TRUE(
        vault::notes::summary::save_clinician_notes(*vault_, {kNotes, "Slept badly. Work was hard.", revision}));
  }

  // Needs transcript_session() first, because client_ is empty until then. A recap has no speaker,
  // so its test calls start_owned itself.
  Result<JobRecord> start() { return service_->start_owned({kSession, client_, "soap"}); }

  // If the job has vanished from the table, the caller gets a default record, so its own
  // expectations fail and no empty result is dereferenced.
  workflow::jobs::JobRecord ended(const std::string& job_id) {
    EXPECT_TRUE(eventually([&] {
      auto record = jobs_->get(job_id);
      return record && domain::speech::is_terminal(record->status);
    })) << "the job did not end";
    return jobs_->get(job_id).value_or(workflow::jobs::JobRecord{});
  }

  // Read straight from the session's row, so the check does not depend on what the service
  // believes is running.
  bool summary_active(const char* session) {
    return count(std::string("SELECT summary_active FROM sessions WHERE id='") + session + "'") != 0;
  }

  // This is what the vault holds. service_->view() differs in that it also shows a draft still
  // being written, as Streaming. A failed read is reported here and answered with a default state,
  // so the test goes on.
  ds::SummaryState stored(const char* session) {
    auto state = vault::notes::summary::get_summary(*vault_, session);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().message());
    return state.value_or(ds::SummaryState{});
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  // Built from events_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  // Optional because build() makes the worker, and makes it anew on later calls. Being declared
  // before coordinator_ and service_, it is destroyed after them.
  std::optional<StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<SummaryService> service_;
  // Empty until transcript_session() has run. The tests that loop use this as their sign that the
  // session already exists, since adding the same id twice is not wanted.
  std::string client_;
};

TEST_F(SummaryServiceTest, ADraftFromATranscriptIsCheckedStoredShownAndItsTokenizerReleased) {
  build(runs_script({{loaded(), drafting({summary_text(kSoapDraft)})}}));
  transcript_session();
  auto started = start();
  // The streamed message is evaluated when the assertion fails and not otherwise, so error() is
  // not touched on a result that holds a value.
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->label, "Create summary");
  EXPECT_EQ(started->summary_client_speaker_id, std::optional<std::string>(client_));

  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.error.value_or("");
  EXPECT_EQ(job.detail, "Draft ready for review.");
  EXPECT_FALSE(summary_active(kSession));
  auto view = service_->view(kSession);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_EQ(view->kind, ds::SummaryState::Kind::Draft);
  EXPECT_EQ(view->draft->source_kind, ds::SummarySourceKind::Transcript);
  const std::string shown = ds::to_json_text(view->draft->document);
  EXPECT_NE(shown.find("The client slept badly this week."), std::string::npos) << shown;
  // The provenance is read from the table as raw JSON, so the test pins the stored form. A change
  // of prompt version or seed has to be made here as well.
  const auto provenance =
      json::parse(text(std::string("SELECT provenance FROM session_summaries WHERE session_id='") + kSession + "'"));
  EXPECT_EQ(provenance.at("promptVersion"), 21);
  EXPECT_EQ(provenance.at("modelId"), "summary-model");
  EXPECT_EQ(provenance.at("seed"), 42);

  // Lock and sign-out release the workspace: the tokenizer goes with it.
  EXPECT_TRUE(service_->holds_tokenizer());
  service_->release_workspace();
  EXPECT_FALSE(service_->holds_tokenizer());
}

TEST_F(SummaryServiceTest, AStoredDraftIsHeardByTheIndexAndARefusedNoticeDoesNotFailIt) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "heard");
    // A new index for each round, so its list starts empty and the comparison below proves exactly
    // one notice per draft.
    auto knowledge = std::make_shared<Knowledge>(refuse);
    build(runs_script({{loaded(), drafting({summary_text(kSoapDraft)})}}), std::nullopt, knowledge);
    // The workspace is shared by both rounds, so the session is made in the first, and the second
    // drafts over the summary already stored.
    if (client_.empty()) transcript_session();
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const auto job = ended(started->id);
    EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.error.value_or("");
    EXPECT_EQ(knowledge->sources, std::vector<std::string>{kSession});
    EXPECT_EQ(stored(kSession).kind, ds::SummaryState::Kind::Draft);
    // The next round's build() replaces the worker and the service, so the run must have left them
    // first.
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
}

TEST_F(SummaryServiceTest, APromptOfTheWholeBudgetIsDraftedAndOneTokenMoreIsRefusedWithoutAJob) {
  // With 47617 tokens the start is refused before a job exists, so this script's answer is not
  // used. The second build counts 47616 and its worker reports the same number, which keeps the
  // two counts equal.
  build(runs_script({{loaded(), drafting({summary_text(kSoapDraft, 47616)})}}), 47617);
  transcript_session();
  auto refused = start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "This session is too long to draft on this computer.");
  // A refusal must leave no trace: no listed job, and no mark on the session that would stand in
  // the way of the start that follows.
  EXPECT_TRUE(jobs_->list().empty());
  EXPECT_FALSE(summary_active(kSession));

  build(runs_script({{loaded(), drafting({summary_text(kSoapDraft, 47616)})}}), 47616);
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
}

TEST_F(SummaryServiceTest, AnswersTheChecksRefuseFailTheJobWithTheirSentence) {
  struct Case {
    const char* name;
    json answer;
    const char* message;
  };
  // Used by two cases below with the same text. Only the token-limit flag differs, and it alone
  // decides whether the message speaks of the length limit or of incomplete sections.
  const std::string truncated = R"({"kind":"draft","subjective":[{"text":"The client slept)";
  // Most answers here differ from a good draft in one respect, so the expected sentence points to
  // one check. The miscounted case carries the good draft itself and fails on its count of 1, and
  // the statement without its end is complete JSON that lacks just the full stop.
  const Case kCases[] = {
      {"not JSON", drafting({summary_text(R"({"kind":"draft",,})")}),
       "The draft returned an unexpected format. Try again."},
      {"a source the prompt did not offer",
       drafting({summary_text(R"({"kind":"draft","subjective":[{"text":"Slept badly.","cite":["L99"]}],)"
                              R"("objective":[],"assessment":[],"plan":[]})")}),
       "The draft cited a source that was not in this session. Try again."},
      {"cut off at the token limit", drafting({summary_text(truncated, "$payloadBytes", true)}),
       "The draft reached its length limit before finishing. Try again."},
      {"cut off before it", drafting({summary_text(truncated)}),
       "The draft ended before all sections were complete. Try again."},
      {"a statement without its end",
       drafting({summary_text(R"({"kind":"draft","subjective":[{"text":"The client slept","cite":[]}],)"
                              R"("objective":[],"assessment":[],"plan":[]})")}),
       "The draft stopped mid-sentence. Try again."},
      {"the worker counted the prompt otherwise", drafting({summary_text(kSoapDraft, 1)}),
       "Couldn't create a draft. Try again."},
      {"the worker refused", step({frame("summaryError", {{"code", "memoryLimit"}})}),
       "There isn't enough memory to create this draft. Close other apps and try again."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new worker and service on the same workspace. That works because a failed
    // run stores nothing and releases the session, which the end of the loop checks.
    build(runs_script({{loaded(), c.answer}}));
    if (client_.empty()) transcript_session();
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const auto job = ended(started->id);
    EXPECT_EQ(job.status, workflow::jobs::JobStatus::Failed);
    EXPECT_EQ(job.error, std::optional<std::string>(c.message));
    EXPECT_TRUE(job.retryable);
    EXPECT_FALSE(summary_active(kSession)) << "a failed run releases its session";
    EXPECT_EQ(stored(kSession).kind, ds::SummaryState::Kind::Empty);
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
}

TEST_F(SummaryServiceTest, AFaultInThePreviewStopsTheWorkerAndFailsWithIt) {
  // The preview repeats a sentence; the worker would go on writing for ever.
  const std::string repeating = R"({"kind":"draft","subjective":[{"text":"The client slept badly all week."},)"
                                R"({"text":"The client slept badly all week."}]})";
  // The script sends no final answer, so the job can fail with this sentence only if the preview
  // itself is judged while the worker is still busy.
  build(runs_script({{loaded(), step({preview(repeating)})}}));
  transcript_session();
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Failed);
  EXPECT_EQ(job.error, std::optional<std::string>("Drafting stopped because the text began repeating. Try again."));
  EXPECT_FALSE(summary_active(kSession));
}

TEST_F(SummaryServiceTest, ASlowDraftShowsItsPreviewAndStopsOnCancelLockOrConsentWithdrawal) {
  enum class Stop { Cancel, Lock, Consent };
  struct Case {
    const char* name;
    Stop stop;
    workflow::jobs::JobStatus status;
  };
  const Case kCases[] = {
      {"cancel", Stop::Cancel, workflow::jobs::JobStatus::Cancelled},
      {"lock", Stop::Lock, workflow::jobs::JobStatus::Paused},
      {"consent withdrawn", Stop::Consent, workflow::jobs::JobStatus::Cancelled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    build(runs_script({{loaded(), slow()}}));
    if (client_.empty()) transcript_session();
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Waiting for a visible document makes sure the stop below meets a generation under way and
    // not a model still loading. Streaming alone is not enough, as the document may not be there
    // yet.
    ASSERT_TRUE(eventually([&] {
      auto view = service_->view(kSession);
      return view && view->kind == ds::SummaryState::Kind::Streaming && view->document.has_value();
    })) << "the preview was not shown";
    EXPECT_EQ(jobs_->get(started->id)->summary_stage, domain::speech::SummaryStage::WritingDraft);
    // The first draft still holds the session, so the second start must be turned away without
    // disturbing it. The first run is then stopped below as if nothing had happened.
    auto second = start();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "A summary is already being created for this session.");
    EXPECT_EQ(jobs_->list().size(), 1u) << "a refused start lists no job";

    // Cancel goes through the service, while lock and consent withdrawal reach the job table
    // directly, so in those two cases the service has to learn of the stop from its job.
    switch (c.stop) {
      case Stop::Cancel:
        ASSERT_TRUE(service_->cancel(started->id).has_value());
        break;
      case Stop::Lock:
        jobs_->pause_workspace();
        break;
      case Stop::Consent:
        jobs_->cancel_clinical_session(kSession);
        break;
    }
    // The run leaves the service's table just before its job shows how it ended, and the jobs' run
    // registry after that: a cancel does not wait for it, and clearing the workspace refuses until then.
    EXPECT_TRUE(eventually([&] {
      // All three conditions are needed: the service's table, the job's status and the run
      // registry change at different moments, and the checks and the clearing below rely on each
      // of them.
      const auto record = jobs_->get(started->id);
      return service_->running() == 0 && record && record->status != workflow::jobs::JobStatus::Running &&
             !jobs_->any_workspace_run();
    }));
    const auto job = jobs_->get(started->id).value();
    EXPECT_EQ(job.status, c.status);
    if (c.stop == Stop::Cancel) {
      EXPECT_EQ(job.detail, "Summary creation cancelled.");
    }
    EXPECT_FALSE(summary_active(kSession)) << "the stopped run released its session";
    EXPECT_EQ(service_->view(kSession)->kind, ds::SummaryState::Kind::Empty);
    // The lock is lifted again before the workspace is cleared for the next round. The handles
    // returned are not passed to the service, so the paused draft is not taken up again here.
    if (c.stop == Stop::Lock) {
      ASSERT_TRUE(jobs_->resume_workspace().has_value());
    }
    EXPECT_EQ(service_->cancel("aaaaaaaa-0000-4000-8000-0000000000ff").error().message(),
              "This job is no longer listed.");
    // An empty job table lets the next round expect exactly one listed job.
    ASSERT_TRUE(jobs_->clear_workspace().has_value());
  }
}

// The script's first list serves three generations in turn: the refused answer, the good one for
// the retry, and the hanging one that the lock stops. The second list serves the run resumed after
// the unlock. A further generation added to the test needs its own loaded() and answer at the
// matching place.
TEST_F(SummaryServiceTest, AFailedDraftIsTriedAgainAndALockedOneResumesAfterTheUnlock) {
  // One worker: a refused answer, then a good one; a second worker hangs, a third answers.
  build(runs_script({{loaded(), drafting({summary_text(R"({"kind":"draft",,})")}), loaded(),
                      drafting({summary_text(kSoapDraft)}), loaded(), slow()},
                     {loaded(), drafting({summary_text(kSoapDraft)})}}));
  transcript_session();
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Failed);

  // The second argument is the status the caller takes the job to have. Paused is refused although
  // the job did fail, and Failed is refused further down once the retry has completed. The refused
  // call must not use up an answer from the script.
  EXPECT_EQ(service_->restart_job(started->id, workflow::jobs::JobStatus::Paused).error().message(),
            "Only a draft that failed can be tried again.");
  auto retried = service_->restart_job(started->id, workflow::jobs::JobStatus::Failed);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // A retry runs under the same job id, so the first record's id is still the one to wait for.
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(service_->restart_job(started->id, workflow::jobs::JobStatus::Failed).error().message(),
            "Only a draft that failed can be tried again.");

  // Starting over the stored draft replaces it; the lock pauses that run and the unlock resumes it.
  auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Its preview shows the hanging generation has begun.
  ASSERT_TRUE(eventually([&] {
    auto view = service_->view(kSession);
    return view && view->kind == ds::SummaryState::Kind::Streaming && view->document.has_value();
  }));
  jobs_->pause_workspace();
  // Checked without waiting: the job must already read Paused when pause_workspace() returns.
  EXPECT_EQ(jobs_->get(again->id)->status, workflow::jobs::JobStatus::Paused);
  auto handles = jobs_->resume_workspace();
  ASSERT_TRUE(handles.has_value());
  // Resuming takes two steps. The job table hands back the handles of what it paused, and the
  // service then needs them to run the draft again under its old id.
  service_->resume_after_unlock(*handles);
  const auto resumed = ended(again->id);
  EXPECT_EQ(resumed.status, workflow::jobs::JobStatus::Completed)
      << resumed.detail << " " << resumed.error.value_or("");
  EXPECT_EQ(stored(kSession).kind, ds::SummaryState::Kind::Draft);
}

TEST_F(SummaryServiceTest, ARecapDraftAndAFindingOfNothingRelevant) {
  // The preview begins like a draft, yet the final text says there is nothing relevant. The final
  // text decides the outcome.
  build(runs_script({{loaded(), drafting({summary_text(R"({"kind":"noRelevantInformation"})")})}}));
  notes_session();
  auto started = service_->start_owned({kNotes, std::nullopt, "soap"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->label, "Draft note from recap");
  const auto job = ended(started->id);
  // Finding nothing is a result and not a fault, so the job completes and the detail line tells
  // the user why there is no summary.
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.error.value_or("");
  EXPECT_EQ(job.detail, "No relevant therapy-session information was found. No summary was created.");
  const auto state = stored(kNotes);
  EXPECT_EQ(state.kind, ds::SummaryState::Kind::NoRelevantInformation);
  // There is no draft to ask in this state, so the source is read from the state itself.
  EXPECT_EQ(state.source_kind, ds::SummarySourceKind::ClinicianRecap);
}

TEST_F(SummaryServiceTest, AFinalisedDraftAmendedAndFinalisedAgainKeepsBothVersions) {
  build(runs_script({{loaded(), drafting({summary_text(kSoapDraft)})}}));
  transcript_session();
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);

  // Read again before each finalise or amend, because these calls are given the revision now
  // stored and an earlier one may be out of date by then. Without a draft it yields a default
  // view's revision.
  const auto revision = [&] { return stored(kSession).draft.value_or(ds::SummaryView{}).revision; };
  auto first = vault::notes::versions::finalise_note(*vault_, {kSession, revision()});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto amended = vault::notes::versions::amend_note(*vault_, {kSession, revision()});
  ASSERT_TRUE(amended.has_value()) << amended.error().message();
  auto view = stored(kSession).draft.value();
  // The document is saved back unchanged, so the second version still contains the sentence looked
  // for below.
  auto edited = view.document;
  ASSERT_TRUE(vault::notes::summary::save_summary_edits(*vault_, {kSession, edited, view.revision}).has_value());
  auto second = vault::notes::versions::finalise_note(*vault_, {kSession, revision()});
  ASSERT_TRUE(second.has_value()) << second.error().message();

  auto versions = vault::notes::versions::list_note_versions(*vault_, kSession);
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 2u);
  // The newest version comes first in the list, so index 0 is version 2.
  EXPECT_EQ(versions->at(0).version, 2);
  EXPECT_EQ(versions->at(1).version, 1);
  // Both versions are read back by number, which shows that finalising again added a version and
  // did not overwrite the first.
  for (std::int64_t version : {1, 2}) {
    auto read = vault::notes::versions::get_note_version(*vault_, {kSession, version});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_NE(ds::to_json_text(read->document).find("The client slept badly this week."), std::string::npos);
  }
}

}  // namespace
}  // namespace talvorin::services::summary
