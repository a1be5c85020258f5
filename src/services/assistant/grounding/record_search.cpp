// The search_records tool over the executor's own search service.
#include <algorithm>
#include <random>

#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/knowledge/knowledge_records.hpp"
#include "domain/search/search_query.hpp"
#include "domain/unicode_text.hpp"
#include "domain/uuid.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "vault/clients/clients.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

using SearchJson = nlohmann::ordered_json;

constexpr std::size_t kDefaultSearchLimit = 5;
// Limits the joined hits, counted with byte_measure. The lexical-only line is put in front later
// and is not part of this count.
constexpr std::size_t kSearchEvidenceBytes = 23'872;
constexpr std::string_view kSearchDot = " \u00B7 ";
constexpr std::string_view kLexicalOnly = "Semantic retrieval was unavailable. These are lexical results only.\n";

// A stopped turn and an expired time limit both end in this error.
WorkspaceError search_stopped() {
  return WorkspaceError::cancelled("The record search stopped. Try a narrower question.");
}

std::string random_request_id() {
  domain::Uuid id;
  std::random_device device;
  for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(device());
  // Bytes 6 and 8 carry the UUID version and variant, here version 4. The masks keep the other
  // bits random: 0xB7 becomes 0x47 in byte 6, and 0xE5 becomes 0xA5 in byte 8.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id.to_string();
}

// A missing key and a value that is not a string both give empty text, so callers cannot tell them
// apart.
std::string optional_text(const SearchJson& value, std::string_view key) {
  auto it = value.find(std::string(key));
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The citation of one hit, by where its text came from.
da::AssistantCitation hit_citation(const SearchJson& match, std::string label, std::string session_id) {
  da::AssistantCitation citation;
  citation.label = std::move(label);
  citation.session_id = std::move(session_id);
  const SearchJson& source = match.at("source");
  const std::string kind = optional_text(source, "kind");
  if (kind == "transcript") {
    citation.part = "transcript";
    const auto& ids = source.at("lineIds");
    // A hit may span several transcript lines; the citation points to the first.
    if (ids.is_array() && !ids.empty() && ids[0].is_string()) citation.line_id = ids[0].get<std::string>();
  } else if (kind == "note_section" || kind == "note_document") {
    citation.part = "summary";
    // A whole-document hit is cited by note version alone, without a section key.
    if (kind == "note_section") citation.section_key = optional_text(source, "sectionKey");
    if (auto v = source.find("noteVersion"); v != source.end() && v->is_number_integer())
      citation.note_version = v->get<std::int64_t>();
  } else {
    citation.part = "note";
  }
  if (auto start = match.find("startSeconds"); start != match.end() && start->is_number())
    citation.start_seconds = start->get<double>();
  return citation;
}

// The excerpt may be an object with a text field or a bare string. Transcript hits are rendered
// with their speaker, and a missing or unrecognised role counts as Unknown.
std::string hit_text(const SearchJson& match) {
  const SearchJson& excerpt = match.at("excerpt");
  std::string text = excerpt.is_object() ? optional_text(excerpt, "text") : excerpt.get<std::string>();
  if (optional_text(match.at("source"), "kind") != "transcript") return text;
  std::optional<std::string> name;
  if (auto n = match.find("speakerName"); n != match.end() && n->is_string()) name = n->get<std::string>();
  const auto role = dg::excerpt_role_from(optional_text(match, "speakerRole")).value_or(dg::ExcerptRole::Unknown);
  return dg::render_transcript_excerpt(name, role, text);
}

}  // namespace

ToolExecutor ToolExecutor::with_search(std::shared_ptr<vault::Vault> vault,
                                       std::shared_ptr<knowledge::KnowledgeService> knowledge,
                                       std::shared_ptr<SearchTimer> timer) {
  // The executor takes its copy of the vault pointer before the next line moves it into the search
  // service, so these two lines cannot change places.
  ToolExecutor executor(vault);
  executor.search_ = std::make_shared<knowledge::SearchService>(std::move(vault), std::move(knowledge));
  executor.timer_ = std::move(timer);
  return executor;
}

