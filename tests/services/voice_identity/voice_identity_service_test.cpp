// The voice identity service on a real encrypted workspace: a recorded session with its stored
// audio (a real AAC stream) and a three-speaker transcript, the real job table, and a scripted
// embedder at the engine seam that answers each window with a chosen voice. Covers the voice
// check after a transcript (match, no match, ambiguous, nothing to compare with, no
// calibration, the session changed or stopped mid-check) and the session review: assigning
// speakers, confirming and declining the client's voice.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/audio/native_pcm.hpp"
#include "domain/voice/policy.hpp"
#include "services/voice_identity/voice_identity_service.hpp"
#include "tests/core/audio/adts_stream.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/voice_vectors.hpp"
#include "tests/vault/recording/recording_fixture.hpp"
#include "vault/recording/media.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::services::voice_identity {
namespace {

namespace tv = talvorin::testing::voice;
using ondevice::engine::testing::eventually;

// The enrolment and the service both use this fingerprint, so that the stored voice and the
// windows count as products of the same model.
const std::string kModel(dv::kCalibratedFingerprint);
constexpr int kSeconds = 90;
constexpr std::uint32_t kRate = 16'000;

// Which speaker a window of the scripted session belongs to, by where it starts.
enum class Track { A, B, C };
// Looks only at the window's start, in samples at 16 kHz: up to 159,999 is A, from 160,000 (10 s)
// B, from 1,200,000 (75 s) C. The borders follow the turns that transcribed_session() writes, so
// the two must change together.
Track track_at(std::uint32_t start) {
  if (start < 10 * kRate) return Track::A;
  if (start < 75 * kRate) return Track::B;
  return Track::C;
}

// The engine seam: each window gets the voice `voice_of` names for its track; `hold` keeps a
// request waiting until the test lets it go or the run is cancelled.
class ScriptedEmbedder final : public VoiceEmbedder {
 public:
  // Must be set before a run reaches embed(), which calls it on the run's own thread.
  std::function<dv::VoiceVector(Track)> voice_of;
  // A test sets it directly before it starts a run; while a run is waiting, only release() may
  // change it, since that takes the lock and wakes the waiter.
  bool hold = false;

  // Counts the request, waits if held, and then answers every window by its track. The lock is
  // given up before voice_of is called, so calls() and held() stay usable meanwhile.
  Result<std::vector<dv::VoiceVector>> embed(const std::vector<WindowAudio>& windows, EmbedUse, std::stop_token cancel,
                                             const EmbedProgress& progress) override {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      waiting_ = hold;
      changed_.notify_all();
      // Ends when the hold is lifted or the run is cancelled, so a cancelled run gets out without
      // anybody calling release().
      changed_.wait(lock, cancel, [&] { return !hold; });
      waiting_ = false;
    }
    // Looked at after the wait, so a stop wins even when the hold was lifted at the same time.
    if (cancel.stop_requested()) return std::unexpected(check_stopped());
    if (progress.running) progress.running();
    std::vector<dv::VoiceVector> out;
    for (const auto& window : windows) {
      // The audio handed over must be exactly as long as the span it claims to cover.
      EXPECT_EQ(window.samples.size(), window.span.length());
      out.push_back(voice_of(track_at(window.span.start)));
    }
    return out;
  }
  // Counts requests, not windows: one call with several windows adds one.
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True only while a request is inside the wait, which lets a test act knowing that a run is
  // under way and cannot finish.
  bool held() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // The plain condition variable has no wait that takes a stop token; this one does.
  std::condition_variable_any changed_;
  int calls_ = 0;
  bool waiting_ = false;
};

