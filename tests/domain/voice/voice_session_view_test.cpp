// The session voice review's records: the strict readers of the review, confirm and dismiss
// inputs, and the rule that picks the one track offered as the client's voice.
#include <gtest/gtest.h>

#include "domain/voice/session_view.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "tests/support/voice_vectors.hpp"

namespace talvorin::domain::voice {
namespace {

namespace tv = talvorin::testing::voice;
using nlohmann::json;

const json kVersion = {{"sessionId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                       {"generation", 1},
                       {"transcriptRevision", 2},
                       {"speakerRevision", 3}};

TEST(VoiceReviewInputTest, ReadersAreStrict) {
  const auto review =
      ReviewVoiceSpeakersInput::from_json({{"version", kVersion},
                                           {"rows",
                                            {{{"speakerId", "a"}, {"person", "therapist"}},
                                             {{"speakerId", "b"}, {"person", "someoneElse"}, {"mergeInto", "a"}}}}});
  ASSERT_TRUE(review.has_value()) << review.error();
  EXPECT_EQ(review->version.speaker_revision, 3);
  EXPECT_EQ(review->rows[0].merge_into, std::nullopt);
  EXPECT_EQ(review->rows[1].merge_into, "a");
  EXPECT_EQ(review->rows[1].person, VoicePersonChoice::SomeoneElse);
  const std::vector<std::pair<const char*, json>> refused{
      {"a row without a person", {{"version", kVersion}, {"rows", {{{"speakerId", "a"}}}}}},
      {"a person of Client", {{"version", kVersion}, {"rows", {{{"speakerId", "a"}, {"person", "Client"}}}}}},
      {"an extra key", {{"version", kVersion}, {"rows", json::array()}, {"extra", 1}}},
      {"a session that is no UUID",
       {{"version", {{"sessionId", "abc"}, {"generation", 1}, {"transcriptRevision", 2}, {"speakerRevision", 3}}},
        {"rows", json::array()}}},
  };
  for (const auto& [name, value] : refused) {
    EXPECT_FALSE(ReviewVoiceSpeakersInput::from_json(value).has_value()) << name;
  }
  EXPECT_FALSE(
      ConfirmClientVoiceInput::from_json(
          {{"version", kVersion}, {"speakerId", "b"}, {"consentGranted", true}, {"expectedConsentSequence", -1}})
          .has_value());
  const auto dismiss = DismissClientVoiceInput::from_json({{"version", kVersion}, {"neverForClient", true}});
  ASSERT_TRUE(dismiss.has_value());
  EXPECT_TRUE(dismiss->never_for_client);
}

// A session of one client: the clinician's track 0 and a client track 1 whose speech is
// `client_samples` long, starting at 1,000,000.
struct Session {
  VoiceIdentityInput input;
  std::vector<TrackDecision> decisions;
};
Session session(std::uint32_t client_samples) {
  Session s;
  s.input.client_id = tv::uuid(0x21);
  s.input.client_voice_enabled = true;
  s.input.total_samples = 3'000'000;
  s.input.tracks = {{"spk-a", 0, SpeakerIdentity::therapist()}, {"spk-b", 1, std::nullopt}};
  s.input.spans = {{0, 0, 900'000}, {1, 1'000'000, 1'000'000 + client_samples}};
  s.decisions = {{"spk-a", SpeakerIdentity::therapist(), DecisionKind::Confirmed, {}, {}, {}, {}},
                 {"spk-b", SpeakerIdentity::unknown(), DecisionKind::Unknown, {}, {}, {}, {}}};
  return s;
}

TEST(ClientCandidateTest, OffersTheOneLongOtherTrackBesideOneClinicianTrack) {
  const auto offered = first_client_candidate(session(960'000).input, session(960'000).decisions, false);
  ASSERT_TRUE(offered.has_value());
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->speaker_id, "spk-b");
  // The speech's clean span [1,001,280, 1,958,720) holds three windows of 128,000; the first one,
  // [1,001,280, 1,129,280), gives the 5 s preview from its middle.
  EXPECT_EQ((*offered)->first_sample, 1'001'280U + (128'000U - 80'000U) / 2);
  EXPECT_EQ((*offered)->end_sample - (*offered)->first_sample, 80'000U);

  struct Case {
    const char* name;
    std::function<void(Session&)> change;
  };
  const std::vector<Case> none{
      {"a minute less one sample", [](Session& s) { s.input.spans[1].end -= 1; }},
      {"suppressed", [](Session&) {}},
      {"client voices switched off", [](Session& s) { s.input.client_voice_enabled = false; }},
      {"consent withdrawn",
       [](Session& s) {
         s.input.client_voice_sequence = 4;
         s.input.client_voice_granted = false;
       }},
      {"two clinician decisions",
       [](Session& s) {
         s.decisions[1] = {"spk-b", SpeakerIdentity::therapist(), DecisionKind::Manual};
       }},
      {"a suggestion without a policy version",
       [](Session& s) {
         s.decisions[0] = {"spk-a", SpeakerIdentity::therapist(), DecisionKind::Suggested, 0.9, {}, 1};
       }},
      {"the candidate decided as the clinician's",
       [](Session& s) { s.input.tracks[1].person = SpeakerIdentity::therapist(); }},
      {"a second long track",
       [](Session& s) {
         s.input.tracks.push_back({"spk-c", 2, std::nullopt});
         s.input.spans.push_back({2, 2'000'000, 2'960'000});
       }},
  };
  for (const auto& c : none) {
    auto s = session(960'000);
    c.change(s);
    const bool suppressed = std::string(c.name) == "suppressed";
    const auto result = first_client_candidate(s.input, s.decisions, suppressed);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_FALSE(result->has_value()) << c.name;
  }
  auto beyond = session(960'000);
  beyond.input.spans.push_back({64, 0, 10});
  EXPECT_EQ(first_client_candidate(beyond.input, beyond.decisions, false).error(), VoiceError::InvalidSample);
}

}  // namespace
}  // namespace talvorin::domain::voice
