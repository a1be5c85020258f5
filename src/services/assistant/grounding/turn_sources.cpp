/*
 * Keeps the record of what one assistant turn has drawn on: the sessions it is bound to, the tags
 * given out, and the text behind each tag. A session is bound first, at one revision for the whole
 * turn; evidence is then identified, which finds or allots a tag, and registered, which stores its
 * citation and text. Conflicting registrations are refused, so a tag keeps one meaning. The shared
 * maps and counters sit behind one mutex, which is not held during calls to the vault; such calls
 * work on copies. `clear`, also run on destruction, wipes record text before letting it go.
 */
#include "services/assistant/grounding/turn_sources.hpp"

#include <algorithm>
#include <charconv>

#include "core/secret/secret_bytes.hpp"
#include "domain/assistant/grounding/source_text.hpp"
#include "domain/errors/assistant_error.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/clients/clients.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

using domain::AssistantError;
using domain::fail;

WorkspaceError unknown_tag() {
  return WorkspaceError::validation("Use a session UUID or a source reference supplied by this conversation.");
}

WorkspaceError no_tags_left() {
  return WorkspaceError::validation("Start a new conversation before adding more records.");
}

// The number of a bare tag, when it fits in 64 bits.
std::optional<std::uint64_t> tag_number(std::string_view tag) {
  // The shape test guarantees at least one digit after the `S`, so the parse below has something
  // to read.
  if (!bare_source_tag(tag)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(tag.data() + 1, tag.data() + tag.size(), value);
  // Digits alone do not make a usable number: `S99999999999999999999` has the right shape but
  // overflows 64 bits and yields nothing.
  if (ec != std::errc() || end != tag.data() + tag.size()) return std::nullopt;
  return value;
}

}  // namespace

// Also returned when a registration contradicts what the turn already holds, not just when a
// session's revision has moved on.
WorkspaceError source_changed() { return to_workspace_error(AssistantError::SourcesChanged); }

