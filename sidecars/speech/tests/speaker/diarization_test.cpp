// The diarizer: clustering, the per-frame activity and its turns on small fixtures, the preset
// table and the loaders, the enrollment timeline's checks, the Silero detector converted from its
// pinned ONNX weights, and the whole pipeline on an espeak-ng dialogue of two voices with a
// deterministic feature embedder in place of the speaker model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <mutex>
#include <numeric>
#include <random>

#include "campplus_test_model.hpp"
#include "engine/speech_engines.hpp"
#include "silero_vad_conversion.hpp"
#include "speaker/enrollment_diarization.hpp"
#include "speaker/online_speakers.hpp"
#include "speaker/silero_voice_activity.hpp"
#include "speaker/speaker_activity.hpp"
#include "speaker/speaker_clustering.hpp"
#include "speaker/speaker_diarizer.hpp"
#include "speaker/speaker_fbank.hpp"

namespace speech::speaker {
namespace {

namespace fs = std::filesystem;
using namespace diarization;

// Pads the given components with zeros up to `size`, so vectors written with different lengths can
// be compared with each other. An empty list yields the zero vector, which several cases use as an
// embedding with no direction.
std::vector<float> direction(std::initializer_list<float> values, std::size_t size = 4) {
  std::vector<float> v(values);
  v.resize(size, 0.0F);
  return v;
}

// ---- clustering

TEST(SpeakerClustering, AverageLinkageStopsAtTheThresholdAndTheClusterLimit) {
  // Vectors 0, 2 and 4 lean to the first axis, 1 and 3 to the second. Inside a group the cosine
  // distances stay below 0.01, for example 1 − 1/√1.01 ≈ 0.005, while across the groups they are
  // about 0.8 to 1. The last vector has length 2, so the labels must depend on direction and not
  // on length.
  const std::vector<std::vector<float>> two_groups{direction({1, 0.1F}), direction({0, 1}), direction({1, 0}),
                                                   direction({0.1F, 1}), direction({2, 0.05F})};
  // Three directions 60° apart: every pair at distance 0.5.
  const float c = 0.5F, s = std::sqrt(3.0F) / 2;
  // Neighbours in the fan have cosine 0.5 and so distance 0.5, while the outer two have cosine
  // −0.5 and distance 1.5. Once the first two are merged, the third is on average (1.5 + 0.5) / 2
  // = 1.0 away from them. That is why 0.6 still leaves it apart and 1.1 takes it in.
  const std::vector<std::vector<float>> fan{direction({1, 0}), direction({c, s}), direction({-c, s})};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    // Given as the distance threshold, then the largest number of clusters.
    ClusteringParameters parameters;
    // One label per input vector in input order. Labels count up from 0 in the order the clusters
    // first appear, so the comparison below can be exact.
    std::vector<int> want;
  };
  // The limit outranks the threshold: with a limit of 1 the two groups are joined although they
  // lie about 0.9 apart and the threshold is 0.01. A zero vector has cosine 0 to the others, hence
  // distance 1, so it stays alone at 0.5 while the two equal vectors around it still share label
  // 0.
  const Case cases[] = {
      {"none", {}, {0.5, 8}, {}},
      {"one", {direction({1})}, {0.5, 8}, {0}},
      {"two voices, numbered by first appearance", two_groups, {0.5, 8}, {0, 1, 0, 1, 0}},
      {"a threshold below every distance keeps them apart", fan, {0.4, 8}, {0, 1, 2}},
      {"the outer direction is an average of 1.0 away", fan, {0.6, 8}, {0, 0, 1}},
      {"a threshold above every average joins them", fan, {1.1, 8}, {0, 0, 0}},
      {"the limit merges past the threshold", two_groups, {0.01, 2}, {0, 1, 0, 1, 0}},
      {"the limit of one", two_groups, {0.01, 1}, {0, 0, 0, 0, 0}},
      {"a zero vector is far from everything", {direction({1}), direction({}), direction({1})}, {0.5, 8}, {0, 1, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(cluster_speakers(k.vectors, k.parameters), k.want);
  }
}

TEST(SpeakerClustering, AverageLinkageMergesByMeanDistanceNotTheClosestPair) {
  // a and b are close; c is close to b but far from a. Single linkage would chain c in; the
  // average of c's distances to {a, b} is above the threshold.
  const auto at = [](double degrees) {
    const double r = degrees * M_PI / 180.0;
    // Points on the unit circle make the distance of two vectors 1 − cos of the angle between
    // them, so the numbers below can be worked out by hand.
    return direction({float(std::cos(r)), float(std::sin(r))});
  };
  const std::vector<std::vector<float>> vectors{at(0), at(30), at(65)};
  // d(a,b) = 0.134, d(b,c) = 0.181, d(a,c) = 0.577: average to {a,b} = 0.379.
  EXPECT_EQ(cluster_speakers(vectors, {0.3, 8}), (std::vector<int>{0, 0, 1}));
  // 0.37 and 0.39 bracket the mean (0.577 + 0.181) / 2 = 0.379. Linking by the closest pair
  // (0.181) would already join at 0.3, and linking by the farthest pair (0.577) would not yet join
  // at 0.39, so together the three checks pin the average.
  EXPECT_EQ(cluster_speakers(vectors, {0.37, 8}), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(cluster_speakers(vectors, {0.39, 8}), (std::vector<int>{0, 0, 0}));
}

TEST(SpeakerClustering, CentroidsAreUnitMeanDirections) {
  const std::vector<std::vector<float>> vectors{direction({2, 0}), direction({0, 3}), direction({0, 0, 1})};
  // Labels {0, 0, 1} put the first two vectors in one cluster. Each vector is brought to unit
  // length before it is averaged: (2, 0) and (0, 3) weigh the same and give (√0.5, √0.5). A mean
  // of the raw vectors would point along (1, 1.5), about (0.55, 0.83), and fail.
  const auto centroids = cluster_centroids(vectors, std::vector<int>{0, 0, 1}, 2);
  ASSERT_EQ(centroids.size(), 2U);
  EXPECT_NEAR(centroids[0][0], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(centroids[0][1], std::sqrt(0.5), 1e-6);
  // A cluster of one unit vector must return that vector unchanged, hence the exact comparison.
  EXPECT_EQ(centroids[1], direction({0, 0, 1}));
  EXPECT_NEAR(cosine_similarity(direction({1, 1}), direction({2, 2})), 1.0F, 1e-6);
  // A zero vector has no direction. The similarity is defined as 0 here, where a plain division by
  // its length would give a NaN that no threshold comparison can handle.
  EXPECT_EQ(cosine_similarity(direction({1}), direction({})), 0.0F);
}

// ---- windows, speech frames, activity

TEST(SpeakerActivity, WindowsCoverTheClipToItsEnd) {
  // Window length, hop and shortest usable clip in samples: 1.5 s, 0.75 s and 0.5 s at 16 kHz.
  const WindowLayout layout{24'000, 12'000, 8'000};
  struct Case {
    const char* name;
    std::int64_t samples;
    std::vector<SampleRange> want;
  };
  // Ranges are start and length. With 42,000 samples the third window would start at 24,000 and
  // end at 48,000, past the clip, so it is pulled back to 42,000 − 24,000 = 18,000 and keeps its
  // full length. With 48,000 samples it fits exactly and stays on the hop. A clip shorter than a
  // window but not below the minimum is taken whole.
  const Case cases[] = {
      {"nothing", 0, {}},
      {"below the shortest window", 7'999, {}},
      {"shorter than one window", 20'000, {{0, 20'000}}},
      {"exactly one window", 24'000, {{0, 24'000}}},
      {"a hop and a half", 42'000, {{0, 24'000}, {12'000, 24'000}, {18'000, 24'000}}},
      {"whole hops", 48'000, {{0, 24'000}, {12'000, 24'000}, {24'000, 24'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embedding_windows(c.samples, layout), c.want);
  }
  // A frame is 160 samples (10 ms) and a started frame counts, so 161 samples need two. Other
  // tests size their buffers by this rounding up.
  EXPECT_EQ(activity_frame_count(0), 0);
  EXPECT_EQ(activity_frame_count(1), 1);
  EXPECT_EQ(activity_frame_count(160), 1);
  EXPECT_EQ(activity_frame_count(161), 2);
}

TEST(SpeakerActivity, SpeechProbabilitiesAreBroughtToTenMillisecondFrames) {
  // 32 ms detector frames: frame f's centre (f + 0.5) × 10 ms lies in detector frame ⌊centre / 32 ms⌋.
  const recognition::SpeechProbabilities detected{{0.0F, 1.0F, 0.5F, 2.0F}, 0.032};
  // Frames 0–2 are centred at 5, 15 and 25 ms, inside the first detector frame; 3–5 fall in the
  // second, 6–9 in the third and 10–12 in the fourth, whose 2.0 is limited to 1. Frames 13 and 14,
  // centred at 135 and 145 ms, lie past the detector's end at 128 ms and repeat its last value.
  EXPECT_EQ(speech_per_frame(detected, 15),
            (std::vector<float>{0, 0, 0, 1, 1, 1, 0.5F, 0.5F, 0.5F, 0.5F, 1, 1, 1, 1, 1}));
  // Without detector values there is no last value to repeat, so the frames are silent. In the
  // next check a NaN becomes 0 as well, which keeps it out of the shares and activities computed
  // from these frames.
  EXPECT_EQ(speech_per_frame({{}, 0.032}, 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(speech_per_frame({{0.5F, NAN}, 0.01}, 2), (std::vector<float>{0.5F, 0}));
  const std::vector<float> per_frame{1, 1, 0, 0};
  // The range is in samples and the result is the mean over the frames it covers: {160, 320} takes
  // frames 1 and 2, so (1 + 0) / 2. In the third check the range runs far past the four known
  // frames, and the mean is taken over those four, not over the frames the range would ask for.
  EXPECT_FLOAT_EQ(speech_share(per_frame, {0, 320}), 1.0F);
  EXPECT_FLOAT_EQ(speech_share(per_frame, {160, 320}), 0.5F);
  EXPECT_FLOAT_EQ(speech_share(per_frame, {0, 10'000}), 0.5F);
}

// A detector still running has told a prefix of its frames: the evidence frames it settles keep
// the values the whole detection gives them, and the next one lies past the prefix.
TEST(SpeakerActivity, APrefixOfTheDetectionSettlesTheFramesItCovers) {
  recognition::SpeechProbabilities whole{{}, 0.032};
  // A fixed seed makes a failing prefix length reproducible. The values are random so that
  // neighbouring detector frames differ and a frame read from the wrong one shows up.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(0.0F, 1.0F);
  for (int i = 0; i < 40; ++i) whole.values.push_back(value(random));
  // 40 detector frames of 32 ms last 1,280 ms, which is 128 evidence frames, so the last two of
  // the 130 have no detector frame of their own.
  const std::int64_t frames = 130;  // past the detector's last frame
  const auto final_values = speech_per_frame(whole, frames);
  // With nothing known, no frame may count as settled, although speech_per_frame would already
  // fill them with zeros.
  EXPECT_EQ(settled_frames({{}, 0.032}, frames), 0);
  std::int64_t before = 0;
  for (std::size_t known = 1; known <= whole.values.size(); ++known) {
    SCOPED_TRACE(known);
    const recognition::SpeechProbabilities prefix{{whole.values.begin(), whole.values.begin() + std::ptrdiff_t(known)},
                                                  0.032};
    const auto settled = settled_frames(prefix, frames);
    // A frame once settled stays settled. A caller that has already used the first `before` frames
    // relies on this count not falling.
    EXPECT_GE(settled, before);
    before = settled;
    // 10 ms frame f centres at (f + 0.5) × 10 ms, inside detector frame ⌊(f + 0.5) / 3.2⌋.
    EXPECT_LT(std::floor((double(settled - 1) + 0.5) / 3.2), double(known));
    // The count must also be as large as it can be: the first unsettled frame needs a detector
    // frame not known yet. With one value known, frames 0–2 are settled (centre 25 ms) and frame 3
    // is not (35 ms), so the count is 3.
    if (settled < frames) {
      EXPECT_GE(std::floor((double(settled) + 0.5) / 3.2), double(known));
    }
    // Past the settled frames the prefix repeats its last value, which the whole detection may
    // contradict. That is why the comparison stops at `settled`.
    const auto partial = speech_per_frame(prefix, frames);
    EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + settled, final_values.begin()));
    // The frames from any point on, computed alone.
    std::vector<float> tail(std::size_t(settled / 2));
    // The second form writes into a given span, starting at a given frame. It has to agree with
    // the form that computes from frame 0, so that new frames can be added without recomputing the
    // earlier ones. With 3 settled frames it fills one value, that of frame 2.
    speech_per_frame(prefix, settled - std::int64_t(tail.size()), tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), final_values.begin() + (settled - std::int64_t(tail.size()))));
  }
  EXPECT_LT(before, frames);  // the frames past the detector's end wait for its last word
}

TEST(SpeakerActivity, EachFrameSharesItsSpeechByTheNearestWindowsSimilarities) {
  const std::vector<float> speech{1, 1, 0.5F, 0, 1, 1};
  // Windows centred on samples 80 and 880: frame 2 (centred on 400) is nearer the first.
  const std::vector<SampleRange> windows{{0, 160}, {800, 160}};
  const std::vector<std::vector<float>> similarities{{0.9F, 0.1F}, {0.2F, 0.8F}};
  // The last argument is the temperature of the softmax over a window's similarities. Every
  // frame's shares are then multiplied by its speech value.
  const auto a = speaker_activity({speech, windows, similarities, 0.1});
  ASSERT_EQ(a.frame_count, 6);
  ASSERT_EQ(a.slots, 8);
  // The frame length is the float constant widened to double, which differs from the double 0.01.
  // An exact comparison with 0.01 would fail.
  EXPECT_EQ(a.frame_seconds, double(0.01F));
  ASSERT_EQ(a.probabilities.size(), 48U);
  const auto at = [&](int f, int s) { return a.probabilities[std::size_t(f * 8 + s)]; };
  // For two speakers the softmax reduces to a logistic of the similarity difference over the
  // temperature: (0.9 − 0.1) / 0.1 = 8 for the first window and (0.8 − 0.2) / 0.1 = 6 for the
  // second.
  const float first = float(1.0 / (1.0 + std::exp(-8.0)));
  const float second = float(1.0 / (1.0 + std::exp(-6.0)));
  EXPECT_NEAR(at(0, 0), first, 1e-6);
  EXPECT_NEAR(at(0, 1), 1 - first, 1e-6);
  EXPECT_NEAR(at(2, 0), 0.5F * first, 1e-6);  // frame 2 is nearer the first window
  EXPECT_EQ(at(3, 0) + at(3, 1), 0.0F);       // no speech, no speaker
  EXPECT_NEAR(at(4, 1), second, 1e-6);
  // Two clusters use slots 0 and 1. The other six must be exactly zero, not merely small, so they
  // can't produce a turn.
  for (int f = 0; f < 6; ++f)
    for (int s = 2; s < 8; ++s) EXPECT_EQ(at(f, s), 0.0F);

  // No windows: one speaker in slot 0.
  const auto alone = speaker_activity({speech, {}, {}, 0.1});
  // The speech value passes through unchanged, since a sole speaker's share is 1.
  for (int f = 0; f < 6; ++f) EXPECT_EQ(alone.probabilities[std::size_t(f * 8)], speech[std::size_t(f)]);
}

// Builds activity by hand from one short row per frame. Each row is padded to the eight slots and
// appended, so slot s of frame f sits at f × 8 + s, the layout the other tests index.
recognition::SpeakerActivity activity_of(const std::vector<std::vector<float>>& frames) {
  recognition::SpeakerActivity a{{}, std::int64_t(frames.size()), 8, double(0.01F)};
  for (const auto& row : frames) {
    auto padded = row;
    padded.resize(8, 0.0F);
    a.probabilities.insert(a.probabilities.end(), padded.begin(), padded.end());
  }
  return a;
}

// Writes long activity as (row, number of frames) pairs: {{0.9F}, 20} stands for 20 equal frames,
// or 0.2 s.
std::vector<std::vector<float>> runs(std::initializer_list<std::pair<std::vector<float>, int>> parts) {
  std::vector<std::vector<float>> out;
  for (const auto& [row, count] : parts)
    for (int i = 0; i < count; ++i) out.push_back(row);
  return out;
}

TEST(SpeakerActivity, TurnsAreRunsAboveTheThresholdOfAtLeastTheMinimumLength) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::vector<SpeakerTurn> want;
  };
  // A turn runs from its first active frame to the one after its last, times 10 ms. In the third
  // case the 19-frame run is dropped, and the second run starts at frame 19 + 5 = 24 and ends at
  // 44, giving 0.24 to 0.44. Slots are judged separately, so in the ordering case the turns of
  // slots 1 and 0 overlap between 0.25 and 0.5 s.
  const Case cases[] = {
      {"no frames", {}, {}},
      {"exactly 0.5 is not active", runs({{{0.5F}, 40}}), {}},
      {"19 frames are too short, 20 are kept", runs({{{0.9F}, 19}, {{0}, 5}, {{0.9F}, 20}}), {{0, 0.24F, 0.44F}}},
      {"a run to the last frame", runs({{{0}, 10}, {{0.6F}, 30}}), {{0, 0.1F, 0.4F}}},
      {"ordered by start, then slot",
       runs({{{0, 0.9F}, 25}, {{0.9F, 0.9F}, 25}, {{0.9F, 0}, 25}}),
       {{1, 0.0F, 0.5F}, {0, 0.25F, 0.75F}}},
      {"two turns of one speaker around a pause",
       runs({{{0, 0, 0.8F}, 30}, {{0}, 10}, {{0, 0, 0.8F}, 30}}),
       {{2, 0.0F, 0.3F}, {2, 0.4F, 0.7F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto turns = speaker_turns(activity_of(c.frames));
    // Stops here on a different number of turns, because the loop indexes both lists with one
    // counter.
    ASSERT_EQ(turns.size(), c.want.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_EQ(turns[i].channel, c.want[i].channel);
      EXPECT_FLOAT_EQ(turns[i].start, c.want[i].start);
      EXPECT_FLOAT_EQ(turns[i].end, c.want[i].end);
    }
  }
}

// ---- live assignment

// Speech wherever the audio is not silent, in 32 ms frames.
struct LoudSpeech final : recognition::VoiceActivity {
  // Steps through the audio in 512-sample frames, 32 ms at 16 kHz. A shorter remainder still
  // yields a value, so the speech reaches to the end of the audio. One non-zero sample makes its
  // whole frame speech, which lets sound spill over a chunk boundary that falls inside a frame.
  frames::Result<recognition::SpeechProbabilities> detect(std::span<const float> samples, std::stop_token) override {
    recognition::SpeechProbabilities p{{}, 0.032};
    for (std::size_t at = 0; at < samples.size(); at += 512) {
      const auto frame = samples.subspan(at, std::min<std::size_t>(512, samples.size() - at));
      p.values.push_back(std::ranges::any_of(frame, [](float x) { return x != 0.0F; }) ? 1.0F : 0.0F);
    }
    return p;
  }
};

// A voice per sample value: the window's last sample picks the vector, and every window heard is
// kept.
struct VoiceByLevel final : SpeakerEmbedder {
  explicit VoiceByLevel(std::map<float, std::vector<float>> voices) : voices(std::move(voices)) {}
  // The window's length is noted before the lookup, so a window that ends in failure is counted
  // too. The float key has to match exactly; that works because the tests fill the audio with the
  // very values used as keys. The window must not be empty, as its last sample is read.
  frames::Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token) override {
    windows.push_back(samples.size());
    const auto found = voices.find(samples.back());
    if (found == voices.end()) return frames::Failure::runtime("no such voice");
    return found->second;
  }
  std::map<float, std::vector<float>> voices;
  std::vector<std::size_t> windows;
};

// The default of 16,000 samples is one second, the length of a live chunk.
std::vector<float> level(float value, std::size_t samples = 16'000) { return std::vector<float>(samples, value); }

// Vectors with different indexes are orthogonal: cosine similarity 0, distance 1. They stand for
// voices that can't be confused. The index must be below 16.
std::vector<float> basis(std::size_t index, float scale = 1.0F) {
  std::vector<float> v(16, 0.0F);
  v[index] = scale;
  return v;
}

const DiarizerPreset& live_preset() {
  const DiarizerPreset* preset = find_diarizer_preset("vad-campp-ahc-v1");
  // An EXPECT, since gtest's fatal ASSERT can only be used in a function that returns void.
  EXPECT_NE(preset, nullptr);
  return *preset;
}

TEST(OnlineSpeakers, EachChunkJoinsTheSpeakerItIsCloseToOrOpensANewOne) {
  // A, A again, B (orthogonal), silence, a voice near A, and half a second of B.
  const std::vector<float> near_a{0.8F, 0.6F};
  // The third voice has similarity 0.8 to the first and 0 to the second. Its remaining 0.6 lies on
  // an axis of its own, so it counts as a variation of A and not as a mixture of A and B.
  VoiceByLevel voices({{0.1F, basis(0)}, {0.2F, basis(1)}, {0.3F, direction({0.8F, 0.0F, 0.6F}, 16)}});
  OnlineSpeakers online(live_preset(), std::make_shared<LoudSpeech>(), voices);
  std::vector<float> audio;
  for (const auto& part : {level(0.1F), level(0.1F), level(0.2F), level(0.0F), level(0.3F), level(0.2F, 8'000)})
    audio.insert(audio.end(), part.begin(), part.end());

  // Batches that do not fall on the chunks: only whole chunks are heard until the end.
  std::vector<recognition::SpeakerActivity> chunks;
  // The 88,000 samples arrive as 25,000, 50,000, 75,000 and 88,000 in total, which completes 1, 3,
  // 4 and 5 chunks. The last 8,000 samples stay behind for finish().
  for (std::size_t at = 0; at < audio.size(); at += 25'000) {
    online.append(std::span(audio).subspan(at, std::min<std::size_t>(25'000, audio.size() - at)));
    // An empty stop token, which can never request a stop.
    auto heard = online.process({});
    ASSERT_TRUE(heard) << heard.error().description();
    std::ranges::move(*heard, std::back_inserter(chunks));
  }
  EXPECT_EQ(chunks.size(), 5U);
  auto last = online.finish({});
  ASSERT_TRUE(last) << last.error().description();
  std::ranges::move(*last, std::back_inserter(chunks));
  ASSERT_EQ(chunks.size(), 6U);
  EXPECT_EQ(online.speakers(), 2U);

  // Every window is the chunk with up to half a second before it; the silent chunk is not heard.
  EXPECT_EQ(voices.windows, (std::vector<std::size_t>{16'000, 24'000, 24'000, 24'000, 24'000}));
  // Similarities 1 and 0 at a temperature of 0.1 differ by 10 in the softmax. `near` is the same
  // formula for similarities 1 and 0.8, about 0.88, and serves as a lower bound for the chunk that
  // resembles A.
  const float leading = float(1.0 / (1.0 + std::exp(-10.0)));
  const float near = float(1.0 / (1.0 + std::exp(-10.0 * (1.0 - 0.8))));
  const struct {
    std::int64_t frames;
    // While A is the sole speaker known its share is exactly 1. From the third chunk on two
    // speakers divide the speech. The zeros for the last two chunks are placeholders: the loop
    // checks those chunks by its own branches.
    std::array<float, 2> slots;  // of the chunk's last frame
  } want[] = {{100, {1.0F, 0.0F}}, {100, {1.0F, 0.0F}}, {100, {1 - leading, leading}},
              {100, {0.0F, 0.0F}}, {100, {0.0F, 0.0F}}, {50, {0.0F, 0.0F}}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const auto& c = chunks[i];
    ASSERT_EQ(c.frame_count, want[i].frames);
    ASSERT_EQ(c.slots, 8);
    ASSERT_EQ(c.probabilities.size(), std::size_t(c.frame_count * 8));
    EXPECT_EQ(c.frame_seconds, double(0.01F));
    // The chunk's last frame is read because 16,000 is not a multiple of 512: a detector frame can
    // straddle the boundary, and the first frames of a chunk may still carry the sound before it.
    const float* row = c.probabilities.data() + (c.frame_count - 1) * 8;
    if (i == 4) {
      // Near A: it joined A, whose centroid moved towards it.
      EXPECT_GT(row[0], 0.5F);
      EXPECT_GT(row[0], near);
      EXPECT_NEAR(row[0] + row[1], 1.0F, 1e-6);
    } else if (i == 5) {
      // The share of B shows that its centroid was kept through the silence and through A's
      // return.
      EXPECT_GT(row[1], 0.99F);  // B again: its own slot, not a third
    } else {
      EXPECT_NEAR(row[0], want[i].slots[0], 1e-6);
      EXPECT_NEAR(row[1], want[i].slots[1], 1e-6);
    }
    for (int s = 2; s < 8; ++s) EXPECT_EQ(row[s], 0.0F);
  }
  // The silent chunk is silent past the one detector frame (32 ms) that still reaches into B.
  for (std::int64_t f = 4 * 8; f < chunks[3].frame_count * 8; ++f)
    EXPECT_EQ(chunks[3].probabilities[std::size_t(f)], 0.0F);
}

// Eight orthogonal voices fill all slots, so the ninth can't open one however far it is from the
// rest.
TEST(OnlineSpeakers, BeyondEightSpeakersTheNearestTakesTheChunk) {
  std::map<float, std::vector<float>> table;
  for (int i = 0; i < 8; ++i) table[float(i + 1) / 16.0F] = basis(std::size_t(i));
  // Apart from all eight, but nearest the fourth.
  table[9.0F / 16.0F] = direction({0, 0, 0, 0.3F, 0, 0, 0, 0, 0.95F}, 16);
  VoiceByLevel voices(table);
  OnlineSpeakers online(live_preset(), std::make_shared<LoudSpeech>(), voices);
  // All nine seconds are appended before anything is processed, so the single finish() must work
  // through the whole backlog, chunk by chunk and in order.
  for (int i = 0; i < 9; ++i) online.append(level(float(i + 1) / 16.0F));
  auto chunks = online.finish({});
  ASSERT_TRUE(chunks) << chunks.error().description();
  ASSERT_EQ(chunks->size(), 9U);
  EXPECT_EQ(online.speakers(), 8U);
  for (int i = 0; i < 9; ++i) {
    // Each chunk has 100 frames of eight slots, so row 99 is its last.
    const float* row = (*chunks)[std::size_t(i)].probabilities.data() + 99 * 8;
    const auto loudest = std::max_element(row, row + 8) - row;
    // The ninth vector has similarity about 0.3 to the fourth voice and 0 to the others, which
    // puts it in slot 3.
    EXPECT_EQ(loudest, i < 8 ? i : 3) << "chunk " << i;
  }
}

TEST(OnlineSpeakers, BeforeAnyVoiceTheSpeechIsSlotZerosAndAFailureEndsTheStream) {
  VoiceByLevel voices({{0.1F, basis(0)}});
  OnlineSpeakers online(live_preset(), std::make_shared<LoudSpeech>(), voices);
  // Only a quarter second of sound: too little speech for a vector, still speech in its frames.
  auto quiet = level(0.0F);
  // The sound starts at 0.75 s and lasts 4,000 samples.
  std::fill(quiet.begin() + 12'000, quiet.end(), 0.1F);
  online.append(quiet);
  auto heard = online.process({});
  ASSERT_TRUE(heard);
  ASSERT_EQ(heard->size(), 1U);
  // No embedding was requested, yet the last frame below has full speech in slot 0: speech heard
  // before the first speaker is known is not lost, it is credited to that slot.
  EXPECT_TRUE(voices.windows.empty());
  EXPECT_EQ((*heard)[0].probabilities[0], 0.0F);
  EXPECT_EQ((*heard)[0].probabilities[99 * 8], 1.0F);
  online.append(level(0.7F));  // a voice the embedder cannot place
  // The embedder's error has to come out of process() as a failure and not as a chunk without
  // speakers.
  EXPECT_FALSE(online.process({}));
  std::stop_source stop;
  stop.request_stop();
  online.append(level(0.1F));
  // The token is already stopped when finish() is called, and the result must say Cancelled rather
  // than Runtime, so a caller can tell a user's stop from a broken model.
  auto cancelled = online.finish(stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);
}

// The box joins a stream's chunk results into one evidence, and a diarizer without a live mode
// hears the whole session at its end.
TEST(OnlineSpeakers, TheBoxJoinsChunksAndGathersForADiarizerWithoutALiveMode) {
  struct Whole final : recognition::Diarizer {
    frames::Result<recognition::SpeakerActivity> activity(std::span<const float> samples,
                                                          const recognition::FractionSink&, std::stop_token) override {
      // The length of each call shows whether the audio came in pieces or as a whole.
      heard.push_back(samples.size());
      return recognition::SpeakerActivity{
          std::vector<float>(std::size_t(activity_frame_count(std::int64_t(samples.size()))) * 8, 0.0F),
          activity_frame_count(std::int64_t(samples.size())), 8, double(0.01F)};
    }
    void reset() override {}
    std::vector<std::size_t> heard;
  };
  auto whole = std::make_unique<Whole>();
  // Taken before the pointer is moved into the box. The object itself stays where it is, so the
  // reference is good for as long as the box holds it.
  Whole& seen = *whole;
  engine::DiarizerBox gathered(std::move(whole));
  auto stream = gathered.stream();
  stream->append(level(0.1F, 20'000));
  // For a diarizer without a live mode, process() succeeds without results. The audio is gathered
  // and the diarizer runs once, in finish(), on 20,000 + 5,000 samples.
  ASSERT_TRUE(stream->process({}));
  EXPECT_TRUE(seen.heard.empty());
  stream->append(level(0.1F, 5'000));
  auto last = stream->finish({});
  ASSERT_TRUE(last);
  EXPECT_EQ(seen.heard, std::vector<std::size_t>{25'000});

  const auto one = activity_of(runs({{{0.9F}, 30}}));
  const auto two = activity_of(runs({{{0, 0.9F}, 30}}));
  // Two chunks of 30 frames are laid end to end, and 60 frames of 160 samples make the 9,600
  // passed along. The second chunk's turn therefore has to move from 0 to frame 30.
  auto joined = gathered.stream_evidence(std::vector{one, two}, 9'600);
  ASSERT_TRUE(joined) << joined.error().description();
  EXPECT_EQ(joined->frame_count, 60);
  EXPECT_EQ(joined->sample_count, 9'600);
  // Computed in float and then widened, the way the expected times arise, because WireTurn is
  // compared exactly. 0.3 written as a double would not be equal.
  const double middle = double(30.0F * 0.01F), end = double(60.0F * 0.01F);
  EXPECT_EQ(joined->turns, (std::vector<WireTurn>{{0, 0.0, middle}, {1, middle, end}}));
  auto odd = one;
  // The probabilities are cut to match the four slots, so the chunk is consistent in itself and
  // the refusal comes from joining two different slot counts.
  odd.slots = 4;
  odd.probabilities.resize(30 * 4);
  auto refused = gathered.stream_evidence(std::vector{one, odd}, 9'600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Speaker activity is out of range.");
  // A session without chunks is not an error; it yields evidence of no frames that still names
  // eight speaker slots.
  auto empty = gathered.stream_evidence({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frame_count, 0);
  EXPECT_EQ(empty->speaker_count, 8);
}

// ---- presets and loaders

struct FixedSpeech final : recognition::VoiceActivity {
  // Full speech for any audio. The extra value makes the frames reach at least to the end: 40,000
  // samples give 79 values, or 2,528 ms for a clip of 2,500 ms.
  frames::Result<recognition::SpeechProbabilities> detect(std::span<const float> samples, std::stop_token) override {
    return recognition::SpeechProbabilities{std::vector<float>(samples.size() / 512 + 1, 1.0F), 0.032};
  }
};

// A scratch folder for the length of a test. The path depends on the process id alone, so test
// processes running side by side don't meet, while two of these alive in one process would share a
// folder and the first to go would empty it for the other.
class TempFolder {
 public:
  TempFolder() : path_(fs::temp_directory_path() / ("talvorin-diarization-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code doesn't throw for a file system error, which would end the
    // process if it left a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DiarizerLoading, ThePresetIsCheckedFirstAndTheComponentStaysInTheFolder) {
  TempFolder folder;
  testing::write_campplus_model(folder.path() / "speaker.gguf");
  // Counts how often the loader asks for a detector, to prove which checks come before that costly
  // step.
  int detector_loads = 0;
  const auto loader = diarizer_loader(
      [&](const frames::ModelPaths&) -> frames::Result<std::shared_ptr<recognition::VoiceActivity>> {
        ++detector_loads;
        return std::shared_ptr<recognition::VoiceActivity>(std::make_shared<FixedSpeech>());
      },
      2);
  frames::ModelPaths paths{.diarizer_dir = folder.path().string(),
                           .diarizer_component = "speaker.gguf",
                           .diarizer_preset = "c128-split-w8a8"};
  auto unknown = loader(paths);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), frames::Failure::worker("The speaker diarization configuration is not supported."));
  // An unknown preset is refused before anything is read from disk.
  EXPECT_EQ(detector_loads, 0);

  paths.diarizer_preset = "vad-campp-ahc-v1";
  // The component must name a file directly inside the folder. The first entry would resolve to a
  // path beside it, the empty name and ".." to a directory, and the last to nothing. All are
  // refused with the same kind of failure.
  for (const char* component : {"../speaker.gguf", "", "..", "missing.gguf"}) {
    SCOPED_TRACE(component);
    paths.diarizer_component = component;
    auto refused = loader(paths);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, frames::FailureKind::Runtime);
  }

  // The random-weight model at full size: eight slots of activity per 10 ms, within 0 to 1.
  paths.diarizer_component = "speaker.gguf";
  auto diarizer = loader(paths);
  ASSERT_TRUE(diarizer) << diarizer.error().description();
  // 40,000 samples are 2.5 s: 250 frames of 10 ms, and with eight slots 2,000 probabilities.
  std::vector<float> clip(40'000);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0F, 0.2F);
  for (auto& s : clip) s = std::clamp(noise(random), -1.0F, 1.0F);
  std::vector<double> fractions;
  auto activity = (*diarizer)->activity(clip, [&](double f) { fractions.push_back(f); }, {});
  ASSERT_TRUE(activity) << activity.error().description();
  EXPECT_EQ(activity->frame_count, 250);
  EXPECT_EQ(activity->slots, 8);
  ASSERT_EQ(activity->probabilities.size(), 2'000U);
  for (float p : activity->probabilities) EXPECT_TRUE(p >= 0.0F && p <= 1.0F);
  ASSERT_FALSE(fractions.empty());
  // Progress may stand still but not go back, and the last report must be exactly 1, so a progress
  // bar reaches its end.
  EXPECT_TRUE(std::ranges::is_sorted(fractions));
  EXPECT_EQ(fractions.back(), 1.0);

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = (*diarizer)->activity(clip, {}, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);
}

// ---- the enrollment timeline

TEST(EnrollmentDiarization, TurnsAreCheckedAndClampedToTheClip) {
  const std::int64_t clip = 480'000;  // 30 s
  const frames::Failure invalid = frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  struct Case {
    const char* name;
    std::vector<EnrollmentTurn> turns;
    std::optional<std::vector<EnrollmentTurn>> want;  // nothing: invalidRequest
  };
  // A turn that is merely outside the clip or empty is dropped or cut, while a malformed one makes
  // the whole list invalid, even when the turns before it are good. Channels run from 0 to 63.
  // Infinity has to be refused before clamping, which would otherwise turn it into an ordinary 30
  // s.
  const Case cases[] = {
      {"none", {}, std::vector<EnrollmentTurn>{}},
      {"past the end is clamped", {{1, 29.5, 31.0}}, std::vector<EnrollmentTurn>{{1, 29.5, 30.0}}},
      {"at or after the end is dropped, order kept",
       {{3, 2.0, 4.0}, {0, 30.0, 31.0}, {1, 0.5, 0.5}, {2, 1.0, 2.0}},
       std::vector<EnrollmentTurn>{{3, 2.0, 4.0}, {2, 1.0, 2.0}}},
      {"minus zero is not negative", {{0, -0.0, 1.0}}, std::vector<EnrollmentTurn>{{0, -0.0, 1.0}}},
      {"channel 63", {{63, 0, 1}}, std::vector<EnrollmentTurn>{{63, 0, 1}}},
      {"channel 64 fails everything", {{0, 0, 1}, {64, 0, 1}}, std::nullopt},
      {"a negative channel", {{-1, 0, 1}}, std::nullopt},
      {"a negative start", {{0, -0.1, 1}}, std::nullopt},
      {"a start after its end", {{0, 2, 1}}, std::nullopt},
      {"a bound not finite", {{0, 0, INFINITY}}, std::nullopt},
      {"not a number", {{0, NAN, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = clip_turns(c.turns, clip);
    // A row without a wanted list must fail, and with the same failure for each kind of malformed
    // turn.
    if (!c.want) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), invalid);
    } else {
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, *c.want);
    }
  }
  // 24,000 turns is the most a result may hold, and one more fails the request.
  const std::vector<EnrollmentTurn> most(24'000, {0, 0, 1}), over(24'001, {0, 0, 1});
  EXPECT_TRUE(clip_turns(most, clip));
  EXPECT_EQ(clip_turns(over, clip).error(), invalid);
  // Turns dropped by the clamp do not count.
  auto dropped = over;
  // This turn starts after the 30 s clip and is removed, leaving exactly 24,000. The limit must be
  // checked after the clamp for this to pass.
  dropped.back() = {0, 31, 32};
  EXPECT_TRUE(clip_turns(dropped, clip));
}

// A diarizer that answers fixed activity, for the request's own checks.
struct ScriptedDiarizer final : recognition::Diarizer {
  explicit ScriptedDiarizer(frames::Result<recognition::SpeakerActivity> answer) : answer(std::move(answer)) {}
  frames::Result<recognition::SpeakerActivity> activity(std::span<const float>, const recognition::FractionSink&,
                                                        std::stop_token) override {
    return answer;
  }
  void reset() override { ++*resets; }
  frames::Result<recognition::SpeakerActivity> answer;
  std::shared_ptr<int> resets = std::make_shared<int>(0);
};

TEST(EnrollmentDiarization, TheRequestMapsEveryFailureToAVoiceFailure) {
  const frames::request::VoiceDiarize paths{"/nowhere", "campplus.gguf", "vad-campp-ahc-v1", "/nowhere/vad",
                                            frames::ComputeUnits{}};
  const auto two_speakers = activity_of(runs({{{0.9F}, 100}, {{0, 0.9F}, 100}}));
  int loads = 0;
  frames::Result<recognition::SpeakerActivity> answer = two_speakers;
  std::optional<frames::Failure> load_failure;
  // The factory captures `answer`, `load_failure` and `loads` by reference, so changing those
  // variables before a request scripts the next load. Each load builds a new diarizer with the
  // answer of that moment.
  const DiarizerFactory load = [&](const DiarizerLocation& location,
                                   std::stop_token) -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
    ++loads;
    EXPECT_EQ(location.dir, "/nowhere");
    EXPECT_EQ(location.component, "campplus.gguf");
    if (load_failure) return *load_failure;
    return std::unique_ptr<recognition::Diarizer>(std::make_unique<ScriptedDiarizer>(answer));
  };
  const std::vector<float> clip(48'000, 0.1F);

  auto result = diarize_enrollment(paths, clip, load, {});
  ASSERT_TRUE(result) << result.error().description();
  // 100 frames per speaker give turns of one second each. The times are floats widened to double,
  // hence the casts in the expectation.
  EXPECT_EQ(result->speaker_turns,
            (std::vector<EnrollmentTurn>{{0, 0.0, double(1.0F)}, {1, double(1.0F), double(2.0F)}}));
  const auto body = encode_enrollment_diarization(*result);
  // Compares the text, so the order of the keys and the decimal in 0.0 and 1.0 are pinned as well
  // as the values.
  EXPECT_EQ(body["speakerTurns"][0].dump(), R"({"channel":0,"start":0.0,"end":1.0})");
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"speakerTurns", "loadMs", "diarizeMs"}));

  answer = activity_of({});
  result = diarize_enrollment(paths, clip, load, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->speaker_turns.empty());
  // No turns must be encoded as an empty array; a reader that iterates over the list would trip
  // over null or a missing key.
  EXPECT_EQ(encode_enrollment_diarization(*result)["speakerTurns"], frames::Body::array());
  EXPECT_EQ(encode_enrollment_diarization({{{0, 0.0, 1.5}, {63, 1.5, 30.0}}, 12, 0}).dump(),
            R"({"speakerTurns":[{"channel":0,"start":0.0,"end":1.5},{"channel":63,"start":1.5,"end":30.0}],)"
            R"("loadMs":12,"diarizeMs":0})");

  struct Case {
    const char* name;
    std::vector<float> clip;
    std::string preset;
    std::optional<frames::Failure> load_failure;
    frames::Result<recognition::SpeakerActivity> answer;
    bool cancelled;
    frames::Failure want;
    // How often the model may be loaded: 0 where the request must be refused beforehand, 1 where
    // loading or running it is what fails.
    int loads;
  };
  const auto voice = [](frames::VoiceFailure f) { return frames::Failure::of(f); };
  // The order of checks shows in the counts: a bad clip, an unknown preset and a stop already
  // requested are answered without loading. Loading and running errors, whatever their own kind or
  // text, become EmbeddingFailed, so internal messages don't reach the caller. Cancellation keeps
  // its own failure and is not folded into the others.
  const Case cases[] = {
      {"empty clip", {}, "vad-campp-ahc-v1", {}, two_speakers, false, voice(frames::VoiceFailure::InvalidRequest), 0},
      {"480,001 samples",
       std::vector<float>(480'001),
       "vad-campp-ahc-v1",
       {},
       two_speakers,
       false,
       voice(frames::VoiceFailure::InvalidRequest),
       0},
      {"a sample above 1",
       {0.5F, 1.01F},
       "vad-campp-ahc-v1",
       {},
       two_speakers,
       false,
       voice(frames::VoiceFailure::InvalidRequest),
       0},
      {"a sample not finite",
       {NAN},
       "vad-campp-ahc-v1",
       {},
       two_speakers,
       false,
       voice(frames::VoiceFailure::InvalidRequest),
       0},
      {"unknown preset",
       clip,
       "c128-split-w8a8",
       {},
       two_speakers,
       false,
       voice(frames::VoiceFailure::ModelUnavailable),
       0},
      {"the model does not load", clip, "vad-campp-ahc-v1", frames::Failure::runtime("bad tensor"), two_speakers, false,
       voice(frames::VoiceFailure::EmbeddingFailed), 1},
      {"the detector is missing", clip, "vad-campp-ahc-v1",
       frames::Failure::worker("The speaker diarization configuration is not supported."), two_speakers, false,
       voice(frames::VoiceFailure::EmbeddingFailed), 1},
      {"the diarizer fails",
       clip,
       "vad-campp-ahc-v1",
       {},
       frames::Failure::runtime("graph"),
       false,
       voice(frames::VoiceFailure::EmbeddingFailed),
       1},
      {"cancelled before loading",
       clip,
       "vad-campp-ahc-v1",
       {},
       two_speakers,
       true,
       frames::Failure::cancellation(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script variables are shared by all rows, so each is set again for every case; a
    // left-over load failure would hide the next row's own reason.
    loads = 0;
    load_failure = c.load_failure;
    answer = c.answer;
    auto p = paths;
    p.diarizer_preset = c.preset;
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();
    auto failed = diarize_enrollment(p, c.clip, load, stop.get_token());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.want);
    EXPECT_EQ(loads, c.loads);
  }

  // Exactly 480,000 samples are analysed.
  loads = 0;
  load_failure.reset();
  answer = two_speakers;
  // The longest clip allowed, one sample below the refused row above. It is silent, which is valid
  // input.
  EXPECT_TRUE(diarize_enrollment(paths, std::vector<float>(480'000, 0.0F), load, {}));
  EXPECT_EQ(loads, 1);
}

// ---- the whole pipeline on two espeak-ng voices

// Band means of a log filterbank, centred over the bands: the spectral shape, not the loudness.
std::vector<double> spectral_shape(std::span<const float> samples) {
  // The result is one flat array, kFbankBins values per frame, so its size gives the number of
  // frames.
  const auto frames = speaker::log_mel_frames(samples);
  const std::size_t rows = frames.size() / speaker::kFbankBins;
  std::vector<double> mean(speaker::kFbankBins, 0.0);
  // Too little audio for a frame gives a flat shape and avoids a division by zero.
  if (rows == 0) return mean;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t b = 0; b < speaker::kFbankBins; ++b) mean[b] += frames[r * speaker::kFbankBins + b];
  double centre = 0.0;
  // Turns each band's sum into its mean and adds up the means in the same pass; the next loop
  // subtracts their average. A gain adds the same amount to each log band, so it cancels: bands
  // {4, 6} and the louder {7, 9} both become {−1, 1}.
  for (auto& m : mean) centre += (m /= double(rows));
  for (auto& m : mean) m -= centre / double(speaker::kFbankBins);
  return mean;
}

// The window's spectral shape less a background shape (other voices, as a speaker model's
// training population centres its space), through a fixed random 80 × 192 projection, at unit
// length.
struct FeatureEmbedder final : SpeakerEmbedder {
  explicit FeatureEmbedder(std::vector<double> background) : background(std::move(background)) {
    // The fixed seed gives every instance the same projection. Tests that build a new embedder per
    // run and compare the activities exactly depend on that.
    std::mt19937 random(2024);
    std::normal_distribution<float> d(0.0F, 1.0F);
    for (auto& v : projection) v = d(random);
  }
  frames::Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token) override {
    if (samples.size() < speaker::kFrameLength) return frames::Failure::runtime("too short");
    const auto shape = spectral_shape(samples);
    std::vector<float> out(192, 0.0F);
    double squares = 0.0;
    for (std::size_t k = 0; k < 192; ++k) {
      double sum = 0.0;
      // Row b of the projection belongs to a filterbank band and column k to an output component.
      // The background is subtracted first, since what all voices have in common would otherwise
      // dominate and make every pair look alike.
      for (std::size_t b = 0; b < speaker::kFbankBins; ++b) sum += (shape[b] - background[b]) * projection[b * 192 + k];
      out[k] = float(sum);
      squares += sum * sum;
    }
    for (auto& v : out) v = float(double(v) / std::sqrt(squares));
    return out;
  }
  // Windows taken per call, as a batching engine takes them; every call's count is kept.
  std::size_t batch_size() const override { return batch; }
  frames::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::span<const float>> windows,
                                                              std::stop_token cancel) override {
    // Notes the batch size and the window addresses, then leaves the embedding to the base class.
    // `on_call` runs after that, so whoever it wakes knows that a batch is finished and not just
    // begun.
    calls.push_back(windows.size());
    for (const auto& w : windows) heard.push_back(w.data());
    auto out = SpeakerEmbedder::embed_batch(windows, std::move(cancel));
    if (on_call) on_call();
    return out;
  }
  std::vector<double> background;
  std::array<float, 80 * 192> projection{};
  std::size_t batch = 1;
  std::vector<std::size_t> calls;
  // Addresses identify windows across runs as long as the runs read the same audio buffer.
  std::vector<const float*> heard;  // where each window starts, in the order handed over
  std::function<void()> on_call;
};

// An audio file at 16 kHz mono through FFmpeg's resampler; empty when it cannot be decoded.
std::vector<float> decoded(const fs::path& file) {
  // Raw little-endian 32-bit floats on standard output, one channel, without a header, so the
  // bytes can be copied straight into the samples.
  const std::string convert = "ffmpeg -v error -i '" + file.string() + "' -f f32le -ac 1 -ar 16000 - 2>/dev/null";
  FILE* pipe = ::popen(convert.c_str(), "r");
  if (!pipe) return {};
  std::string raw;
  char buffer[65536];
  // Reads until fread returns 0. The bytes are gathered first and converted afterwards, because a
  // read may end in the middle of a sample.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) raw.append(buffer, n);
  ::pclose(pipe);
  // Whole samples only; up to three stray bytes at the end are dropped. A failed decode leaves no
  // bytes and so an empty result.
  std::vector<float> samples(raw.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

// The words spoken by espeak-ng's voice at 16 kHz; empty when espeak-ng or FFmpeg is missing.
std::vector<float> spoken(const fs::path& folder, const std::string& voice, const std::string& text) {
  // Each call writes to the same file, so the audio has to be decoded before the next line is
  // spoken, as the return below does.
  const fs::path wav = folder / "line.wav";
  const std::string speak = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(speak.c_str()) != 0) return {};
  return decoded(wav);
}

// The Silero detector converted from the pinned ONNX weights into `folder`.
std::shared_ptr<recognition::VoiceActivity> silero(const fs::path& folder) {
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  // A missing file fails the test instead of skipping it, unlike missing speech tools. The
  // function then returns null, and the callers stop on that with an ASSERT.
  EXPECT_TRUE(onnx && fs::exists(onnx)) << "the pinned Silero weights are missing: run scripts/bootstrap";
  if (!onnx || !fs::exists(onnx)) return nullptr;
  const fs::path file = folder / std::string(kVoiceActivityFile);
  testing::convert_silero_onnx(onnx, file);
  auto detector = load_silero_voice_activity(file);
  EXPECT_TRUE(detector) << detector.error().description();
  return detector ? *detector : nullptr;
}

double mean_between(const recognition::SpeechProbabilities& p, double from, double to) {
  // Seconds become frame indexes by cutting off the fraction: 1.8 s at 32 ms is 56.25, so frames 0
  // to 55 count. The end is held to the available values, and an empty range gives 0 instead of
  // dividing by zero.
  const auto first = std::size_t(from / p.frame_seconds),
             end = std::min(p.values.size(), std::size_t(to / p.frame_seconds));
  double sum = 0.0;
  for (std::size_t i = first; i < end; ++i) sum += p.values[i];
  return end > first ? sum / double(end - first) : 0.0;
}

TEST(SileroVoiceActivity, TheConvertedDetectorFindsTheSpeech) {
  TempFolder folder;
  auto detector = silero(folder.path());
  ASSERT_TRUE(detector);

  // espeak-ng between silences: one probability per 32 ms, high on the words, low around them.
  const auto words = spoken(folder.path(), "en-us", "Please keep this recording on the device until the session ends.");
  if (words.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is not installed";
  // Two seconds of silence before the words and two and a half after them, so the words begin at
  // exactly 2.0 s.
  std::vector<float> clip(32'000, 0.0F);
  clip.insert(clip.end(), words.begin(), words.end());
  clip.insert(clip.end(), 40'000, 0.0F);
  auto speech = detector->detect(clip, {});
  ASSERT_TRUE(speech) << speech.error().description();
  EXPECT_DOUBLE_EQ(speech->frame_seconds, 0.032);
  // A started block of 512 samples gets a value too, hence the rounding up.
  EXPECT_EQ(speech->values.size(), (clip.size() + 511) / 512);
  const double spoken_until = 2.0 + double(words.size()) / 16'000.0;
  // The ranges keep away from the edges of the speech, 0.2 s around its start and 0.6 s after its
  // end, so the averages don't depend on how quickly the detector reacts.
  EXPECT_LT(mean_between(*speech, 0.0, 1.8), 0.2);
  EXPECT_GT(mean_between(*speech, 2.2, spoken_until - 0.2), 0.6);
  EXPECT_LT(mean_between(*speech, spoken_until + 0.6, double(clip.size()) / 16'000.0), 0.2);

  // A recorded voice: the whisper.cpp sample, after two seconds of silence.
  const char* sample = std::getenv("TALVORIN_SPEECH_SAMPLE");
  ASSERT_TRUE(sample);
  auto recorded = decoded(sample);
  // More than 10 s of recording. With the 2 s of silence put before it, the range up to 12.0 s
  // checked below lies inside the clip.
  ASSERT_GT(recorded.size(), 160'000U);
  recorded.insert(recorded.begin(), 32'000, 0.0F);
  // The same detector object hears a second clip, and the silence at its start must again score
  // low, although the first clip contained speech.
  auto heard = detector->detect(recorded, {});
  ASSERT_TRUE(heard);
  EXPECT_LT(mean_between(*heard, 0.0, 1.8), 0.2);
  EXPECT_GT(mean_between(*heard, 2.5, 12.0), 0.5);

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = detector->detect(recorded, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);
}

TEST(SileroVoiceActivity, AMissingForeignOrDamagedFileDoesNotLoad) {
  TempFolder folder;
  { std::ofstream(folder.path() / "foreign.bin") << "not a detector"; }
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  ASSERT_TRUE(onnx && fs::exists(onnx)) << "the pinned Silero weights are missing: run scripts/bootstrap";
  testing::convert_silero_onnx(onnx, folder.path() / "good.bin");
  std::ifstream in(folder.path() / "good.bin", std::ios::binary);
  const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A copy cut at `keep` bytes with `bytes` written at `at`.
  const auto damaged = [&](const char* name, std::size_t at, const std::string& bytes,
                           std::size_t keep = std::string::npos) {
    // Replaces bytes in place, so the length changes only through `keep`. An empty `bytes` leaves
    // the content alone, which is how the truncated copy is made.
    std::string copy = good.substr(0, keep);
    if (at < copy.size()) copy.replace(at, bytes.size(), bytes);
    std::ofstream(folder.path() / name, std::ios::binary) << copy;
  };
  // The largest signed 32-bit value in little-endian order, used as a length no file can satisfy.
  // The explicit count of 4 matters more in the layer count below, where a C string would end at
  // its first zero byte.
  const std::string huge("\xff\xff\xff\x7f", 4);
  // Offsets follow the order in which the converter writes. The magic takes bytes 0–3 and the
  // type's length 4–7. Ten characters and three version numbers lead to 30, window and context to
  // 38, where the layer count stands. Four layers of 12 bytes and four more numbers end at 106;
  // there the first tensor begins with its dimension count, and its name's length follows at 110.
  damaged("type-length.bin", 4, huge);
  damaged("layers.bin", 38, std::string("\x00\x00\x00\x40", 4));
  // The last 100 bytes belong to the data of the last tensor, so the header and every tensor's
  // description are intact and the loader has to notice the short data itself.
  damaged("truncated.bin", 0, "", good.size() - 100);
  damaged("name-length.bin", 110, huge);
  for (const char* name :
       {"missing.bin", "foreign.bin", "type-length.bin", "layers.bin", "truncated.bin", "name-length.bin"}) {
    SCOPED_TRACE(name);
    auto detector = load_silero_voice_activity(folder.path() / name);
    ASSERT_FALSE(detector);
    EXPECT_EQ(detector.error().kind, frames::FailureKind::Runtime);
  }
  // The undamaged file loads, so the failures above come from the damage and not from the
  // conversion.
  EXPECT_TRUE(load_silero_voice_activity(folder.path() / "good.bin"));
}

// The installed model's folder, as a request names it: what is missing or broken names the fix.
TEST(SileroVoiceActivity, TheInstalledFolderNamesTheFixForAMissingOrDamagedModel) {
  TempFolder folder;
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  ASSERT_TRUE(onnx && fs::exists(onnx)) << "the pinned Silero weights are missing: run scripts/bootstrap";
  for (const char* name : {"good", "damaged", "empty"}) fs::create_directories(folder.path() / name);
  testing::convert_silero_onnx(onnx, folder.path() / "good" / std::string(kVoiceActivityFile));
  std::ofstream(folder.path() / "damaged" / std::string(kVoiceActivityFile)) << "not a detector";
  // An unset folder, one without the file and one that doesn't exist all give the same sentence; a
  // file that is present but unreadable gives the other.
  const struct {
    std::string folder;
    std::string_view sentence;
  } cases[] = {
      {"", kVoiceActivityMissing},
      {(folder.path() / "empty").string(), kVoiceActivityMissing},
      {(folder.path() / "absent").string(), kVoiceActivityMissing},
      {(folder.path() / "damaged").string(), kVoiceActivityDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto detector = load_installed_voice_activity(c.folder);
    ASSERT_FALSE(detector);
    // The file loader reports Runtime for such files, whereas the installed model's loader turns
    // them into Worker failures with a fixed sentence.
    EXPECT_EQ(detector.error().kind, frames::FailureKind::Worker);
    EXPECT_EQ(detector.error().message, c.sentence);
  }
  EXPECT_TRUE(load_installed_voice_activity((folder.path() / "good").string()));
}

// One spoken line: which of the two voices says it, and its start and end in seconds within the
// dialogue.
struct Line {
  int speaker;
  double start, end;
};

struct Dialogue {
  std::vector<float> audio;
  std::vector<Line> lines;
  std::vector<double> background;  // the spectral shape of two other voices
};

// Two espeak-ng voices taking turns, half a second apart; empty when espeak-ng is missing.
Dialogue two_voice_dialogue(const fs::path& folder) {
  const std::pair<int, const char*> script[] = {
      {0, "Good morning. How have you been sleeping since we last met?"},
      {1, "Not very well, to be honest. I keep waking up at four and my mind starts racing."},
      {0, "That sounds exhausting. What goes through your mind when that happens?"},
      {1, "Mostly work. The deadlines, the meetings, everything I did not finish."},
      {0, "Let us try something together this week, a short wind down routine before bed."},
      {1, "All right. I am willing to try that if you think it could help."},
  };
  // Indexed by the speaker number in the script, which gives each speaker one voice throughout.
  const char* voices[] = {"en-us", "en-us+f3"};
  Dialogue out;
  const std::vector<float> pause(8'000, 0.0F);
  for (const auto& [who, text] : script) {
    auto line = spoken(folder, voices[who], text);
    // One failed line empties the whole dialogue, and the tests take empty audio as the sign to
    // skip.
    if (line.empty()) return {};
    // Measured before the line is appended; the end is measured after it and before the pause, so
    // the pause belongs to no line.
    const double start = double(out.audio.size()) / 16'000.0;
    out.audio.insert(out.audio.end(), line.begin(), line.end());
    out.lines.push_back({who, start, double(out.audio.size()) / 16'000.0});
    out.audio.insert(out.audio.end(), pause.begin(), pause.end());
  }
  out.background.assign(speaker::kFbankBins, 0.0);
  // The mean shape of two voices that don't speak in the dialogue. Using the dialogue's own voices
  // would let the embedder know what it is meant to separate.
  for (const char* other : {"en-us+m3", "en-us+f2"}) {
    const auto shape = spectral_shape(spoken(folder, other, "The quick brown fox jumps over the lazy dog."));
    for (std::size_t b = 0; b < out.background.size(); ++b) out.background[b] += shape[b] / 2.0;
  }
  return out;
}

// Each line's turns are mostly of one slot, the same slot for the same voice and another one for
// the other voice; pauses between words may break a line into several turns, and a window
// straddling two lines may briefly open a slot of its own. No turn runs through the silence
// between two lines of different voices.
void expect_turns_follow_the_voices(const std::vector<SpeakerTurn>& turns, const std::vector<Line>& lines) {
  // The slot given to each voice, −1 until its first line. Which slot that is doesn't matter, just
  // that later lines keep it.
  int slot_of[2] = {-1, -1};
  for (const Line& line : lines) {
    // Seconds of this line covered by each slot. A turn's share is the earlier end minus the later
    // start, with negative values, meaning no overlap, counted as 0.
    std::array<double, 8> covered{};
    for (const auto& t : turns)
      covered[std::size_t(t.channel)] +=
          std::max(0.0, std::min(line.end, double(t.end)) - std::max(line.start, double(t.start)));
    const auto best = std::size_t(std::ranges::max_element(covered) - covered.begin());
    SCOPED_TRACE("line at " + std::to_string(line.start) + " s of speaker " + std::to_string(line.speaker));
    const double total = std::accumulate(covered.begin(), covered.end(), 0.0);
    // Half the line is enough because the pauses between words carry no turn. The next check then
    // asks that three quarters of what was found belong to one slot.
    EXPECT_GE(total, 0.5 * (line.end - line.start));
    EXPECT_GE(covered[best], 0.75 * total);
    if (slot_of[line.speaker] < 0) slot_of[line.speaker] = int(best);
    EXPECT_EQ(int(best), slot_of[line.speaker]);
  }
  EXPECT_NE(slot_of[0], slot_of[1]);
  // With pauses of 0.5 s and 0.3 s of tolerance on either side, a turn fails if it spans at least
  // the 1.1 s from before one line's end to after the next one's start. The script alternates its
  // speakers, so any two neighbouring lines are of different voices.
  for (const auto& t : turns)
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      EXPECT_FALSE(t.start < lines[i].end - 0.3 && t.end > lines[i + 1].start + 0.3)
          << "turn " << t.channel << " " << t.start << "–" << t.end;
}

TEST(DiarizationPipeline, TwoEspeakVoicesGetTheirOwnTurns) {
  TempFolder folder;
  const Dialogue dialogue = two_voice_dialogue(folder.path());
  if (dialogue.audio.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is not installed";
  ASSERT_LE(dialogue.audio.size(), 480'000U);
  const DiarizerPreset* preset = find_diarizer_preset("vad-campp-ahc-v1");
  ASSERT_NE(preset, nullptr);
  auto detector = silero(folder.path());
  ASSERT_TRUE(detector);
  SpeakerDiarizer diarizer(*preset, detector, std::make_unique<FeatureEmbedder>(dialogue.background));
  auto activity = diarizer.activity(dialogue.audio, {}, {});
  ASSERT_TRUE(activity) << activity.error().description();
  ASSERT_EQ(activity->frame_count, activity_frame_count(std::int64_t(dialogue.audio.size())));
  expect_turns_follow_the_voices(speaker_turns(*activity), dialogue.lines);

  // Windows handed over in batches, the last one short: the same activity, progress at each batch.
  auto batching = std::make_unique<FeatureEmbedder>(dialogue.background);
  batching->batch = 7;
  // Kept from before the move, because the diarizer then owns the embedder and the recorded calls
  // are read later.
  const FeatureEmbedder& embedder = *batching;
  SpeakerDiarizer batched(*preset, detector, std::move(batching));
  std::vector<double> fractions;
  auto again = batched.activity(dialogue.audio, [&](double f) { fractions.push_back(f); }, {});
  ASSERT_TRUE(again) << again.error().description();
  // Exact equality: batching may change how windows are handed over but not a single bit of the
  // result.
  EXPECT_EQ(again->probabilities, activity->probabilities);
  // With one call alone the batching would not have been exercised.
  ASSERT_GE(embedder.calls.size(), 2U);
  const auto windows = std::accumulate(embedder.calls.begin(), embedder.calls.end(), std::size_t{0});
  for (std::size_t i = 0; i + 1 < embedder.calls.size(); ++i) EXPECT_EQ(embedder.calls[i], 7U);
  EXPECT_EQ(embedder.calls.back(), windows - 7 * (embedder.calls.size() - 1));
  // One report per batch and one more, the last of which is 1.
  ASSERT_EQ(fractions.size(), embedder.calls.size() + 1);
  EXPECT_TRUE(std::ranges::is_sorted(fractions));
  EXPECT_EQ(fractions.back(), 1.0);
}

// A detector's probabilities told in blocks of `block` values; `between` runs before each block
// after the first, on the detecting thread.
struct InBlocks final : recognition::VoiceActivity {
  InBlocks(std::shared_ptr<recognition::VoiceActivity> inner, std::size_t block)
      : inner(std::move(inner)), block(block) {}
  frames::Result<recognition::SpeechProbabilities> detect(std::span<const float> samples,
                                                          std::stop_token cancel) override {
    return inner->detect(samples, std::move(cancel));
  }
  // Runs the inner detector to its end and then tells the result step by step, so the test decides
  // where the blocks fall. `told` grows and is passed whole each time: a listener gets everything
  // from the start, not just the new part. `block` must be above zero, or the loop would not
  // advance.
  frames::Result<recognition::SpeechProbabilities> detect_in_blocks(std::span<const float> samples,
                                                                    std::stop_token cancel,
                                                                    const SpeechSoFar& so_far) override {
    auto whole = TRY(inner->detect(samples, std::move(cancel)));
    recognition::SpeechProbabilities told{{}, whole.frame_seconds};
    for (std::size_t at = 0; at < whole.values.size(); at += block) {
      // Not before the first block, so the listener has speech to work with while the hook holds
      // the detector back.
      if (at > 0 && between) between();
      const auto end = std::min(whole.values.size(), at + block);
      told.values.insert(told.values.end(), whole.values.begin() + std::ptrdiff_t(at),
                         whole.values.begin() + std::ptrdiff_t(end));
      so_far(told);
    }
    return whole;
  }
  std::shared_ptr<recognition::VoiceActivity> inner;
  std::size_t block;
  std::function<void()> between;
};

// A detector that tells its probabilities only at the end: the whole detection before any window.
struct AtOnce final : recognition::VoiceActivity {
  // Overrides detect() alone and inherits the telling in blocks from the base class, which hides
  // the blocks the inner detector would have told by itself.
  explicit AtOnce(std::shared_ptr<recognition::VoiceActivity> inner) : inner(std::move(inner)) {}
  frames::Result<recognition::SpeechProbabilities> detect(std::span<const float> samples,
                                                          std::stop_token cancel) override {
    return inner->detect(samples, std::move(cancel));
  }
  std::shared_ptr<recognition::VoiceActivity> inner;
};

// Windows are embedded while the detector goes on, as soon as the speech under a whole batch is
// final: the same windows in the same order and batches, and the same activity, as when the
// detection is over before the first window.
TEST(DiarizationPipeline, WindowsOfTheSpeechFoundSoFarAreEmbeddedWhileTheDetectorGoesOn) {
  TempFolder folder;
  const Dialogue dialogue = two_voice_dialogue(folder.path());
  if (dialogue.audio.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is not installed";
  const DiarizerPreset& preset = *find_diarizer_preset("vad-campp-ahc-v1");
  auto detector = silero(folder.path());
  ASSERT_TRUE(detector);
  struct Run {
    recognition::SpeakerActivity activity;
    std::vector<std::size_t> calls;
    std::vector<const float*> heard;
  };
  // Each run gets a fresh embedder and diarizer, so nothing carries over between them, while the
  // detector and the audio are shared. The records are copied out before the diarizer, and the
  // embedder with it, is destroyed.
  const auto run = [&](std::shared_ptr<recognition::VoiceActivity> voice, std::function<void()> on_call = {}) -> Run {
    auto embedder = std::make_unique<FeatureEmbedder>(dialogue.background);
    embedder->batch = 5;
    embedder->on_call = std::move(on_call);
    FeatureEmbedder& seen = *embedder;
    SpeakerDiarizer diarizer(preset, std::move(voice), std::move(embedder));
    auto activity = diarizer.activity(dialogue.audio, {}, {});
    EXPECT_TRUE(activity) << activity.error().description();
    return {activity ? *activity : recognition::SpeakerActivity{}, seen.calls, seen.heard};
  };
  const Run whole = run(std::make_shared<AtOnce>(detector));
  // At least three batches, so that some can be ready well before the detection is over.
  ASSERT_GE(whole.calls.size(), 3U);
  const auto same = [&](const Run& other) {
    // The addresses must match one by one, which proves the same windows in the same order and not
    // just the same number.
    EXPECT_EQ(other.heard, whole.heard);
    EXPECT_EQ(other.calls, whole.calls);
    EXPECT_EQ(other.activity.probabilities, whole.activity.probabilities);
    EXPECT_EQ(other.activity.frame_count, whole.activity.frame_count);
  };
  {
    SCOPED_TRACE("the detector's own blocks");
    same(run(detector));
  }
  // One value at a time, a block that fits no batch evenly, and large blocks: where the speech is
  // cut must not show in the outcome.
  for (std::size_t block : {1U, 7U, 64U}) {
    SCOPED_TRACE(block);
    same(run(std::make_shared<InBlocks>(detector, block)));
  }

  // The detector holds its second half until a batch of the first half's windows is embedded.
  const auto values = (*detector->detect(dialogue.audio, {})).values.size();
  // Half the values plus one gives exactly two blocks, for example 51 and 49 of 100, so the hook
  // runs once, between them.
  auto held = std::make_shared<InBlocks>(detector, values / 2 + 1);
  std::mutex lock;
  std::condition_variable changed;
  bool embedded = false, waited = false;
  held->between = [&] {
    std::unique_lock hold(lock);
    // The detecting thread waits here for a finished batch. If windows were embedded only after
    // the detection, none would arrive, and the time limit turns that deadlock into a failed
    // check. The condition is tested before waiting, so a batch finished earlier is not missed.
    waited = changed.wait_for(hold, std::chrono::seconds(60), [&] { return embedded; });
  };
  const Run overlapped = run(held, [&] {
    // The flag is set under the lock the waiting thread uses, so the change can't slip in between
    // its test of the flag and its going to sleep.
    const std::scoped_lock hold(lock);
    embedded = true;
    changed.notify_all();
  });
  EXPECT_TRUE(waited) << "no window was embedded before the detection ended";
  same(overlapped);
}

// Live, the same dialogue arrives in batches that do not fall on the one-second chunks, and each
// chunk is assigned as it is heard.
TEST(DiarizationPipeline, TwoEspeakVoicesAreFollowedLive) {
  TempFolder folder;
  const Dialogue dialogue = two_voice_dialogue(folder.path());
  if (dialogue.audio.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is not installed";
  const DiarizerPreset* preset = find_diarizer_preset("vad-campp-ahc-v1");
  ASSERT_NE(preset, nullptr);
  auto detector = silero(folder.path());
  ASSERT_TRUE(detector);
  engine::DiarizerBox box(
      std::make_unique<SpeakerDiarizer>(*preset, detector, std::make_unique<FeatureEmbedder>(dialogue.background)));
  auto stream = box.stream();
  std::vector<recognition::SpeakerActivity> chunks;
  const std::span<const float> audio(dialogue.audio);
  for (std::size_t at = 0; at < audio.size(); at += 25'000) {
    stream->append(audio.subspan(at, std::min<std::size_t>(25'000, audio.size() - at)));
    auto heard = stream->process({});
    ASSERT_TRUE(heard) << heard.error().description();
    for (const auto& chunk : *heard) EXPECT_EQ(chunk.frame_count, 100);
    std::ranges::move(*heard, std::back_inserter(chunks));
    // After each batch all complete seconds have been answered and nothing more: 25,000 samples
    // give one chunk, 50,000 give three.
    EXPECT_EQ(chunks.size(), std::min(at + 25'000, audio.size()) / 16'000);
  }
  auto last = stream->finish({});
  ASSERT_TRUE(last) << last.error().description();
  std::ranges::move(*last, std::back_inserter(chunks));
  // finish() adds the remainder as a shorter chunk, if there is one, hence the rounding up.
  EXPECT_EQ(chunks.size(), (audio.size() + 15'999) / 16'000);
  stream.reset();

  auto evidence = box.stream_evidence(chunks, std::int64_t(audio.size()));
  ASSERT_TRUE(evidence) << evidence.error().description();
  // A full chunk is exactly 100 frames, so rounding occurs in the last chunk alone and the joined
  // count equals that of the whole clip.
  EXPECT_EQ(evidence->frame_count, activity_frame_count(std::int64_t(audio.size())));
  EXPECT_EQ(evidence->sample_count, std::int64_t(audio.size()));
  EXPECT_EQ(evidence->speaker_count, 8);
  EXPECT_EQ(evidence->frame_seconds, double(0.01F));
  std::vector<SpeakerTurn> turns;
  // The evidence holds its turns in the wire form with double times. They are converted back so
  // that the live result meets the same check as the offline one.
  for (const auto& t : evidence->turns) turns.push_back({int(t.channel), float(t.start), float(t.end)});
  expect_turns_follow_the_voices(turns, dialogue.lines);
}

}  // namespace
}  // namespace speech::speaker
