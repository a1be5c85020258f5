// The pure rules of voice setup: passages collected in order as the capture delivers them,
// passage measurements, the best span of a passage, window quality and the assessment of three
// passages against the enrollment policy.
#include <gtest/gtest.h>

#include "domain/voice/enrollment_rules.hpp"
#include "tests/support/voice_vectors.hpp"

namespace talvorin::domain::voice {
namespace {

namespace tv = talvorin::testing::voice;
using E = EnrollmentCaptureError;

// A constant level, not a wave, so the RMS equals the amplitude: 0.1 gives 20 * log10(0.1) = -20
// dBFS.
std::vector<float> tone(std::size_t n, float amplitude = 0.1f) { return std::vector<float>(n, amplitude); }

TEST(EnrollmentSessionTest, PassagesAreRecordedInOrder) {
  EnrollmentSession session;
  const auto a = tv::uuid(1);
  // Passage 1 cannot start before passage 0 is recorded, 3 is beyond the last index, and a nil id
  // could not be told from no id.
  EXPECT_EQ(session.begin_clip(1, a).error(), E::Inactive);
  EXPECT_EQ(session.begin_clip(3, a).error(), E::Inactive);
  EXPECT_EQ(session.begin_clip(0, Uuid{}).error(), E::Inactive);
  ASSERT_TRUE(session.begin_clip(0, a).has_value());
  EXPECT_EQ(session.begin_clip(0, tv::uuid(2)).error(), E::Inactive);  // one passage at a time
  const auto block = tone(1'600);
  // The second argument is the total number of samples once the block is added. Nothing is stored
  // yet, so a block of 1,600 must say 1,600; 1,601 would mean a lost sample.
  EXPECT_EQ(session.append(a, 1'601, block).error(), E::Interrupted);  // out of sequence
  EXPECT_EQ(session.append(a, 0, {}).error(), E::Interrupted);
  EXPECT_TRUE(session.append(a, 1'600, block).has_value());
  // Full scale itself is allowed, and the total moves from 1,600 to 1,601.
  auto full_scale = tone(1, 1.0f);
  EXPECT_TRUE(session.append(a, 1'601, full_scale).has_value());
  // This rounds to the next float above 1.0, so there is no tolerance over full scale. The refused
  // block does not end the recording: the passage can still be finished below.
  auto over = tone(1, 1.0000001f);
  EXPECT_EQ(session.append(a, 1'602, over).error(), E::Interrupted);
  // An id other than the one that began the passage cannot finish it, and the attempt leaves the
  // recording running.
  EXPECT_EQ(session.finish_clip(tv::uuid(9)).error(), E::Inactive);
  EXPECT_TRUE(session.recording());
  ASSERT_TRUE(session.finish_clip(a).has_value());
  EXPECT_TRUE(session.has_clip(0));

  // An empty passage is not kept; the refusal leaves it to the capture's failure to discard.
  const auto b = tv::uuid(2);
  ASSERT_TRUE(session.begin_clip(1, b).has_value());
  EXPECT_EQ(session.finish_clip(b).error(), E::Interrupted);
  EXPECT_TRUE(session.recording());
  ASSERT_TRUE(session.cancel_clip(b).has_value());
  EXPECT_FALSE(session.recording());
  EXPECT_FALSE(session.has_clip(1));

  // The length limit: exactly 30 s is kept, one sample more is refused.
  ASSERT_TRUE(session.begin_clip(1, b).has_value());
  const auto most = tone(kMaxPassageSamples);
  EXPECT_TRUE(session.append(b, kMaxPassageSamples, most).has_value());
  // The position is the correct next one, so the refusal comes from the length and not from the
  // sequence. What was already stored is still kept by finish_clip.
  EXPECT_EQ(session.append(b, kMaxPassageSamples + 1, tone(1)).error(), E::LengthLimit);
  ASSERT_TRUE(session.finish_clip(b).has_value());
  EXPECT_EQ(session.into_clips().error(), E::Interrupted);  // the third passage is missing; all discarded
  EXPECT_FALSE(session.has_clip(0));

  // Recording the first passage again discards every later one.
  for (std::size_t i = 0; i < 3; ++i) {
    // Fresh ids for the three passages; 100 samples are enough here because the session checks
    // order and length, not the amount of speech.
    const auto id = tv::uuid(static_cast<std::uint8_t>(10 + i));
    ASSERT_TRUE(session.begin_clip(i, id).has_value());
    ASSERT_TRUE(session.append(id, 100, tone(100)).has_value());
    ASSERT_TRUE(session.finish_clip(id).has_value());
  }
  ASSERT_TRUE(session.begin_clip(0, tv::uuid(20)).has_value());
  // The later passages are gone as soon as the new recording begins, before it has any samples or
  // is finished.
  EXPECT_FALSE(session.has_clip(1) || session.has_clip(2));
}

TEST(EnrollmentMeasureTest, LevelClippingSpeechAndSpeakers) {
  // The logarithm of a zero level has no finite value, so silence is reported as a floor of -160
  // dBFS.
  const auto silent = measure_enrollment(tone(16'000, 0.0f), {}).value();
  EXPECT_EQ(silent.rms_dbfs, -160.0);
  EXPECT_EQ(silent.speakers, 0U);
  // The turns overlap from 4,000 to 8,000 and belong to one speaker. Their union is 12,000
  // samples; adding the lengths would give 16,000.
  const VoiceActivity turns[] = {{0, 0, 8'000}, {0, 4'000, 12'000}};
  const auto steady = measure_enrollment(tone(16'000), turns).value();
  EXPECT_NEAR(steady.rms_dbfs, -20.0, 1e-4);
  EXPECT_EQ(steady.voiced_samples, 12'000U);
  EXPECT_EQ(steady.speakers, 1U);
  auto one_clip = tone(16'000);
  // Negative peaks clip as well, and a single sample is counted.
  one_clip[7] = -1.0f;
  EXPECT_EQ(measure_enrollment(one_clip, turns).value().clipped_samples, 1U);
  // The turn ends one sample after the recording does, so the activity cannot describe this audio
  // and nothing is measured.
  const VoiceActivity beyond[] = {{0, 0, 16'001}};
  EXPECT_EQ(measure_enrollment(tone(16'000), beyond).error(), EnrollmentFailure::Unverifiable);

  const auto window = tone(48'000);
  EXPECT_EQ(measure_window(tone(47'999), turns, 0, 48'000).error(), VoiceError::InvalidSample);
  // Turns are given in positions of the whole track, not of the window. This one covers 20,000 to
  // 68,000 entirely, so the voiced count is cut to the window's 48,000.
  const VoiceActivity long_turn[] = {{0, 10'000, 100'000}};
  const auto quality = measure_window(window, long_turn, 20'000, 68'000).value();
  EXPECT_EQ(quality.voiced_samples, 48'000U);
  EXPECT_EQ(quality.speakers, 1U);
}

TEST(EnrollmentSpanTest, TheWindowWithTheMostSpeech) {
  const VoiceActivity middle[] = {{0, 100'000, 200'000}};
  // A span is 160,000 samples, 10 s at 16 kHz. Every start from 40,000 to 100,000 would hold all
  // the speech; the earliest is chosen.
  EXPECT_EQ(select_enrollment_span(middle, 320'000).value(), (VoiceSpan{40'000, 200'000}));
  // The recording is shorter than a full span, so it is kept whole; its 112,000 voiced samples are
  // enough.
  const VoiceActivity seven_seconds[] = {{0, 10'000, 122'000}};
  EXPECT_EQ(select_enrollment_span(seven_seconds, 144'000).value(), (VoiceSpan{0, 144'000}));
  // 105,999 - 10,000 = 95,999 voiced samples, one short of 6 s.
  const VoiceActivity short_speech[] = {{0, 10'000, 105'999}};
  EXPECT_EQ(select_enrollment_span(short_speech, 144'000).error(), EnrollmentFailure::InsufficientSpeech);
  // One sample from a second speaker is enough to refuse, however much the first one speaks.
  const VoiceActivity two_voices[] = {{0, 0, 200'000}, {1, 5, 6}};
  EXPECT_EQ(select_enrollment_span(two_voices, 320'000).error(), EnrollmentFailure::MultipleVoices);
  EXPECT_EQ(select_enrollment_span(middle, 0).error(), EnrollmentFailure::Unverifiable);
}

TEST(EnrollmentAssessTest, TheFirstFailingPassageOrPairDecides) {
  const auto policy = enrollment_policy(kCalibratedFingerprint).value();
  const std::string model(kCalibratedFingerprint);
  const EnrollmentMeasurements good{160'000, 120'000, -20.0, 0, 1};
  // The variants below each spoil one field of the good measurement, so the expected failure has a
  // single cause.
  auto quiet = good;
  quiet.rms_dbfs = -45.0;
  auto two = good;
  two.speakers = 2;
  auto clipped = good;
  clipped.clipped_samples = 1;
  auto short_speech = good;
  short_speech.voiced_samples = 95'999;
  const auto same = [](std::uint32_t seed) { return tv::mixed(5, seed, 0.05); };
  struct Case {
    const char* name;
    std::array<EnrollmentMeasurements, 3> measured;
    std::array<std::uint32_t, 3> voices;  // passages of one voice share a seed family
    std::optional<EnrollmentFailure> want;
  };
  // In the second row two passages are bad for different reasons, and the result names the earlier
  // one. The last row has good measurements throughout, so only the comparison of voices can fail.
  const std::vector<Case> cases{
      {"three good passages of one voice", {good, good, good}, {1, 2, 3}, std::nullopt},
      {"quiet first, two voices second", {quiet, two, good}, {1, 2, 3}, EnrollmentFailure::TooQuiet},
      {"one clipped sample", {good, clipped, good}, {1, 2, 3}, EnrollmentFailure::TooLoud},
      {"5.9 s of speech", {good, good, short_speech}, {1, 2, 3}, EnrollmentFailure::InsufficientSpeech},
      {"the third passage differs", {good, good, good}, {1, 2, 0}, EnrollmentFailure::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A voice number of 0 switches to an unrelated vector; the others vary one voice slightly, as
    // separate recordings would.
    std::array<EnrollmentEvidence, 3> evidence{
        EnrollmentEvidence{c.voices[0] ? same(c.voices[0]) : tv::unit_vector(77), c.measured[0]},
        EnrollmentEvidence{c.voices[1] ? same(c.voices[1]) : tv::unit_vector(77), c.measured[1]},
        EnrollmentEvidence{c.voices[2] ? same(c.voices[2]) : tv::unit_vector(77), c.measured[2]}};
    const auto assessed = assess_enrollment(model, evidence, policy);
    // Success becomes an empty optional, so passing and failing rows share one comparison.
    EXPECT_EQ(assessed ? std::nullopt : std::optional(assessed.error()), c.want);
  }
  EXPECT_EQ(message(EnrollmentFailure::Mismatch), "The clips did not match. Record them again in the same quiet room.");
}

}  // namespace
}  // namespace talvorin::domain::voice
