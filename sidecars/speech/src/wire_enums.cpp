/*
 * Converts the protocol's enumerations to and from wire strings through one constant array per
 * enumeration. as_str indexes the array with the enumerator's value; parse_wire scans the same
 * array through find and casts the matching index back. Both directions hold only while each array
 * lists its strings in the enumerators' declared order, counted from zero.
 */
#include "wire_enums.hpp"

#include <array>

namespace speech {
namespace {

constexpr std::array<std::string_view, 2> kSampleFormat{"pcm16", "float32"};
constexpr std::array<std::string_view, 4> kComputeUnits{"cpuAndNeuralEngine", "cpuOnly", "cpuAndGPU", "all"};
constexpr std::array<std::string_view, 3> kPrepareScope{"finalTranscription", "liveRecording", "dictation"};
constexpr std::array<std::string_view, 3> kSummaryPrecision{"checkpoint", "float16", "selectiveFloat16"};
constexpr std::array<std::string_view, 3> kChatProgressStage{"loading", "prefill", "generating"};
// These strings keep their underscores, unlike the camelCase tables. Two swapped entries would
// still compile and report the wrong stage.
constexpr std::array<std::string_view, 8> kEngineStage{
    "loading_asr", "loading_diarizer", "preparing_asr", "preparing_diarizer",
    "warmup", "transcribing", "refining_vocabulary", "diarizing",
};
constexpr std::array<std::string_view, 3> kRamTier{"constrained8GB", "balanced16GB", "spacious24GBPlus"};

// Compares whole strings in table order: "float32" matches index 1 of kSampleFormat, "Float32"
// gives nothing. N must equal the number of strings, as a spare entry would be an empty view that
// matches empty text.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view as_str(SampleFormat v) { return kSampleFormat[static_cast<std::size_t>(v)]; }
std::string_view as_str(ComputeUnits v) { return kComputeUnits[static_cast<std::size_t>(v)]; }
std::string_view as_str(PrepareScope v) { return kPrepareScope[static_cast<std::size_t>(v)]; }
std::string_view as_str(SummaryPrecision v) { return kSummaryPrecision[static_cast<std::size_t>(v)]; }
std::string_view as_str(ChatProgressStage v) { return kChatProgressStage[static_cast<std::size_t>(v)]; }
std::string_view as_str(EngineStage v) { return kEngineStage[static_cast<std::size_t>(v)]; }
std::string_view as_str(RamTier v) { return kRamTier[static_cast<std::size_t>(v)]; }

// The header only declares the template, so an enumeration without a specialisation here compiles
// at the call and fails at link time.
template <> std::optional<SampleFormat> parse_wire(std::string_view s) { return find<SampleFormat>(kSampleFormat, s); }
template <> std::optional<ComputeUnits> parse_wire(std::string_view s) { return find<ComputeUnits>(kComputeUnits, s); }
template <> std::optional<PrepareScope> parse_wire(std::string_view s) { return find<PrepareScope>(kPrepareScope, s); }
template <> std::optional<SummaryPrecision> parse_wire(std::string_view s) {
    return find<SummaryPrecision>(kSummaryPrecision, s);
}
template <> std::optional<ChatProgressStage> parse_wire(std::string_view s) {
    return find<ChatProgressStage>(kChatProgressStage, s);
}
template <> std::optional<EngineStage> parse_wire(std::string_view s) { return find<EngineStage>(kEngineStage, s); }
template <> std::optional<RamTier> parse_wire(std::string_view s) { return find<RamTier>(kRamTier, s); }

}  // namespace speech
