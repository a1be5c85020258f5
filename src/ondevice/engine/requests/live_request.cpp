/*
 * Runs a whole live transcription under one hold of the worker's pipes: setup, a loop of audio or
 * snapshot requests, and an ending whose totals are checked. Each turn waits for its reply before
 * the next request goes out, so audio arriving meanwhile gathers in the source. Words from the
 * replies pass the shared checks, go to the sink and also collect for the completion. The steps
 * report failure by return value, and one place after them chooses between stopping and discarding
 * the worker.
 */
#include "ondevice/engine/requests/live_request.hpp"

#include <cmath>

#include "core/base/try.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kTick{500};
// At 16 kHz this is 0.5 s of audio, the same span as the tick.
constexpr std::size_t kEarlyBatch = 8'000;
// About 4.1 s at 16 kHz; a longer backlog goes out over several turns.
constexpr std::size_t kLargestBatch = 65'536;

worker_codec::ProtocolResult<void> check_ending(const rs::LiveEnded& ended, std::uint64_t sent) {
  const auto fail = [](platform::log::Token text) { return std::unexpected(worker_codec::ProtocolError::fixed(text)); };
  // NaN < 0.0 is false, so the sign test alone would let NaN through.
  if (!std::isfinite(ended.vocabulary.milliseconds) || ended.vocabulary.milliseconds < 0.0) {
    return fail("live vocabulary measurement is invalid");
  }
  if (ended.restart_required && ended.diarization_complete) {
    return fail("in-flight speaker model claimed complete coverage");
  }
  const auto& coverage = ended.speaker_coverage;
  // The worker must have received exactly what was sent, while the matcher may lag. With 16,000
  // samples sent, a matcher count of 12,000 is valid for an incomplete diarization but not for a
  // complete one.
  bool ok =
      coverage.received_samples == sent && coverage.matcher_received_samples <= sent && coverage.dropped_chunks <= sent;
  if (ended.diarization_complete) {
    ok = ok && coverage.dropped_chunks == 0 && coverage.received_samples > 0 &&
         coverage.matcher_received_samples == coverage.received_samples;
  }
  if (!ok) return fail("invalid live speaker coverage");
  return {};
}

}  // namespace

