// One dictation on the engine worker: admitted at class 1 (behind its own warm-up when that
// is already running), a dictation run opened on the worker, the dictation service's audio,
// phrase breaks and end of input forwarded as they come, and the recognised text handed
// back. Blocks the calling thread; the input channel is the only way audio reaches it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/uuid.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace dictation_input {
struct Audio {
  std::vector<std::byte> pcm;
  worker_codec::SampleFormat format = worker_codec::SampleFormat::Pcm16;
};
struct Flush {};
}  // namespace dictation_input
using DictationInput = std::variant<dictation_input::Audio, dictation_input::Flush>;

// A bounded channel from the dictation service; closing it is the end of input.
class DictationChannel {
 public:
  explicit DictationChannel(std::size_t capacity) : capacity_(capacity) {}
  // False once the channel is closed or `stop` fired.
  bool push(DictationInput input, std::stop_token stop = {});
  // Without waiting: false when closed or when `limit` items are already queued.
  bool try_push(DictationInput input, std::size_t limit);
  void close();
  // The next input; none at the end of input or when `stop` fired.
  std::optional<DictationInput> next(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<DictationInput> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct DictationCallbacks {
  std::function<void()> admitted;
  std::function<void()> ready;
  std::function<void()> warmup_running;
  std::function<void(std::size_t)> queue_position;
  // The recognised text of one reply; false ends the run.
  std::function<bool(std::vector<worker_codec::DictationDelta>&&)> text;
};

Status dictate(const std::shared_ptr<ModelCoordinator>& coordinator, const domain::Uuid& generation,
               const domain::vocabulary::ApprovedVocabulary& vocabulary, DictationChannel& inputs,
               const DictationCallbacks& callbacks, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
