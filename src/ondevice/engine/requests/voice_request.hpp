// The voice embedding request: one batch of 16 kHz voice spans turned into speaker vectors
// on the engine worker. Blocks the calling thread under the request lock; `cancel` ends any
// wait at once and takes the worker down.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

struct VoiceOutput {
  std::string model_fingerprint;
  std::vector<std::vector<float>> vectors;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
};

// One vector per span from the expected voice model, each 192 finite values of unit length, so
// a malformed reply takes the worker down here rather than failing later as a bad recording.
worker_codec::ProtocolResult<VoiceOutput> checked_embedding_batch(worker_codec::VoiceEmbeddingResult result,
                                                                  const std::string& expected_fingerprint,
                                                                  std::size_t spans);

Result<VoiceOutput> embed_voice(SidecarClient& client, const std::vector<std::vector<float>>& spans,
                                const models::VoicePaths& paths, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
