/*
 * Has the worker score documents against a query and returns the scores once their number, range
 * and model fingerprint have been checked. The request is written under the pipe lock, and one
 * reader turns the reply into scores, a refusal code or an error. The same reader serves the stop
 * exchange after a cancellation. Its result and the state of the caller's token together decide
 * whether the worker is kept or killed.
 */
#include "ondevice/engine/requests/knowledge_reranker.hpp"

#include <cmath>
#include <variant>

#include "core/base/try.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

namespace {

constexpr const char* kRefinementFailed = "Search refinement could not finish. Try again.";
constexpr const char* kRefinementCancelled = "Search refinement cancelled.";
constexpr std::chrono::seconds kReplyLimit{120};
constexpr std::chrono::seconds kRerankCancelReplyLimit{3};

using worker_codec::WipedBytes;

// The reply to the reranking: checked scores, a worker refusal with its code, or a failure.
using RerankReply = std::variant<KnowledgeRerankOutput, worker_codec::KnowledgeFailureCode>;

RequestResult<RerankReply> read_scores(SidecarClient& client, PipesGuard& guard, const std::string& id,
                                       const models::KnowledgePaths& paths, std::size_t documents) {
  auto reply = client.await(guard, id);
  if (!reply) {
    // The pointer is null when the error is a workspace error, so only a protocol error is asked
    // for its I/O cause. Errors other than a timeout go on unchanged.
    if (const auto* fault = std::get_if<worker_codec::ProtocolError>(&reply.error());
        fault != nullptr && fault->io_error() == std::errc::timed_out) {
      return std::unexpected(exchange::fault("rerank timed out"));
    }
    return std::unexpected(std::move(reply.error()));
  }
  if (const auto* error = std::get_if<rs::KnowledgeError>(&*reply)) return RerankReply(error->code);
  const auto* reranked = std::get_if<rs::KnowledgeReranked>(&*reply);
  if (reranked == nullptr || reranked->pairs != documents) {
    return std::unexpected(exchange::fault("rerank response differs from request"));
  }
  auto bytes = TRY(client.read_payload(guard, reranked->payload_bytes));
  WipedBytes raw{std::move(bytes)};
  auto parsed = worker_codec::parse_payload<worker_codec::KnowledgeRerankResult>(worker_codec::as_text_view(raw.bytes));
  if (!parsed) return std::unexpected(exchange::fault("rerank result is invalid"));
  // isfinite turns away NaN and infinities. Both bounds are included, so 0.0 and 1.0 pass and 1.01
  // does not.
  const bool scores_ok =
      std::ranges::all_of(parsed->scores, [](double s) { return std::isfinite(s) && s >= 0.0 && s <= 1.0; });
  // Scores carry no document label, so only their number ties them to the input: 9 scores for 10
  // documents would leave the pairing unknown.
  if (parsed->model_fingerprint != paths.model_fingerprint || parsed->scores.size() != documents || !scores_ok) {
    return std::unexpected(exchange::fault("rerank scores do not match input"));
  }
  return RerankReply(KnowledgeRerankOutput{std::move(parsed->scores), std::move(parsed->model_fingerprint),
                                           parsed->load_ms, parsed->rerank_ms});
}

}  // namespace

Result<KnowledgeRerankOutput> rerank_knowledge(SidecarClient& client, const models::KnowledgePaths& paths,
                                               const worker_codec::KnowledgeRerankInput& input,
                                               std::stop_token cancel) {
  const auto failed = [] { return std::unexpected(WorkspaceError::model_unavailable(kRefinementFailed)); };
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled(kRefinementCancelled)); };
  if (!input.validate()) return failed();
  client.begin_request();
  client.release_speech_beliefs();
  auto guard = client.lock_pipes(cancel);
  if (!guard) return cancelled();
  const std::string id = client.next_request_id();
  WipedBytes payload;
  payload.bytes.reserve(128);
  try {
    payload.bytes = input.to_payload();
  } catch (...) {
    return failed();
  }
  const std::size_t documents = input.documents.size();

  rq::KnowledgeRerank request{paths.model_dir, paths.kernel_library, paths.model_fingerprint, payload.bytes.size(),
                              documents};
  TRY_VOID(exchange::start_and_write(client, *guard, id, request, payload.bytes, "reranking",
                                     WorkspaceError::cancelled(kRefinementCancelled)));
  if (!guard->has_pipes()) return failed();

  // Set after the write, so the 120 seconds cover the wait for the reply and its payload, not the
  // worker's start or the writing of the request.
  guard->set_deadline(std::chrono::steady_clock::now() + kReplyLimit);
  auto reply = read_scores(client, *guard, id, paths, documents);
  guard->set_deadline(std::nullopt);
  if (reply) {
    // A reply that is present may still be a refusal; only this alternative keeps the worker.
    if (auto* scores = std::get_if<KnowledgeRerankOutput>(&*reply)) {
      client.schedule_idle_shutdown_after(kLightIdleDelay);
      return std::move(*scores);
    }
    // A refusal while the caller still waits stops the worker too; only `cancelled` keeps its sentence.
    client.kill(*guard);
    if (std::get<worker_codec::KnowledgeFailureCode>(*reply) == worker_codec::KnowledgeFailureCode::Cancelled) {
      return cancelled();
    }
    return failed();
  }
  // The token is asked rather than the error, because a read broken off by the caller also arrives
  // as a failure. A plain timeout comes through here and costs the worker its life.
  if (!guard->cancelled()) {
    client.kill(*guard);
    return failed();
  }
  // The caller gave up: ask the worker to stop the request and keep it for any proper answer,
  // scores or a refusal of whatever code.
  guard->stop_watching();
  // The stop exchange gets a fresh limit: a caller who gives up at second 119 still allows the
  // worker 3 seconds, not the 1 that was left.
  guard->set_deadline(std::chrono::steady_clock::now() + kRerankCancelReplyLimit);
  auto stop_written = client.write(*guard, client.next_request_id(), rq::CancelRequest{id});
  // When the cancel message could not be written, && skips the read and the worker is killed.
  // Scores that arrive now are checked like any others but not returned, since the caller has
  // already given up.
  const bool answered = stop_written && read_scores(client, *guard, id, paths, documents).has_value();
  guard->set_deadline(std::nullopt);
  if (answered) {
    client.schedule_idle_shutdown_after(kLightIdleDelay);
  } else {
    client.kill(*guard);
  }
  return cancelled();
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
