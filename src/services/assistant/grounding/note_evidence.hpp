// Finalised notes as evidence: loading a note version while pinning its session to the turn, and
// appending its sections to a running text, as plain entries (the read_session tool) or as a bundle whose header
// evidence covers all the sections shown. Vault reads on the caller's thread (the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/grounding/note_sections.hpp"
#include "domain/notes/note_records.hpp"
#include "services/assistant/grounding/turn_sources.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::services::assistant::grounding {

namespace dg = domain::assistant::grounding;

struct NoteDescriptor {
  std::string session_id;
  std::string note_title;
  std::optional<std::int64_t> note_version;
};

struct NoteBundle {
  std::optional<da::AssistantCitation> citation;
  std::vector<da::AssistantCitation> citations;
};

Result<domain::notes::NoteVersion> note_version(vault::Vault& vault, std::string_view session_id, std::int64_t version,
                                                TurnSources& turn);
Result<domain::notes::NoteVersion> latest_note(vault::Vault& vault, std::string_view session_id, TurnSources& turn);
// One evidence for the whole supplied excerpt (its body: each section's title and kept text),
// then one per section; nothing is registered unless the whole bundle fits.
Result<NoteBundle> append_note_bundle(std::string& running, TurnSources& turn, const NoteDescriptor& note,
                                      const std::vector<dg::NoteSection>& sections, std::size_t budget,
                                      const dg::Measure& measure);
Result<std::vector<da::AssistantCitation>> append_note_sections(std::string& running, TurnSources& turn,
                                                                const NoteDescriptor& note,
                                                                const std::vector<dg::NoteSection>& sections,
                                                                std::size_t budget);

}  // namespace talvorin::services::assistant::grounding
