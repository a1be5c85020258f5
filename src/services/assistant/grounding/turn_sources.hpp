// The grounding half of one assistant turn: the sessions it has read, pinned at the revision it
// first saw, and the evidence it has shown the model, each under its source tag and identity hash,
// so that an answer can only cite what the turn registered. One object per turn; its own mutex
// guards the registry (never held across a vault call); any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/provenance.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::services::assistant::grounding {

namespace da = domain::assistant;

inline constexpr std::size_t kTurnSessions = 64;
inline constexpr std::size_t kTurnEvidenceBytes = 524'288;
inline constexpr std::uint64_t kLastSourceNumber = 1'000'000;

class TurnSources {
 public:
  TurnSources(std::shared_ptr<vault::Vault> vault, std::stop_token stop);

  // A stopped turn is cancelled; a workspace locked or reopened since the turn began is locked.
  Status check() const;
  std::stop_token stop_token() const { return stop_; }
  // The next source identifier, for a tool result.
  Result<std::string> source_id();
  std::vector<da::AssistantSourceVersion> sources() const;
  // The bound sessions still at the revisions they were bound at.
  Status validate_sources() const;
  // The session of evidence registered under a tag the turn handed out.
  Result<std::string> source_session_id(std::string_view tag) const;
  Status bind_source(std::string_view session_id, bool transcript);
  Status bind_snapshot(std::string_view session_id, std::int64_t revision, bool transcript);

  // The citation with its identity hash and tag: identical evidence keeps its earlier tag.
  Result<da::AssistantCitation> identify_evidence(da::AssistantCitation citation, std::string_view text);
  Status register_evidence(const da::AssistantCitation& citation, std::string_view text);
  Result<da::AssistantCitation> evidence(da::AssistantCitation citation, std::string_view text);

  // What the answer checks are given: the registered evidence and citations, in order.
  std::vector<da::AssistantEvidence> evidence_list() const;
  std::vector<da::AssistantCitation> citations() const;

  // A chat's saved evidence, registered again so that the conversation keeps its tags; it is
  // neither a citation target nor fresh evidence of this request.
  Status remember_history(const da::AssistantCitation& citation, std::string_view text);
  // New tags continue after the highest one the chat's history handed out.
  void raise_ceiling(std::uint64_t ceiling);
  std::uint64_t ceiling() const;
  // What this request registered itself: its citation targets and the evidence behind them.
  std::vector<da::AssistantCitation> allocated() const;
  std::vector<da::AssistantEvidence> fresh_evidence() const;

 private:
  Result<std::int64_t> current_revision(std::string_view session_id) const;
  Status bind(std::string_view session_id, std::optional<std::int64_t> revision, bool transcript);

  std::shared_ptr<vault::Vault> vault_;
  std::stop_token stop_;
  std::uint64_t generation_ = 0;

  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::size_t evidence_bytes_ = 0;
  std::map<std::string, da::AssistantSourceVersion> bound_;
  std::map<std::string, da::AssistantCitation> by_hash_;
  std::map<std::string, std::string> text_by_id_;
  std::vector<da::AssistantCitation> citations_;
  std::set<std::string> historical_;
};

}  // namespace talvorin::services::assistant::grounding