// Accepts `S12`, and refuses `S`, `s12` and `S1a`. Leading zeros pass, and no upper limit is set
// on the number here.
bool bare_source_tag(std::string_view tag) {
  if (tag.size() < 2 || tag.front() != 'S') return false;
  for (const char c : tag.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The vault must not be null, as its close generation is read at once. That read goes through the
// member because the parameter has been moved from by then.
TurnSources::TurnSources(std::shared_ptr<vault::Vault> vault, std::stop_token stop)
    : vault_(std::move(vault)), stop_(std::move(stop)), generation_(vault_->close_generation()) {}

TurnSources::~TurnSources() { clear(); }

// A requested stop is reported ahead of a closed vault. The generation is compared as well as
// readiness, so a turn begun before the vault was closed stays refused even once the vault is
// ready again.
Status TurnSources::check() const {
  if (stop_.stop_requested()) return fail(AssistantError::RequestStopped);
  if (vault_->close_generation() != generation_ || !vault_->ready())
    return std::unexpected(vault_->closed_error(to_workspace_error(AssistantError::UnlockFirst)));
  return {};
}

Result<std::string> TurnSources::source_id() {
  std::lock_guard lock(mutex_);
  // `ceiling_` is the highest number taken so far. At 4 the next tag is `S5`; `kLastSourceNumber`
  // itself can still be given out, after which requests are refused.
  if (ceiling_ >= kLastSourceNumber) return std::unexpected(no_tags_left());
  return "S" + std::to_string(++ceiling_);
}

std::vector<da::AssistantSourceVersion> TurnSources::sources() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantSourceVersion> out;
  out.reserve(bound_.size());
  for (const auto& [id, version] : bound_) out.push_back(version);
  return out;
}

// `sources()` returns a copy and releases the mutex, so the vault's check runs without it.
Status TurnSources::validate_sources() const {
  return vault::assistant::validate_assistant_sources(*vault_, sources());
}

Result<std::string> TurnSources::source_session_id(std::string_view tag) const {
  TRY_VOID(check());
  std::lock_guard lock(mutex_);
  if (auto found = citations_by_id_.find(std::string(tag)); found != citations_by_id_.end())
    return found->second.session_id;
  return std::unexpected(unknown_tag());
}

// Reads the session's current version from the vault, pins it, then validates the whole bound set
// and not just the new session. The closing check catches a stop or a closed vault that came
// during those reads.
Status TurnSources::bind(std::string_view session_id, std::optional<std::int64_t> revision, bool transcript) {
  TRY_VOID(check());
  // Archived sessions and missing consent are refused here; a notes-only session never uses a
  // transcript, so what is later checked at save matches what was bound.
  const auto version = TRY(vault::assistant::assistant_source_version(*vault_, session_id, transcript));
  const auto all = TRY(pin(version, revision));
  TRY_VOID(vault::assistant::validate_assistant_sources(*vault_, all));
  return check();
}

// Adds the session or merges it with its earlier binding, and returns a copy of the bound set
// taken under the same lock. If a session is held at revision 7 without transcript use, pinning
// revision 7 with it sets the flag, and a later pin without it does not clear it. Pinning revision
// 8 is refused, because one turn must not mix two revisions of a session.
Result<std::vector<da::AssistantSourceVersion>> TurnSources::pin(const da::AssistantSourceVersion& version,
                                                                 std::optional<std::int64_t> revision) {
  std::lock_guard lock(mutex_);
  auto found = bound_.find(version.session_id);
  if (found != bound_.end()) {
    if (found->second.revision != version.revision) return std::unexpected(source_changed());
    found->second.uses_transcript = found->second.uses_transcript || version.uses_transcript;
  } else {
    // Sessions already bound do not count again, so they can still be pinned when the turn is
    // full.
    if (bound_.size() >= kTurnSessions) return fail(AssistantError::TooManySources);
    found = bound_.emplace(version.session_id, version).first;
  }
  // The caller's own revision must match too: it read its text at that revision, which may be
  // older than the version the vault has just reported.
  if (revision && found->second.revision != *revision) return std::unexpected(source_changed());
  std::vector<da::AssistantSourceVersion> all;
  all.reserve(bound_.size());
  for (const auto& [id, bound] : bound_) all.push_back(bound);
  return all;
}

// Takes a version the caller already holds, so it pins without looking the session up or
// validating the set against the vault.
Status TurnSources::bind_snapshot(const da::AssistantSourceVersion& version) {
  TRY_VOID(check());
  TRY(pin(version, version.revision));
  return check();
}

// With no revision given, whichever one the vault now reports is accepted, as long as it agrees
// with an earlier binding of the session.
Status TurnSources::bind_source(std::string_view session_id, bool transcript) {
  return bind(session_id, std::nullopt, transcript);
}

Status TurnSources::bind_snapshot(std::string_view session_id, std::int64_t revision, bool transcript) {
  return bind(session_id, revision, transcript);
}

// Gives evidence its tag without registering it. A piece already registered under the same hash
// comes back with its existing citation, so repeated reads of one passage share a tag. Two
// identical pieces identified before either is registered would get, say, `S5` and `S6`, and
// registering the second would then fail; register each before identifying the next.
Result<da::AssistantCitation> TurnSources::identify_evidence(da::AssistantCitation citation, std::string_view text) {
  citation.evidence_hash = TRY(da::evidence_identity_hash(citation, text));
  std::lock_guard lock(mutex_);
  if (auto held = ids_by_hash_.find(citation.evidence_hash); held != ids_by_hash_.end())
    if (auto registered = citations_by_id_.find(held->second); registered != citations_by_id_.end())
      return registered->second;
  // Comes after the lookup, so known evidence can still be cited once the numbers have run out.
  if (ceiling_ >= kLastSourceNumber) return std::unexpected(no_tags_left());
  // A number taken here is not handed back if the caller then drops the piece, so gaps in the tags
  // are normal.
  citation.source_id = "S" + std::to_string(++ceiling_);
  citation.label = domain::assistant::grounding::neutral_record_text(citation.label);
  return citation;
}

// The tests come before the writes, so a refused citation changes nothing. Registering an
// identical citation again succeeds, and the cap applies just to new tags. The session must have
// been bound beforehand.
Status TurnSources::register_citation(const da::AssistantCitation& citation, bool historical) {
  std::lock_guard lock(mutex_);
  if (!bare_source_tag(citation.source_id) || !bound_.contains(citation.session_id))
    return std::unexpected(source_changed());
  const auto registered = citations_by_id_.find(citation.source_id);
  if (registered == citations_by_id_.end() && citations_by_id_.size() >= kTurnCitations)
    return std::unexpected(source_changed());
  if (registered != citations_by_id_.end() && registered->second != citation) return std::unexpected(source_changed());
  // A citation without a hash is left out of the index, as otherwise all such citations would
  // collide on the empty key.
  if (!citation.evidence_hash.empty()) {
    auto held = ids_by_hash_.find(citation.evidence_hash);
    if (held != ids_by_hash_.end() && held->second != citation.source_id) return std::unexpected(source_changed());
    if (held == ids_by_hash_.end()) ids_by_hash_.emplace(citation.evidence_hash, citation.source_id);
  }
  // Citations carried over from earlier are known to the turn, but are kept out of the set that
  // `allocated` reports.
  if (!historical) allocated_.insert_or_assign(citation.source_id, citation);
  citations_by_id_.insert_or_assign(citation.source_id, citation);
  return {};
}

// Stores the text behind a tag that is already registered. The text must reproduce the citation's
// hash, so a tag cannot be given words other than those it was issued for.
Status TurnSources::remember_evidence(std::string_view source_id, std::string_view text, bool fresh) {
  std::lock_guard lock(mutex_);
  const auto registered = citations_by_id_.find(std::string(source_id));
  if (registered == citations_by_id_.end()) return std::unexpected(source_changed());
  if (TRY(da::evidence_identity_hash(registered->second, text)) != registered->second.evidence_hash)
    return std::unexpected(source_changed());
  // Repeating the same text succeeds without charging the byte total again or marking the tag as
  // fresh.
  if (auto held = evidence_by_id_.find(registered->first); held != evidence_by_id_.end()) {
    if (held->second != text) return std::unexpected(source_changed());
    return {};
  }
  // The total never exceeds the cap, so the room left cannot underflow.
  if (text.size() > kTurnEvidenceBytes - evidence_bytes_)
    return std::unexpected(WorkspaceError::validation("Use a new conversation before adding more source excerpts."));
  evidence_by_id_.emplace(registered->first, std::string(text));
  evidence_bytes_ += text.size();
  if (fresh) fresh_ids_.insert(registered->first);
  return {};
}

// The citation goes in first because `remember_evidence` looks it up by its tag.
Status TurnSources::register_evidence(const da::AssistantCitation& citation, std::string_view text) {
  TRY_VOID(register_citation(citation, false));
  return remember_evidence(citation.source_id, text, true);
}

// The path for text used whole, with no budget to fit: identifies and registers in one call and
// returns the citation with its final tag.
Result<da::AssistantCitation> TurnSources::evidence(da::AssistantCitation citation, std::string_view text) {
  auto identified = TRY(identify_evidence(std::move(citation), text));
  TRY_VOID(register_evidence(identified, text));
  return identified;
}

std::vector<da::AssistantEvidence> TurnSources::evidence_list() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantEvidence> out;
  out.reserve(evidence_by_id_.size());
  for (const auto& [id, text] : evidence_by_id_) out.push_back({id, text});
  return out;
}

