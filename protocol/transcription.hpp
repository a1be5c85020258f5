// The final transcription's records as they travel: the speech model folders a request names,
// the requests of a transcription, the words, measurement and speaker turns its reply carries,
// and the replies of loading and preparing the speech models.
// Plain values, standard library only; each program reads and writes them with its own JSON code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// Flattened into load and beginLive, nested under `models` (prepare) or `paths` (dictation.start).
struct ModelPaths {
  // The paths start as empty strings and the record checks none of them, so whoever fills one in
  // must set each folder the chosen models need.
  std::string ctc_dir;
  std::string asr_dir;
  std::string live_asr_dir;
  std::string diarizer_dir;
  std::string diarizer_component;
  std::string diarizer_preset;
  // The voice-activity model is a download of its own, in a folder of its own.
  std::string voice_activity_dir;
  // Three separate compute choices travel under three keys, so the encoder and the live encoder
  // can run elsewhere than the rest. Changing one leaves the other two at their defaults.
  ComputeUnits compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits live_encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  // The type holds far more than 8, so the range has to be kept by whoever sets or reads the
  // value; the default of 1 is its lower end.
  std::uint64_t asr_parallel_chunks = 1;  // 1 to 8

  // Ties each JSON key to a member. The keys are the contract with the other program: a C++ member
  // can be renamed freely, but a changed key no longer matches what the other side writes. A
  // member missing from this list would not travel.
  static constexpr auto fields() {
    return std::tuple{field("ctcDir", &ModelPaths::ctc_dir),
                      field("asrDir", &ModelPaths::asr_dir),
                      field("liveAsrDir", &ModelPaths::live_asr_dir),
                      field("diarizerDir", &ModelPaths::diarizer_dir),
                      field("diarizerComponent", &ModelPaths::diarizer_component),
                      field("diarizerPreset", &ModelPaths::diarizer_preset),
                      field("voiceActivityDir", &ModelPaths::voice_activity_dir),
                      field("computeUnits", &ModelPaths::compute_units),
                      field("encoderComputeUnits", &ModelPaths::encoder_compute_units),
                      field("liveEncoderComputeUnits", &ModelPaths::live_encoder_compute_units),
                      field("asrParallelChunks", &ModelPaths::asr_parallel_chunks)};
  }
  // Compares every member, a newly added one included, while fields() has to be extended by hand.
  friend bool operator==(const ModelPaths&, const ModelPaths&) = default;
};

namespace request {

struct Load {
  ModelPaths paths;
  // The key is empty because the paths have no object of their own: ctcDir, asrDir and the others
  // stand at the level of the request. A member added to Load must therefore not reuse a
  // ModelPaths key.
  static constexpr auto fields() { return std::tuple{field("", &Load::paths, FieldForm::Flattened)}; }
  friend bool operator==(const Load&, const Load&) = default;
};
struct Prepare {
  // The braces give the enumeration's zero value, FinalTranscription, which is a valid scope, so a
  // forgotten assignment would not show up as an error.
  PrepareScope scope{};
  ModelPaths models;
  static constexpr auto fields() {
    // Here the same paths keep an object of their own under `models`, so their keys cannot clash
    // with `scope`.
    return std::tuple{field("scope", &Prepare::scope), field("models", &Prepare::models)};
  }
  friend bool operator==(const Prepare&, const Prepare&) = default;
};
struct SetVocabulary {
  // Only the length travels in the record; the vocabulary itself is in the payload.
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &SetVocabulary::payload_bytes, FieldForm::ZeroWhenAbsent)};
  }
  friend bool operator==(const SetVocabulary&, const SetVocabulary&) = default;
};
struct TranscribeBegin {
  // A count of samples, not bytes. The record names no sample format, since each AudioChunk
  // carries its own.
  std::uint64_t max_samples = 0;
  bool concurrent = false;
  bool reuse_live_diarization = false;
  static constexpr auto fields() {
    return std::tuple{field("maxSamples", &TranscribeBegin::max_samples),
                      field("concurrent", &TranscribeBegin::concurrent),
                      field("reuseLiveDiarization", &TranscribeBegin::reuse_live_diarization)};
  }
  friend bool operator==(const TranscribeBegin&, const TranscribeBegin&) = default;
};
struct AudioChunk {
  // The samples and the bytes describe the same audio and must agree with the format: 1,600
  // samples take 3,200 bytes as 16-bit PCM and 6,400 as 32-bit floats.
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  // Defaults to Pcm16, the zero value, so a sender of float samples has to set it.
  SampleFormat sample_format{};
  static constexpr auto fields() {
    return std::tuple{field("samples", &AudioChunk::samples),
                      field("payloadBytes", &AudioChunk::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("sampleFormat", &AudioChunk::sample_format)};
  }
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};
struct AudioEnd {
  // Counted in samples, so the total does not depend on which format the chunks used.
  std::uint64_t total_samples = 0;
  static constexpr auto fields() { return std::tuple{field("totalSamples", &AudioEnd::total_samples)}; }
  friend bool operator==(const AudioEnd&, const AudioEnd&) = default;
};

}  // namespace request

