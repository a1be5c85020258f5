// The engine side of voice checks and voice learning: the audio of one window of a session's
// stored recording at 16 kHz, and the embedding of a few windows into voice vectors on the
// engine worker. `VoiceEmbedder` is the seam the voice identity service is built on; the
// native one asks the model coordinator for the engine. Blocking; window audio is wiped when
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"
#include "domain/voice/spans.hpp"
#include "domain/voice/voice_vector.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::voice_identity {

namespace dv = domain::voice;

struct WindowAudio {
  dv::VoiceSpan span;
  dv::WipedFloats samples;
};

// What the job shows while the work waits for the engine, runs, or was put back by more
// urgent work.
struct EmbedProgress {
  std::function<void(std::size_t)> queued;
  std::function<void()> running;
  std::function<void()> waiting;
};

// Who asks: a background voice check waits behind nearly everything; learning a voice the
// clinician just confirmed is awaited by the page.
enum class EmbedUse { Recognition, Learning };

class VoiceEmbedder {
 public:
  virtual ~VoiceEmbedder() = default;
  // One checked vector of the voice model `fingerprint` per window, in window order.
  virtual Result<std::vector<dv::VoiceVector>> embed(const std::vector<WindowAudio>& windows, EmbedUse use,
                                                     std::stop_token cancel, const EmbedProgress& progress) = 0;
};

class NativeVoiceEmbedder final : public VoiceEmbedder {
 public:
  NativeVoiceEmbedder(std::shared_ptr<ondevice::engine::ModelCoordinator> models, std::string fingerprint)
      : models_(std::move(models)), fingerprint_(std::move(fingerprint)) {}
  Result<std::vector<dv::VoiceVector>> embed(const std::vector<WindowAudio>& windows, EmbedUse use,
                                             std::stop_token cancel, const EmbedProgress& progress) override;

 private:
  std::shared_ptr<ondevice::engine::ModelCoordinator> models_;
  std::string fingerprint_;
};

// Samples [span.start, span.end) of the session's stored recording at 16 kHz; refused when the
// recording is shorter than `total_samples` says.
Result<WindowAudio> read_window(const std::shared_ptr<vault::Vault>& vault, const std::string& media_id,
                                std::uint32_t total_samples, dv::VoiceSpan span, std::stop_token cancel);

// "Voice check stopped." (cancelled)
WorkspaceError check_stopped();

}  // namespace talvorin::services::voice_identity
