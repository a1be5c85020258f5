// The two-hour transcript the vault and command benchmarks commit: words of 0.36 s every
// 0.36 s over two hours, with ten-word diarizer turns alternating two channels. Pure values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vault/sessions/transcript_commit.hpp"

namespace talvorin::bench {

inline constexpr std::size_t kTwoHourWords = 20'000;
inline constexpr double kTwoHourSeconds = 7200.0;

inline vault::sessions::PersistTranscriptPayload two_hour_payload(std::string_view session_id,
                                                                  std::int64_t generation) {
  namespace da = domain::transcript::attribution;
  vault::sessions::PersistTranscriptPayload payload;
  payload.session_id = std::string(session_id);
  payload.generation = generation;
  payload.speech_engine_version = payload.asr_model_id = payload.asr_revision = "bench";
  payload.diarizer_model_id = payload.diarizer_revision = payload.compute_units = "bench";
  const double step = kTwoHourSeconds / kTwoHourWords;
  payload.words.reserve(kTwoHourWords);
  for (std::size_t i = 0; i < kTwoHourWords; ++i) {
    const double start = static_cast<double>(i) * step;
    payload.words.push_back(da::RawWord{"word" + std::to_string(i % 997), start, start + step * 0.9, 0.9, {}, {}});
    if (i % 10 == 0) {
      payload.turns.push_back(da::RawSpeakerTurn{static_cast<std::uint32_t>((i / 10) % 2), start, start + step * 9.5});
    }
  }
  return payload;
}

}  // namespace talvorin::bench