Result<LiveCompletion> run_live(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                const std::shared_ptr<LiveAudioSource>& audio, const LiveUpdateSink& sink,
                                const SidecarClient::StageCallback& on_stage, std::stop_token cancel) {
  // Declared before the guard and so destroyed after it: the metrics line is written once the
  // guard is gone, and also when the lock was never obtained.
  LiveRun run(audio);
  auto guard = client.lock_pipes(cancel);
  const auto stopped = [] { return std::unexpected(WorkspaceError::cancelled("Live transcript stopped.")); };
  if (!guard) return stopped();
  const auto start = Clock::now();
  const auto relay = [&](LiveUpdate update) { relay_live_update(*audio, sink, std::move(update)); };
  const worker_codec::ProgressCallback stage = [&](const worker_codec::EngineProgress& progress) {
    if (on_stage) on_stage(progress.stage);
  };
  std::uint64_t published = 0;
  std::uint64_t sent = 0;
  // Captured by reference below, so `publish` uses the value that activate() sets later.
  double origin = 0.0;
  // Each snapshot carries only the words confirmed since the previous one; the completion
  // needs the whole run's.
  std::vector<worker_codec::WordTiming> confirmed;
  const auto publish = [&](worker_codec::LiveWords words) -> RequestResult<void> {
    // Copied because the check consumes `words`. The copy is appended only after the check passes,
    // so refused words never reach the completion.
    auto newly = words.confirmed;
    TRY_VOID(publish_live_words(vocabulary, std::move(words), published, paths.compute_units, relay, origin));
    confirmed.insert(confirmed.end(), std::make_move_iterator(newly.begin()), std::make_move_iterator(newly.end()));
    return {};
  };

  // The lambda shares its name with a namespace. Lookup before `::` ignores variables, so
  // exchange::fault still finds the helper.
  const auto exchange = [&]() -> RequestResult<LiveCompletion> {
    TRY_VOID(client.ensure_running(*guard));
    // Read before the setup requests and handed back once the worker is ready, so the confirmation
    // refers to the residency seen here.
    const std::uint64_t residency = client.residency_generation();
    TRY_VOID(client.configure_vocabulary(*guard, vocabulary));
    auto ready = TRY(client.request(*guard, rq::BeginLive{paths}, {}, stage));
    if (!std::holds_alternative<rs::LiveReady>(ready))
      return std::unexpected(exchange::fault("live initialization failed"));
    client.confirm_speech_residency(residency, worker_codec::PrepareScope::LiveRecording);
    const auto setup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    platform::log::info("live-ready setupMs={}", setup_ms);
    // Audio starts only after the worker is ready. The empty update that follows gives the sink
    // the origin before any words.
    origin = audio->activate();
    relay(LiveUpdate{{}, {}, origin});

    while (true) {
      const auto tick = Clock::now() + kTick;
      auto waited = audio->wait_for_audio(kEarlyBatch, tick, guard->cancel());
      // The text of this fault does not decide the result; the guard's state is tested after the
      // lambda.
      if (waited == LiveAudioSource::Wait::Stopped) return std::unexpected(exchange::fault("cancelled"));
      // A tick that merely runs out does not end the loop, it leads to a send or a snapshot.
      if (waited == LiveAudioSource::Wait::Ready && audio->drained()) break;
      // A tick with less than a batch pending still sends what is there; a snapshot alone
      // only when nothing is.
      auto samples = audio->take(kLargestBatch);
      client.begin_request();
      RequestResult<worker_codec::Response> reply;
      if (samples.empty()) {
        reply = client.request(*guard, rq::LiveSnapshot{}, {}, stage);
      } else {
        // Two bytes per sample: 8,000 samples become 16,000 bytes, and the request states both
        // numbers.
        const auto pcm = worker_codec::encode_pcm16(samples);
        reply = client.request(*guard, rq::LiveAudio{samples.size(), pcm.size(), worker_codec::SampleFormat::Pcm16},
                               pcm, stage);
        // Counts samples, not bytes, because check_ending compares it with the worker's own sample
        // total.
        sent += samples.size();
      }
      if (!reply) return std::unexpected(reply.error());
      auto* text = std::get_if<rs::LiveText>(&*reply);
      if (text == nullptr) return std::unexpected(exchange::fault("live audio was not acknowledged"));
      TRY_VOID(publish(std::move(text->words)));
    }

    auto ending = TRY(client.request(*guard, rq::EndLive{}, {}, stage));
    auto* ended = std::get_if<rs::LiveEnded>(&ending);
    if (ended == nullptr) return std::unexpected(exchange::fault("live finalization failed"));
    // Both are set before the checks, so a refused ending still logs the worker's figures and does
    // not abandon the feed.
    run.set_speaker_receipt(ended->speaker_coverage);
    run.set_worker_finished();
    TRY_VOID(check_ending(*ended, sent));
    TRY_VOID(validate_live_turns(ended->diarization_complete, ended->speaker_turns, paths.compute_units));
    // Comes after the other checks, so a bad ending publishes nothing, and before `confirmed` is
    // moved out, so the last words are included.
    TRY_VOID(publish(std::move(ended->snapshot)));
    LiveCompletion completion;
    completion.confirmed = std::move(confirmed);
    completion.speaker_turns = std::move(ended->speaker_turns);
    completion.vocabulary = ended->vocabulary;
    // A run that began 12.5 s into the recording lacks the opening, so only an origin of exactly
    // zero can be complete.
    completion.complete_coverage =
        ended->diarization_complete && !ended->restart_required && origin == 0.0 && audio->has_complete_word_coverage();
    return completion;
  };

  auto completed = exchange();
  // A cancel that arrives during the last step wins over a finished completion, which is dropped.
  if (completed && !guard->cancelled()) return std::move(*completed);
  if (guard->cancelled()) {
    client.kill(*guard);
    return stopped();
  }
  // Reached only with an error in `completed`: success and cancellation have both returned above.
  return std::unexpected(client.discard_after(*guard, ExchangeOutcome(std::move(completed.error())), "live"));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