// Checks the call, runs the search under a time limit, then turns hits into evidence until the
// limit on hits is reached. `chronological` changes both the order of sessions and which
// transcript hits are used.
Result<da::ToolResultRecord> ToolExecutor::search_ordered(const std::string& call_id, const std::string& source_id,
                                                          const dg::AssistantToolCall& call, TurnSources& turn,
                                                          bool chronological) const {
  if (auto valid = call.validate(); !valid) return std::unexpected(WorkspaceError::validation(valid.error()));
  const auto* search = std::get_if<dg::SearchRecordsCall>(&call.call);
  if (!search) return std::unexpected(WorkspaceError::validation("Choose a declared record search."));
  if (!search_) return std::unexpected(WorkspaceError::validation("Record search is unavailable."));
  domain::search::SearchConstraints constraints;
  if (search->client_id) {
    auto client = domain::Uuid::parse(*search->client_id);
    // The original string, not the parsed id, goes to get_client later, so one containing blanks
    // is refused even if it parses.
    if (!client || search->client_id->find_first_of(" \t\n") != std::string::npos)
      return std::unexpected(WorkspaceError::validation("Choose a client."));
    constraints.client_id = *client;
  }
  if (search->date_from) {
    constraints.date_from = domain::knowledge::parse_date(*search->date_from);
    if (!constraints.date_from) return std::unexpected(WorkspaceError::validation("Choose supported dates."));
  }
  if (search->date_to) {
    auto last = domain::knowledge::parse_date(*search->date_to);
    if (!last) return std::unexpected(WorkspaceError::validation("Choose supported dates."));
    // The caller's last day is included, so the bound is passed on as the day after: 2024-02-29
    // becomes 2024-03-01.
    const domain::knowledge::Date next{std::chrono::sys_days(*last) + std::chrono::days(1)};
    if (!next.ok()) return std::unexpected(WorkspaceError::validation("Choose supported dates."));
    constraints.date_to = next;
  }
  if (search->client_id) {
    TRY_VOID(turn.check());
    // The client itself is not used; the lookup is there so that its error ends the call before
    // any search runs.
    TRY(vault::clients::get_client(*vault_, *search->client_id));
  }
  const std::string request_id = random_request_id();
  // Starts as the stopped error, which remains if the stop arrives before the search is begun.
  Result<SearchJson> response = std::unexpected(search_stopped());
  bool stopped = false;
  {
    // A stop of the turn or the time limit passing invalidates the executor's search, which
    // then ends at once.
    std::stop_source stop;
    // Copies of a stop_source share one state, so the turn and the timer trigger the same stop. If
    // the turn has already stopped, this callback fires here and the next one fires as soon as it
    // is registered.
    std::stop_callback on_turn_stop(turn.stop_token(), [stop]() mutable { stop.request_stop(); });
    std::stop_callback on_stop(stop.get_token(), [search_service = search_] { search_service->invalidate(); });
    {
      // The timer's handle lives in the inner block, so it is gone before `stopped` is read.
      const auto limit = timer_->arm(kSearchTimeLimit, [stop]() mutable { stop.request_stop(); });
      if (!stop.stop_requested()) response = search_->scoped_search({search->query, request_id, {}}, constraints);
    }
    stopped = stop.stop_requested();
  }
  // A stop outranks the response, even a successful one, because the search was invalidated and
  // its result may be cut short.
  if (stopped) {
    search_->release_workspace();
    return std::unexpected(search_stopped());
  }
  if (!response) {
    search_->release_workspace();
    return std::unexpected(response.error());
  }
  TRY_VOID(turn.check());
  // The pointers refer into `response`, which must not be changed or moved while the pairs are in
  // use.
  std::vector<std::pair<std::string, const SearchJson*>> pairs;
  for (const auto& client : response->at("groups"))
    for (const auto& group : client.at("sessions")) pairs.emplace_back(optional_text(client, "clientName"), &group);
  if (chronological)
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      // Newest first: 2024-05-02 comes before 2024-04-30. Dates are compared as text, which
      // matches time order for year-month-day strings. Equal dates fall back to the session id,
      // descending, so the order does not depend on the search's ranking.
      const std::string da = optional_text(*a.second, "encounterDate");
      const std::string db = optional_text(*b.second, "encounterDate");
      if (da != db) return da > db;
      return optional_text(*a.second, "sessionId") > optional_text(*b.second, "sessionId");
    });
  // Counts hits and not sessions, so one session with many matches can use it up.
  const std::size_t limit = search->limit.value_or(kDefaultSearchLimit);
  std::vector<std::string> shown;
  std::string running;
  const dg::Measure bytes = dg::byte_measure();
  for (const auto& [client_name, group] : pairs) {
    if (shown.size() >= limit) break;
    const auto session = TRY(vault::sessions::get_session(*vault_, optional_text(*group, "sessionId")));
    for (const auto& match : group->at("matches")) {
      if (shown.size() >= limit) break;
      const bool transcript = optional_text(match.at("source"), "kind") == "transcript";
      // In the chronological form, transcript hits marked with an unknown speaker are passed over
      // and do not count towards the limit.
      if (chronological && transcript && optional_text(match, "speakerRole") == "unknown") continue;
      // Bound before the text is added, so evidence is not taken from a session whose revision the
      // turn has not accepted.
      TRY_VOID(turn.bind_snapshot(session.id, session.revision, transcript));
      const std::string label = client_name + std::string(kSearchDot) + optional_text(*group, "encounterDate") +
                                std::string(kSearchDot) + optional_text(match, "kind");
      const std::size_t before = running.size();
      auto appended = TRY(append_evidence(running, turn, hit_citation(match, label, session.id), hit_text(match),
                                          kSearchEvidenceBytes, bytes));
      if (!appended) continue;
      // What append_evidence added starts at `before`; it is cut out and trimmed as one hit.
      shown.push_back(std::string(domain::trim(std::string_view(running).substr(before))));
      // The text is rebuilt from the trimmed hits with one blank line between them, so the next
      // hit is measured against exactly what will be returned: hits A and B give "A\n\nB".
      running.clear();
      for (const auto& hit : shown) running += (running.empty() ? "" : "\n\n") + hit;
    }
  }
  // Checked after the evidence is gathered, so a change to the records while the loop ran discards
  // the result instead of returning stale text.
  if (!TRY(search_->is_current({request_id})))
    return std::unexpected(
        WorkspaceError::conflict("The source records changed. Start a new conversation with the current records."));
  std::string content = shown.empty() ? std::string("No records matched this query.") : running;
  // The notice is added even when nothing matched, so an empty result also says that semantic
  // retrieval was missing.
  if (optional_text(*response, "phase") == "unavailable") content = std::string(kLexicalOnly) + content;
  return bounded_result(call_id, source_id,
                        "Searched local records" + std::string(kSearchDot) + std::to_string(shown.size()) + " results",
                        std::move(content));
}

}  // namespace talvorin::services::assistant::grounding
