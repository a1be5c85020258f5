/*
 * Turns texts into embedding vectors through the engine worker and hands back a result only after
 * checking it against the request. The plain call locks the pipes, writes one request and reads
 * one reply, which goes from raw bytes through parsing into the validation step. If the caller's
 * token stops it midway, a second short exchange on the same pipes decides whether the worker can
 * be kept. The coordinated call puts readiness, a lease and one merged stop signal around the
 * plain call.
 */
#include "ondevice/engine/requests/knowledge_request.hpp"

// GCC 12 reports moves of a variant holding vectors as maybe-uninitialized (a false positive).
// Clang has no such warning and would say so while preprocessing, which ccache hashes.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <openssl/crypto.h>

#include "core/base/try.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

constexpr const char* kSearchCancelled = "Search processing cancelled.";
constexpr std::chrono::seconds kCancelReplyLimit{3};
constexpr std::uint64_t kMaxTokenCount = 2'048;

// OPENSSL_cleanse is not optimised away, as a memset just before a release may be. It takes bytes,
// so 512 floats clear 2,048 bytes. It must run before clear(), after which size() is zero.
void wipe_floats(std::vector<float>& values) {
  if (!values.empty()) OPENSSL_cleanse(values.data(), values.size() * sizeof(float));
  values.clear();
}

using worker_codec::WipedBytes;

// Wipes whatever vectors are still inside when it goes out of scope, on success and on every early
// return. The declared destructor suppresses the implicit move constructor, so passing a
// WipedResult on with std::move would copy the vectors; move the plain result into it instead.
struct WipedResult {
  worker_codec::KnowledgeEmbeddingResult result;
  ~WipedResult() {
    for (auto& vector : result.vectors) wipe_floats(vector);
  }
};

// The reply to the embedding: a checked output, a worker refusal, or a failure.
RequestResult<KnowledgeOutcome> read_embedding(SidecarClient& client, PipesGuard& guard, const std::string& id,
                                               const models::KnowledgePaths& paths, std::size_t texts) {
  auto reply = TRY(client.await(guard, id));
  // A refusal is a value here, not an error, so the caller treats the worker as having answered
  // and keeps it.
  if (const auto* error = std::get_if<rs::KnowledgeError>(&reply)) return KnowledgeOutcome(error->code);
  const auto* embedded = std::get_if<rs::KnowledgeEmbedded>(&reply);
  // The pointer is null for any other kind of reply. The count is compared before the payload is
  // read: a reply for 3 texts to a request with 4 ends here.
  if (embedded == nullptr || embedded->texts != texts) {
    return std::unexpected(exchange::fault("knowledge response differs from request"));
  }
  auto bytes = TRY(client.read_payload(guard, embedded->payload_bytes));
  WipedBytes raw{std::move(bytes)};
  auto parsed =
      worker_codec::parse_payload<worker_codec::KnowledgeEmbeddingResult>(worker_codec::as_text_view(raw.bytes));
  if (!parsed) return std::unexpected(exchange::fault("knowledge result is invalid"));
  // Parsing settles only the form of the result; this step ties it to the expected model and the
  // number of texts.
  auto output = TRY(validate_knowledge_output(std::move(*parsed), paths, texts));
  return KnowledgeOutcome(std::move(output));
}

}  // namespace

Result<KnowledgeOutput> into_output(KnowledgeOutcome outcome) {
  // The refusal code is dropped: whichever it was, the caller gets the same model-unavailable
  // sentence.
  if (auto* output = std::get_if<KnowledgeOutput>(&outcome)) return std::move(*output);
  return std::unexpected(WorkspaceError::model_unavailable(kSearchProcessingFailed));
}

worker_codec::ProtocolResult<KnowledgeOutput> validate_knowledge_output(worker_codec::KnowledgeEmbeddingResult result,
                                                                        const models::KnowledgePaths& paths,
                                                                        std::size_t texts) {
  WipedResult owned{std::move(result)};
  auto& r = owned.result;
  // all_of is true for an empty list, so this alone does not prove that counts exist. The size
  // comparison below does: 3 texts need exactly 3 vectors and 3 counts, each from 1 to 2,048.
  const bool counts_ok =
      std::ranges::all_of(r.token_counts, [](std::uint64_t n) { return n >= 1 && n <= kMaxTokenCount; });
  if (r.model_fingerprint != paths.model_fingerprint || r.vectors.size() != texts || r.token_counts.size() != texts ||
      !counts_ok) {
    return std::unexpected(worker_codec::ProtocolError::fixed("knowledge result does not match input"));
  }
  KnowledgeOutput output;
  for (auto& values : r.vectors) {
    // One refused vector fails the whole result; the vectors already converted go away with
    // `output`, so callers never see a partial list.
    auto vector = domain::knowledge::EmbeddingVector::try_from(std::move(values));
    if (!vector) return std::unexpected(worker_codec::ProtocolError::fixed("knowledge vector is invalid"));
    output.vectors.push_back(std::move(*vector));
  }
  output.token_counts = r.token_counts;
  output.model_fingerprint = r.model_fingerprint;
  output.load_ms = r.load_ms;
  output.embedding_ms = r.embedding_ms;
  return output;
}

