// The vault side of the private knowledge index: the oldest dirty session read as a source
// snapshot and cut into chunks, the reconciliation of those chunks against the stored ones
// (keeping ids and vectors where the text did not change), the embedding queue, and the index
// entries for the in-memory vector index. Writing operations take the vault's write lock and
// connection and run in one transaction; reading ones take the connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/knowledge/chunking.hpp"
#include "domain/knowledge/knowledge_index.hpp"
#include "domain/knowledge/knowledge_records.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::knowledge {

namespace dk = domain::knowledge;

inline constexpr std::string_view kIndexFailed = "The local knowledge index could not be updated.";
WorkspaceError store_error();

// One dirty session's indexed sources; the texts are wiped on drop.
struct SourceSnapshot {
  domain::Uuid session_id;
  domain::Uuid client_id;
  std::int64_t revision = 0;
  std::int64_t generation = 0;
  dk::Date session_date;
  std::string notes;
  std::vector<dk::TranscriptSourceLine> transcript;
  // The note: the finalised version when the note is finalised, else the working draft.
  std::optional<std::string> format_snapshot;
  std::optional<std::string> document;
  std::optional<std::string> document_sha256;
  std::optional<std::uint32_t> note_version;
  bool active = false;
  bool finalised = false;
  bool recap = false;

  SourceSnapshot() = default;
  SourceSnapshot(SourceSnapshot&&) noexcept = default;
  SourceSnapshot& operator=(SourceSnapshot&&) noexcept = default;
  ~SourceSnapshot();

  // The session's complete chunk list; no vault access.
  Result<std::vector<dk::KnowledgeChunk>> chunks(const dk::TokenCounter& count) const;

 private:
  Status append_note(std::vector<dk::KnowledgeChunk>& out, const dk::TokenCounter& count) const;
  Status append(std::vector<dk::KnowledgeChunk>& out, const dk::KnowledgeSource& source, std::string_view text,
                const dk::ChunkMetadata& metadata, const dk::TokenCounter& count) const;
};

struct PendingEmbedding {
  domain::Uuid id;
  std::string text;
  std::optional<std::string> context_prefix;
  dk::TextHash text_hash{};
  std::string model_fingerprint;

  PendingEmbedding() = default;
  PendingEmbedding(PendingEmbedding&&) noexcept = default;
  PendingEmbedding& operator=(PendingEmbedding&&) noexcept = default;
  ~PendingEmbedding();
  std::string embedding_text() const { return dk::embedding_text(text, context_prefix); }
};

// The session's transcript lines with each speaker's role for the index.
Result<std::vector<dk::TranscriptSourceLine>> transcript_source(Connection& connection, std::string_view session_id);

Result<std::optional<SourceSnapshot>> knowledge_source_snapshot(Vault& vault);
// None when the snapshot is stale (the session changed since it was read).
Result<std::optional<std::vector<dk::IndexEntry>>> reconcile_knowledge_source(Vault& vault,
                                                                              const SourceSnapshot& snapshot,
                                                                              std::vector<dk::KnowledgeChunk> chunks,
                                                                              std::string_view fingerprint);
Result<std::vector<PendingEmbedding>> pending_knowledge_embeddings(Vault& vault, std::string_view fingerprint,
                                                                   std::size_t limit);
Result<std::vector<dk::IndexEntry>> commit_knowledge_embeddings(Vault& vault,
                                                                const std::vector<PendingEmbedding>& pending,
                                                                std::vector<dk::EmbeddingVector> vectors,
                                                                std::string_view fingerprint);
Status mark_knowledge_embeddings_failed(Vault& vault, const std::vector<PendingEmbedding>& pending,
                                        std::string_view fingerprint);
Result<std::size_t> failed_knowledge_embedding_count(Vault& vault, std::string_view fingerprint);
Result<std::vector<domain::Uuid>> retarget_knowledge(Vault& vault, std::string_view fingerprint);
// Every usable vector of the fingerprint, read `kReloadRowRange` row ids at a time.
inline constexpr std::int64_t kReloadRowRange = 1024;
Result<std::vector<dk::QuantizedEntry>> quantized_knowledge_index_entries(Vault& vault, std::string_view fingerprint);
Result<std::vector<domain::Uuid>> usable_knowledge_ids(Vault& vault, std::string_view fingerprint,
                                                       const std::vector<domain::Uuid>& ids);

}  // namespace talvorin::vault::knowledge

namespace talvorin::vault::knowledge::sources {

// The knowledge sources and their index rows; created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::knowledge::sources
