/*
 * Streams a recording's audio to the engine worker and returns the transcription once it has
 * passed its checks. A producer thread fills the bounded channel while the calling thread drains
 * it into frames, so a slow worker holds the producer back instead of letting blocks pile up. The
 * exchange runs in a fixed order: vocabulary, model load, begin, audio frames, end with the total,
 * result. Failures inside it travel as one outcome type, and the outermost function alone decides
 * whether the worker is killed, handed to the client's discard step or left running.
 */
#include "ondevice/engine/requests/transcribe_request.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "core/base/try.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;
using Clock = std::chrono::steady_clock;

namespace {

// 300,000 ms is five minutes.
constexpr std::chrono::milliseconds kFinalIdleDelay{300'000};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

WorkspaceError transcription_cancelled() { return WorkspaceError::cancelled("Transcription cancelled."); }

using Failure = ExchangeOutcome;
template <class T>
using Exchanged = std::expected<T, Failure>;

// Wraps a request error in the exchange's failure type, so that request errors and unexpected
// replies leave through the same path; a void result has no value to move out.
template <class T>
Exchanged<T> lift(RequestResult<T> result) {
  if (!result) return std::unexpected(Failure(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

// ---- PcmChannel ----

bool PcmChannel::send(Item item) {
  std::unique_lock lock(mutex_);
  // With a bound of 4, a fifth send sleeps until the consumer takes an item or abandons the
  // channel.
  changed_.wait(lock, [&] { return abandoned_ || items_.size() < bound_; });
  if (abandoned_) return false;
  items_.push_back(std::move(item));
  // Producer and consumer wait on the same condition variable for different things, so all are
  // woken; waking one could pick a thread whose condition still fails.
  changed_.notify_all();
  return true;
}

void PcmChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void PcmChannel::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  // Drops the queued audio at once, as nobody will read it.
  items_.clear();
  changed_.notify_all();
}

std::optional<PcmChannel::Item> PcmChannel::receive(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
  // Looks at the queue rather than at why the wait ended, so items still queued at a close or a
  // stop are handed out first. An empty result therefore means either, and the caller must tell
  // them apart.
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

// ---- The exchange ----

std::uint64_t max_transcription_samples(std::uint32_t duration_seconds) {
  // 3,600 seconds give 57,760,000 samples; 10,000 seconds are cut to 9,000 and give 144,160,000.
  // The added ten seconds leave room for audio slightly longer than its stated duration.
  const std::uint64_t seconds = std::min<std::uint64_t>(duration_seconds, kMaxTranscribedSeconds);
  return seconds * kTranscriptionSampleRate + kTranscriptionSampleRate * 10;
}

// 600,000 samples become 262,144, 262,144 and 75,712; zero samples give an empty list, so an empty
// block writes no frame.
std::vector<std::uint64_t> frame_sizes(std::uint64_t samples) {
  std::vector<std::uint64_t> sizes;
  while (samples > 0) {
    const std::uint64_t n = std::min(samples, kMaxFrameSamples);
    sizes.push_back(n);
    samples -= n;
  }
  return sizes;
}

namespace {

// Sends every block of the channel as frames of at most 262,144 samples under `id`.
Exchanged<std::uint64_t> send_audio(SidecarClient& client, PipesGuard& guard, const std::string& id,
                                    PcmChannel& audio) {
  std::uint64_t sent = 0;
  while (auto item = audio.receive(guard.cancel())) {
    // An error from the producer takes the place of audio and ends the exchange with that error.
    if (auto* failure = std::get_if<WorkspaceError>(&*item)) return std::unexpected(Failure(RequestError(*failure)));
    const auto& chunk = std::get<PcmChunk>(*item);
    // Bytes per sample, chosen for each block, so blocks of both formats may follow one another.
    // The offset below counts bytes: a full pcm16 frame advances it by 524,288.
    const std::size_t width = chunk.format == worker_codec::SampleFormat::Pcm16 ? 2 : 4;
    std::size_t offset = 0;
    for (const std::uint64_t samples : frame_sizes(chunk.samples())) {
      const auto bytes = std::span<const std::byte>(chunk.bytes).subspan(offset, samples * width);
      auto written = client.write(guard, id, rq::AudioChunk{samples, bytes.size(), chunk.format}, bytes);
      if (!written) return std::unexpected(Failure(std::move(written.error())));
      offset += bytes.size();
      sent += samples;
    }
  }
  return sent;
}

Exchanged<TranscriptionOutput> run_exchange(SidecarClient& client, PipesGuard& guard,
                                            const worker_codec::ModelPaths& paths,
                                            const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                            const TranscribeParameters& parameters, PcmChannel& audio,
                                            const worker_codec::ProgressCallback& on_progress,
                                            ExchangeTimings& timings) {
  const auto start = Clock::now();
  TRY_VOID(lift(client.ensure_running(guard)));
  TRY_VOID(lift(client.configure_vocabulary(guard, vocabulary)));
  auto loaded = TRY(lift(client.request(guard, rq::Load{paths})));
  const auto* load = std::get_if<rs::Loaded>(&loaded);
  // The unexpected reply itself becomes the failure, so the caller can still see what the worker
  // answered.
  if (load == nullptr) return std::unexpected(Failure(std::move(loaded)));
  timings.load = load->timings;
  client.mark_transcription_resident(!load->timings.reused, !load->timings.reused);
  timings.model_load = since(start);

  if (on_progress) on_progress(worker_codec::EngineProgress{worker_codec::EngineStage::PreparingAudio, std::nullopt});
  const auto transfer = Clock::now();
  const std::string id = client.next_request_id();
  TRY_VOID(lift(
      client.write(guard, id, rq::TranscribeBegin{parameters.max_samples, true, parameters.reuse_live_diarization})));
  const std::uint64_t sent = TRY(send_audio(client, guard, id, audio));
  // Sending also ends normally when a stop empties the wait, so without this test cut-off audio
  // would be announced to the worker as complete.
  if (guard.cancelled()) return std::unexpected(Failure(RequestError(transcription_cancelled())));
  TRY_VOID(lift(client.write(guard, id, rq::AudioEnd{sent})));
  timings.transfer = since(transfer);
  timings.samples_sent = sent;

  const auto inference = Clock::now();
  auto reply = TRY(lift(client.await(guard, id, on_progress)));
  timings.worker_inference = since(inference);
  auto* result = std::get_if<rs::TranscribeResult>(&reply);
  if (result == nullptr) return std::unexpected(Failure(std::move(reply)));
  // The length comes from the samples really sent, not from the expected duration: 480,000 samples
  // make 30 seconds for the check of the result.
  const double seconds = static_cast<double>(sent) / static_cast<double>(kTranscriptionSampleRate);
  if (auto valid = worker_codec::validate(*result, seconds); !valid)
    return std::unexpected(Failure(RequestError(valid.error())));
  for (const auto& word : result->words) {
    if (!word.vocabulary) continue;
    // Checked against the same vocabulary the worker was configured with above; one replacement it
    // does not approve rejects the whole result.
    if (auto approved = vocabulary.validate_replacement(*word.vocabulary); !approved) {
      return std::unexpected(Failure(RequestError(approved.error())));
    }
  }
  return TranscriptionOutput{std::move(*result), timings};
}

}  // namespace

Result<TranscriptionOutput> transcribe_audio(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                             const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                             const TranscribeParameters& parameters, PcmChannel& audio,
                                             const worker_codec::ProgressCallback& on_progress,
                                             std::stop_token cancel) {
  // Whatever ends the exchange, the producer's sends must not block for good.
  struct Abandon {
    PcmChannel& audio;
    // Declared before the guard, so it runs after the guard is destroyed, on early returns too.
    ~Abandon() { audio.abandon(); }
  } abandon{audio};
  client.begin_request();
  const auto waiting = Clock::now();
  auto guard = client.lock_pipes(cancel);
  if (!guard) return std::unexpected(transcription_cancelled());
  ExchangeTimings timings;
  timings.worker_wait = since(waiting);

  auto output = run_exchange(client, *guard, paths, vocabulary, parameters, audio, on_progress, timings);
  // Tested before the output, so a cancellation wins over an error and even over a finished
  // result. The worker is killed because the exchange may have stopped between frames.
  if (guard->cancelled()) {
    client.kill(*guard);
    return std::unexpected(transcription_cancelled());
  }
  if (!output) return std::unexpected(client.discard_after(*guard, output.error(), "transcribe"));
  // Only a successful exchange leaves the worker running with this delay.
  client.schedule_idle_shutdown_after(kFinalIdleDelay);
  return std::move(*output);
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
