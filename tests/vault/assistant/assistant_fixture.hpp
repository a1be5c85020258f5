// Real audited vaults for the assistant store: one client with consented sessions, and the
// messages, citations and evidence of saved answers built the way the engine builds them.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "domain/assistant/message_view.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/chats.hpp"

namespace talvorin::vault::testing {

namespace asst = domain::assistant;

// These ids are fixed literals because the helpers splice them straight into SQL text.
inline constexpr const char* kS1 = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kS2 = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kChat = "33333333-3333-4333-8333-333333333333";

class AssistantStoreTest : public TranscriptsTest {
 protected:
  // The inner query feeds the kinds by seq, and coalesce turns the NULL that group_concat gives
  // for no rows into an empty string, so a test can compare with "" when nothing was logged.
  std::string kinds() {
    return text(
        "SELECT coalesce(group_concat(kind, ','),'') FROM (SELECT kind FROM audit_events WHERE kind LIKE "
        "'assistant%' ORDER BY seq)");
  }
  std::int64_t revision(const std::string& session) {
    return count("SELECT revision FROM sessions WHERE id='" + session + "'");
  }
  // The revision is read when this is called. Build the value just before using it, because one
  // kept across a change to the session's revision no longer matches the row.
  asst::AssistantSourceVersion current(const std::string& session, bool transcript = true) {
    return {session, revision(session), transcript};
  }
  // The sequence is padded to twelve digits, so 7 ends in 000000000007. The id is 36 characters,
  // which fits the buffer with its terminator.
  static std::string message_id(std::uint32_t seq) {
    char id[40];
    std::snprintf(id, sizeof id, "44444444-4444-4444-8444-%012u", seq);
    return id;
  }
  // The id comes from seq alone, so messages with the same seq in two chats get the same id.
  asst::AssistantMessageView question(std::uint32_t seq, std::string text, const std::string& chat = kChat) {
    asst::AssistantMessageView m;
    m.id = message_id(seq);
    m.chat_id = chat;
    m.seq = seq;
    m.role = asst::AssistantRole::User;
    m.text = std::move(text);
    m.created_at = "2026-03-01T10:00:00+00:00";
    return m;
  }
  // An answer citing `citation` with `evidence` saved under its source id.
  asst::AssistantMessageView answer(std::uint32_t seq, asst::AssistantCitation citation, const std::string& evidence,
                                    std::vector<asst::AssistantSourceVersion> sources,
                                    const std::string& chat = kChat) {
    // Starting from a question gives the answer its id, chat and time; the role is then replaced.
    asst::AssistantMessageView m = question(seq, "Answer", chat);
    m.role = asst::AssistantRole::Assistant;
    // The hash must be set before the citation is copied into the targets and moved into the
    // message, so that both carry it.
    citation.evidence_hash = asst::evidence_identity_hash(citation, evidence).value();
    asst::AssistantProvenance p;
    p.evidence.push_back({citation.source_id, evidence});
    p.citation_targets.push_back(citation);
    m.citations.push_back(std::move(citation));
    m.provenance = std::move(p);
    m.sources = std::move(sources);
    return m;
  }
  // evidence_hash is left unset here; answer() fills it once the evidence text is known.
  static asst::AssistantCitation note_citation(const std::string& session, std::string source = "S1") {
    asst::AssistantCitation c;
    c.source_id = std::move(source);
    c.label = "Plan";
    c.session_id = session;
    c.part = "note";
    c.section_key = "plan";
    c.note_version = 1;
    return c;
  }
  // The close generation is read at the call, so this helper always writes with the current one.
  Status write(const asst::AssistantMessageView& m, std::stop_token cancel = {}) {
    return assistant::write_assistant_message(*vault_, m, std::nullopt, vault_->close_generation(), cancel);
  }
  void new_chat(const std::string& id = kChat) {
    ASSERT_TRUE(assistant::create_assistant_chat(*vault_, id, "New conversation").has_value());
  }
};

}  // namespace talvorin::vault::testing
