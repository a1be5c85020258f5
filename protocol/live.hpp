// The live transcript's records as they travel: its requests, its replies and the words and
// measurements they carry. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/transcription.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

namespace request {

struct BeginLive {
  ModelPaths paths;
  static constexpr auto fields() { return std::tuple{field("", &BeginLive::paths, FieldForm::Flattened)}; }
  friend bool operator==(const BeginLive&, const BeginLive&) = default;
};
struct LiveAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  static constexpr auto fields() {
    return std::tuple{field("samples", &LiveAudio::samples),
                      field("payloadBytes", &LiveAudio::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("sampleFormat", &LiveAudio::sample_format)};
  }
  friend bool operator==(const LiveAudio&, const LiveAudio&) = default;
};
struct LiveSnapshot {};
struct EndLive {};

}  // namespace request

// The approved-vocabulary checking of one session: phrases checked and the time it took. A
// closed record: the desktop refuses any other key.
struct LiveVocabularyMeasurement {
  std::uint64_t segments = 0;
  double milliseconds = 0.0;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    return std::tuple{field("segments", &LiveVocabularyMeasurement::segments),
                      field("milliseconds", &LiveVocabularyMeasurement::milliseconds)};
  }

  friend bool operator==(const LiveVocabularyMeasurement&, const LiveVocabularyMeasurement&) = default;
};

// Samples the session accepted, samples the speaker task processed, chunks it never reached. A
// closed record: the desktop refuses any other key.
struct LiveSpeakerCoverage {
  std::uint64_t received_samples = 0;
  std::uint64_t matcher_received_samples = 0;
  std::uint64_t dropped_chunks = 0;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    return std::tuple{field("receivedSamples", &LiveSpeakerCoverage::received_samples),
                      field("matcherReceivedSamples", &LiveSpeakerCoverage::matcher_received_samples),
                      field("droppedChunks", &LiveSpeakerCoverage::dropped_chunks)};
  }

  friend bool operator==(const LiveSpeakerCoverage&, const LiveSpeakerCoverage&) = default;
};

// The live words: those confirmed after `confirmed_offset` earlier ones, and the tentative tail.
struct LiveWords {
  std::uint64_t confirmed_offset = 0;
  std::vector<WordTiming> confirmed;
  std::vector<WordTiming> volatile_words;

  static constexpr auto fields() {
    return std::tuple{field("confirmedOffset", &LiveWords::confirmed_offset), field("confirmed", &LiveWords::confirmed),
                      field("volatile", &LiveWords::volatile_words)};
  }

  friend bool operator==(const LiveWords&, const LiveWords&) = default;
};

namespace response {

struct LiveReady {
  friend bool operator==(const LiveReady&, const LiveReady&) = default;
};
struct LiveEnded {
  LiveVocabularyMeasurement vocabulary;
  bool restart_required = false;
  bool diarization_complete = false;
  LiveSpeakerCoverage speaker_coverage;
  std::vector<SpeakerTurn> speaker_turns;
  LiveWords snapshot;
  static constexpr auto fields() {
    return std::tuple{field("vocabulary", &LiveEnded::vocabulary),
                      field("restartRequired", &LiveEnded::restart_required),
                      field("diarizationComplete", &LiveEnded::diarization_complete),
                      field("speakerCoverage", &LiveEnded::speaker_coverage),
                      field("speakerTurns", &LiveEnded::speaker_turns),
                      field("snapshot", &LiveEnded::snapshot)};
  }
  friend bool operator==(const LiveEnded&, const LiveEnded&) = default;
};
struct LiveText {
  LiveWords words;
  static constexpr auto fields() { return std::tuple{field("", &LiveText::words, FieldForm::Flattened)}; }
  friend bool operator==(const LiveText&, const LiveText&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
