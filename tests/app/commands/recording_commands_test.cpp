// The recording, live transcript, consent and microphone commands through the real command
// path, on a real workspace with a scripted capture worker: the refusals the page meets, a
// recording started, paused, resumed and finished, consent withdrawn during a recording, and
// an interrupted recording kept or discarded.
#include <gtest/gtest.h>

#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/sidecar.hpp"
#include "services/recording/recording_service.hpp"
#include "services/recording/vault_audio_writer.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "tests/core/audio/adts_stream.hpp"
#include "tests/ondevice/capture/capture_script.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "vault/recording/recording_sessions.hpp"

namespace talvorin::app::commands {
namespace {

using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::frame;
using ondevice::capture::testing::json;
using ondevice::capture::testing::wait_until;
using testing::expect_refused;
using vault::testing::kTestClient;
using Json = nlohmann::ordered_json;

using ondevice::capture::testing::aac;
using ondevice::capture::testing::authorized;
using ondevice::capture::testing::kPacketBytes;
using ondevice::capture::testing::pcm;
using ondevice::capture::testing::started;
using ondevice::capture::testing::step;
// A script step with a single frame. The start of a recording needs several frames in one step and
// uses step() instead.
json answer(const std::string& type, json body = json::object()) { return json::array({frame("$ID", type, body)}); }

// Lists the grants in a fixed order that tests index into: 0 is the therapist's recording consent,
// 1 the therapist's analysis consent, 2 and 3 the same for the client. Without analysis two
// records remain, the recording consents of both.
nlohmann::json consents(const std::string& client, bool analysis = true) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& participant :
       {nlohmann::json{{"kind", "therapist"}}, nlohmann::json{{"kind", "client"}, {"clientId", client}}}) {
    out.push_back({{"participant", participant}, {"scope", "recording"}, {"decision", "granted"}});
    if (analysis)
      out.push_back({{"participant", participant}, {"scope", "transcriptionAndAnalysis"}, {"decision", "granted"}});
  }
  return out;
}

// A request that is accepted as it stands, so a refusal in a test comes from the member that test
// changed.
nlohmann::json start_input(const std::string& client) {
  return {{"clientId", client},
          {"type", "Follow-up"},
          {"date", "2026-12-16"},
          {"deviceId", "mic"},
          {"consents", consents(client)}};
}

// Takes the object by value and returns the changed copy, so the rows of a table can share one
// base. Calls can be nested to put several faults into one request.
nlohmann::json with(nlohmann::json object, const std::string& key, nlohmann::json value) {
  object[key] = std::move(value);
  return object;
}

class RecordingCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // The service is shut down while the worker it talks to still exists. The call is explicit
  // because the service was also handed to the consent service and to the application, so dropping
  // this pointer alone need not end it. The check covers a test that stopped before use_worker.
  void TearDown() override {
    if (service_) service_->shutdown();
    service_.reset();
    consent_.reset();
    worker_.reset();
    testing::WorkspaceCommandsTest::TearDown();
  }
  // The recording and consent services over a capture worker that answers with `steps`.
  void use_worker(json steps) {
    // The steps must be in the order in which the test's commands will reach the worker. A test
    // calls this before its first command, since the services are built and registered here.
    worker_ = std::make_unique<FakeWorker>(steps);
    services::recording::RecordingService::Parts parts;
    parts.vault = vault_;
    parts.admission = services::microphone::MicrophoneAdmission::create();
    parts.imports = ondevice::encoders::ImportControl::create(1, false);
    parts.worker = worker_->lookup();
    parts.writer = services::recording::vault_audio_writer();
    service_ = services::recording::RecordingService::create(std::move(parts));
    // Given the same recording service that serves the recording commands, so that a withdrawn
    // consent can finish the recording in progress.
    consent_ = services::session_consent::SessionConsentService::create(
        vault_, service_, {[this](const std::string& id) { cancelled_.push_back(id); }, nullptr});
    app_.state().manage(service_);
    app_.state().manage(consent_);
  }
  // Uses EXPECT because an ASSERT returns without a value and does not compile in a function that
  // returns one.
  Json consent_of(const std::string& session) {
    auto read = input("get_session_consent", {{"id", session}});
    EXPECT_TRUE(read.ok) << read.value;
    return read.value;
  }

  std::unique_ptr<FakeWorker> worker_;
  std::shared_ptr<services::recording::RecordingService> service_;
  std::shared_ptr<services::session_consent::SessionConsentService> consent_;
  std::vector<std::string> cancelled_;
};

