// Record search: a search answers at once with the full-text hits of the vault; a background
// thread refines the same search by meaning (query embedding and vector scan, run while the
// full-text hits are read, then rank fusion and reranking) and publishes each step on the
// request's progress. A newer search, a cancel, a
// lock or a change of the knowledge state makes every older answer stale. `mutex_` guards the
// current request, its token and the generation (GUARDED_BY, checked by clang's build); each
// request's progress has its own mutex; neither is held across a vault or engine call. Lock
// order: `gate_` (shared) before `mutex_`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/search/search_inputs.hpp"
#include "domain/search/search_query.hpp"
#include "services/knowledge/knowledge_service.hpp"
#include "vault/search/search_store.hpp"

namespace talvorin::services::knowledge {

namespace dsr = domain::search;

enum class SearchPhase { Lexical, Hybrid, HybridWithoutRerank, Reranked, Unavailable, Filtered };
std::string_view as_str(SearchPhase phase);
inline bool final_phase(SearchPhase phase) { return phase >= SearchPhase::HybridWithoutRerank; }

using domain::search::SearchInput;
using domain::search::SearchRerankInput;

using Candidates = std::shared_ptr<const std::vector<vault::search::SearchCandidate>>;

struct Progress {
  std::vector<domain::Uuid> ids;
  std::map<std::array<std::uint8_t, 16>, dk::TextHash> hashes;
  Candidates candidates;
  SearchPhase phase = SearchPhase::Lexical;
};

// The text shown to the reranker for one candidate.
std::string rerank_document(const vault::search::SearchCandidate& candidate);
// Ranked candidates grouped by client, then session, with excerpts around the query's words.
nlohmann::ordered_json group(const std::vector<const vault::search::SearchCandidate*>& ranked, std::string_view query);

class SearchService : public std::enable_shared_from_this<SearchService> {
 public:
  SearchService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<KnowledgeService> knowledge);

  Result<nlohmann::ordered_json> search(const SearchInput& input);
  // The same search narrowed to a client and a date range (end exclusive) given apart from its
  // text, as the assistant's record search asks; constraints the text contradicts are refused with
  // "Use compatible client and date filters for this search."
  Result<nlohmann::ordered_json> scoped_search(const SearchInput& input, const dsr::SearchConstraints& constraints);
  Result<nlohmann::ordered_json> rerank(const SearchRerankInput& input);
  Result<bool> is_current(const SearchRerankInput& input);
  void invalidate();
  void release_workspace();

  struct Request;

 private:
  Result<nlohmann::ordered_json> run_search(const SearchInput& input, const dsr::SearchConstraints* constraints);
  Result<std::pair<nlohmann::ordered_json, SearchPhase>> response(const std::shared_ptr<Request>& request);
  void refine(const std::shared_ptr<Request>& request);
  Status refine_inner(const std::shared_ptr<Request>& request);
  bool live(const Request& request) const REQUIRES(mutex_);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<KnowledgeService> knowledge_;
  std::shared_mutex gate_;
  core::base::Mutex mutex_;
  std::stop_source token_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<Request> current_ GUARDED_BY(mutex_);
};

}  // namespace talvorin::services::knowledge
