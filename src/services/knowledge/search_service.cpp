/*
 * Answers a search in two steps: lexical hits come back quickly, while a second thread embeds the
 * query, scans the vectors, fuses both lists and lets the engine rerank the best. Both threads
 * share one `Request`, whose progress the refinement publishes phase by phase; `search` waits
 * briefly for a better phase, and `rerank` waits for the final one. A new search raises
 * `generation_` and stops the previous token, so a result is handed out only while its request is
 * still live. `gate_` is held shared around vault reads and the whole refinement, so
 * `release_workspace` can wait for them to end.
 */
#include "services/knowledge/search_service.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <ctime>
#include <stop_token>
#include <thread>

#include "core/base/try.hpp"
#include "core/tasks/runtime.hpp"
#include "core/tasks/sync.hpp"
#include "domain/json_fields.hpp"
#include "domain/search/search_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::knowledge {
namespace vs = vault::search;
using domain::Uuid;
using Json = nlohmann::ordered_json;

namespace {
// Limits both the first lexical answer and the fused list, and so also how many documents the
// engine has to rerank.
constexpr std::size_t kShown = 20;
}  // namespace

// State of one search, shared by the calling thread, the refinement thread and a later `rerank`.
// The shared pointers keep it alive until the last of them lets go. Fields above the two mutexes
// are set before the refinement starts, except `lexical_ids`, which is handed over through
// `lexical_done`.
struct SearchService::Request {
  dsr::SearchQuery parsed;
  dsr::SearchScope scope;
  std::vector<Uuid> lexical_ids;
  std::stop_source token;
  std::stop_token fence;
  Uuid id;
  std::uint64_t generation = 0;
  // True when the query leaves no full-text expression; no refinement thread is started then.
  bool filter_only = false;

  // Guards `query`, which the refinement copies on its own thread while the search thread may read
  // or wipe it.
  std::mutex query_mutex;
  std::string query;

  std::mutex progress_mutex;
  std::condition_variable_any progress_changed;
  Progress progress;
  // Set once the lexical hits are in (`lexical_ids` then written); under `progress_mutex`.
  bool lexical_done = false;
  // The lexical read failed: the search answered with its error and nothing is to be refined.
  std::atomic<bool> abandoned = false;

  ~Request() {
    dk::wipe(query);
    dk::wipe(parsed.free_text);
  }
  // Three independent causes: a newer search or an invalidation stops `token`, the knowledge
  // service stops `fence`, and a failed lexical read sets `abandoned`.
  bool cancelled() const { return token.stop_requested() || fence.stop_requested() || abandoned; }
  std::string query_text() {
    std::lock_guard lock(query_mutex);
    return query;
  }
  // Called once an answer in a final phase is built. The refinement works on its own copy, so
  // wiping here does not disturb it.
  void release_query() {
    std::lock_guard lock(query_mutex);
    dk::wipe(query);
  }
  Progress snapshot() {
    std::lock_guard lock(progress_mutex);
    return progress;
  }
  // Replaces the whole progress, so a caller that wants to keep fields must start from `snapshot`.
  void publish(Progress next) {
    {
      std::lock_guard lock(progress_mutex);
      // The phase only moves forward: nothing provisional after a final one.
      if (final_phase(progress.phase) && !final_phase(next.phase)) return;
      progress = std::move(next);
    }
    progress_changed.notify_all();
  }
  // The lexical hits, first shown while the refinement goes on.
  void lexical(std::vector<Uuid> ids) {
    {
      std::lock_guard lock(progress_mutex);
      lexical_ids = std::move(ids);
      // With 35 hits, 20 are shown, but `lexical_ids` keeps all 35 so that fusion can still lift
      // one from further down.
      progress.ids.assign(lexical_ids.begin(),
                          lexical_ids.begin() + static_cast<long>(std::min(kShown, lexical_ids.size())));
      lexical_done = true;
    }
    progress_changed.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(progress_mutex);
      // Set under the lock although it is atomic: a waiter that has just tested its predicate
      // would otherwise miss the notification and sleep on.
      abandoned = true;
    }
    progress_changed.notify_all();
  }
  // The refinement failed: what is shown stays, marked as not refined.
  void refinement_failed() {
    {
      std::lock_guard lock(progress_mutex);
      if (final_phase(progress.phase)) return;
      // A failure after fusion keeps the fused order as the end result; a failure before it leaves
      // the lexical hits on show.
      progress.phase =
          progress.phase == SearchPhase::Hybrid ? SearchPhase::HybridWithoutRerank : SearchPhase::Unavailable;
    }
    progress_changed.notify_all();
  }
  // Frees the chunk texts held for the answer. A response built afterwards reads its candidates
  // from the vault again.
  void drop_candidates() {
    {
      std::lock_guard lock(progress_mutex);
      progress.candidates.reset();
    }
    progress_changed.notify_all();
  }
};