TEST_F(RecordingCommandsTest, RefusalsBeforeAnyCaptureStarts) {
  // The preview checks the permission before it looks at the device.
  use_worker(json::array({authorized()}));
  // A finished session lets the keep and discard rows meet an existing session in the wrong state,
  // separately from the row with an unknown ID.
  add_session("aaaaaaaa-0000-4000-8000-000000000001", "Audio ready");
  const std::string ready = "aaaaaaaa-0000-4000-8000-000000000001";
  std::vector<nlohmann::json> many;
  // The copies are all the therapist's valid recording consent, so it is the list that is refused
  // and not a record in it. The client's consent is missing as well, but the invalid list is
  // reported first.
  for (int i = 0; i < 73; ++i) many.push_back(consents(kTestClient).at(0));
  const auto start = start_input(kTestClient);
  const std::string args = "invalid args `input` for command ";
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json input;  // null: the command takes none
    std::string code;
    std::string message;
  };
  // The first rows fail in argument parsing, the others in the services. The row with three faults
  // fixes the order of checks: consent is reported before the date and the device. "2026-02-30"
  // has the right shape but is no calendar day, and gets the format sentence. 4294967296 is 2^32,
  // one more than an unsigned 32-bit number holds. Keeping a recording ignores the extra member
  // "x", which starting one refuses. A null afterRevision is accepted and goes on to the draft
  // lookup.
  const Case cases[] = {
      {"start extra member", "start_recording", with(start, "room", "2"), "", args + "`start_recording`"},
      {"start consents not a list", "start_recording", with(start, "consents", "yes"), "", args + "`start_recording`"},
      {"start unknown consent key", "start_recording",
       with(start, "consents",
            {{{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}, {"decision", "granted"}, {"x", 1}}}),
       "", args + "`start_recording`"},
      {"live read unknown key",
       "get_live_transcript",
       {{"id", ready}, {"since", 1}},
       "",
       args + "`get_live_transcript`"},
      {"live read revision too large",
       "get_live_transcript",
       {{"id", ready}, {"afterRevision", 4294967296}},
       "",
       args + "`get_live_transcript`"},
      {"preview unknown key", "set_microphone_preview", {{"device", "mic"}}, "", args + "`set_microphone_preview`"},
      {"consent stale key",
       "set_session_consent",
       {{"sessionId", ready}, {"expectedRevision", 0}, {"changes", json::array()}, {"x", 1}},
       "",
       args + "`set_session_consent`"},
      {"consent session not a UUID",
       "set_session_consent",
       {{"sessionId", "abc"}, {"expectedRevision", 0}, {"changes", json::array()}},
       "",
       args + "`set_session_consent`"},
      {"client id", "start_recording", with(start, "clientId", "Ana"), "validation",
       "Client ID is not a valid identifier."},
      {"no consent before other faults", "start_recording",
       with(with(with(start, "consents", json::array()), "date", "soon"), "deviceId", ""), "conflict",
       "Record consent before recording."},
      {"too many consents", "start_recording", with(start, "consents", many), "validation",
       "These consent records are invalid."},
      {"analysis only", "start_recording", with(start, "consents", json::array({consents(kTestClient).at(1)})),
       "conflict", "Record consent before recording."},
      {"date", "start_recording", with(start, "date", "2026-02-30"), "validation",
       "Session date must be formatted as YYYY-MM-DD."},
      {"device too long", "start_recording", with(start, "deviceId", std::string(513, 'm')), "validation",
       "Choose an available microphone."},
      {"device control character", "start_recording", with(start, "deviceId", "mic\t1"), "validation",
       "Choose an available microphone."},
      {"pause idle", "pause_recording", nullptr, "conflict", "No active recording is available."},
      {"resume idle", "resume_recording", nullptr, "conflict", "No active recording is available."},
      {"finish idle", "finish_recording", nullptr, "conflict", "No active recording is available."},
      {"finish and quit idle", "finish_recording_and_quit", nullptr, "conflict", "No active recording is available."},
      {"keep finished",
       "keep_interrupted_recording",
       {{"id", ready}, {"x", 1}},
       "conflict",
       "This recording is not interrupted."},
      {"keep id", "keep_interrupted_recording", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"discard finished",
       "discard_recording",
       {{"id", ready}},
       "conflict",
       "Only an interrupted recording can be discarded here."},
      {"discard unknown",
       "discard_recording",
       {{"id", "aaaaaaaa-0000-4000-8000-0000000000ff"}},
       "not_found",
       "This session could not be found."},
      {"live read id", "get_live_transcript", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"live read without draft",
       "get_live_transcript",
       {{"id", ready}, {"afterRevision", nullptr}},
       "not_found",
       "Live transcript is not ready yet."},
      {"consent id with a space",
       "get_session_consent",
       {{"id", " " + ready}},
       "validation",
       "Choose an available session."},
      {"consent unknown session",
       "set_session_consent",
       {{"sessionId", "aaaaaaaa-0000-4000-8000-0000000000ff"},
        {"expectedRevision", 0},
        {"changes", {{{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}, {"decision", "withdrawn"}}}}},
       "not_found",
       "This session is unavailable."},
      {"preview device too long",
       "set_microphone_preview",
       {{"deviceId", std::string(513, 'm')}},
       "validation",
       "Choose an available microphone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null input stands for a command without arguments and becomes an empty object; anything
    // else is wrapped under "input".
    const auto args_of = c.input.is_null() ? nlohmann::json::object() : nlohmann::json{{"input", c.input}};
    expect_refused(call(c.command, args_of), c.code, c.message);
  }
  auto idle = call("get_recording");
  ASSERT_TRUE(idle.ok) << idle.value;
  EXPECT_EQ(idle.value.at("phase"), "Idle");
  EXPECT_EQ(worker_->requests().size(), 1u) << "only the preview's permission check reached it";
  // The one session listed is the one added at the top of the test.
  EXPECT_EQ(call("list_sessions").value.size(), 1u) << "no refused start left a session";
}