// The approved-vocabulary stage of a transcribeResult. A closed record: the desktop refuses any
// other key.
struct VocabularyMeasurement {
  // Held as doubles, unlike the whole milliseconds of the other replies, so a step of 0.4 ms does
  // not become 0.
  double preparation_ms = 0.0;
  double lookup_ms = 0.0;
  double ctc_ms = 0.0;
  double ctc_load_ms = 0.0;
  double scoring_ms = 0.0;
  std::uint8_t tokenizer_loads = 0;
  std::uint8_t ctc_model_loads = 0;
  std::uint64_t ctc_computations = 0;
  // These two are in seconds, whereas the timings above are in milliseconds.
  double ctc_audio_seconds = 0.0;
  double ctc_encoded_seconds = 0.0;
  double ctc_audio_fraction = 0.0;

  // A compile-time mark on the type, not a value of the record: it takes no part in equality and
  // has no key in fields(). As extra keys are refused, a new field has to reach the desktop no
  // later than the worker that sends it.
  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    return std::tuple{field("preparationMs", &VocabularyMeasurement::preparation_ms),
                      field("lookupMs", &VocabularyMeasurement::lookup_ms),
                      field("ctcMs", &VocabularyMeasurement::ctc_ms),
                      field("ctcLoadMs", &VocabularyMeasurement::ctc_load_ms),
                      field("scoringMs", &VocabularyMeasurement::scoring_ms),
                      field("tokenizerLoads", &VocabularyMeasurement::tokenizer_loads),
                      field("ctcModelLoads", &VocabularyMeasurement::ctc_model_loads),
                      field("ctcComputations", &VocabularyMeasurement::ctc_computations),
                      field("ctcAudioSeconds", &VocabularyMeasurement::ctc_audio_seconds),
                      field("ctcEncodedSeconds", &VocabularyMeasurement::ctc_encoded_seconds),
                      field("ctcAudioFraction", &VocabularyMeasurement::ctc_audio_fraction)};
  }
  friend bool operator==(const VocabularyMeasurement&, const VocabularyMeasurement&) = default;
};

// One speaker's turn in seconds from the start of the audio.
struct SpeakerTurn {
  std::uint64_t channel = 0;
  double start = 0.0;
  // A position, not a length: a turn from 2.5 to 4.0 lasts 1.5 seconds.
  double end = 0.0;

  static constexpr auto fields() {
    return std::tuple{field("channel", &SpeakerTurn::channel), field("start", &SpeakerTurn::start),
                      field("end", &SpeakerTurn::end)};
  }
  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

// An approved-vocabulary replacement on a word; its source is always the clinician's own
// vocabulary. A closed record: the desktop refuses any other key.
struct VocabularyReplacement {
  std::string original;  // the recognised words the replacement covers, as they were
  std::string term;      // the approved term that replaced them
  VocabularySource source = VocabularySource::Clinician;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    // The order differs from the declaration without harm, because each entry names its member by
    // pointer.
    return std::tuple{field("source", &VocabularyReplacement::source),
                      field("original", &VocabularyReplacement::original), field("term", &VocabularyReplacement::term)};
  }

  friend bool operator==(const VocabularyReplacement&, const VocabularyReplacement&) = default;
};

struct WordTiming {
  // Exactly eight values or none at all. An absent array means no probabilities were given, which
  // is not the same as eight zeros.
  std::optional<std::array<float, 8>> speaker_probabilities;
  std::string text;
  double start = 0.0;
  double end = 0.0;
  // Kept optional so that a missing confidence cannot be mistaken for a confidence of 0.
  std::optional<float> confidence;
  std::optional<VocabularyReplacement> vocabulary;

