// Matching the speakers of a 2-hour session against 500 client voice profiles, everything but
// the embeddings: the choice of windows over the session's turns, the profile centroids and
// the recognition decisions, for each profile as the session's client. The baseline, run side
// by side, is the bare dot-product loop over the same windows and centroids; compare the two.
#include <benchmark/benchmark.h>

#include <vector>

#include "domain/voice/policy.hpp"
#include "domain/voice/spans.hpp"
#include "tests/support/voice_vectors.hpp"

namespace talvorin::domain::voice {
namespace {

namespace tv = talvorin::testing::voice;

constexpr std::size_t kProfiles = 500;
constexpr std::size_t kTracks = 4;
constexpr std::uint32_t kTwoHours = 2 * 60 * 60 * 16'000;

struct Workspace {
  std::vector<VoiceActivity> turns;
  std::vector<std::vector<VoiceVector>> windows;  // per track, the embedded windows
  std::vector<std::vector<VoiceVector>> samples;  // per profile, six samples
  VoiceVector therapist = tv::unit_vector(1);
};

// Turns of 3 to 20 seconds, the four tracks taking turns, with short pauses between.
const Workspace& workspace() {
  static const Workspace built = [] {
    Workspace w;
    std::uint32_t at = 0;
    std::uint32_t state = 7;
    for (std::size_t turn = 0; at < kTwoHours - 400'000; ++turn) {
      state = state * 1664525U + 1013904223U;
      const std::uint32_t length = 48'000 + (state >> 8) % 272'000;
      w.turns.push_back({turn % kTracks, at, at + length});
      at += length + 8'000;
    }
    for (std::size_t t = 0; t < kTracks; ++t) {
      auto windows = select_windows(t, w.turns, kTwoHours).value();
      std::vector<VoiceVector> vectors;
      for (std::size_t i = 0; i < windows.size(); ++i) vectors.push_back(tv::mixed(10 + t, 100 + i, 0.1));
      w.windows.push_back(std::move(vectors));
    }
    for (std::size_t p = 0; p < kProfiles; ++p) {
      std::vector<VoiceVector> six;
      for (std::uint32_t s = 0; s < 6; ++s) six.push_back(tv::mixed(1'000 + p, 50'000 + s, 0.2));
      w.samples.push_back(std::move(six));
    }
    return w;
  }();
  return built;
}

void BM_MatchSessionAgainstProfiles(benchmark::State& state) {
  const auto& w = workspace();
  const auto policy = suggestions_policy(kCalibratedFingerprint).value();
  const std::string model(kCalibratedFingerprint);
  for (auto _ : state) {
    std::vector<TrackProbe> probes;
    for (std::size_t t = 0; t < kTracks; ++t) {
      auto spans = select_windows(t, w.turns, kTwoHours).value();
      TrackProbe probe{"track-" + std::to_string(t), model, {}, std::nullopt};
      for (std::size_t i = 0; i < spans.size(); ++i)
        probe.windows.push_back({w.windows[t][i], spans[i].start, spans[i].end});
      probes.push_back(std::move(probe));
    }
    std::size_t suggested = 0;
    for (std::size_t p = 0; p < kProfiles; ++p) {
      const Uuid client = tv::uuid(static_cast<std::uint8_t>(p % 250 + 1));
      std::vector<const VoiceVector*> pointers;
      for (const auto& sample : w.samples[p]) pointers.push_back(&sample);
      const VoiceVector* therapist[] = {&w.therapist};
      std::vector<Candidate> candidates{
          {model, VoiceVector::centroid(therapist).value(), 1, SpeakerIdentity::therapist()},
          {model, VoiceVector::centroid(pointers).value(), 1, SpeakerIdentity::client(client)}};
      auto decisions = recognize(client, model, probes, candidates, &policy).value();
      for (const auto& d : decisions) suggested += d.method == DecisionKind::Suggested;
    }
    benchmark::DoNotOptimize(suggested);
  }
}
BENCHMARK(BM_MatchSessionAgainstProfiles)->Unit(benchmark::kMillisecond);

// The baseline: every window against the two centroids of every profile, a plain float loop.
void BM_BareDotProductBaseline(benchmark::State& state) {
  const auto& w = workspace();
  std::vector<std::vector<float>> centroids;
  for (std::size_t p = 0; p < kProfiles; ++p) {
    const auto values = w.samples[p][0].values();
    centroids.emplace_back(values.begin(), values.end());
  }
  const auto therapist = w.therapist.values();
  for (auto _ : state) {
    double total = 0;
    for (std::size_t p = 0; p < kProfiles; ++p) {
      for (const auto& track : w.windows) {
        for (const auto& window : track) {
          const auto v = window.values();
          float a = 0, b = 0;
          for (std::size_t i = 0; i < kVectorValues; ++i) {
            a += v[i] * therapist[i];
            b += v[i] * centroids[p][i];
          }
          total += a + b;
        }
      }
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareDotProductBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvorin::domain::voice

BENCHMARK_MAIN();