TEST_F(RecordingCommandsTest, EveryCommandPassesTheGateFirst) {
  use_worker(json::array());
  // Several inputs would fail later checks, "abc" being no valid session ID. Getting the gate's
  // refusal for them shows that the gate runs before the input is judged.
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"start_recording", {{"input", start_input(kTestClient)}}},
      {"pause_recording", nlohmann::json::object()},
      {"resume_recording", nlohmann::json::object()},
      {"finish_recording", nlohmann::json::object()},
      {"finish_recording_and_quit", nlohmann::json::object()},
      {"keep_interrupted_recording", {{"input", {{"id", "abc"}}}}},
      {"discard_recording", {{"input", {{"id", "abc"}}}}},
      {"get_live_transcript", {{"input", {{"id", "abc"}}}}},
      {"get_recording", nlohmann::json::object()},
      {"get_session_consent", {{"input", {{"id", "abc"}}}}},
      {"set_session_consent",
       {{"input",
         {{"sessionId", "aaaaaaaa-0000-4000-8000-000000000001"},
          {"expectedRevision", 0},
          {"changes", json::array()}}}}},
      {"list_microphones", nlohmann::json::object()},
      {"get_microphone_access", nlohmann::json::object()},
      {"request_microphone_access", nlohmann::json::object()},
      {"set_microphone_preview", {{"input", json::object()}}},
  };
  expect_gated(commands);
  EXPECT_TRUE(worker_->requests().empty()) << "no refused command reached the capture worker";
}