std::vector<da::AssistantCitation> TurnSources::citations() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantCitation> out;
  out.reserve(citations_by_id_.size());
  for (const auto& [id, citation] : citations_by_id_) out.push_back(citation);
  return out;
}

Status TurnSources::raise_ceiling(std::uint64_t ceiling) {
  if (ceiling > kLastSourceNumber) return std::unexpected(source_changed());
  std::lock_guard lock(mutex_);
  // The ceiling is raised and not lowered here, so a smaller value cannot cause a tag to be given
  // out twice.
  ceiling_ = std::max(ceiling_, ceiling);
  return {};
}

// Moves numbering past a tag met elsewhere. At ceiling 3, `S9` makes the next tag `S10`, while
// `S2` changes nothing. Text that is not a bare tag, or whose number overflows, is ignored.
void TurnSources::follow_tag(std::string_view tag) {
  const auto number = tag_number(tag);
  if (!number) return;
  std::lock_guard lock(mutex_);
  ceiling_ = std::max(ceiling_, *number);
}

std::uint64_t TurnSources::ceiling() const {
  std::lock_guard lock(mutex_);
  return ceiling_;
}

std::vector<da::AssistantCitation> TurnSources::allocated() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantCitation> out;
  out.reserve(allocated_.size());
  for (const auto& [id, citation] : allocated_) out.push_back(citation);
  return out;
}