Result<KnowledgeOutcome> embed_knowledge(SidecarClient& client, const models::KnowledgePaths& paths,
                                         const worker_codec::KnowledgeEmbeddingInput& input, std::stop_token cancel) {
  const auto failed = [] { return std::unexpected(WorkspaceError::model_unavailable(kSearchProcessingFailed)); };
  // Invalid input ends here, before the lock is taken or the worker is touched.
  if (!input.validate()) return failed();
  client.begin_request();
  client.release_speech_for_lightweight_work();
  auto guard = client.lock_pipes(cancel);
  if (!guard) return std::unexpected(WorkspaceError::cancelled(kSearchCancelled));
  const std::string id = client.next_request_id();
  WipedBytes payload;
  payload.bytes.reserve(128);
  // Serialising may throw, for example when memory runs out. Nothing has been written yet, so the
  // worker needs no kill.
  try {
    payload.bytes = input.to_payload();
  } catch (...) {
    return failed();
  }
  const std::size_t texts = input.texts.size();

  rq::KnowledgeEmbed request{paths.model_dir, paths.kernel_library, paths.model_fingerprint, payload.bytes.size(),
                             texts};
  // On failure the helper has already killed or discarded the worker, so the error is only passed
  // on.
  TRY_VOID(exchange::start_and_write(client, *guard, id, request, payload.bytes, "embedding",
                                     WorkspaceError::cancelled(kSearchCancelled)));
  if (!guard->has_pipes()) return failed();

  auto outcome = read_embedding(client, *guard, id, paths, texts);
  // Any outcome counts as an answer, a refusal code included, and leaves the worker running until
  // its idle shutdown.
  if (outcome) {
    client.schedule_idle_shutdown_after(kLightIdleDelay);
    return std::move(*outcome);
  }
  // A failure without cancellation can leave unread bytes in the pipe, such as the payload of a
  // reply refused for its count, so the worker is not reused.
  if (!guard->cancelled()) {
    client.kill(*guard);
    return failed();
  }
  // The caller gave up: ask the worker to stop the request and keep it when it answers.
  guard->stop_watching();
  // One fixed point in time bounds the write and the read of the stop exchange together, 3 seconds
  // in all.
  guard->set_deadline(std::chrono::steady_clock::now() + kCancelReplyLimit);
  // The cancel message gets its own id and names the embedding's id, which is also the id awaited
  // next. An embedding that finished just before the cancel arrived is therefore accepted as the
  // answer, but its content is thrown away.
  auto stop_written = client.write(*guard, client.next_request_id(), rq::CancelRequest{id});
  auto answered = stop_written ? read_embedding(client, *guard, id, paths, texts)
                               : RequestResult<KnowledgeOutcome>(std::unexpected(stop_written.error()));
  guard->set_deadline(std::nullopt);
  if (answered) {
    client.schedule_idle_shutdown_after(kLightIdleDelay);
  } else {
    client.kill(*guard);
  }
  return std::unexpected(WorkspaceError::cancelled(kSearchCancelled));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine

#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

Result<CoordinatedKnowledge> coordinated_embed_knowledge(const std::shared_ptr<ModelCoordinator>& coordinator,
                                                         const worker_codec::KnowledgeEmbeddingInput& input,
                                                         std::stop_token cancel,
                                                         const std::function<void(std::size_t)>& queued,
                                                         const std::function<void()>& admitted) {
  // Checked before queueing, so a capability that is not ready never takes a place or a lease.
  TRY_VOID(coordinator->state().require_ready(ModelCapability::SearchAndLearning));
  const bool query = input.role == worker_codec::KnowledgeEmbeddingRole::Query;
  EngineWork work{std::nullopt, EngineClock::now(), static_cast<Priority>(query ? 8 : 9),
                  query ? EngineWorkKind::Search : EngineWorkKind::Knowledge};
  auto lease = TRY(coordinator->acquire_work(work, cancel, [&queued](std::size_t place) {
    if (queued) queued(place);
  }));
  if (admitted) admitted();
  // The request's own token: cancelled by the caller or by preemption; the embedding then
  // asks the worker to stop and keeps it when it answers.
  std::stop_source request;
  // A named type lets both stop callbacks share it. Both may fire; a second request_stop has no
  // effect.
  struct Stop {
    std::stop_source* target;
    void operator()() noexcept { target->request_stop(); }
  };
  // The lambda's scope ends both callbacks before the lease is released. A stop_callback runs at
  // once if its token has already stopped, so a cancel that came during admission is not lost.
  auto outcome = [&] {
    std::stop_callback<Stop> on_cancel(cancel, Stop{&request});
    std::stop_callback<Stop> on_preempt(lease.token(), Stop{&request});
    const auto paths =
        models::knowledge_paths(coordinator->state().models_folder(), coordinator->sidecar().kernel_library());
    return embed_knowledge(coordinator->sidecar(), paths, input, request.get_token());
  }();
  // Read before the release, while the lease is still held. Preemption is tested first, so it wins
  // over a simultaneous cancel and even over a finished embedding, which is then dropped.
  const bool preempted = lease.is_preempted();
  lease.release();
  if (preempted) return CoordinatedKnowledge(KnowledgePreempted{});
  if (cancel.stop_requested()) return std::unexpected(WorkspaceError::cancelled(std::string(kAttemptCancelledMessage)));
  if (!outcome) return std::unexpected(outcome.error());
  return CoordinatedKnowledge(std::move(*outcome));
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
