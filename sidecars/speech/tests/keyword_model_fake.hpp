// A keyword model with ideal CTC posteriors from a token script: the script is written into the
// audio itself (one level per token id, silence for the blank), so any window of the recording
// decodes to the tokens spoken there and scores are exact. Letters, apostrophe and hyphen are
// the vocabulary; everything else cannot be spelled.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/recognition_seams.hpp"

namespace speech::testing {

inline constexpr int kFakeFrameSamples = 1'280;
inline constexpr int kFakeVocabulary = 28;  // a..z, apostrophe, hyphen; the blank is 28

inline int fake_token(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c == '\'') return 26;
  if (c == '-') return 27;
  return -1;
}

inline float fake_level(int token) { return static_cast<float>(token + 1) / 64.0f; }

class FakeKeywordModel final : public recognition::KeywordModel {
 public:
  int vocabulary_size() const override { return kFakeVocabulary; }
  double frame_seconds() const override { return 0.08; }
  frames::Result<std::vector<std::int32_t>> tokenize(std::string_view text) override {
    std::vector<std::int32_t> out;
    for (char c : text) {
      if (const int t = fake_token(c); t >= 0) out.push_back(t);
    }
    return out;
  }
  frames::Result<recognition::CtcPosteriors> posteriors(std::span<const float> samples, std::stop_token) override {
    if (fail) return *fail;
    encoded_lengths.push_back(static_cast<std::int64_t>(samples.size()));
    recognition::CtcPosteriors out;
    out.vocabulary_size = kFakeVocabulary;
    out.frame_seconds = reported_frame_seconds;
    out.frame_count = (static_cast<std::int64_t>(samples.size()) + kFakeFrameSamples - 1) / kFakeFrameSamples;
    out.frame_count = std::max<std::int64_t>(0, out.frame_count - missing_frames);
    for (std::int64_t f = 0; f < out.frame_count; ++f) {
      const auto middle = std::min<std::int64_t>(f * kFakeFrameSamples + kFakeFrameSamples / 2,
                                                 static_cast<std::int64_t>(samples.size()) - 1);
      const int spoken = static_cast<int>(std::lround(samples[static_cast<std::size_t>(middle)] * 64.0f)) - 1;
      const int id = spoken < 0 ? kFakeVocabulary : spoken;
      for (int k = 0; k <= kFakeVocabulary; ++k) {
        const auto weak = spoken_log_prob.find(k);
        out.log_probs.push_back(k != id ? other_log_prob : weak == spoken_log_prob.end() ? 0.0f : weak->second);
      }
    }
    return out;
  }

  float other_log_prob = -20.0f;
  std::map<int, float> spoken_log_prob;  // tokens heard less clearly than certain
  std::optional<frames::Failure> fail;
  double reported_frame_seconds = 0.08;
  std::int64_t missing_frames = 0;  // rows left off the end of each computation
  std::vector<std::int64_t> encoded_lengths;
};

}  // namespace speech::testing
