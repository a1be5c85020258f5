// The final transcription exchange: one session's 16 kHz audio streamed to the engine worker
// (`transcribeBegin`, `audioChunk` frames, `audioEnd`) and the checked `transcribeResult`.
// The audio arrives through a `PcmChannel` filled by a producer on another thread, so that
// decoding and sending overlap with at most four blocks in memory.
//
// Thread contract: `PcmChannel` is shared by one producer and one consumer; every member may
// be called from either. `transcribe_audio` blocks the calling thread under the worker's
// request lock for the whole exchange; `cancel` ends every wait and takes the worker down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "ondevice/engine/sidecar.hpp"
#include "ondevice/worker_codec/requests.hpp"
#include "ondevice/worker_codec/responses.hpp"
#include "ondevice/worker_codec/transcription.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

inline constexpr std::size_t kTranscriptionChannelBound = 4;
inline constexpr std::uint64_t kMaxFrameSamples = 262'144;
inline constexpr std::uint32_t kTranscriptionSampleRate = 16'000;
inline constexpr std::uint64_t kMaxTranscribedSeconds = 9'000;

// One block of 16 kHz mono audio: little-endian pcm16 or float32 bytes.
struct PcmChunk {
  std::vector<std::byte> bytes;
  worker_codec::SampleFormat format = worker_codec::SampleFormat::Pcm16;
  std::uint64_t samples() const { return bytes.size() / (format == worker_codec::SampleFormat::Pcm16 ? 2U : 4U); }
};

// A bounded channel of audio blocks or an error, closed when its producer ends.
class PcmChannel {
 public:
  using Item = std::variant<PcmChunk, WorkspaceError>;
  explicit PcmChannel(std::size_t bound = kTranscriptionChannelBound) : bound_(bound) {}

  // Blocks while the channel is full; false once the consumer has gone.
  bool send(Item item);
  // The producer's end; the consumer drains what is left.
  void close();
  // The consumer's end: producers' sends fail from now on.
  void abandon();
  // The next item, or none once closed and drained or `stop` fired.
  std::optional<Item> receive(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Item> items_;
  std::size_t bound_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// maxSamples = min(seconds, 9000) × 16000 + 160000.
std::uint64_t max_transcription_samples(std::uint32_t duration_seconds);
// Frame sample counts a chunk of `samples` is cut into.
std::vector<std::uint64_t> frame_sizes(std::uint64_t samples);

struct TranscribeParameters {
  std::uint64_t max_samples = 0;
  bool reuse_live_diarization = false;
};

struct ExchangeTimings {
  worker_codec::LoadTimings load;
  std::chrono::milliseconds worker_wait{0};
  std::chrono::milliseconds model_load{0};
  std::chrono::milliseconds transfer{0};
  std::chrono::milliseconds worker_inference{0};
  std::uint64_t samples_sent = 0;
};

struct TranscriptionOutput {
  worker_codec::TranscribeResult result;
  ExchangeTimings timings;
};

// Runs the exchange: vocabulary, `load`, the audio and the result, checked against the audio
// sent and the vocabulary snapshot. Progress frames (and a first preparing_audio report) go
// to `on_progress`.
Result<TranscriptionOutput> transcribe_audio(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                             const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                             const TranscribeParameters& parameters, PcmChannel& audio,
                                             const worker_codec::ProgressCallback& on_progress, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
