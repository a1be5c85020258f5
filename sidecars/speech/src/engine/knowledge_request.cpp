// knowledge.embed and knowledge.rerank: which models may stay loaded beside them, the strict
// reading of their payloads, and the JSON replies.
#include <charconv>
#include <string>
#include <tuple>

#include "engine/dispatcher.hpp"
#include "frames/reply_records.hpp"
#include "protocol/limits.hpp"

namespace speech::engine {
namespace {

using nlohmann::json;
// Machines that report less physical memory than this keep one knowledge model at a time and drop
// the speech engines before a lookup. The comparison is strict, so exactly 16 GiB counts as
// enough.
constexpr std::uint64_t kLookupMemory = 17179869184;  // 16 GiB

frames::Failure unreadable_embedding() { return frames::Failure::worker("The knowledge.embed payload is unreadable."); }

// The `false` passed to parse turns off exceptions, so malformed JSON comes back as a discarded
// value and ends in the same failure as a wrong shape. Keys other than "role" and "texts" are
// tolerated here, unlike in read_rerank_input, and an empty "texts" array is accepted.
frames::Result<frames::KnowledgeEmbeddingInput> read_embedding_input(const std::vector<std::uint8_t>& payload) {
  const auto object = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return unreadable_embedding();
  const auto role = object.find("role");
  const auto texts = object.find("texts");
  if (role == object.end() || texts == object.end() || !role->is_string() || !texts->is_array())
    return unreadable_embedding();
  frames::KnowledgeEmbeddingInput input;
  // The role is matched exactly, case included: "Query" is refused rather than defaulted, because
  // the model is told which role the texts have.
  if (*role == "query")
    input.role = frames::EmbeddingRole::Query;
  else if (*role == "document")
    input.role = frames::EmbeddingRole::Document;
  else
    return unreadable_embedding();
  for (const auto& text : *texts) {
    if (!text.is_string()) return unreadable_embedding();
    input.texts.push_back(text.get<std::string>());
  }
  return input;
}

// Exactly the keys "query" and "documents".
frames::Result<frames::KnowledgeRerankInput> read_rerank_input(const std::vector<std::uint8_t>& payload) {
  const auto refused = frames::Failure::of(frames::KnowledgeRerankFailure::InvalidRequest);
  const auto object = json::parse(payload.begin(), payload.end(), nullptr, false);
  // The size test together with the two lookups below proves the key set:
  // {"query":"a","documents":[],"x":1} has size 3 and is refused.
  if (object.is_discarded() || !object.is_object() || object.size() != 2) return refused;
  const auto query = object.find("query");
  const auto documents = object.find("documents");
  if (query == object.end() || documents == object.end() || !query->is_string() || !documents->is_array())
    return refused;
  frames::KnowledgeRerankInput input{query->get<std::string>(), {}};
  for (const auto& document : *documents) {
    if (!document.is_string()) return refused;
    input.documents.push_back(document.get<std::string>());
  }
  return input;
}

// Each value in its shortest form that reads back as the same 32-bit float, which the JSON
// library does not write: the record goes by its table with no vectors, and the numbers are
// written into that one empty array.
std::string embedding_json(const frames::KnowledgeEmbeddingResult& result) {
  // The vectors are left empty on purpose, so the record's dump contains `[]` where the numbers
  // will go.
  frames::KnowledgeEmbeddingResult rest{
      result.model_fingerprint, {}, result.token_counts, result.load_ms, result.embedding_ms};
  const std::string keys = frames::body_of(rest).dump();
  // dump() without an indent writes no spaces, so the key is followed directly by `:[`. That exact
  // text is the marker searched for below.
  const std::string vectors_key = json(std::get<1>(frames::KnowledgeEmbeddingResult::fields()).key).dump() + ":[";
  // `at` lands just past the opening bracket. If the vectors key were "v", the dump
  // {"a":"x","v":[],"t":[3]} would split into {"a":"x","v":[ and ],"t":[3]}, so the tail already
  // brings the closing bracket.
  const std::size_t at = keys.find(vectors_key, keys.find(',')) + vectors_key.size();
  std::string out = keys.substr(0, at);
  char buffer[32];
  for (std::size_t v = 0; v < result.vectors.size(); ++v) {
    // Vectors {0.5, 1} and {2} become [0.5,1],[2] between the two halves. No vectors at all leaves
    // the empty array as it was.
    out += v == 0 ? "[" : ",[";
    for (std::size_t i = 0; i < result.vectors[v].size(); ++i) {
      if (i > 0) out += ',';
      // to_chars does not end its output with a null, so the text is appended by its end pointer.
      // The buffer is reused for each number.
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, result.vectors[v][i]);
      out.append(buffer, written.ptr);
    }
    out += ']';
  }
  out += keys.substr(at);
  return out;
}

std::string rerank_json(const frames::KnowledgeRerankResult& result) { return frames::body_of(result).dump(); }

// The span only borrows the string's memory, so the string must outlive the send that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Returns the failure that refuses the request before any model runs.
frames::Status Dispatcher::prepare_knowledge_request(frames::RequestType type) {
  // A request type other than KnowledgeEmbed is treated as a rerank, both for the failure returned
  // and for the model that is unloaded.
  const bool embed = type == frames::RequestType::KnowledgeEmbed;
  // This refusal comes before anything is released, so a request that arrives during streaming or
  // speaker preparation leaves the loaded models as they are.
  if (worker_.streaming() || (worker_.engines && worker_.engines->speaker_preparation_in_flight())) {
    if (embed) return frames::Failure::of(frames::KnowledgeFailure::InvalidRequest);
    return frames::Failure::of(frames::KnowledgeRerankFailure::InvalidRequest);
  }
  worker_.clear_vocabulary(false);
  const bool small = worker_.hardware().physical_memory_bytes < kLookupMemory;
  // The model this request does not need goes when a chat is retained or memory is small. On an 8
  // GiB machine an embed unloads the reranker and drops the engines; with 32 GiB, no retained chat
  // and no memory pressure, both knowledge models and the engines stay.
  if (worker_.retain_chat_for_lookup() || small) {
    if (embed)
      worker_.reranker->unload();
    else
      worker_.knowledge->unload();
  }
  // The check at the top has already ruled out a speaker preparation in flight, so the engines are
  // not dropped in the middle of one.
  if (small || worker_.memory_pressure_active) worker_.engines.reset();
  worker_.emotion.reset();
  return frames::ok();
}

// Prepares the worker, checks the request against its payload, runs the model and replies. A
// failure before the model runs returns at once; later ones are held in `sent` until the cleanup
// is done.
frames::Result<bool> Dispatcher::knowledge_embed(const frames::Request& request, std::stop_token cancel) {
  worker_.knowledge_release.reset();
  TRY(prepare_knowledge_request(request.type()));
  const bool beside_chat = worker_.language_model && worker_.language_model->has_cached_chat();
  const auto embed = TRY(request.decode<frames::request::KnowledgeEmbed>());
  const frames::KnowledgePaths paths{embed.model_dir, embed.kernel_library, embed.model_fingerprint};
  const auto input = TRY(read_embedding_input(request.payload));
  // The count in the request must equal the array's length: a request that declares 3 texts with 2
  // strings in its payload is refused before the model runs.
  if (embed.texts != input.texts.size()) return frames::Failure::of(frames::KnowledgeFailure::InvalidRequest);

  auto result = worker_.knowledge->embed(paths, input, std::move(cancel));
  // The idle release is requested after a success or a cancellation; other failures do not request
  // it.
  if (result || frames::is_knowledge_cancellation(result.error())) worker_.release_knowledge_after_idle();
  // The lambda keeps a model, size or send failure as a value. Returning it directly from the
  // handler would skip the unload below.
  auto sent = [&]() -> frames::Status {
    if (!result) return std::move(result).error();
    const auto payload = embedding_json(*result);
    if (payload.empty() || payload.size() > talvorin::protocol::kMaxEmbeddingReplyBytes)
      return frames::Failure::of(frames::KnowledgeFailure::EmbeddingFailed);
    const frames::response::KnowledgeEmbedded reply{payload.size(), result->vectors.size()};
    return writer_.send(request.id(), reply, bytes_of(payload));
  }();
  // Runs after the reply has been attempted, so the client does not wait for the unload, and it
  // runs even if that attempt failed.
  if (beside_chat) worker_.knowledge->unload();
  TRY(std::move(sent));
  return true;
}

// Follows the same order as knowledge_embed, with the reranker as the model that runs and is
// released.
frames::Result<bool> Dispatcher::knowledge_rerank(const frames::Request& request, std::stop_token cancel) {
  worker_.reranker_release.reset();
  TRY(prepare_knowledge_request(request.type()));
  const bool beside_chat = worker_.language_model && worker_.language_model->has_cached_chat();
  const auto rerank = TRY(request.decode<frames::request::KnowledgeRerank>());
  const frames::KnowledgePaths paths{rerank.model_dir, rerank.kernel_library, rerank.model_fingerprint};
  const auto input = TRY(read_rerank_input(request.payload));
  // One score is expected per document, so the declared pair count must match the documents
  // actually sent.
  if (rerank.pairs != input.documents.size())
    return frames::Failure::of(frames::KnowledgeRerankFailure::InvalidRequest);

  auto result = worker_.reranker->score(paths, input, std::move(cancel));
  if (result || frames::is_knowledge_cancellation(result.error())) worker_.release_reranker_after_idle();
  auto sent = [&]() -> frames::Status {
    if (!result) return std::move(result).error();
    const auto payload = rerank_json(*result);
    // An oversized reply is turned into a failure before anything is written, so no partial frame
    // goes out.
    if (payload.empty() || payload.size() > talvorin::protocol::kMaxRerankReplyBytes)
      return frames::Failure::of(frames::KnowledgeRerankFailure::InvalidScores);
    const frames::response::KnowledgeReranked reply{payload.size(), result->scores.size()};
    return writer_.send(request.id(), reply, bytes_of(payload));
  }();
  // As in knowledge_embed, `sent` is examined only after this unload.
  if (beside_chat) worker_.reranker->unload();
  TRY(std::move(sent));
  return true;
}

}  // namespace speech::engine