// A test enrols the clinician if it needs to, calls build(), makes a session with
// transcribed_session(), and starts a check with committed() or enqueue(). The check runs in the
// background, so its outcome is read after ended_job() has seen both the job and the run end.
class VoiceIdentityServiceTest : public vault::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    jobs_ = workflow::jobs::JobManager::create(std::make_shared<workflow::events::WorkspaceEvents>());
    embedder_ = std::make_shared<ScriptedEmbedder>();
    // The default voice, number 99, is not the enrolled one, so without a script of its own a test
    // gets no match.
    embedder_->voice_of = [](Track) { return tv::unit_vector(99); };
  }
  void TearDown() override {
    if (service_) {
      // A run still uses the vault and this fixture's callback, so all of them have to end before
      // the base class takes the workspace down.
      EXPECT_TRUE(eventually([&] { return service_->live_runs() == 0; }));
    }
    RecordingTest::TearDown();
  }

  void build(bool calibrated = true) {
    // The callback stands in for the part that is told when a session's speakers changed. It can
    // come from a run's thread, hence the lock.
    VoiceIdentityService::Parts parts{vault_, jobs_, embedder_, kModel, [this](std::string_view session) -> Status {
                                        std::lock_guard lock(told_mutex_);
                                        told_.emplace_back(session);
                                        return {};
                                      }};
    // The calibrated form can fail, and value() then ends the test; the uncalibrated one builds
    // directly.
    service_ = calibrated ? VoiceIdentityService::calibrated(parts).value() : VoiceIdentityService::uncalibrated(parts);
  }

  // The clinician's enrolled voice; its centroid is what a matching window sounds like.
  dv::VoiceVector enroll() {
    auto saved = vault::voice::save_therapist_enrollment(*vault_, tv::therapist_write(kModel, std::nullopt, 7), kModel,
                                                         vault_->close_generation(), {});
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message());
    const auto a = tv::unit_vector(7);
    const auto b = tv::unit_vector(8);
    // The centroid is worked out here from vectors 7 and 8, not read back from the vault, so these
    // numbers must stay in step with what therapist_write makes from its 7.
    const dv::VoiceVector* both[] = {&a, &b};
    return dv::VoiceVector::centroid(both).value();
  }

  // A recorded session of 90 s whose transcript has three speakers: A for 10 s, B (long enough
  // to offer as the client) until 75 s, C to the end.
  std::string transcribed_session() {
    const auto stream = talvorin::testing::real_aac(audio_.path(), kSeconds);
    EXPECT_FALSE(stream.empty());
    const auto session = start_session();
    auto writer = vault::recording::RecordingWriter::create(vault_, session).value();
    writer.set_encoder_delay_frames(1024);
    // The length is given in frames at 48 kHz: 90 s times 48,000 is 4,320,000.
    EXPECT_TRUE(writer.append(stream, static_cast<std::uint64_t>(kSeconds) * 48000).has_value());
    EXPECT_TRUE(std::move(writer).finish().has_value());
    EXPECT_TRUE(vault::recording::finish_recording_media(vault_, session, std::nullopt, std::nullopt).has_value());
    // The transcript's rows are written directly, since no speech engine runs here; the ids are
    // derived from the session's, so several sessions can live in one workspace.
    std::string sql = "UPDATE sessions SET status='Transcript ready' WHERE id='" + session +
                      "';"
                      "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
                      "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,"
                      "updated_at) VALUES ('t-" +
                      session + "','" + session + "','full','1','a','1','d','1','cpu',1,'t','t');";
    // One turn and one line per speaker. A's line holds repeated blanks and a tab on purpose, for
    // the check of the quote shown in the review.
    const struct {
      int channel;
      const char* speaker;
      double start, end;
      const char* line;
    } turns[] = {{0, "spk-a", 0.0, 10.0, "Hello,   how have\tyou been?"},
                 {1, "spk-b", 10.5, 75.0, "Better this week."},
                 {2, "spk-c", 75.5, 89.5, "See you next week."}};
    for (const auto& t : turns) {
      const std::string channel = std::to_string(t.channel);
      sql += "INSERT INTO transcript_channels(transcript_id,channel,speaker_id) VALUES ('t-" + session + "'," +
             channel + ",'" + t.speaker +
             "');"
             "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES ('" +
             session + "','" + t.speaker + "'," + channel + ",'Speaker " + std::to_string(t.channel + 1) +
             "','Unassigned','t');"
             "INSERT INTO transcript_turns(transcript_id,turn_index,channel,start_sec,end_sec) VALUES ('t-" +
             session + "'," + channel + "," + channel + "," + std::to_string(t.start) + "," + std::to_string(t.end) +
             ");"
             "INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,"
             "vocabulary_marks) VALUES ('" +
             session + "','l" + channel + "'," + channel + "," + std::to_string(t.start) + "," + std::to_string(t.end) +
             ",'" + t.speaker + "','" + t.line + "','[]');";
    }
    // Runs the statements one by one, cutting at each semicolon. No name or line in the data above
    // may therefore contain one, and each statement must end with one.
    for (std::size_t from = 0; from < sql.size();) {
      const auto to = sql.find(';', from);
      const std::string statement = sql.substr(from, to - from);
      EXPECT_TRUE(exec(statement).has_value()) << statement;
      from = to + 1;
    }
    return session;
  }

  // Read anew before each call that needs it: a stored decision raises the speaker revision, and
  // an older version is then refused as out of date.
  dv::VoiceSessionVersion version(const std::string& session) {
    return vault::voice::voice_session_version(*vault_, *domain::Uuid::parse(session)).value();
  }
  // Tells the service what it hears when a final transcript has been stored, with the session's
  // present revisions.
  void committed(const std::string& session) {
    const auto v = version(session);
    service_->final_transcript_committed(session, v.generation, v.transcript_revision, v.speaker_revision);
  }
  // The voice job of `type` for the session, once it has ended.
  std::optional<workflow::jobs::JobRecord> ended_job(workflow::jobs::JobType type, const std::string& session) {
    std::optional<workflow::jobs::JobRecord> found;
    // Waits for the run as well as the job, so that nothing is still being written when the caller
    // reads the database. The result stays empty when the job does not end in time, and callers
    // check for that.
    EXPECT_TRUE(eventually([&] {
      for (const auto& job : jobs_->list()) {
        if (job.kind.type == type && job.kind.session_id == session && domain::speech::is_terminal(job.status))
          found = job;
      }
      return found.has_value() && service_->live_runs() == 0;
    }));
    return found;
  }
  // Gives the stored row as "person/method", or "(none)" when there is no row. "unknown/unknown"
  // is thus a check that ran and found nobody, which differs from no check at all.
  std::string decision(const std::string& session, const std::string& track) {
    return text("SELECT person||'/'||method FROM session_speaker_decisions WHERE session_id='" + session +
                "' AND track='" + track + "'")
        .value_or("(none)");
  }
  dv::SessionVoiceView view(const std::string& session) {
    auto read = service_->session_view(*domain::Uuid::parse(session));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    return read.value_or(dv::SessionVoiceView{});
  }

  talvorin::test_support::TempFolder audio_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::shared_ptr<VoiceIdentityService> service_;
  // Guards told_, which a run's thread may write while the test reads it.
  std::mutex told_mutex_;
  std::vector<std::string> told_;
};

