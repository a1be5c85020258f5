// The grounding half of one assistant turn: the sessions it has read, each pinned at the version
// it first saw (revision, and whether its transcript is used: never for a notes-only session),
// and the evidence it has shown the model, each under its source tag and identity hash, so that
// an answer can only cite what the turn registered. One object per turn; its own mutex guards the
// registry and is never held across a vault call; any thread may use it. Evidence text is record
// text: it is overwritten with zeros when the registry is cleared or destroyed.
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
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "domain/assistant/provenance.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::services::assistant::grounding {

namespace da = domain::assistant;

inline constexpr std::size_t kTurnSessions = 64;
inline constexpr std::size_t kTurnCitations = 2'048;
inline constexpr std::size_t kTurnEvidenceBytes = 524'288;
inline constexpr std::uint64_t kLastSourceNumber = 1'000'000;

// "The source records changed. Start a new conversation with the current records."
WorkspaceError source_changed();
// "S" followed by one or more ASCII digits, nothing else.
bool bare_source_tag(std::string_view tag);

class TurnSources {
 public:
  TurnSources(std::shared_ptr<vault::Vault> vault, std::stop_token stop);
  TurnSources(const TurnSources&) = delete;
  TurnSources& operator=(const TurnSources&) = delete;
  ~TurnSources();

  // A stopped turn is cancelled; a workspace locked or reopened since the turn began is locked.
  Status check() const;
  std::stop_token stop_token() const { return stop_; }
  // The next source identifier, for a tool result.
  Result<std::string> source_id();
  std::vector<da::AssistantSourceVersion> sources() const;
  // The bound sessions still current: same revision, not archived, consent for transcript use.
  Status validate_sources() const;
  // The session of evidence registered under a tag the turn handed out.
  Result<std::string> source_session_id(std::string_view tag) const;
  // Pins the session at its current source version; a later revision of it is refused.
  Status bind_source(std::string_view session_id, bool transcript);
  // As `bind_source`, and the pinned revision must be `revision`.
  Status bind_snapshot(std::string_view session_id, std::int64_t revision, bool transcript);
  // As `bind_snapshot`, with the version read together with the records it rests on, in the
  // read that also found every session bound so far current: no read of its own.
  Status bind_snapshot(const da::AssistantSourceVersion& version);

  // The citation with its identity hash and tag: identical evidence keeps its earlier tag. A new
  // citation's label gets the neutral form of record text (it heads what the model reads).
  Result<da::AssistantCitation> identify_evidence(da::AssistantCitation citation, std::string_view text);
  // A bare tag of a bound session, consistent with what is registered; `historical` only for
  // the citations of a chat's saved history (they are not this request's citation targets).
  Status register_citation(const da::AssistantCitation& citation, bool historical);
  // The evidence text behind a registered tag; `fresh` false only for a chat's saved evidence.
  Status remember_evidence(std::string_view source_id, std::string_view text, bool fresh);
  Status register_evidence(const da::AssistantCitation& citation, std::string_view text);
  Result<da::AssistantCitation> evidence(da::AssistantCitation citation, std::string_view text);

  // The workspace's clients, each with the cited sessions that are theirs: the answer checks hold
  // a sentence that names a client to that client's records. Answered from `keep_clients` while
  // every cited session is among those kept, else read.
  Result<std::vector<domain::assistant::grounding::ClientRecords>> client_records() const;
  // The clients read with the turn's records (id and name, in the list's order) and the client
  // of each session bound by then.
  void keep_clients(std::vector<std::pair<std::string, std::string>> clients,
                    std::map<std::string, std::string> session_clients);

  // What the answer checks are given: all registered evidence and citations, in tag order.
  std::vector<da::AssistantEvidence> evidence_list() const;
  std::vector<da::AssistantCitation> citations() const;

  // New tags continue after the highest one the chat's history handed out; a saved counter
  // above the last tag is refused.
  Status raise_ceiling(std::uint64_t ceiling);
  // New tags also follow a saved citation's own tag, whatever its number.
  void follow_tag(std::string_view tag);
  std::uint64_t ceiling() const;
  // What this request registered itself: its citation targets and the evidence first shown by it.
  std::vector<da::AssistantCitation> allocated() const;
  std::vector<da::AssistantEvidence> fresh_evidence() const;

  // Empties the registry, zeroing its evidence text; the turn's end. Harmless twice.
  void clear() noexcept;

 private:
  Status bind(std::string_view session_id, std::optional<std::int64_t> revision, bool transcript);
  // Pins `version`; every session bound, or a refusal.
  Result<std::vector<da::AssistantSourceVersion>> pin(const da::AssistantSourceVersion& version,
                                                      std::optional<std::int64_t> revision);

  std::shared_ptr<vault::Vault> vault_;
  std::stop_token stop_;
  std::uint64_t generation_ = 0;

  mutable std::mutex mutex_;
  std::uint64_t ceiling_ = 0;
  std::size_t evidence_bytes_ = 0;
  std::map<std::string, da::AssistantSourceVersion> bound_;
  std::map<std::string, da::AssistantCitation> citations_by_id_;
  std::map<std::string, std::string> ids_by_hash_;
  std::map<std::string, da::AssistantCitation> allocated_;
  std::map<std::string, std::string> evidence_by_id_;
  std::set<std::string> fresh_ids_;
  std::optional<std::pair<std::vector<std::pair<std::string, std::string>>, std::map<std::string, std::string>>>
      kept_clients_;
};

}  // namespace talvorin::services::assistant::grounding