namespace {

// The longest the first answer is held back in the hope of fused hits; after that the lexical ones
// are returned.
constexpr auto kFirstAnswerWait = std::chrono::milliseconds(100);
constexpr auto kRerankPause = std::chrono::milliseconds(230);

WorkspaceError cancelled() { return WorkspaceError::cancelled("Start a new search to see current results."); }
WorkspaceError unavailable() {
  return WorkspaceError::model_unavailable(
      "Search refinement is unavailable. Try again when on-device processing is ready.");
}
WorkspaceError bad_request_id() { return WorkspaceError::validation("Start a new search before continuing."); }

// Holds a reference, so the text must outlive it: declare it after the string it wipes. It covers
// the early error returns too.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { dk::wipe(text); }
};

Result<Uuid> request_uuid(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id || id->is_nil()) return std::unexpected(bad_request_id());
  return *id;
}

// Relative dates in a query are meant in local time, so the day comes from the local clock.
// `tm_year` counts from 1900 and `tm_mon` from 0, hence the two corrections.
dk::Date local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// Maps a double to an integer whose order matches the numeric one. Negative values have their
// lower 63 bits flipped, since their raw bits grow as the value falls. For example 0.0 gives 0 and
// -0.0 gives -1, so even the two zeros have a fixed order.
std::int64_t total_order(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Waits until `pred` holds or either token fires; false when a token fired first. A cancel runs
// on the page's thread, so its stop must never wait on a search's progress lock.
template <class Pred>
bool wait_progress(SearchService::Request& request, std::unique_lock<std::mutex>& lock, Pred pred,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  core::tasks::wait_unless_stopped(
      request.progress_changed, lock, {request.token.get_token(), request.fence},
      [&] { return request.abandoned || pred(); }, limit);
  // A limit that runs out also yields true, so a caller that passes one must look at the phase
  // itself.
  return !request.cancelled();
}

}  // namespace

std::string_view as_str(SearchPhase phase) {
  switch (phase) {
    case SearchPhase::Lexical:
      return "lexical";
    case SearchPhase::Hybrid:
      return "hybrid";
    case SearchPhase::HybridWithoutRerank:
      return "hybridWithoutRerank";
    case SearchPhase::Reranked:
      return "reranked";
    case SearchPhase::Unavailable:
      return "unavailable";
    case SearchPhase::Filtered:
      return "filtered";
  }
  return {};
}

// Builds the text the engine scores: a label naming the origin of the chunk, then its embedding
// text. The intermediate copy is wiped; the returned document is the caller's.
std::string rerank_document(const vs::SearchCandidate& candidate) {
  const auto& c = candidate.chunk;
  std::string label;
  switch (c.kind) {
    case dk::KnowledgeKind::Transcript:
      switch (c.speaker_role) {
        case dk::KnowledgeSpeakerRole::Therapist:
          label = "Session transcript | Therapist turn";
          break;
        case dk::KnowledgeSpeakerRole::Client:
          label = "Session transcript | Client turn";
          break;
        case dk::KnowledgeSpeakerRole::Other:
          label = "Session transcript | Other speaker turn";
          break;
        default:
          label = "Session transcript | Speaker unassigned";
      }
      break;
    case dk::KnowledgeKind::NoteSection: {
      static const std::map<std::string, std::string> kSections{
          {"plan", "Plan"},           {"homework", "Homework"},     {"keyThemes", "Key themes"},
          {"objective", "Objective"}, {"subjective", "Subjective"}, {"assessment", "Assessment"}};
      // A missing or unknown section key falls back to the plain label "Section" instead of
      // failing.
      auto found = c.section_key ? kSections.find(*c.section_key) : kSections.end();
      label = "Session note | " + (found == kSections.end() ? std::string("Section") : found->second);
      break;
    }
    case dk::KnowledgeKind::ClinicianNote:
      label = "Clinician notes";
      break;
    case dk::KnowledgeKind::Recap:
      label = "Clinician recap";
      break;
  }
  std::string text = c.embedding_text();
  // Leaves room for the label and the two bytes of ": ", so a document never exceeds 65536 bytes.
  // A label of 15 bytes leaves 65519 for the text. When the cut would fall on a UTF-8 continuation
  // byte, it moves back to the start of that character, so none is split.
  std::size_t limit = 65534 - label.size();
  if (text.size() > limit) {
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    text.resize(limit);
  }
  std::string document = label + ": " + text;
  dk::wipe(text);
  return document;
}

