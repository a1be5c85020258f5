/*
 * Checks a batch of voice spans, sends it to the worker as one request and checks the vectors that
 * come back. Bad input is refused before the client is touched. After that, the exchange runs
 * under the request lock as one lambda, so its failures meet in a single place that kills the
 * worker and picks the error to return.
 */
#include "ondevice/engine/requests/voice_request.hpp"

#include <cmath>
#include <cstring>

#include "domain/voice/voice_vector.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

constexpr std::size_t kMaxSpans = 8;
// At 16 kHz, 32,000 samples are 2 seconds and 160,000 are 10 seconds; both limits are themselves
// accepted.
constexpr std::size_t kMinSpanSamples = 32'000;
constexpr std::size_t kMaxSpanSamples = 160'000;

bool valid_spans(const std::vector<std::vector<float>>& spans) {
  if (spans.empty() || spans.size() > kMaxSpans) return false;
  for (const auto& span : spans) {
    if (span.size() < kMinSpanSamples || span.size() > kMaxSpanSamples) return false;
    for (float sample : span) {
      // The finite test is needed for NaN, because a comparison of NaN with 1.0 is false and would
      // let it through.
      if (!std::isfinite(sample) || std::fabs(sample) > 1.0F) return false;
    }
  }
  return true;
}

// The wiping buffer of the samples sent.
struct SpanPayload {
  std::vector<std::byte> bytes;
  ~SpanPayload() { worker_codec::wipe_bytes(bytes); }
};

}  // namespace

worker_codec::ProtocolResult<VoiceOutput> checked_embedding_batch(worker_codec::VoiceEmbeddingResult result,
                                                                  const std::string& expected_fingerprint,
                                                                  std::size_t spans) {
  const auto invalid = [] { return std::unexpected(worker_codec::ProtocolError::fixed("voice vectors are invalid")); };
  // The length is tested as well as equality, so a malformed expected fingerprint can't pass by
  // matching an equally malformed reply.
  if (result.model_fingerprint.size() != 64 || result.model_fingerprint != expected_fingerprint) return invalid();
  // Nothing but order ties a vector to its span, so a differing count makes the whole batch
  // unusable.
  if (result.vectors.size() != spans) return invalid();
  for (const auto& vector : result.vectors) {
    if (!domain::voice::is_voice_vector(vector)) return invalid();
  }
  return VoiceOutput{std::move(result.model_fingerprint), std::move(result.vectors), result.load_ms,
                     result.embedding_ms};
}

Result<VoiceOutput> embed_voice(SidecarClient& client, const std::vector<std::vector<float>>& spans,
                                const models::VoicePaths& paths, std::stop_token cancel) {
  if (!valid_spans(spans))
    return std::unexpected(WorkspaceError::validation("Choose valid voice samples before continuing."));
  SpanPayload payload;
  std::vector<std::uint64_t> span_samples;
  std::size_t total = 0;
  for (const auto& span : spans) {
    span_samples.push_back(span.size());
    total += span.size();
  }
  // Reserving the full size first, 128,000 bytes for one span of 32,000 samples, avoids regrowth,
  // which would free old copies of this buffer unwiped.
  payload.bytes.reserve(total * sizeof(float));
  for (const auto& span : spans) {
    const auto bytes = worker_codec::encode_samples(span);
    payload.bytes.insert(payload.bytes.end(), bytes.begin(), bytes.end());
  }

  // Comes before the wait for the lock, so an idle timer armed earlier finds its generation stale
  // and leaves the worker running.
  client.begin_request();
  client.release_speech_for_lightweight_work();
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled("Voice recognition cancelled.")); };
  auto guard = client.lock_pipes(cancel);
  if (!guard) return cancelled();

  const auto exchange = [&]() -> RequestResult<VoiceOutput> {
    TRY_VOID(client.ensure_running(*guard));
    auto reply = TRY(client.request(
        *guard, rq::VoiceEmbed{paths.model_dir, paths.model_fingerprint, span_samples, payload.bytes.size()},
        payload.bytes));
    const auto* embedded = std::get_if<rs::VoiceEmbedded>(&reply);
    if (embedded == nullptr) return std::unexpected(exchange::fault("voice result differs from request"));
    // The count is compared before the payload is read, so a wrong reply costs no further wait on
    // the pipe.
    if (embedded->spans != spans.size()) return std::unexpected(exchange::fault("voice span count differs"));
    auto bytes = TRY(client.read_payload(*guard, embedded->payload_bytes));
    SpanPayload received{std::move(bytes)};
    auto parsed =
        worker_codec::parse_payload<worker_codec::VoiceEmbeddingResult>(worker_codec::as_text_view(received.bytes));
    if (!parsed) return std::unexpected(exchange::fault("voice result is invalid"));
    return TRY(checked_embedding_batch(std::move(*parsed), paths.model_fingerprint, spans.size()));
  };

  auto output = exchange();
  // A cancel that arrives after a good reply still wins: the output is dropped and the worker goes
  // down.
  if (output && !guard->cancelled()) {
    client.schedule_idle_shutdown_after(kLightIdleDelay);
    return std::move(*output);
  }
  // A failed exchange may leave unread bytes in the pipe, which the next request would take for
  // its own reply.
  client.kill(*guard);
  if (guard->cancelled()) return cancelled();
  return std::unexpected(WorkspaceError::model_unavailable("Voice recognition could not finish. Try again."));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