TEST_F(RecordingCommandsTest, ARecordingStartsPausesResumesAndFinishes) {
  // One step for each request in turn: permission, start, pause, resume, stop. The start step also
  // delivers audio, so there is something to save before the pause. The numbers given to aac stay
  // in a ratio of 1024, the samples in an AAC frame: 700 × 1024 = 716,800.
  use_worker(json::array({authorized(), step({started(), pcm(), aac(700, 716'800)}), answer("capturePaused"),
                          answer("captureResumed"), answer("captureStopped", {{"recordedSamples", 16'000}})}));
  // Spaces around the date are accepted, and the reply shows the date without them.
  auto session = input("start_recording", with(start_input(kTestClient), "date", " 2026-12-16 "));
  ASSERT_TRUE(session.ok) << session.value;
  EXPECT_EQ(session.value.at("status"), "Recording");
  EXPECT_EQ(session.value.at("date"), "2026-12-16");
  const std::string id = session.value.at("id");
  // The start returns before any audio is stored, so the test polls until savedAt turns into a
  // string; checking once would depend on timing.
  ASSERT_TRUE(wait_until([&] { return call("get_recording").value.at("savedAt").is_string(); }));
  auto recording = call("get_recording").value;
  EXPECT_EQ(recording.at("phase"), "Recording");
  EXPECT_EQ(recording.at("sessionId"), id);
  EXPECT_EQ(recording.at("deviceName"), "Desk mic");
  expect_refused(input("start_recording", start_input(kTestClient)), "conflict", "Finish the current recording first.");
  // "No active recording" also answers a command that does not fit the phase: here a resume while
  // recording, and below a second pause while paused.
  expect_refused(call("resume_recording"), "conflict", "No active recording is available.");
  expect_refused(input("keep_interrupted_recording", {{"id", id}}), "conflict", "This recording is not interrupted.");

  auto paused = call("pause_recording");
  ASSERT_TRUE(paused.ok) << paused.value;
  EXPECT_EQ(paused.value.at("phase"), "Paused");
  expect_refused(call("pause_recording"), "conflict", "No active recording is available.");
  auto resumed = call("resume_recording");
  ASSERT_TRUE(resumed.ok) << resumed.value;
  EXPECT_EQ(resumed.value.at("phase"), "Recording");

  // The feed of this recording answers; a repeat with its revision is an empty delta.
  auto live = input("get_live_transcript", {{"id", id}});
  ASSERT_TRUE(live.ok) << live.value;
  EXPECT_EQ(live.value.at("kind"), "snapshot");
  auto delta = input("get_live_transcript", {{"id", id}, {"afterRevision", live.value.at("revision")}});
  ASSERT_TRUE(delta.ok) << delta.value;
  EXPECT_EQ(delta.value.at("kind"), "delta");
  EXPECT_EQ(delta.value.at("baseRevision"), live.value.at("revision"));
  // The delta starts at the line count of the snapshot, just past the last line the caller already
  // has. With 0 lines in the snapshot it would start at 0.
  EXPECT_EQ(delta.value.at("fromLine"), live.value.at("transcript").at("lines").size());
  EXPECT_EQ(delta.value.at("lines"), Json::array());

  // The finished session has the ID that the start returned, and the next read shows the service
  // idle again, so another recording could begin.
  auto finished = call("finish_recording");
  ASSERT_TRUE(finished.ok) << finished.value;
  EXPECT_EQ(finished.value.at("id"), id);
  EXPECT_EQ(finished.value.at("status"), "Audio ready");
  EXPECT_EQ(call("get_recording").value.at("phase"), "Idle");
  // Read back separately, to show that the status was stored and not just put in the reply.
  auto stored = input("get_session", {{"id", id}});
  EXPECT_EQ(stored.value.at("status"), "Audio ready");
}

TEST_F(RecordingCommandsTest, WithdrawingRecordingConsentFinishesTheRecording) {
  // The script ends with a stop although the test never calls a finish command: the consent change
  // has to cause it. A further request from the refused change would upset this sequence.
  use_worker(json::array({authorized(), step({started(), pcm(), aac(100, 102'400)}),
                          answer("captureStopped", {{"recordedSamples", 16'000}})}));
  auto session = input("start_recording", start_input(kTestClient));
  ASSERT_TRUE(session.ok) << session.value;
  const std::string id = session.value.at("id");
  const Json before = consent_of(id);
  // Starting stored the grants, and the test relies on a revision of at least 1 here. The value is
  // unsigned, so subtracting 1 from 0 for the stale request would wrap round to the largest
  // number.
  const std::uint64_t revision = before.at("revision");
  // A list with one change. The participant must name the client by the same ID as the grant,
  // because client consents are recorded per person.
  const nlohmann::json withdrawal = {{{"participant", {{"kind", "client"}, {"clientId", kTestClient}}},
                                      {"scope", "recording"},
                                      {"decision", "withdrawn"}}};
  expect_refused(
      input("set_session_consent", {{"sessionId", id}, {"expectedRevision", revision - 1}, {"changes", withdrawal}}),
      "conflict", "Consent changed. Open it again before continuing.");
  EXPECT_EQ(consent_of(id), before) << "a stale change stores nothing";
  // The refused change must leave the capture running as well as the records alone.
  EXPECT_EQ(call("get_recording").value.at("phase"), "Recording");

  auto changed =
      input("set_session_consent", {{"sessionId", id}, {"expectedRevision", revision}, {"changes", withdrawal}});
  ASSERT_TRUE(changed.ok) << changed.value;
  // Checked as greater, not as exactly one more, so the test does not fix how far a change moves
  // the revision.
  EXPECT_GT(changed.value.at("revision").get<std::uint64_t>(), revision);
  // The new decision is the last record in the list.
  EXPECT_EQ(changed.value.at("records").back().at("decision"), "withdrawn");
  // Read without waiting: the recording is already finished when the consent command returns. Its
  // audio is kept, as the session's "Audio ready" shows.
  EXPECT_EQ(call("get_recording").value.at("phase"), "Idle");
  EXPECT_EQ(input("get_session", {{"id", id}}).value.at("status"), "Audio ready");
  EXPECT_EQ(changed.value, consent_of(id));
}

TEST_F(RecordingCommandsTest, AnInterruptedRecordingIsKeptOrDiscarded) {
  // No worker steps are needed, because the recordings are written straight to the vault and
  // nothing is captured.
  use_worker(json::array());
  // Two recordings the application never finished: real AAC checkpointed, then interrupted.
  const auto stream = talvorin::testing::real_aac(dir_, 3);
  std::vector<std::string> interrupted;
  for (int i = 0; i < 2; ++i) {
    auto request = domain::recording::StartRecordingInput::from_json(start_input(kTestClient));
    ASSERT_TRUE(request.has_value());
    // Creates the session as a start would, but without the recording service, which therefore
    // knows of no recording in progress.
    auto created = vault::recording::create_recording(*vault_, *request->validate());
    ASSERT_TRUE(created.has_value()) << created.error().message();
    auto writer = services::recording::vault_audio_writer()(vault_, created->id);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    (*writer)->set_encoder_delay_frames(1024);
    // The second argument counts frames including the encoder delay set above: 3 × 48,000 + 1024 =
    // 145,024.
    ASSERT_TRUE((*writer)->append(stream, 3 * 48'000 + 1024).has_value());
    // The audio has to be written out before the writer is dropped; what is stored at this point
    // is what the interrupted recording can later be kept from.
    ASSERT_TRUE((*writer)->flush().has_value());
    // Lets go of the writer without finishing the recording, which is how an application that
    // stopped midway would leave it.
    writer->reset();
    ASSERT_TRUE(vault::recording::interrupt_recording(*vault_, created->id).has_value());
    interrupted.push_back(created->id);
  }
  // Only the first recording gets a draft, so the second can show the refusal for a missing one.
  // The first is kept later on and the second discarded.
  domain::recording::LiveTranscript draft;
  draft.session_id = interrupted[0];
  draft.lines.push_back({"l1", 0.5, "hello there", true});
  ASSERT_TRUE(vault::recording::save_live_draft(*vault_, draft).has_value());

  // Without a recording in progress the stored draft answers, always as revision 0.
  auto live = input("get_live_transcript", {{"id", interrupted[0]}, {"afterRevision", 7}});
  ASSERT_TRUE(live.ok) << live.value;
  // The caller asked for changes after revision 7, but a stored draft has no history to compare
  // with, so the whole transcript comes back.
  EXPECT_EQ(live.value, (Json{{"kind", "snapshot"}, {"revision", 0}, {"transcript", draft.to_json()}}));
  expect_refused(input("get_live_transcript", {{"id", interrupted[1]}}), "not_found",
                 "Live transcript is not ready yet.");

  auto discarded = input("discard_recording", {{"id", interrupted[1]}});
  ASSERT_TRUE(discarded.ok) << discarded.value;
  EXPECT_TRUE(discarded.value.is_null());
  // Discarding removes the session itself along with its audio; afterwards it is as unknown as an
  // ID that never existed.
  expect_refused(input("get_session", {{"id", interrupted[1]}}), "not_found", "This session could not be found.");
  EXPECT_TRUE(knowledge_->notices().empty()) << "an interrupted recording was never indexed";

  // The session stores whole seconds, so audio that decodes to slightly more than 3 seconds counts
  // as 4.
  auto kept = input("keep_interrupted_recording", {{"id", interrupted[0]}});
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(kept.value.at("status"), "Audio ready");
  // Whole seconds, rounded up from the decoded audio.
  EXPECT_EQ(kept.value.at("durationSeconds"), 4);
  // Playback reports the fractional length instead, so the same audio reads as about 3.0 here and
  // as 4 in the session. The tolerance of 0.05 leaves room for the padding of AAC frames.
  auto playback = input("get_playback_info", {{"id", interrupted[0]}});
  ASSERT_TRUE(playback.ok) << playback.value;
  EXPECT_NEAR(playback.value.at("durationSeconds").get<double>(), 3.0, 0.05);
  // The loop below would pass on an empty list, so the count is checked first.
  ASSERT_EQ(playback.value.at("peaks").size(), 100u);
  for (const auto& peak : playback.value.at("peaks")) {
    EXPECT_GE(peak.get<double>(), 0.0);
    EXPECT_LE(peak.get<double>(), 1.0);
  }
  // Keeping works once: the status is now "Audio ready", which rules out both a second keep and a
  // discard.
  expect_refused(input("keep_interrupted_recording", {{"id", interrupted[0]}}), "conflict",
                 "This recording is not interrupted.");
  expect_refused(input("discard_recording", {{"id", interrupted[0]}}), "conflict",
                 "Only an interrupted recording can be discarded here.");
}

TEST_F(RecordingCommandsTest, MicrophonesAreListedAndPreviewed) {
  // Nine steps for seven commands, in call order. Listing, reading the access and requesting it
  // take one each; setting the preview and clearing it take two each, a permission check and then
  // captureMonitoring; the last two listings take one each. Adding or moving a command below means
  // changing this list to match.
  use_worker(json::array(
      {answer("inputDevices", {{"inputs",
                                {{{"id", "mic-1"}, {"name", "Desk mic"}, {"isDefault", true}},
                                 {{"id", "mic-2"}, {"name", "Headset"}, {"isDefault", false}}}}}),
       answer("microphoneAccessStatus", {{"status", "authorized"}}),
       answer("microphoneAccessStatus", {{"status", "authorized"}}),
       answer("microphoneAccessStatus", {{"status", "authorized"}}), answer("captureMonitoring"),
       answer("microphoneAccessStatus", {{"status", "authorized"}}), answer("captureMonitoring"),
       answer("inputDevices", {{"inputs", json::array()}}),
       answer("inputDevices",
              {{"inputs", json::array()},
               {"monitors", {{{"id", "out.monitor"}, {"name", "Monitor of Speakers"}, {"isDefault", false}}}}})}));
  auto listed = call("list_microphones");
  ASSERT_TRUE(listed.ok) << listed.value;
  // Real inputs have exactly these three members; the "monitor" flag is absent, not false.
  EXPECT_EQ(listed.value, (Json::array({Json{{"id", "mic-1"}, {"name", "Desk mic"}, {"isDefault", true}},
                                        Json{{"id", "mic-2"}, {"name", "Headset"}, {"isDefault", false}}})));
  EXPECT_EQ(call("get_microphone_access").value, "authorized");
  EXPECT_EQ(call("request_microphone_access").value, "authorized");
  auto preview = input("set_microphone_preview", {{"deviceId", "mic-2"}});
  ASSERT_TRUE(preview.ok) << preview.value;
  // A preview does not count as a recording, so the phase stays "Idle" while it runs.
  EXPECT_EQ(preview.value.at("phase"), "Idle");
  // Clearing the device goes the same way as choosing one, including the permission check, which
  // is why the script holds that pair twice.
  auto stopped = input("set_microphone_preview", {{"deviceId", nullptr}});
  ASSERT_TRUE(stopped.ok) << stopped.value;
  // With neither inputs nor monitors the reply is an empty list and not an error.
  EXPECT_EQ(call("list_microphones").value, Json::array());
  // Only monitors: listed as such, so the page can say why there is nothing to record from.
  EXPECT_EQ(call("list_microphones").value,
            (Json::array({Json{
                {"id", "out.monitor"}, {"name", "Monitor of Speakers"}, {"isDefault", false}, {"monitor", true}}})));
}

TEST_F(RecordingCommandsTest, PrepareLiveTranscriptionNeedsTheModels) {
  use_worker(json::array());
  ondevice::engine::SidecarOptions options;
  options.work_folder = dir_ / "models";
  // The folder exists but is empty, so the command is refused for missing models and not for a
  // missing folder.
  std::filesystem::create_directories(options.work_folder);
  // Built before the options are moved into the sidecar client below, because it reads the work
  // folder from them.
  auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
      options.work_folder, jobs_, std::make_shared<workflow::events::WorkspaceEvents>(), std::nullopt);
  auto coordinator = ondevice::engine::ModelCoordinator::create_with(
      ondevice::engine::SidecarClient::create(std::move(options)), state);
  app_.state().manage(coordinator);
  expect_refused(call("prepare_live_transcription"), "model_unavailable",
                 "Available when the on-device models are ready.");
  // The models are missing here too, yet the window refusal is what comes back: the gate is
  // checked before the models.
  expect_refused(call("prepare_live_transcription", nlohmann::json::object(), "settings"), "unauthorized_window",
                 "Workspace commands are only available from the main window.");
  // Neither refusal queued a job, so nothing starts preparing in the background.
  EXPECT_TRUE(jobs_->list().empty());
  // Shut down by hand, because the TearDown above deals with the recording service and not with
  // this coordinator, whose state shares the fixture's jobs.
  coordinator->state().shut_down();
}

}  // namespace
}  // namespace talvorin::app::commands