// Nests the ranked chunks by client and session without sorting: each group stands where its best
// chunk first appeared. Ranks A1, B1, A2 of clients A and B give A with two matches, then B.
Json group(const std::vector<const vs::SearchCandidate*>& ranked, std::string_view query) {
  Json groups = Json::array();
  std::map<std::array<std::uint8_t, 16>, std::size_t> client_at;
  // Holds the client's index in `groups` and the session's index within that client. Indices are
  // kept because adding to a JSON array can move its elements.
  std::map<std::array<std::uint8_t, 16>, std::pair<std::size_t, std::size_t>> session_at;
  for (const auto* candidate : ranked) {
    const auto& c = candidate->chunk;
    // The size before the insertion is the index the new group will get; for a known client
    // `try_emplace` leaves the stored index alone.
    auto [client, new_client] = client_at.try_emplace(c.client_id.bytes, groups.size());
    if (new_client)
      groups.push_back(
          {{"clientId", c.client_id.to_string()}, {"clientName", candidate->client_name}, {"sessions", Json::array()}});
    Json& sessions = groups[client->second]["sessions"];
    auto [session, new_session] = session_at.try_emplace(c.session_id.bytes, client->second, sessions.size());
    if (new_session)
      sessions.push_back({{"sessionId", c.session_id.to_string()},
                          {"encounterDate", dk::format_date(c.encounter_date)},
                          {"title", candidate->session_title},
                          {"matches", Json::array()}});
    Json match;
    match["chunkId"] = c.id.to_string();
    match["kind"] = dk::as_str(c.kind);
    match["excerpt"] = dsr::to_json(dsr::matched_excerpt(c.text, query));
    match["source"] = Json::parse(dk::to_json(c.source));
    match["speakerRole"] = dk::as_str(c.speaker_role);
    match["speakerName"] = candidate->position && candidate->position->speaker_name
                               ? Json(*candidate->position->speaker_name)
                               : Json(nullptr);
    match["startSeconds"] = candidate->position ? Json(candidate->position->start_seconds) : Json(nullptr);
    sessions[session->second.second]["matches"].push_back(std::move(match));
  }
  return groups;
}

SearchService::SearchService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<KnowledgeService> knowledge)
    : vault_(std::move(vault)), knowledge_(std::move(knowledge)) {}

// Reads `generation_`, so the caller must hold `mutex_`.
bool SearchService::live(const Request& request) const {
  return generation_ == request.generation && !request.cancelled();
}

Result<Json> SearchService::search(const SearchInput& input) { return run_search(input, nullptr); }

Result<Json> SearchService::scoped_search(const SearchInput& input, const dsr::SearchConstraints& constraints) {
  return run_search(input, &constraints);
}