// A window is decoded from the seek block before it and brought to 16 kHz on its own: its
// samples are those of the whole recording at 16 kHz, at the start, inside and at the end.
TEST_F(VoiceIdentityServiceTest, AWindowHoldsTheSamplesOfTheWholeRecordingAt16kHz) {
  const auto session = transcribed_session();
  const auto snapshot = vault::voice::voice_identity_input(*vault_, version(session), kModel);
  ASSERT_TRUE(snapshot.has_value());
  const std::string media_id = snapshot->media_id.to_string();
  const auto object = vault::recording::media::get_media_object(*vault_, media_id).value();
  // The reference: the entire recording decoded in one pass from its beginning, with the same
  // encoder delay taken off.
  auto whole_pcm = core::audio::playback::NativePcm::open_stored(
      std::make_unique<vault::recording::media::VaultMediaReader>(
          vault::recording::media::open_media_reader(vault_, media_id).value()),
      object.encoder_delay_frames);
  ASSERT_TRUE(whole_pcm.has_value());
  std::vector<float> whole;
  ASSERT_TRUE(whole_pcm
                  ->decode_16khz(
                      [&](std::span<const float> block) -> Status {
                        whole.insert(whole.end(), block.begin(), block.end());
                        return {};
                      },
                      object.pcm_frames)
                  .has_value());
  const auto total = static_cast<std::uint32_t>(whole.size());
  // Makes sure that the window ending a little after 51 s lies inside the recording.
  ASSERT_GT(total, 60 * kRate);
  struct Case {
    const char* name;
    std::uint32_t start, end;
  };
  // The odd starting points, sample 100 and 77 samples past 41 s, are there so that a window
  // cannot be right merely because it begins on a round boundary.
  const Case cases[] = {
      {"from the first sample", 0, 32'000},
      {"from sample 100", 100, 32'100},
      {"ten seconds from the middle of a seek block", 41 * kRate + 77, 51 * kRate + 77},
      {"to the last sample", total - 40'000, total},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = read_window(vault_, media_id, total, {c.start, c.end}, {});
    ASSERT_TRUE(window.has_value()) << window.error().message();
    ASSERT_EQ(window->samples.size(), c.end - c.start);
    double worst = 0.0;
    for (std::uint32_t i = 0; i < c.end - c.start; ++i) {
      // Keeps the largest difference of any single sample; an average would hide a few wrong ones
      // at the edges.
      worst = std::max(worst, static_cast<double>(std::fabs(window->samples.values()[i] - whole[c.start + i])));
    }
    // The two decoder readers' last packets differ in the fifth decimal; a sample out of place
    // would differ by a tenth.
    EXPECT_LT(worst, c.end == total ? 1e-4 : 1e-5);
  }
  // A window that reaches one sample past the end is refused, not shortened or filled with
  // silence.
  EXPECT_FALSE(read_window(vault_, media_id, total, {total - 10, total + 1}, {}).has_value());
}

TEST_F(VoiceIdentityServiceTest, VoiceCheckAfterATranscriptSuggestsOnlyAClearMatch) {
  const auto therapist = enroll();
  build();
  struct Case {
    const char* name;
    std::function<dv::VoiceVector(Track)> voices;
    // B has no field of its own, because it is expected to stay unknown in each case.
    std::string a, c;  // the decisions stored for A and C
    bool suggested;
  };
  const std::vector<Case> cases{
      {"A sounds like the clinician", [&](Track t) { return t == Track::A ? therapist : tv::unit_vector(99); },
       "therapist/suggested", "unknown/unknown", true},
      {"nobody sounds like the clinician", [](Track t) { return tv::unit_vector(t == Track::B ? 50 : 60); },
       "unknown/unknown", "unknown/unknown", false},
      {"A and C both sound like the clinician",
       [&](Track t) { return t == Track::B ? tv::unit_vector(99) : therapist; }, "unknown/unknown", "unknown/unknown",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Safe to replace between cases, because ended_job() has already seen the previous run finish.
    embedder_->voice_of = c.voices;
    const auto session = transcribed_session();
    const auto before = version(session);
    committed(session);
    const auto job = ended_job(workflow::jobs::JobType::VoiceRecognition, session);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->label, "Checking speakers");
    EXPECT_EQ(job->status, workflow::jobs::JobStatus::Completed) << job->detail;
    EXPECT_EQ(job->detail, "Speakers checked.");
    EXPECT_EQ(decision(session, "spk-a"), c.a);
    EXPECT_EQ(decision(session, "spk-c"), c.c);
    EXPECT_EQ(decision(session, "spk-b"), "unknown/unknown");
    // Every decision is new, so the speakers moved on once and the index heard of it.
    EXPECT_EQ(version(session).speaker_revision, before.speaker_revision + 1);
    {
      std::lock_guard lock(told_mutex_);
      EXPECT_EQ(told_.back(), session);
    }
    const auto shown = view(session);
    ASSERT_EQ(shown.tracks.size(), 3U);
    EXPECT_TRUE(shown.checked);
    const auto& a = shown.tracks[0];
    // A suggestion does not name the speaker. The person stays empty until somebody confirms it,
    // and only suggested_person carries the guess.
    EXPECT_EQ(a.person, std::nullopt);
    if (c.suggested) {
      EXPECT_EQ(a.method, dv::DecisionKind::Suggested);
      EXPECT_EQ(a.suggested_person, dv::VoicePersonChoice::Therapist);
    } else {
      EXPECT_EQ(a.method, dv::DecisionKind::Unknown);
      EXPECT_EQ(a.suggested_person, std::nullopt);
    }
    ASSERT_TRUE(exec("DELETE FROM session_speaker_decisions").has_value());
  }
  // Runs of blanks and the tab in the stored line become single spaces in the quote.
  EXPECT_EQ(view(transcribed_session()).tracks[0].quote, "Hello, how have you been?");
}

TEST_F(VoiceIdentityServiceTest, NothingToCompareWithAsksNothingOfTheEngine) {
  // The order matters. The enrolment made for the second case stays in the vault, so the case
  // without an enrolled voice has to come first.
  for (const bool calibrated : {true, false}) {
    SCOPED_TRACE(calibrated ? "no enrolled voice" : "voice model without calibration");
    if (!calibrated) enroll();
    build(calibrated);
    const auto session = transcribed_session();
    committed(session);
    // There is no job whose end could be awaited, so the test waits until no run is left before it
    // looks for traces.
    EXPECT_TRUE(eventually([&] { return service_->live_runs() == 0; }));
    // The embedder is shared by both cases, so zero here covers the earlier one too.
    EXPECT_EQ(embedder_->calls(), 0);
    EXPECT_TRUE(jobs_->list().empty());
    EXPECT_EQ(decision(session, "spk-a"), "(none)");
    EXPECT_FALSE(view(session).checked);
  }
}

TEST_F(VoiceIdentityServiceTest, ACheckStoppedOrOvertakenSavesNothing) {
  const auto therapist = enroll();
  build();
  embedder_->voice_of = [&](Track t) { return t == Track::A ? therapist : tv::unit_vector(99); };
  struct Case {
    const char* name;
    // Runs while the embedder holds the request, so the change falls in the middle of the check.
    std::function<void(const std::string&)> meanwhile;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"the session is deleted while its voices are compared",
       [&](const std::string& session) {
         // The deletion is stored first and the embedder let go afterwards: the check receives its
         // voices and must notice, before saving them, that the session has gone.
         ASSERT_TRUE(exec("UPDATE sessions SET deleted_at='t' WHERE id='" + session + "'").has_value());
         embedder_->release();
       },
       "Voice check is no longer current."},
      {"the check is cancelled",
       [&](const std::string& session) { service_->consent_changed(domain::Uuid::parse(session)); },
       "Voice check stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the check starts, or the run could pass the embedder before the test interferes.
    embedder_->hold = true;
    const auto session = transcribed_session();
    committed(session);
    ASSERT_TRUE(eventually([&] { return embedder_->held(); }));
    c.meanwhile(session);
    const auto job = ended_job(workflow::jobs::JobType::VoiceRecognition, session);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, workflow::jobs::JobStatus::Cancelled);
    EXPECT_EQ(job->detail, c.detail);
    // Counts over all sessions, so a row saved for the wrong one would show up too.
    EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions").value_or(-1), 0);
    embedder_->release();
  }
}

TEST_F(VoiceIdentityServiceTest, ReviewOffersTheClientVoiceWhichIsConfirmedOrDeclined) {
  enroll();
  build();
  // B gets a voice of its own, neither the clinician's nor that of the other two speakers.
  embedder_->voice_of = [](Track t) { return tv::unit_vector(t == Track::B ? 41 : 99); };
  // Both sessions get an offer before the client's voice is known, so that confirming it in one
  // can be seen to withdraw the offer in the other.
  const auto learned = transcribed_session();
  const auto declined = transcribed_session();
  for (const auto& session : {learned, declined}) {
    const auto reviewed =
        service_->review_speakers({version(session), {{"spk-a", dv::VoicePersonChoice::Therapist, std::nullopt}}});
    ASSERT_TRUE(reviewed.has_value()) << reviewed.error().message();
    EXPECT_EQ(reviewed->tracks[0].person, dv::VoicePersonChoice::Therapist);
    EXPECT_EQ(reviewed->tracks[0].method, dv::DecisionKind::Confirmed);
    EXPECT_EQ(reviewed->tracks[0].name, text("SELECT profile_name FROM workspace_settings").value_or("?"));
    // Naming the clinician is enough to bring up the offer; B is proposed without having been
    // named.
    ASSERT_TRUE(reviewed->client_offer.has_value());
    EXPECT_EQ(reviewed->client_offer->speaker_id, "spk-b");
    EXPECT_EQ(reviewed->client_offer->client_name, "Ana");
    // Confirming the clinician also records which speaker is the user in the session itself.
    EXPECT_EQ(text("SELECT self_speaker_id FROM sessions WHERE id='" + session + "'").value_or(""), "spk-a");
  }
  // A stale review changes nothing.
  auto stale = version(learned);
  // One revision behind, like a page that was loaded before the last change.
  stale.speaker_revision -= 1;
  EXPECT_EQ(service_->review_speakers({stale, {{"spk-b", dv::VoicePersonChoice::Client, std::nullopt}}}).error(),
            WorkspaceError::conflict("The voice profile changed. Reload it before continuing."));

  // The refusal comes as a validation error, not a conflict: the version is current and only the
  // consent is missing.
  EXPECT_EQ(service_->confirm_client({version(learned), "spk-b", false, 0}).error(),
            WorkspaceError::validation("Confirm the client's voice recognition consent before continuing."));
  const auto confirmed = service_->confirm_client({version(learned), "spk-b", true, 0});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_EQ(confirmed->tracks[1].person, dv::VoicePersonChoice::Client);
  EXPECT_EQ(confirmed->tracks[1].name, "Ana");
  EXPECT_FALSE(confirmed->client_offer.has_value());
  // The confirmation returns at once with B named, while the voice itself is learned by a job that
  // has to be waited for.
  const auto job = ended_job(workflow::jobs::JobType::VoiceLearning, learned);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->label, "Learning client voice");
  EXPECT_EQ(job->detail, "Client voice saved.");
  // The samples must come from B's track; the clinician's own profile is kept out of the count by
  // its subject.
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples s JOIN voice_profiles p ON p.id=s.profile_id WHERE "
                  "p.subject='client' AND s.source_track='spk-b'")
                .value_or(-1),
            3);
  // The client now has a voice: the other session offers nothing more to learn, and declining
  // an offer that is not there is refused.
  EXPECT_FALSE(view(declined).client_offer.has_value());
  EXPECT_EQ(service_->dismiss_client({version(declined), false}).error(),
            WorkspaceError::conflict("The voice profile changed. Reload it before continuing."));
}

