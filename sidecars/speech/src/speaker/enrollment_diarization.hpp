// The speaker timeline of a voice-setup recording for `voice.diarize`: the clip checked again,
// the preset looked up before anything is read, a diarizer loaded for this request only, one
// run over the whole clip, and its turns checked and clamped to the clip. Failures are the
// voice failures: modelUnavailable for an unknown preset, invalidRequest for a bad clip or bad
// turns, embeddingFailed for anything the models report; a cancellation stays one.
// Runs on the calling thread; nothing is kept between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "frames/frame_writer.hpp"
#include "frames/request_records.hpp"
#include "recognition/recognition_seams.hpp"
#include "speaker/speaker_diarizer.hpp"

namespace speech::speaker {

inline constexpr std::int64_t kMaxEnrollmentTurns = 24'000;
inline constexpr int kMaxTurnChannel = 63;

struct EnrollmentTurn {
  std::int64_t channel = 0;
  double start = 0;
  double end = 0;
  bool operator==(const EnrollmentTurn&) const = default;
};

struct EnrollmentDiarization {
  std::vector<EnrollmentTurn> speaker_turns;
  std::int64_t load_ms = 0;
  std::int64_t diarize_ms = 0;
};

// The turns kept for a clip of `samples` samples, in order: invalidRequest for a channel outside
// 0 to 63, a bound not finite, a negative start or a start after its end; each bound clamped to
// the clip's length and the turn dropped when nothing of it is left; invalidRequest for more than
// 24,000 kept turns.
frames::Result<std::vector<EnrollmentTurn>> clip_turns(std::span<const EnrollmentTurn> turns, std::int64_t samples);

using DiarizerFactory = std::function<frames::Result<std::unique_ptr<recognition::Diarizer>>(
    const diarization::DiarizerLocation&, std::stop_token)>;

frames::Result<EnrollmentDiarization> diarize_enrollment(const frames::request::VoiceDiarize& paths,
                                                         std::span<const float> clip, const DiarizerFactory& load,
                                                         std::stop_token cancel);

// The reply's header fields, keys in wire order.
frames::Body encode_enrollment_diarization(const EnrollmentDiarization& result);

}  // namespace speech::speaker
