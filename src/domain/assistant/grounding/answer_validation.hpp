// The acceptance of a grounded answer: every block may only use the sources the turn's evidence
// and citations allow, prose may not carry markup, inline tags, control characters or address
// the reader, and every figure of its prose must be held by the evidence it cites. The accepted
// answer's quotation headings and the citations it uses. Pure apart from the diagnostic lines.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/source_permissions.hpp"
#include "domain/assistant/grounding/anchors.hpp"
#include "domain/assistant/grounding/answer_record.hpp"
#include "domain/assistant/grounding/term_support.hpp"

namespace talvorin::domain::assistant::grounding {

namespace da = domain::assistant;

inline constexpr std::size_t kAnswerArgumentBytes = 16'384;

struct AnswerFlags {
  // "acknowledged" reads "I'm ready when you are." and plain text beside a fixed reply is kept.
  bool ready_acknowledgement = false;
  // Prose may address its reader (documents written for the client).
  bool skip_audience_check = false;
  // The workspace's clients and their sessions: a sentence naming one cites that client's records.
  std::vector<ClientRecords> clients;
  // The clinician's question: its words may stand where prose says the records lack them.
  std::string question;
  // How the workspace writes a slashed date, from the desktop's locale for dates.
  DateOrder date_order = DateOrder::DayFirst;
};

Result<da::AssistantFinalAnswer> validate_response(std::string_view raw_text, const da::ToolCallRecord& call,
                                                   std::span<const da::AssistantEvidence> evidence,
                                                   std::span<const da::AssistantCitation> citations, AnswerFlags flags);

Result<std::vector<da::AssistantAnswerBlock>> materialize(std::span<const AnswerBlock> blocks,
                                                          std::span<const da::AssistantEvidence> evidence,
                                                          std::span<const da::AssistantCitation> citations,
                                                          bool skip_audience_check,
                                                          std::span<const ClientRecords> clients = {},
                                                          std::string_view question = {},
                                                          DateOrder date_order = DateOrder::DayFirst);

da::AssistantSourcePermissions source_permissions(std::span<const da::AssistantEvidence> evidence,
                                                  std::span<const da::AssistantCitation> citations);

Result<TranscriptExcerpt> transcript_excerpt(std::string_view evidence_text);

bool addresses_reader(std::string_view text);

// The one cited, prose-permitted source whose text itself addresses the reader, which a prose
// block may therefore copy word for word.
std::optional<da::AssistantEvidence> literal_reader_copy_source(std::span<const std::string> source_ids,
                                                                std::span<const da::AssistantEvidence> evidence,
                                                                std::span<const da::AssistantCitation> citations);

// Quotation headings from the citations' labels.
Status label_quotations(da::AssistantFinalAnswer& answer, std::span<const da::AssistantCitation> citations);

// Copies of the citations the answer's blocks name, in the citation list's order.
std::vector<da::AssistantCitation> answer_citations(const da::AssistantFinalAnswer& answer,
                                                    std::span<const da::AssistantCitation> citations);

}  // namespace talvorin::domain::assistant::grounding