TEST_F(VoiceIdentityServiceTest, DecliningNeverForTheClientWithdrawsTheirVoiceConsent) {
  enroll();
  build();
  const auto session = transcribed_session();
  ASSERT_TRUE(service_->review_speakers({version(session), {{"spk-a", dv::VoicePersonChoice::Therapist, std::nullopt}}})
                  .has_value());
  ASSERT_TRUE(view(session).client_offer.has_value());
  // The flag set to true means never for this client, not just for this session, and so it reaches
  // the consent records.
  ASSERT_TRUE(service_->dismiss_client({version(session), true}).has_value());
  EXPECT_FALSE(view(session).client_offer.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM consent_records WHERE scope='voice_recognition' AND decision='withdrawn'")
                .value_or(-1),
            1);
  // The version is fresh, so the conflict comes from the offer being gone and not from an old
  // revision.
  EXPECT_EQ(service_->dismiss_client({version(session), false}).error(),
            WorkspaceError::conflict("The voice profile changed. Reload it before continuing."));
}

}  // namespace
}  // namespace talvorin::services::voice_identity

namespace talvorin::services::voice_identity {
namespace {

TEST_F(VoiceIdentityServiceTest, ChecksAreQueuedOncePerVersionAndNotWhileTheWorkspaceIsReleased) {
  const auto therapist = enroll();
  build();
  embedder_->voice_of = [&](Track t) { return t == Track::A ? therapist : tv::unit_vector(99); };
  // An empty session id is refused before anything is looked up.
  EXPECT_EQ(service_->enqueue({domain::Uuid{}, 0, 0, 0}).error(),
            WorkspaceError::validation("Choose an available transcript."));
  const auto session = transcribed_session();
  auto negative = version(session);
  // The session exists and its other revisions are right, so the negative number alone causes the
  // refusal.
  negative.generation = -1;
  EXPECT_EQ(service_->enqueue(negative).error(), WorkspaceError::validation("Choose an available transcript."));

  // While the workspace is released, even a valid version is turned away; workspace_unlocked()
  // below must come before the next check can be queued.
  service_->release_workspace();
  EXPECT_EQ(service_->enqueue(version(session)).error(),
            WorkspaceError::conflict("Unlock Talvorin before checking voices."));
  service_->workspace_unlocked();

  // Keeps the first run open, so that the second request is certain to meet it while it is still
  // under way.
  embedder_->hold = true;
  ASSERT_TRUE(service_->enqueue(version(session)).has_value());
  ASSERT_TRUE(eventually([&] { return embedder_->held(); }));
  // The same version again is the run already under way, with its job.
  const auto again = service_->enqueue(version(session));
  // Two questions: whether the request was accepted, and whether it came back with a job.
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->label, "Checking speakers");
  EXPECT_EQ(service_->live_runs(), 1U);
  embedder_->release();
  const auto job = ended_job(workflow::jobs::JobType::VoiceRecognition, session);
  ASSERT_TRUE(job.has_value());
  // The job handed out for the repeated request is the one that ended, so no second job was made.
  EXPECT_EQ(job->id, (*again)->id);
  EXPECT_EQ(job->status, workflow::jobs::JobStatus::Completed);
  // Three speakers give three requests; a second run for the same version would have brought the
  // count to six.
  EXPECT_EQ(embedder_->calls(), 3);  // one request per open track
}

}  // namespace
}  // namespace talvorin::services::voice_identity
