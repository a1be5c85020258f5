// Live speaker assignment: the audio is heard in one-second chunks, each with the half second
// before it as context, so every speaker vector covers a window as long as the final
// diarisation's. A chunk with enough speech is embedded and joins the nearest speaker heard so
// far when it is close enough to that speaker's centroid, else opens a new speaker (up to the
// preset's limit, then the nearest one takes it); the centroid is the unit mean of its members.
// Each 10 ms frame of the chunk gets its speech probability shared among the speakers by a
// softmax of the chunk's similarity to them; a chunk without enough speech keeps the last
// similarities. Speakers heard later never rewrite earlier chunks: evidence is final per chunk.
//
// Thread safety: one thread at a time. The detector and embedder are borrowed and must outlive
// the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "recognition/recognition_seams.hpp"
#include "speaker/diarizer_presets.hpp"

namespace speech::speaker::diarization {

class SpeakerEmbedder;

inline constexpr std::size_t kLiveChunkSamples = 16'000;

class OnlineSpeakers final : public recognition::SpeakerStream {
 public:
  OnlineSpeakers(const DiarizerPreset& preset, std::shared_ptr<recognition::VoiceActivity> voice_activity,
                 SpeakerEmbedder& embedder);
  void append(std::span<const float> samples) override;
  // One result per whole chunk buffered; a shorter remainder waits for more audio.
  frames::Result<std::vector<recognition::SpeakerActivity>> process(std::stop_token cancel) override;
  // The whole chunks and then the remainder as a last, shorter chunk.
  frames::Result<std::vector<recognition::SpeakerActivity>> finish(std::stop_token cancel) override;

  std::size_t speakers() const { return centroids_.size(); }

 private:
  frames::Result<recognition::SpeakerActivity> hear(std::span<const float> chunk, std::stop_token cancel);
  void assign(std::span<const float> vector);

  const DiarizerPreset& preset_;
  std::shared_ptr<recognition::VoiceActivity> voice_activity_;
  SpeakerEmbedder& embedder_;
  std::vector<float> pending_;                 // appended, not yet heard
  std::vector<float> history_;                 // the latest heard audio, at most one window
  std::vector<std::vector<double>> sums_;      // per speaker: the sum of its unit vectors
  std::vector<std::vector<float>> centroids_;  // per speaker: the unit mean
  std::vector<float> similarities_;            // of the last embedded chunk to each speaker
};

}  // namespace speech::speaker::diarization
