/*
 * Fixes the JSON form of speech jobs, the work that blocks them and the state of the models. Most
 * checks compare dumped text, so spelling, key order and the choice between null and a missing key
 * all count. The readers are tested the other way round: what was written must read back equal,
 * and input that is nearly right must be refused.
 */
#include <gtest/gtest.h>

#include "domain/speech/engine_work.hpp"
#include "domain/speech/job_record.hpp"
#include "domain/speech/model_status.hpp"

namespace talvorin::domain::speech {
namespace {

using nlohmann::json;

TEST(EngineWorkKind, WordsAndCodes) {
  EXPECT_EQ(as_str(EngineWorkKind::LiveTranscription), "liveTranscription");
  EXPECT_EQ(code(EngineWorkKind::AssistantPreparation), 11);
  EXPECT_EQ(*engine_work_kind_from_code(4), EngineWorkKind::MoodAnalysis);
  // The highest code checked is 11, and 12 gives an empty result, so an unknown number is not
  // mapped to some default kind.
  EXPECT_FALSE(engine_work_kind_from_code(12).has_value());
  // One capability has two spellings, differing in the first letter. They are not interchangeable:
  // the blocker JSON below uses the as_str form.
  EXPECT_EQ(as_str(ModelCapability::SearchAndLearning), "SearchAndLearning");
  EXPECT_EQ(as_manifest_word(ModelCapability::SearchAndLearning), "searchAndLearning");
}

TEST(EngineBlocker, RoundTripAndStrictness) {
  const EngineBlocker blocker{EngineWorkKind::Preparation, ModelCapability::Summary, TranscriptionStage::PreparingAudio,
                              "2026-01-01T00:00:00Z"};
  EXPECT_EQ(
      blocker.to_json().dump(),
      R"({"kind":"preparation","preparation":"Summary","stage":"PreparingAudio","stageStartedAt":"2026-01-01T00:00:00Z"})");
  // Going through text and a fresh parse shows that reading relies on the written form alone, not
  // on the object that to_json returned.
  EXPECT_EQ(*EngineBlocker::from_json(json::parse(blocker.to_json().dump())), blocker);
  // Each of these inputs has one word in the wrong case: the kind is written "preparation", and
  // the capability is written "Summary".
  EXPECT_FALSE(EngineBlocker::from_json(json{{"kind", "Preparation"}, {"stageStartedAt", "t"}}).has_value());
  EXPECT_FALSE(EngineBlocker::from_json(json{{"kind", "summary"}, {"preparation", "summary"}, {"stageStartedAt", "t"}})
                   .has_value());
}

// Most unset fields are written as null, but blockedBy and stageStartedAt are left out altogether
// until they have a value. Inside kind, the empty third member adds no key either.
TEST(JobRecord, KeysInOrderWithOmittedBlocker) {
  JobRecord job;
  job.id = "job-1";
  job.kind = JobKind{JobType::Summary, "s", std::nullopt, "notes"};
  job.status = JobStatus::Running;
  job.progress = 40;
  auto text = job.to_json().dump();
  EXPECT_EQ(
      text,
      R"({"id":"job-1","kind":{"type":"summary","sessionId":"s","formatId":"notes"},"label":"","detail":"","stage":null,)"
      R"("transcriptionStage":null,"moodSpeakerId":null,"summaryClientSpeakerId":null,"summaryStage":null,"status":"Running",)"
      R"("resultRevision":0,"progress":40,"cancellable":false,"retryable":false,"error":null,"updatedAt":""})");
  job.blocked_by = EngineBlocker{};
  job.stage_started_at = "t";
  const auto with_blocker = job.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, _] : with_blocker.items()) keys.push_back(key);
  // Keys 0 to 5 run from id to transcriptionStage, so the two optional keys land at 6 and 7 and
  // push moodSpeakerId to 8.
  EXPECT_EQ(keys[6], "blockedBy");
  EXPECT_EQ(keys[7], "stageStartedAt");
  EXPECT_TRUE(is_active(JobStatus::Queued));
  EXPECT_FALSE(is_active(JobStatus::Paused));
}

// Each job type has its own set of keys. A backup may omit its id but not give a malformed one, a
// model download takes no session, and a summary needs more than a session.
TEST(JobKind, VariantsReadStrictly) {
  struct Case {
    json input;
    bool ok;
  };
  const Case cases[] = {
      {json{{"type", "backup"}, {"backupId", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}}, true},
      {json{{"type", "backup"}}, true},
      {json{{"type", "backup"}, {"backupId", "nope"}}, false},
      {json{{"type", "model_download"}}, true},
      {json{{"type", "model_download"}, {"sessionId", "s"}}, false},
      {json{{"type", "transcription"}, {"sessionId", "s"}}, true},
      {json{{"type", "transcription"}}, false},
      {json{{"type", "summary"}, {"sessionId", "s"}}, false},
      {json{{"type", "Transcription"}, {"sessionId", "s"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto kind = JobKind::from_json(c.input);
    EXPECT_EQ(kind.has_value(), c.ok);
    if (kind) {
      // An accepted input must come back with the same keys, so a backup without an id is not
      // given a null backupId on the way out.
      EXPECT_EQ(json::parse(kind->to_json().dump()), c.input);
    }
  }
}

TEST(ModelStatus, TaggedState) {
  ModelStatus status;
  status.capabilities.transcription = true;
  status.state = ModelDownloading{10, 20};
  status.models.push_back({"asr", "Speech", "org/asr", "abc", "MIT", 20});
  // The three totalBytes values are separate. The downloading state and the model both say 20, yet
  // the top-level one stays 0, since it is its own field and is not summed from the models.
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"capabilities":{"transcription":true,"moodAnalysis":false,"summary":false,"searchAndLearning":false,"voiceRecognition":false},)"
      R"("state":{"kind":"downloading","bytesDownloaded":10,"totalBytes":20},"totalBytes":0,)"
      R"("models":[{"id":"asr","name":"Speech","repoId":"org/asr","revision":"abc","license":"MIT","totalBytes":20}]})");
  EXPECT_EQ(to_json(ModelState{ModelFailed{"No space.", true}}).dump(),
            R"({"kind":"failed","message":"No space.","retryable":true})");
  EXPECT_TRUE(status.capabilities.has(ModelCapability::Transcription));
}

}  // namespace
}  // namespace talvorin::domain::speech
