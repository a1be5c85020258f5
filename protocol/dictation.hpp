// Dictation's records as they travel: its requests, tied together by the generation the desktop
// chose (a lower-case UUID), and its replies with their text events.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/transcription.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

namespace request {

struct DictationStart {
  std::string generation;
  ModelPaths paths;
  std::uint64_t max_text_characters = 4'096;  // the only limit either side accepts
  static constexpr auto fields() {
    return std::tuple{field("generation", &DictationStart::generation), field("paths", &DictationStart::paths),
                      field("maxTextCharacters", &DictationStart::max_text_characters)};
  }
  friend bool operator==(const DictationStart&, const DictationStart&) = default;
};
struct DictationAudio {
  std::string generation;
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  static constexpr auto fields() {
    return std::tuple{field("generation", &DictationAudio::generation), field("samples", &DictationAudio::samples),
                      field("payloadBytes", &DictationAudio::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("sampleFormat", &DictationAudio::sample_format)};
  }
  friend bool operator==(const DictationAudio&, const DictationAudio&) = default;
};
struct DictationFlush {
  std::string generation;
  static constexpr auto fields() { return std::tuple{field("generation", &DictationFlush::generation)}; }
  friend bool operator==(const DictationFlush&, const DictationFlush&) = default;
};
struct DictationStop {
  std::string generation;
  static constexpr auto fields() { return std::tuple{field("generation", &DictationStop::generation)}; }
  friend bool operator==(const DictationStop&, const DictationStop&) = default;
};

}  // namespace request

// A final event closes its numbered segment; a partial one shows the next segment's tentative text.
// A closed record: the desktop refuses any other key.
struct DictationDelta {
  std::uint32_t segment = 0;
  DictationTextKind kind = DictationTextKind::Partial;
  std::string text;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    return std::tuple{field("segment", &DictationDelta::segment), field("kind", &DictationDelta::kind),
                      field("text", &DictationDelta::text)};
  }
  friend bool operator==(const DictationDelta&, const DictationDelta&) = default;
};

namespace response {

struct DictationReady {
  std::string generation;
  static constexpr auto fields() {
    return std::tuple{field("generation", &DictationReady::generation, FieldForm::Generation)};
  }
  friend bool operator==(const DictationReady&, const DictationReady&) = default;
};
struct DictationText {
  std::string generation;
  std::vector<DictationDelta> events;
  bool stopped = false;
  static constexpr auto fields() {
    return std::tuple{field("generation", &DictationText::generation, FieldForm::Generation),
                      field("events", &DictationText::events), field("stopped", &DictationText::stopped)};
  }
  friend bool operator==(const DictationText&, const DictationText&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
