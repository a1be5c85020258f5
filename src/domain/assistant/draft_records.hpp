// The client documents the assistant drafts: their kinds, the recipient block with its check,
// the list row and the full record. Plain values; the kind has a JSON form and a stored form,
// each accepted only where it belongs. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/provenance.hpp"
#include "domain/assistant/record_json.hpp"
#include "domain/notes/editor_node.hpp"

namespace talvorin::domain::assistant {

enum class AssistantDraftKind { GpUpdate, Referral, SessionSummary, BetweenSessionSheet };

std::string_view json_word(AssistantDraftKind kind);    // "gpUpdate", ...
std::string_view stored_word(AssistantDraftKind kind);  // "gp_update", ...
// The document title a draft of this kind carries, "GP update letter", ...
std::string_view document_title(AssistantDraftKind kind);
std::optional<AssistantDraftKind> parse_draft_kind_json(std::string_view word);
// Exactly the four stored words; nothing for any other text.
std::optional<AssistantDraftKind> parse_draft_kind(std::string_view word);
Decoded<AssistantDraftKind> draft_kind_from_json(const Json& value);

inline constexpr std::size_t kRecipientNameLimit = 200;
inline constexpr std::size_t kRecipientOrganizationLimit = 200;
inline constexpr std::size_t kRecipientAddressLimit = 1000;

struct RecipientFields {
  std::string name;
  std::string organization;
  std::string address;  // may span lines

  // Name, organisation, address in that order: length in scalar values, then no control
  // character (tab and line feed allowed in the address). One sentence for every refusal.
  Status validate() const;

  friend bool operator==(const RecipientFields&, const RecipientFields&) = default;
};

void write_json(JsonWriter& out, const RecipientFields& recipient);
Decoded<RecipientFields> recipient_from_json(const Json& value);

struct AssistantDraftSummary {
  std::string id;
  AssistantDraftKind kind = AssistantDraftKind::GpUpdate;
  std::string session_id;
  std::string client_name;
  std::string session_date;
  std::string recipient_name;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AssistantDraftSummary&, const AssistantDraftSummary&) = default;
};

struct AssistantDraftRecord {
  std::optional<AssistantProvenance> provenance;
  std::string id;
  AssistantDraftKind kind = AssistantDraftKind::GpUpdate;
  std::string session_id;
  std::uint32_t source_note_version = 1;
  RecipientFields recipient;
  notes::summary::EditorNode document;
  std::vector<AssistantCitation> citations;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AssistantDraftRecord&, const AssistantDraftRecord&) = default;
};

void write_json(JsonWriter& out, const AssistantDraftSummary& summary);
void write_json(JsonWriter& out, const AssistantDraftRecord& draft);
std::string to_json(const AssistantDraftSummary& summary);
std::string to_json(const AssistantDraftRecord& draft);

}  // namespace talvorin::domain::assistant