Result<Json> SearchService::run_search(const SearchInput& input, const dsr::SearchConstraints* constraints) {
  // The id and the ignored filters are checked before anything is cancelled, so a malformed
  // request leaves the running search untouched.
  const Uuid id = TRY(request_uuid(input.request_id));
  auto ignored = dsr::SearchIgnoredFilters::parse(input.ignored_filters);
  if (!ignored) return std::unexpected(WorkspaceError::validation(std::string(dsr::message(ignored.error()))));
  const std::stop_token fence = TRY(knowledge_->search_fence());
  std::stop_source token;
  std::uint64_t generation = 0;
  {
    // Stops the previous search and takes a new generation in one step. The local `token` copy
    // shares its stop state with `token_`, so a later search can stop this one although `current_`
    // is not set yet.
    core::base::MutexLock lock(mutex_);
    token_.request_stop();
    current_.reset();
    generation = ++generation_;
    token_ = std::stop_source();
    token = token_;
  }
  // The parse sets the scope and the free text the refinement needs; the lexical hits are read
  // while the refinement embeds the query and scans the vectors, and it waits for them to fuse.
  std::shared_lock gate(gate_);
  // The assistant's constraints narrow the parse inside one read of the vault, which also reads
  // the lexical hits; constraints the query contradicts are refused there.
  std::optional<std::vector<Uuid>> snapshot_hits;
  // A placeholder that both branches below overwrite.
  Result<vs::ParsedSearch> parsed = std::unexpected(WorkspaceError::internal(""));
  if (constraints) {
    auto snapshot = vs::assistant_search_snapshot(*vault_, input.query, local_today(), *constraints, *ignored);
    if (!snapshot) return std::unexpected(snapshot.error());
    parsed = vs::ParsedSearch{std::move(snapshot->query), std::move(snapshot->scope)};
    snapshot_hits = std::move(snapshot->lexical_hits);
  } else {
    parsed = vs::parse_search(*vault_, input.query, local_today(), *ignored);
  }
  if (!parsed) return std::unexpected(parsed.error());
  // The lexical read below still needs this free text, so it is wiped at the end of the function
  // and not right after the copy.
  WipeOnExit wipe_free_text{parsed->query.free_text};
  if (token.stop_requested() || fence.stop_requested()) return std::unexpected(cancelled());

  auto request = std::make_shared<Request>();
  request->query = parsed->query.free_text;
  request->filter_only = !dsr::fts_expression(request->query).has_value();
  request->parsed = parsed->query;
  // The text lives once in the request, in `query`; `response` puts it back into a copy of the
  // parse when it writes the reply.
  dk::wipe(request->parsed.free_text);
  request->scope = parsed->scope;
  request->token = token;
  request->fence = fence;
  request->id = id;
  request->generation = generation;
  request->progress.phase = request->filter_only ? SearchPhase::Filtered : SearchPhase::Lexical;
  // Started before the lexical read so that the two overlap. The lambda holds both the service and
  // the request, so neither can vanish under the thread.
  if (!request->filter_only) {
    (void)core::tasks::runtime().spawn_thread(
        [self = shared_from_this(), request](std::stop_token) { self->refine(request); });
  }
  auto lexical =
      snapshot_hits ? Result<std::vector<Uuid>>(std::move(*snapshot_hits)) : vs::search_lexical(*vault_, *parsed);
  // `response` takes `gate_` itself, and one thread must not lock a shared mutex it already holds.
  gate.unlock();
  if (!lexical) {
    // Wakes a refinement that waits for the lexical hits, which will now never arrive.
    request->abandon();
    return std::unexpected(lexical.error());
  }
  request->lexical(std::move(*lexical));
  if (token.stop_requested() || fence.stop_requested()) return std::unexpected(cancelled());
  {
    core::base::MutexLock lock(mutex_);
    // A newer search may have started during the vault read; without this test the older request
    // would replace it as `current_`.
    if (!live(*request)) return std::unexpected(cancelled());
    current_ = request;
  }
  if (!request->filter_only) {
    // The result is ignored: a timeout is fine, as the lexical hits can be shown, and `response`
    // checks for cancellation again.
    std::unique_lock lock(request->progress_mutex);
    wait_progress(
        *request, lock, [&] { return request->progress.phase != SearchPhase::Lexical; }, kFirstAnswerWait);
  }
  auto reply = TRY(response(request));
  if (final_phase(reply.second)) {
    request->release_query();
    request->drop_candidates();
  }
  return std::move(reply.first);
}

// Waits without a time limit for the final phase. The wait ends because the refinement publishes a
// result or a failure, or because a token fires.
Result<Json> SearchService::rerank(const SearchRerankInput& input) {
  const Uuid id = TRY(request_uuid(input.request_id));
  std::shared_ptr<Request> request;
  {
    core::base::MutexLock lock(mutex_);
    if (!current_ || current_->id != id) return std::unexpected(cancelled());
    // The shared pointer is copied so that the wait runs without `mutex_`; holding it would block
    // the very search that could cancel the wait.
    request = current_;
  }
  {
    std::unique_lock lock(request->progress_mutex);
    if (!wait_progress(*request, lock, [&] { return final_phase(request->progress.phase); }))
      return std::unexpected(cancelled());
  }
  auto reply = TRY(response(request));
  request->release_query();
  request->drop_candidates();
  return std::move(reply.first);
}

Result<bool> SearchService::is_current(const SearchRerankInput& input) {
  const Uuid id = TRY(request_uuid(input.request_id));
  core::base::MutexLock lock(mutex_);
  return current_ && current_->id == id && live(*current_);
}

