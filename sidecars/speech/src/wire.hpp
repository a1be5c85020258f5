// The protocol's closed enumerations with their exact wire strings, one table per enumeration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace speech {

// Enumerator values serve as indexes into the string tables, so adding or moving an enumerator
// needs the same change at the same position in its table.
enum class SampleFormat : std::uint8_t { pcm16, float32 };
enum class ComputeUnits : std::uint8_t { cpu_and_neural_engine, cpu_only, cpu_and_gpu, all };
enum class PrepareScope : std::uint8_t { final_transcription, live_recording, dictation };
enum class SummaryPrecision : std::uint8_t { checkpoint, float16, selective_float16 };
enum class ChatProgressStage : std::uint8_t { loading, prefill, generating };
enum class EngineStage : std::uint8_t {
    loading_asr, loading_diarizer, preparing_asr, preparing_diarizer, warmup, transcribing,
    refining_vocabulary, diarizing,
};
enum class RamTier : std::uint8_t { constrained_8gb, balanced_16gb, spacious_24gb_plus };

// Expects a declared enumerator, since the table lookup has no range check. The view refers to a
// string literal and stays valid for the whole run.
std::string_view as_str(SampleFormat);
std::string_view as_str(ComputeUnits);
std::string_view as_str(PrepareScope);
std::string_view as_str(SummaryPrecision);
std::string_view as_str(ChatProgressStage);
std::string_view as_str(EngineStage);
std::string_view as_str(RamTier);

// Exact, case-sensitive; any other string gives nothing.
template <class E>
std::optional<E> parse_wire(std::string_view);

}  // namespace speech