std::vector<da::AssistantEvidence> TurnSources::fresh_evidence() const {
  std::lock_guard lock(mutex_);
  std::vector<da::AssistantEvidence> out;
  for (const auto& id : fresh_ids_)
    if (auto held = evidence_by_id_.find(id); held != evidence_by_id_.end()) out.push_back({id, held->second});
  return out;
}

// Wiping has to come before the maps are emptied, since emptying them frees the strings with their
// contents still in memory. Labels are wiped as well as excerpts because they can hold client
// names. `allocated_` has its own copies and needs its own pass. Numbering starts again from `S1`
// afterwards.
void TurnSources::clear() noexcept {
  std::lock_guard lock(mutex_);
  for (auto& [id, text] : evidence_by_id_) core::secret::wipe(text);
  for (auto& [id, citation] : citations_by_id_) core::secret::wipe(citation.label);
  for (auto& [id, citation] : allocated_) core::secret::wipe(citation.label);
  evidence_by_id_.clear();
  citations_by_id_.clear();
  allocated_.clear();
  ids_by_hash_.clear();
  fresh_ids_.clear();
  bound_.clear();
  if (kept_clients_)
    for (auto& [id, name] : kept_clients_->first) core::secret::wipe(name);
  kept_clients_.reset();
  evidence_bytes_ = 0;
  ceiling_ = 0;
}

// Takes client ids paired with names, and a map from session id to client id, which let
// `client_records` answer without reading the vault. A later call replaces the earlier set.
void TurnSources::keep_clients(std::vector<std::pair<std::string, std::string>> clients,
                               std::map<std::string, std::string> session_clients) {
  std::lock_guard lock(mutex_);
  kept_clients_.emplace(std::move(clients), std::move(session_clients));
}

// Lists the clients by name, each with the sessions the turn has cited for it; a client with none
// is still listed, with an empty list. `citations()` takes the mutex itself, so it is called
// before the lock below.
Result<std::vector<domain::assistant::grounding::ClientRecords>> TurnSources::client_records() const {
  TRY_VOID(check());
  std::set<std::string> sessions;
  for (const auto& citation : citations())
    if (!citation.session_id.empty()) sessions.insert(citation.session_id);
  {
    std::lock_guard lock(mutex_);
    // The kept set is used only if it covers every cited session. With sessions a and b cited and
    // only a kept, both are looked up in the vault instead. This test is also what makes the `at`
    // call below unable to throw.
    if (kept_clients_ &&
        std::ranges::all_of(sessions, [&](const auto& id) { return kept_clients_->second.contains(id); })) {
      std::map<std::string, std::vector<std::string>> by_client;
      for (const auto& session_id : sessions) by_client[kept_clients_->second.at(session_id)].push_back(session_id);
      std::vector<domain::assistant::grounding::ClientRecords> out;
      out.reserve(kept_clients_->first.size());
      for (const auto& [id, name] : kept_clients_->first) {
        auto found = by_client.find(id);
        out.push_back({name, found == by_client.end() ? std::vector<std::string>{} : found->second});
      }
      return out;
    }
  }
  std::map<std::string, std::vector<std::string>> by_client;
  for (const auto& session_id : sessions) {
    // A session that can no longer be read is held to the names its records show.
    if (auto session = vault::sessions::get_session(*vault_, session_id))
      by_client[session->client_id].push_back(session_id);
  }
  const auto listed = TRY(vault::clients::list_clients(*vault_));
  std::vector<domain::assistant::grounding::ClientRecords> out;
  out.reserve(listed.clients.size());
  for (const auto& client : listed.clients) {
    auto found = by_client.find(client.id);
    out.push_back({client.name, found == by_client.end() ? std::vector<std::string>{} : found->second});
  }
  return out;
}

}  // namespace talvorin::services::assistant::grounding