void SearchService::invalidate() {
  core::base::MutexLock lock(mutex_);
  ++generation_;
  token_.request_stop();
  current_.reset();
}

// The order matters: the stop makes running work leave early, then the exclusive lock waits until
// it has let go of `gate_`. Locking first would wait out a full refinement.
void SearchService::release_workspace() {
  invalidate();
  std::unique_lock gate(gate_);
}

// Builds the reply from one snapshot, so groups and phase belong together even if the refinement
// moves on meanwhile. The slow part runs without `mutex_`; liveness is tested again under it
// before anything is returned.
Result<std::pair<Json, SearchPhase>> SearchService::response(const std::shared_ptr<Request>& request) {
  if (request->cancelled()) return std::unexpected(cancelled());
  Progress progress = request->snapshot();
  std::string query = request->query_text();
  // A failed read returns from this lambda and not from the function, so the query copy is wiped
  // before the error is passed on.
  auto groups = [&]() -> Result<Json> {
    std::shared_lock gate(gate_);
    std::vector<vs::SearchCandidate> read;
    std::vector<const vs::SearchCandidate*> ranked;
    auto keep = [&](const vs::SearchCandidate& c) {
      // A chunk whose text changed since it was ranked is left out, as its rank belongs to the old
      // text. Ids without a recorded hash pass, as in the lexical and first hybrid answers.
      auto hash = progress.hashes.find(c.chunk.id.bytes);
      if (hash == progress.hashes.end() || hash->second == c.chunk.text_hash) ranked.push_back(&c);
    };
    if (progress.candidates) {
      // `ids` sets the order, as the candidates may be stored in another one; an id with no
      // candidate is skipped.
      for (const auto& id : progress.ids)
        for (const auto& c : *progress.candidates)
          if (c.chunk.id == id) {
            keep(c);
            break;
          }
    } else {
      read = TRY(vs::search_candidates(*vault_, progress.ids, request->scope));
      for (const auto& c : read) keep(c);
    }
    return group(ranked, query);
  }();
  dk::wipe(query);
  if (!groups) return std::unexpected(groups.error());
  core::base::MutexLock lock(mutex_);
  if (!live(*request)) return std::unexpected(cancelled());
  Json reply;
  reply["requestId"] = request->id.to_string();
  dsr::SearchQuery parsed = request->parsed;
  parsed.free_text = request->query_text();
  reply["parsed"] = dsr::to_json(parsed);
  dk::wipe(parsed.free_text);
  reply["phase"] = as_str(progress.phase);
  reply["groups"] = std::move(*groups);
  return std::pair{std::move(reply), progress.phase};
}

void SearchService::refine(const std::shared_ptr<Request>& request) {
  // Held until the refinement ends, including its waits, so `release_workspace` cannot return
  // while this thread still reads the vault.
  std::shared_lock gate(gate_);
  if (request->cancelled()) return;
  auto refined = refine_inner(request);
  // The request's own state decides, not the kind of error: a "cancelled" error with no token
  // fired still marks the search as not refined.
  if (refined || request->cancelled()) return;
  request->refinement_failed();
}

