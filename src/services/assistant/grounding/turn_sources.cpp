#include "services/assistant/grounding/turn_sources.hpp"

#include <algorithm>
#include <cstdlib>

#include "domain/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

using domain::AssistantError;
using domain::fail;

WorkspaceError unknown_tag() {
  return WorkspaceError::validation("Use a session UUID or a source reference supplied by this conversation.");
}

}  // namespace

TurnSources::TurnSources(std::shared_ptr<vault::Vault> vault, std::stop_token stop)
    : vault_(std::move(vault)), stop_(std::move(stop)), generation_(vault_->close_generation()) {}

Status TurnSources::check() const {
  if (stop_.stop_requested()) return fail(AssistantError::RequestStopped);
  if (vault_->close_generation() != generation_) return fail(AssistantError::UnlockFirst);
  return {};
}

Result<std::string> TurnSources::source_id() {
  std::lock_guard lock(mutex_);
  if (counter_ >= kLastSourceNumber)
    return std::unexpected(WorkspaceError::validation("Start a new conversation before adding more records."));
  return "S" + std::to_string(++counter_);
}

std::vector<da::AssistantSourceVersion> TurnSources::sources() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantSourceVersion> out;
  for (const auto& [id, version] : bound_) out.push_back(version);
  return out;
}

Result<std::int64_t> TurnSources::current_revision(std::string_view session_id) const {
  return TRY(vault::sessions::get_session(*vault_, session_id)).revision;
}

Status TurnSources::validate_sources() const {
  const auto bound = sources();
  if (bound.size() > kTurnSessions) return fail(AssistantError::TooManySources);
  for (const auto& source : bound) {
    TRY(domain::validate_uuid_id(source.session_id, "Session ID"));
    if (TRY(current_revision(source.session_id)) != source.revision) return fail(AssistantError::SourcesChanged);
  }
  return {};
}

Result<std::string> TurnSources::source_session_id(std::string_view tag) const {
  TRY_VOID(check());
  std::lock_guard lock(mutex_);
  for (const auto& citation : citations_)
    if (citation.source_id == tag) return citation.session_id;
  return std::unexpected(unknown_tag());
}

Status TurnSources::bind(std::string_view session_id, std::optional<std::int64_t> revision, bool transcript) {
  TRY_VOID(check());
  const std::int64_t current = TRY(current_revision(session_id));
  std::lock_guard lock(mutex_);
  auto found = bound_.find(std::string(session_id));
  if (found == bound_.end()) {
    if (revision && *revision != current) return fail(AssistantError::SourcesChanged);
    if (bound_.size() >= kTurnSessions) return fail(AssistantError::TooManySources);
    bound_.emplace(std::string(session_id), da::AssistantSourceVersion{std::string(session_id), current, transcript});
    return {};
  }
  if (found->second.revision != current || (revision && *revision != current))
    return fail(AssistantError::SourcesChanged);
  found->second.uses_transcript = found->second.uses_transcript || transcript;
  return {};
}

Status TurnSources::bind_source(std::string_view session_id, bool transcript) {
  return bind(session_id, std::nullopt, transcript);
}

Status TurnSources::bind_snapshot(std::string_view session_id, std::int64_t revision, bool transcript) {
  return bind(session_id, revision, transcript);
}

Result<da::AssistantCitation> TurnSources::identify_evidence(da::AssistantCitation citation, std::string_view text) {
  citation.evidence_hash = TRY(da::evidence_identity_hash(citation, text));
  std::lock_guard lock(mutex_);
  if (auto held = by_hash_.find(citation.evidence_hash); held != by_hash_.end()) return held->second;
  if (counter_ >= kLastSourceNumber)
    return std::unexpected(WorkspaceError::validation("Start a new conversation before adding more records."));
  citation.source_id = "S" + std::to_string(++counter_);
  return citation;
}

Status TurnSources::register_evidence(const da::AssistantCitation& citation, std::string_view text) {
  const std::string hash = TRY(da::evidence_identity_hash(citation, text));
  std::lock_guard lock(mutex_);
  if (hash != citation.evidence_hash) return fail(AssistantError::SourcesChanged);
  if (auto held = by_hash_.find(hash); held != by_hash_.end()) {
    if (held->second != citation) return fail(AssistantError::SourcesChanged);
    return {};
  }
  if (auto remembered = text_by_id_.find(citation.source_id); remembered != text_by_id_.end())
    return fail(AssistantError::SourcesChanged);
  if (evidence_bytes_ + text.size() > kTurnEvidenceBytes)
    return std::unexpected(WorkspaceError::validation("Use a new conversation before adding more source excerpts."));
  evidence_bytes_ += text.size();
  by_hash_.emplace(hash, citation);
  text_by_id_.emplace(citation.source_id, std::string(text));
  citations_.push_back(citation);
  return {};
}

Result<da::AssistantCitation> TurnSources::evidence(da::AssistantCitation citation, std::string_view text) {
  auto identified = TRY(identify_evidence(std::move(citation), text));
  TRY_VOID(register_evidence(identified, text));
  return identified;
}

std::vector<da::AssistantEvidence> TurnSources::evidence_list() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantEvidence> out;
  for (const auto& citation : citations_) out.push_back({citation.source_id, text_by_id_.at(citation.source_id)});
  return out;
}

Status TurnSources::remember_history(const da::AssistantCitation& citation, std::string_view text) {
  TRY_VOID(register_evidence(citation, text));
  std::lock_guard lock(mutex_);
  historical_.insert(citation.source_id);
  const auto number = citation.source_id.size() > 1 ? std::strtoull(citation.source_id.c_str() + 1, nullptr, 10) : 0;
  if (number > counter_ && number <= kLastSourceNumber) counter_ = number;
  return {};
}

void TurnSources::raise_ceiling(std::uint64_t ceiling) {
  std::lock_guard lock(mutex_);
  if (ceiling > counter_ && ceiling <= kLastSourceNumber) counter_ = ceiling;
}

std::uint64_t TurnSources::ceiling() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

std::vector<da::AssistantCitation> TurnSources::allocated() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantCitation> out;
  for (const auto& citation : citations_)
    if (!historical_.contains(citation.source_id)) out.push_back(citation);
  std::ranges::sort(out, {}, &da::AssistantCitation::source_id);
  return out;
}

std::vector<da::AssistantEvidence> TurnSources::fresh_evidence() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantEvidence> out;
  for (const auto& citation : citations_)
    if (!historical_.contains(citation.source_id))
      out.push_back({citation.source_id, text_by_id_.at(citation.source_id)});
  std::ranges::sort(out, {}, &da::AssistantEvidence::source_id);
  return out;
}

std::vector<da::AssistantCitation> TurnSources::citations() const {
  std::lock_guard lock(mutex_);
  return citations_;
}

}  // namespace talvorin::services::assistant::grounding