  static constexpr auto fields() {
    return std::tuple{field("text", &WordTiming::text),
                      field("start", &WordTiming::start),
                      field("end", &WordTiming::end),
                      field("confidence", &WordTiming::confidence, FieldForm::LeftOut),
                      field("vocabulary", &WordTiming::vocabulary, FieldForm::LeftOut),
                      field("speakerProbabilities", &WordTiming::speaker_probabilities, FieldForm::LeftOut)};
  }
  // The floating-point members are compared exactly, without a tolerance, and a NaN in any of them
  // makes a record unequal even to its own copy.
  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

// Loading reported by `loaded` and, flattened, by `prepared`. Compute-unit texts are opaque.
struct LoadTimings {
  // Text here, although the request uses the ComputeUnits enumeration, so a description outside
  // that closed set can still be carried.
  std::string encoder_compute_units;
  std::string live_encoder_compute_units;
  bool reused = false;
  std::uint64_t asr_load_ms = 0;
  std::uint64_t diarizer_load_ms = 0;
  std::string compute_units;

  static constexpr auto fields() {
    return std::tuple{field("encoderComputeUnits", &LoadTimings::encoder_compute_units),
                      field("liveEncoderComputeUnits", &LoadTimings::live_encoder_compute_units),
                      field("reused", &LoadTimings::reused),
                      field("asrLoadMs", &LoadTimings::asr_load_ms),
                      field("diarizerLoadMs", &LoadTimings::diarizer_load_ms),
                      field("computeUnits", &LoadTimings::compute_units)};
  }
  friend bool operator==(const LoadTimings&, const LoadTimings&) = default;
};

namespace response {

// Has no members and no fields(): its arrival is the whole message, and two of them always compare
// equal.
struct VocabularyReady {
  friend bool operator==(const VocabularyReady&, const VocabularyReady&) = default;
};
struct Loaded {
  LoadTimings timings;
  static constexpr auto fields() { return std::tuple{field("", &Loaded::timings, FieldForm::Flattened)}; }
  friend bool operator==(const Loaded&, const Loaded&) = default;
};
struct Prepared {
  PrepareScope scope{};
  std::uint64_t warmup_ms = 0;
  LoadTimings timings;
  static constexpr auto fields() {
    // The timings' keys share one level with warmupMs and scope, so LoadTimings must not gain a
    // key of either name.
    return std::tuple{field("", &Prepared::timings, FieldForm::Flattened), field("warmupMs", &Prepared::warmup_ms),
                      field("scope", &Prepared::scope)};
  }
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
// A stage of a long request; the fraction on transcribing and diarizing, the token counts on
// the note draft's stages.
struct Progress {
  // The zero value is LoadingLanguageModel, a real stage, so the sender must always set this.
  EngineStage stage{};
  // Absent means that no fraction is known; 0.0 means a measured start. A reader should keep the
  // two apart.
  std::optional<double> completed_fraction;
  // The two counts are independent optionals, so check both, and a total of zero, before dividing:
  // 300 of 1,200 tokens gives 0.25.
  std::optional<std::uint64_t> completed_tokens;
  std::optional<std::uint64_t> total_tokens;
  static constexpr auto fields() {
    return std::tuple{field("stage", &Progress::stage),
                      field("completedFraction", &Progress::completed_fraction, FieldForm::LeftOut),
                      field("completedTokens", &Progress::completed_tokens, FieldForm::LeftOut),
                      field("totalTokens", &Progress::total_tokens, FieldForm::LeftOut)};
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct TranscribeResult {
  // Not optional, so the measurement is part of every result and stays all zeros when nothing
  // fills it in.
  VocabularyMeasurement vocabulary;
  // No index links a word to a speaker turn; the two lists can only be matched through their start
  // and end times. Either list may be empty.
  std::vector<WordTiming> words;
  std::vector<SpeakerTurn> speaker_turns;
  std::uint64_t asr_ms = 0;
  std::uint64_t diarize_ms = 0;
  std::string compute_units;  // kept as the worker wrote it
  static constexpr auto fields() {
    return std::tuple{field("vocabulary", &TranscribeResult::vocabulary),
                      field("words", &TranscribeResult::words),
                      field("speakerTurns", &TranscribeResult::speaker_turns),
                      field("asrMs", &TranscribeResult::asr_ms),
                      field("diarizeMs", &TranscribeResult::diarize_ms),
                      field("computeUnits", &TranscribeResult::compute_units)};
  }
  friend bool operator==(const TranscribeResult&, const TranscribeResult&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
