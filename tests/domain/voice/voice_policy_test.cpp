// The voice domain's pure rules: vectors and their checks, the choice of embedding windows
// and clean spans, profile-write validation, and recognition decisions under the calibrated
// thresholds from scripted vectors (match, no match, ambiguous), and the session voice version
// as the page and the voice checks pass it.
#include <gtest/gtest.h>

#include <cmath>

#include "domain/voice/policy.hpp"
#include "domain/voice/profile.hpp"
#include "domain/voice/session_version.hpp"
#include "domain/voice/spans.hpp"
#include "tests/support/voice_vectors.hpp"

namespace talvorin::domain::voice {
namespace {

namespace tv = talvorin::testing::voice;

// The thresholds belong to this one fingerprint, so the tests use it wherever a policy has to be
// granted.
const std::string kModel(kCalibratedFingerprint);

// The source has length 1, so multiplying by `norm` gives a vector of exactly that length, up to
// float rounding.
std::vector<float> scaled(std::uint32_t seed, double norm) {
  auto values = tv::unit_values(seed);
  for (auto& v : values) v = static_cast<float>(v * norm);
  return values;
}

TEST(VoiceVectorTest, AcceptsOnlyUnitLengthFiniteVectorsOf192) {
  struct Case {
    const char* name;
    std::vector<float> values;
    bool ok;
  };
  // The bad lists each start from valid values and change one thing, so no other rule can explain
  // the refusal.
  auto nan = tv::unit_values(1);
  nan[5] = std::nanf("");
  auto inf = tv::unit_values(1);
  inf[0] = INFINITY;
  auto short_list = tv::unit_values(1);
  short_list.pop_back();
  auto long_list = tv::unit_values(1);
  long_list.push_back(0);
  // The two norms bracket the tolerance: being off by 0.0005 is accepted as rounding, being off by
  // 0.002 is not.
  const std::vector<Case> cases{
      {"norm 1.0005", scaled(1, 1.0005), true},
      {"norm 1.002", scaled(1, 1.002), false},
      {"191 values", short_list, false},
      {"193 values", long_list, false},
      {"NaN", nan, false},
      {"infinity", inf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoiceVector::try_from(c.values).has_value(), c.ok);
  }
  const auto a = tv::unit_vector(3);
  // Rounding could push the product of a vector with itself just over 1; the result has to stay
  // within the range of a cosine.
  EXPECT_LE(VoiceVector::dot(a, a), 1.0);
  EXPECT_NEAR(VoiceVector::dot(a, a), 1.0, 1e-6);
  std::vector<std::uint8_t> bytes(kVectorBytes);
  // The fixed-size span requires the buffer to hold exactly kVectorBytes, which is why it is
  // allocated at that size first.
  a.write_bytes(std::span<std::uint8_t, kVectorBytes>(bytes.data(), bytes.size()));
  // Compared without tolerance: storing a vector as bytes and reading it back must not change any
  // score.
  EXPECT_EQ(VoiceVector::dot(VoiceVector::from_bytes(bytes).value(), a), VoiceVector::dot(a, a));
  bytes.pop_back();
  EXPECT_EQ(VoiceVector::from_bytes(bytes).error(), VoiceError::InvalidVector);
}

TEST(VoiceVectorTest, CentroidAndEmbeddingReplies) {
  const auto a = tv::unit_vector(3);
  const VoiceVector* one[] = {&a};
  EXPECT_NEAR(VoiceVector::dot(VoiceVector::centroid(one).value(), a), 1.0, 1e-6);
  // A vector and its negation add up to zero, which has no direction to scale to unit length. That
  // is a fault of the vectors, whereas too few or too many of them is a fault of the profile.
  auto negated = tv::unit_values(3);
  for (auto& v : negated) v = -v;
  const auto b = VoiceVector::try_from(negated).value();
  const VoiceVector* opposite[] = {&a, &b};
  EXPECT_EQ(VoiceVector::centroid(opposite).error(), VoiceError::InvalidVector);
  EXPECT_EQ(VoiceVector::centroid({}).error(), VoiceError::InvalidProfile);
  // The pointers may repeat, so one vector is enough to test the count.
  const VoiceVector* seven[] = {&a, &a, &a, &a, &a, &a, &a};
  EXPECT_EQ(VoiceVector::centroid(seven).error(), VoiceError::InvalidProfile);

  // Simulates a reply from the embedding worker: the model it names, the number of vectors asked
  // for and the number that came back.
  const auto reply = [&](std::string returned, std::size_t count, std::size_t vectors) {
    std::vector<std::vector<float>> lists;
    for (std::size_t i = 0; i < vectors; ++i) lists.push_back(tv::unit_values(static_cast<std::uint32_t>(i)));
    return checked_embedding_batch(kModel, returned, count, std::move(lists)).has_value();
  };
  // The fingerprint must match exactly; a change of letter case already counts as another model.
  std::string upper = kModel;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(reply(kModel, 2, 2));
  EXPECT_FALSE(reply(upper, 2, 2));
  EXPECT_FALSE(reply(kModel, 0, 0));
  // Nine vectors were asked for and nine came, so the refusal is about the size of the batch. The
  // next check has an allowed size but one vector missing.
  EXPECT_FALSE(reply(kModel, 9, 9));
  EXPECT_FALSE(reply(kModel, 3, 2));
}

// Gives a braced list of turns a concrete vector type, so it can stand inside the nested braces of
// the case tables.
std::vector<VoiceActivity> speech(std::initializer_list<VoiceActivity> turns) { return turns; }

TEST(VoiceWindowsTest, WindowsFollowCleanSpeechOfOneSpeaker) {
  struct Case {
    const char* name;
    std::vector<VoiceActivity> turns;
    std::vector<VoiceSpan> want;
  };
  // A window keeps 1,280 samples clear of both ends of the clean speech and of the next window,
  // and needs 48,000. A turn of 50,560 leaves exactly 48,000, one sample less leaves none. Two
  // windows need 2 * 48,000 + 1,280 = 97,280. In the last row, the speech before the interruption
  // leaves 49,000 - 2,560 = 46,440, too little; afterwards 53,280 to 101,720 is long enough.
  const std::vector<Case> cases{
      {"one long turn", speech({{0, 0, 200'000}}), {{1'280, 66'240}, {67'520, 132'480}, {133'760, 198'720}}},
      {"50,559 samples", speech({{0, 0, 50'559}}), {}},
      {"50,560 samples", speech({{0, 1'000, 51'560}}), {{2'280, 50'280}}},
      {"span of 97,279 holds one", speech({{0, 0, 97'279 + 2'560}}), {{1'280, 98'559}}},
      {"span of 97,280 holds two", speech({{0, 0, 97'280 + 2'560}}), {{1'280, 49'280}, {50'560, 98'560}}},
      {"another speaker splits the speech",
       speech({{0, 0, 100'000}, {1, 49'000, 52'000}, {0, 52'000, 103'000}}),
       {{53'280, 101'720}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto windows = select_windows(0, c.turns, 400'000);
    ASSERT_TRUE(windows.has_value());
    EXPECT_EQ(*windows, c.want);
    for (const auto& w : *windows) EXPECT_LE(w.length(), kLongestWindow);
  }
  // Speaker 64 is refused both as the one asked for and inside a turn, and a turn may not end
  // after the track, here 11 of 10.
  EXPECT_EQ(select_windows(64, {}, 10).error(), VoiceError::InvalidSample);
  EXPECT_EQ(select_windows(0, speech({{64, 0, 5}}), 10).error(), VoiceError::InvalidSample);
  EXPECT_EQ(select_windows(0, speech({{0, 0, 11}}), 10).error(), VoiceError::InvalidSample);
}

TEST(VoiceWindowsTest, CleanSpanKeepsItsGuardFromOtherSpeakers) {
  const auto turns = speech({{0, 0, 300'000}, {1, 300'000 + 0, 310'000}});
  struct Case {
    const char* name;
    std::vector<VoiceActivity> turns;
    std::uint32_t start, end;
    bool want;
  };
  // The guard is 1,280 samples on both sides. For 10,000 to 60,000 it reaches from 8,720 to
  // 61,280, and another speaker may touch those limits but not cross them by one sample. In the
  // last row the guard would end at 300,280, after the speaker's own speech stops at 300,000.
  const std::vector<Case> cases{
      {"start 1,279", speech({{0, 0, 200'000}}), 1'279, 60'000, false},
      {"start 1,280", speech({{0, 0, 200'000}}), 1'280, 60'000, true},
      {"other ends exactly at the guard", speech({{0, 0, 200'000}, {1, 0, 8'720}}), 10'000, 60'000, true},
      {"other starts exactly at the guard", speech({{0, 0, 200'000}, {1, 61'280, 70'000}}), 10'000, 60'000, true},
      {"other overlaps the guard", speech({{0, 0, 200'000}, {1, 61'279, 70'000}}), 10'000, 60'000, false},
      {"own speech too short for the guard", turns, 250'000, 299'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_clean_span(0, c.turns, c.start, c.end, 400'000).value(), c.want);
  }
}

TEST(ProfileWriteTest, ValidationNamesTheFirstProblem) {
  struct Case {
    const char* name;
    std::function<void(ProfileWrite&)> change;
    std::optional<VoiceError> want;
  };
  // Each row makes one change to a write that is valid as built. Faults of the set (number of
  // samples, fingerprint) give InvalidProfile; faults of a single sample, including a repeated id,
  // give InvalidSample.
  const std::vector<Case> cases{
      {"valid first profile", [](ProfileWrite&) {}, std::nullopt},
      {"clip 0 only", [](ProfileWrite& w) { w.samples.pop_back(); }, VoiceError::InvalidProfile},
      {"upper-case fingerprint", [](ProfileWrite& w) { w.fingerprint = std::string(64, 'A'); },
       VoiceError::InvalidProfile},
      {"clip 2", [](ProfileWrite& w) { std::get<EnrollmentOrigin>(w.samples[1].origin).clip = 2; },
       VoiceError::InvalidSample},
      {"95,999 samples", [](ProfileWrite& w) { w.samples[0].end_sample = 95'999; }, VoiceError::InvalidSample},
      {"same id twice", [](ProfileWrite& w) { w.samples[1].id = w.samples[0].id; }, VoiceError::InvalidSample},
      {"two speakers heard", [](ProfileWrite& w) { w.samples[0].quality.speakers = 2; }, VoiceError::InvalidSample},
      {"enrollment in a client's profile",
       [](ProfileWrite& w) {
         // The client and the consent are both filled in, so what remains wrong is the origin:
         // enrollment recordings do not belong in a client's profile.
         w.client_id = tv::uuid(5);
         w.consent_sequence = 1;
       },
       VoiceError::InvalidSample},
      {"seven samples",
       [](ProfileWrite& w) {
         // Five more on top of the two already present make seven.
         for (std::uint8_t i = 0; i < 5; ++i) w.samples.push_back(tv::enrollment_sample(0, i, 0x40 + i));
       },
       VoiceError::InvalidProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's change cannot leak into the next.
    auto write = tv::therapist_write(kModel, std::nullopt);
    c.change(write);
    const auto valid = write.validate();
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error()), c.want);
  }
}

// Two windows of one track, each with the given vector; windows far enough apart.
TrackProbe probe(std::string track, std::vector<VoiceVector> vectors, std::optional<SpeakerIdentity> assigned = {}) {
  TrackProbe out{std::move(track), kModel, {}, assigned};
  // The windows run from 10,000 to 58,000, then from 70,000 to 118,000. They have the minimum
  // length of 48,000 and lie 12,000 apart, well over the required 1,280.
  std::uint32_t start = 10'000;
  for (auto& v : vectors) {
    out.windows.push_back({std::move(v), start, start + 48'000});
    start += 60'000;
  }
  return out;
}

// A vector whose similarity to the unit vector of `seed` is exactly `score` (the rest of its
// length lies along an unrelated direction).
VoiceVector at_score(std::uint32_t seed, double score, std::uint32_t away = 999) {
  auto a = tv::unit_values(seed);
  auto b = tv::unit_values(away);
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i];
  double norm = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Removes the part of b that points along a. What is left is perpendicular, so it cannot alter
    // the score. The two seeds must differ, or nothing would be left and the division below would
    // be by zero.
    b[i] = static_cast<float>(b[i] - dot * a[i]);
    norm += double(b[i]) * b[i];
  }
  // Keeps the total length at 1: a score of 0.8 leaves 0.6 for the other direction, as 0.64 + 0.36
  // = 1. try_from would refuse another length. The score must lie between -1 and 1.
  const double rest = std::sqrt(1 - score * score);
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<float>(score * a[i] + rest * b[i] / std::sqrt(norm));
  return VoiceVector::try_from(std::move(out)).value();
}

TEST(RecognitionTest, CalibrationIsTiedToOneVoiceModel) {
  std::string upper = kModel;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // One fingerprint differs in case alone, the other has the right length but different
  // characters; neither may borrow the calibrated thresholds.
  for (const auto& fingerprint : {upper, std::string(64, 'a')}) {
    EXPECT_EQ(suggestions_policy(fingerprint).error(), VoiceError::CalibrationRequired);
    EXPECT_EQ(enrollment_policy(fingerprint).error(), VoiceError::CalibrationRequired);
  }
  EXPECT_EQ(suggestions_policy(kModel).value().policy_version, 1U);
}

TEST(RecognitionTest, DecisionsFromScriptedVectors) {
  const Uuid client = tv::uuid(7);
  const auto policy = suggestions_policy(kModel).value();
  // The 3 is the profile revision, which a suggestion has to carry back so that it can be traced
  // to the profile it came from.
  const Candidate therapist{kModel, tv::unit_vector(1), 3, SpeakerIdentity::therapist()};
  const Candidate client_voice{kModel, tv::unit_vector(2), 5, SpeakerIdentity::client(client)};
  struct Case {
    const char* name;
    std::vector<TrackProbe> tracks;
    std::vector<Candidate> candidates;
    std::vector<std::pair<SpeakerIdentity, DecisionKind>> want;
  };
  std::vector<Case> cases;
  // Track a scores 0.75 and track b 0.1. As b is not eligible, there is no rival to measure a lead
  // against.
  cases.push_back(
      {"match without a margin (one candidate, one eligible track)",
       {probe("a", {at_score(1, 0.70), at_score(1, 0.80)}), probe("b", {at_score(1, 0.1), at_score(1, 0.1)})},
       {therapist},
       {{SpeakerIdentity::therapist(), DecisionKind::Suggested}, {{}, DecisionKind::Unknown}}});
  // The median of 0.64 and 0.65 is 0.645, just under the minimum.
  cases.push_back({"no match below the minimum score",
                   {probe("a", {at_score(1, 0.64), at_score(1, 0.65)})},
                   {therapist},
                   {{{}, DecisionKind::Unknown}}});
  cases.push_back(
      {"one window is never enough", {probe("a", {at_score(1, 0.95)})}, {therapist}, {{{}, DecisionKind::Unknown}}});
  // Both tracks are good enough alone, at 0.80 and 0.70, but the lead is too small to say which
  // one is the therapist. Neither gets the name, not even the better one.
  cases.push_back(
      {"ambiguous: two tracks 0.10 apart",
       {probe("a", {at_score(1, 0.80), at_score(1, 0.80)}), probe("b", {at_score(1, 0.70), at_score(1, 0.70)})},
       {therapist},
       {{{}, DecisionKind::Unknown}, {{}, DecisionKind::Unknown}}});
  // The same second track as above, but a lead of 0.20 is enough.
  cases.push_back(
      {"a clear lead over the other track",
       {probe("a", {at_score(1, 0.90), at_score(1, 0.90)}), probe("b", {at_score(1, 0.70), at_score(1, 0.70)})},
       {therapist},
       {{SpeakerIdentity::therapist(), DecisionKind::Suggested}, {{}, DecisionKind::Unknown}}});
  cases.push_back(
      {"both voices, one track each",
       {probe("a", {at_score(1, 0.90), at_score(1, 0.92)}), probe("b", {at_score(2, 0.85), at_score(2, 0.9)})},
       {therapist, client_voice},
       {{SpeakerIdentity::therapist(), DecisionKind::Suggested},
        {SpeakerIdentity::client(client), DecisionKind::Suggested}}});
  // Track a has no windows at all, so its name can come only from the assignment. Track b matches
  // the therapist at 0.9 and still stays unknown, because that person is already placed.
  cases.push_back({"a clinician's assignment stays and is not suggested again",
                   {probe("a", {}, SpeakerIdentity::therapist()), probe("b", {at_score(1, 0.9), at_score(1, 0.9)})},
                   {therapist},
                   {{SpeakerIdentity::therapist(), DecisionKind::Manual}, {{}, DecisionKind::Unknown}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decisions = recognize(client, kModel, c.tracks, c.candidates, &policy);
    ASSERT_TRUE(decisions.has_value());
    ASSERT_EQ(decisions->size(), c.want.size());
    // Decisions come back in the order of the tracks, so they are compared by position.
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*decisions)[i].person, c.want[i].first);
      EXPECT_EQ((*decisions)[i].method, c.want[i].second);
    }
  }
  // The first case's score is the median (mean of two) and carries the candidate's revision.
  auto first = recognize(client, kModel, cases[0].tracks, cases[0].candidates, &policy).value();
  EXPECT_NEAR(*first[0].score, 0.75, 1e-6);
  // No margin is reported when there was no second eligible track, which is different from a
  // margin of zero.
  EXPECT_FALSE(first[0].margin.has_value());
  EXPECT_EQ(first[0].profile_revision, 3);
  EXPECT_EQ(first[0].policy_version, 1U);
  // Index 4 is the "clear lead" case, so the order of the push_back calls above matters. Its
  // margin is 0.90 - 0.70.
  auto lead = recognize(client, kModel, cases[4].tracks, cases[4].candidates, &policy).value();
  EXPECT_NEAR(*lead[0].margin, 0.20, 1e-6);
  // Without a policy nothing is suggested; a policy of another model is refused.
  auto none = recognize(client, kModel, cases[0].tracks, cases[0].candidates, nullptr).value();
  // The same tracks gave a suggestion with the policy, so a missing policy means no suggestion and
  // is not an error.
  EXPECT_EQ(none[0].method, DecisionKind::Unknown);
  auto other = policy;
  // Only the fingerprint is changed; identical thresholds do not help when they are tied to
  // another model.
  other.fingerprint = std::string(64, 'c');
  EXPECT_EQ(recognize(client, kModel, cases[0].tracks, cases[0].candidates, &other).error(),
            VoiceError::CalibrationRequired);
}

TEST(RecognitionTest, MalformedInputsAreRefused) {
  const Uuid client = tv::uuid(7);
  const auto policy = suggestions_policy(kModel).value();
  const Candidate therapist{kModel, tv::unit_vector(1), 3, SpeakerIdentity::therapist()};
  struct Case {
    const char* name;
    std::vector<TrackProbe> tracks;
    std::vector<Candidate> candidates;
  };
  auto short_window = probe("a", {tv::unit_vector(1)});
  // One sample under the minimum of 48,000.
  short_window.windows[0].end = short_window.windows[0].start + 47'999;
  auto close = probe("a", {tv::unit_vector(1), tv::unit_vector(1)});
  // The second window keeps its full length and starts one sample too early after the first, so
  // the gap is the single fault.
  close.windows[1].start = close.windows[0].end + 1'279;
  close.windows[1].end = close.windows[1].start + 48'000;
  std::vector<TrackProbe> many;
  // The names differ, so the refusal cannot come from a repeated track.
  for (int i = 0; i < 65; ++i) many.push_back(probe("t" + std::to_string(i), {}));
  std::vector<Case> cases;
  cases.push_back({"trailing space", {probe("a ", {})}, {therapist}});
  cases.push_back({"three candidates",
                   {},
                   {therapist,
                    {kModel, tv::unit_vector(2), 1, SpeakerIdentity::client(client)},
                    {kModel, tv::unit_vector(3), 1, SpeakerIdentity::unknown()}}});
  cases.push_back({"65 tracks", many, {therapist}});
  cases.push_back({"window of 47,999", {short_window}, {therapist}});
  cases.push_back({"windows 1,279 apart", {close}, {therapist}});
  // The recognition is for client 7, and a voice profile of client 8 must not be compared in it.
  cases.push_back({"another client", {}, {{kModel, tv::unit_vector(2), 1, SpeakerIdentity::client(tv::uuid(8))}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy is valid for this model, so the error comes from the tracks or candidates. The
    // whole call fails; a bad entry is not skipped.
    EXPECT_EQ(recognize(client, kModel, c.tracks, c.candidates, &policy).error(), VoiceError::InvalidProfile);
  }
}

TEST(VoiceSessionVersionTest, RoundTripsAndRefusesMalformedRecords) {
  // The three numbers differ from one another, so two swapped fields would show in the text below.
  const VoiceSessionVersion version{*Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7"), 3, 5, 2};
  EXPECT_TRUE(version.well_formed());
  const auto text = version.to_json().dump();
  EXPECT_EQ(text, R"({"sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","generation":3,"transcriptRevision":5,)"
                  R"("speakerRevision":2})");
  EXPECT_EQ(VoiceSessionVersion::from_json(nlohmann::json::parse(text)).value(), version);

  // Changes one field of a valid record. A discarded JSON value stands for "remove this key",
  // since null would be a value of its own.
  const auto with = [&](const char* key, nlohmann::json value) {
    auto json = nlohmann::json::parse(text);
    if (value.is_discarded()) {
      json.erase(key);
    } else {
      json[key] = std::move(value);
    }
    return VoiceSessionVersion::from_json(json);
  };
  const nlohmann::json absent(nlohmann::json::value_t::discarded);
  // Numbers in quotes, fractions, missing fields and unknown fields are all refused on decoding;
  // nothing is converted or ignored.
  for (const auto& [key, value] : std::vector<std::pair<const char*, nlohmann::json>>{{"sessionId", "not-a-session"},
                                                                                      {"sessionId", absent},
                                                                                      {"generation", "3"},
                                                                                      {"speakerRevision", absent},
                                                                                      {"transcriptRevision", 1.5},
                                                                                      {"extra", 1}}) {
    EXPECT_FALSE(with(key, value).has_value()) << key << " " << value.dump();
  }
  // Decoded but not well-formed: the nil session or a negative number.
  for (const auto& [key, value] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"sessionId", "00000000-0000-0000-0000-000000000000"}, {"generation", -1}, {"speakerRevision", -1}}) {
    // Decoding checks shape and type, and -1 is an integer, so it passes here. Callers need
    // well_formed() as a second step to refuse such values.
    auto decoded = with(key, value);
    ASSERT_TRUE(decoded.has_value()) << key;
    EXPECT_FALSE(decoded->well_formed()) << key;
  }
}

}  // namespace
}  // namespace talvorin::domain::voice
