// The records about the worker itself, on every channel: the greeting and the execution profile
// it answers with, stopping a running request, the orderly end and the error reply.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "protocol/fields.hpp"

namespace talvorin::protocol::request {

struct Hello {};
// Stops the running request with this id, when it is one of the cancellable ones.
struct CancelRequest {
  std::string target_id;
  static constexpr auto fields() { return std::tuple{field("targetId", &CancelRequest::target_id)}; }
  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};
struct Shutdown {};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol {

// The worker's execution profile from the hello reply: a closed record of twelve keys, the GPU
// working-set size written by the worker and read by the desktop, where nothing uses it.
struct HardwareExecutionProfile {
  std::uint64_t physical_memory_bytes = 0;
  std::uint64_t performance_cores = 0;
  std::uint8_t gpu_family = 0;
  std::string ram_tier;
  bool retain_speech_for_lightweight_work = false;
  bool retain_language_alongside_speech = false;
  std::uint64_t idle_seconds = 0;
  std::uint64_t wired_memory_bytes = 0;
  std::uint64_t chat_lookup_active_ceiling = 0;
  std::uint64_t summary_prefill_step_size = 0;
  bool retain_static_summary_prefix = false;
  std::uint64_t metal_working_set_bytes = 0;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    using P = HardwareExecutionProfile;
    return std::tuple{field("physicalMemoryBytes", &P::physical_memory_bytes),
                      field("performanceCores", &P::performance_cores),
                      field("gpuFamily", &P::gpu_family),
                      field("metalWorkingSetBytes", &P::metal_working_set_bytes),
                      field("ramTier", &P::ram_tier),
                      field("summaryPrefillStepSize", &P::summary_prefill_step_size),
                      field("retainStaticSummaryPrefix", &P::retain_static_summary_prefix),
                      field("retainSpeechForLightweightWork", &P::retain_speech_for_lightweight_work),
                      field("retainLanguageAlongsideSpeech", &P::retain_language_alongside_speech),
                      field("idleSeconds", &P::idle_seconds),
                      field("wiredMemoryBytes", &P::wired_memory_bytes),
                      field("chatLookupActiveCeiling", &P::chat_lookup_active_ceiling)};
  }
  friend bool operator==(const HardwareExecutionProfile&, const HardwareExecutionProfile&) = default;
};

namespace response {

struct Hello {
  std::string speech_engine_version;
  std::optional<HardwareExecutionProfile> hardware;  // the engine channel's only
  static constexpr auto fields() {
    return std::tuple{field("speechEngineVersion", &Hello::speech_engine_version),
                      field("hardware", &Hello::hardware, FieldForm::LeftOut)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Error {
  std::string message;
  static constexpr auto fields() { return std::tuple{field("message", &Error::message)}; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