// Runs embedding, scan, fusion and rerank in turn, publishing after fusion and at the end.
// Cancellation is tested between the slow steps so that a superseded search stops early.
Status SearchService::refine_inner(const std::shared_ptr<Request>& request) {
  std::string query = request->query_text();
  WipeOnExit wipe_query{query};
  auto vector = TRY(knowledge_->query_vector(query, request->token.get_token()));
  if (!vector) return std::unexpected(cancelled());
  if (request->cancelled()) return std::unexpected(cancelled());
  auto hits = knowledge_->scan(*vector, request->scope.filter(), dk::KnowledgeIndex::kMaxScan);
  if (!hits) return std::unexpected(unavailable());
  if (request->cancelled()) return std::unexpected(cancelled());
  std::vector<Uuid> semantic;
  for (const auto& h : *hits) semantic.push_back(h.id);
  {
    std::unique_lock lock(request->progress_mutex);
    // Once the flag is seen, `lexical_ids` is not written again, so fusion reads it without the
    // lock.
    if (!wait_progress(*request, lock, [&] { return request->lexical_done; })) return std::unexpected(cancelled());
  }
  // Both full lists are fused before the cut, so a chunk ranked low in each can still make the top
  // 20.
  auto fused = dsr::reciprocal_rank_fusion(request->lexical_ids, semantic);
  if (fused.size() > kShown) fused.resize(kShown);
  std::vector<Uuid> fused_ids;
  for (const auto& r : fused) fused_ids.push_back(r.id);
  // Ends the short wait in `run_search`, which can then answer with the fused order.
  request->publish(Progress{fused_ids, {}, nullptr, SearchPhase::Hybrid});
  if (fused_ids.empty()) {
    request->publish(Progress{{}, {}, nullptr, SearchPhase::Reranked});
    return {};
  }
  {
    std::unique_lock lock(request->progress_mutex);
    // Lets a quickly replaced search be cancelled before it costs a rerank. The predicate looks at
    // the clock, so a notification during the pause does not end it early, while a cancel does.
    auto paused = std::chrono::steady_clock::now() + kRerankPause;
    wait_progress(
        *request, lock, [&] { return std::chrono::steady_clock::now() >= paused; }, kRerankPause);
    if (request->cancelled()) return std::unexpected(cancelled());
  }
  auto read = TRY(vs::search_candidates(*vault_, fused_ids, request->scope));
  auto candidates = std::make_shared<const std::vector<vs::SearchCandidate>>(std::move(read));
  if (request->cancelled()) return std::unexpected(cancelled());
  std::map<std::array<std::uint8_t, 16>, dk::TextHash> hashes;
  for (const auto& c : *candidates) hashes[c.chunk.id.bytes] = c.chunk.text_hash;
  {
    // Adds the texts to the hybrid progress, so an answer built from here on needs no second vault
    // read.
    Progress with = request->snapshot();
    with.candidates = candidates;
    request->publish(std::move(with));
  }
  auto ids_of = [](const std::vector<const vs::SearchCandidate*>& list) {
    std::vector<Uuid> ids;
    for (const auto* c : list) ids.push_back(c->chunk.id);
    return ids;
  };
  std::vector<const vs::SearchCandidate*> ordered;
  for (const auto& c : *candidates) ordered.push_back(&c);
  // With one candidate or none there is no order to improve, so the engine is not asked.
  if (candidates->size() <= 1) {
    request->publish(Progress{ids_of(ordered), hashes, candidates, SearchPhase::Reranked});
    return {};
  }
  std::vector<std::string> documents;
  for (const auto& c : *candidates) documents.push_back(rerank_document(c));
  auto scores = knowledge_->engine().rerank(query, std::move(documents), request->token.get_token());
  if (!scores) return std::unexpected(scores.error());
  if (!*scores || request->cancelled()) return std::unexpected(cancelled());
  // Scores are matched to candidates by position, so a different count would attach them to the
  // wrong chunks.
  if ((*scores)->size() != candidates->size()) return std::unexpected(unavailable());
  struct Scored {
    std::size_t index;
    double final_score, score;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    double s = (**scores)[i];
    // One score that is not finite or lies outside 0 to 1 rejects the whole rerank, and the fused
    // order stays.
    if (!std::isfinite(s) || s < 0.0 || s > 1.0) return std::unexpected(unavailable());
    auto at = std::find(fused_ids.begin(), fused_ids.end(), (*candidates)[i].chunk.id);
    double position = static_cast<double>(at - fused_ids.begin());
    // The engine's score weighs 0.7 and the fused position at most 0.3. Position 0 adds 0.3 and
    // position 19 adds 0.22875. With scores of 0.5 and 0.65 they reach 0.65 and 0.68375, so the
    // last overtakes the first; with 0.6 it would reach 0.64875 and stay behind.
    scored.push_back({i, 0.7 * s + 0.3 * 61.0 / (position + 60.0 + 1.0), s});
  }
  // Ties fall to the engine's score, then to the candidate's index. As indices are unique, the
  // order is the same on each run although `std::sort` is not stable.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (total_order(a.final_score) != total_order(b.final_score))
      return total_order(a.final_score) > total_order(b.final_score);
    if (total_order(a.score) != total_order(b.score)) return total_order(a.score) > total_order(b.score);
    return a.index < b.index;
  });
  std::vector<const vs::SearchCandidate*> reranked;
  for (const auto& s : scored) reranked.push_back(&(*candidates)[s.index]);
  request->publish(Progress{ids_of(reranked), hashes, candidates, SearchPhase::Reranked});
  return {};
}

}  // namespace talvorin::services::knowledge
