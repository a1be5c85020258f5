/*
 * Turns a client's records into the material for a brief, and later sorts and checks the model's
 * answer against it. Source ids tie the two halves together: gathering files the note's ids under
 * last_time_ids or agreed_ids, and arrange_answer reads those lists to choose a heading for each
 * block. The context is filled in order: gathering first, then include_recent_mentions if a search
 * found something, then brief_prompt, which names the headings collected by then. validate_prepare
 * comes last and refuses an answer that is too long or lacks support.
 */
#include "services/assistant/drafting/prepare_workflow.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "domain/errors/assistant_draft_error.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "services/assistant/grounding/note_evidence.hpp"
#include "vault/assistant/fingerprint.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace dg = domain::assistant::grounding;
using domain::AssistantDraftError;

// These are both the headings of the brief and the labels stated_group looks for, so a change here
// alters prompt, matching and stored answer together.
constexpr std::string_view kLastTime = "Last time";
constexpr std::string_view kAgreed = "Agreed";
constexpr std::string_view kRecentMentions = "Recent mentions";

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the opening words of the first section that counts as themed, by key or by title; later
// themed sections are not looked at. Titles are trimmed and lowered first, while keys must match
// exactly, case included.
std::optional<std::string> mentions_query(const std::vector<dg::NoteSection>& sections) {
  for (const auto& section : sections) {
    const auto& key = section.section_key;
    const std::string title = domain::to_lower(domain::trim(section.section_title));
    const bool themed = key == "themes" || key == "overview" || key == "keyThemes" || key == "subjective" ||
                        title == "themes" || title == "overview" || title == "key themes" || title == "subjective";
    if (!themed) continue;
    std::string query;
    std::size_t words = 0;
    std::string_view rest = section.section_text;
    // At most 12 words, joined by one space whatever white space lay between them: "poor\n\n
    // sleep" gives "poor sleep". A shorter section ends the loop early at the empty check.
    while (words < 12) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      if (!query.empty()) query += ' ';
      query += rest.substr(0, end);
      rest.remove_prefix(end);
      ++words;
    }
    return std::string(domain::first_chars(query, 200));
  }
  return std::nullopt;
}

// The label a block opens with ("Agreed:", "**Last time**:"), when its sources bear it out.
std::optional<std::string_view> stated_group(const da::AssistantAnswerBlock& block, const PrepareContext& context) {
  std::string_view text = block.text;
  if (text.starts_with("- ")) text.remove_prefix(2);
  while (text.starts_with('*')) text.remove_prefix(1);
  const std::string lower = domain::to_lower(text);
  for (const auto label : {kLastTime, kAgreed, kRecentMentions}) {
    const std::string wanted = domain::to_lower(label);
    if (!lower.starts_with(wanted)) continue;
    // Closing bold marks may stand between label and colon. "- **Agreed**: walk daily" has been
    // cut to "agreed**: walk daily"; at goes from 6 to 8, finds the colon and the label matches.
    // "Agreed steps:" has a space at 6 and does not.
    std::size_t at = wanted.size();
    while (at < lower.size() && lower[at] == '*') ++at;
    if (at >= lower.size() || lower[at] != ':') continue;
    const auto& ids = block.source_ids;
    // One fitting source is enough for a stated label, while an unlabelled block needs all its
    // sources to fit. For "Recent mentions" a fitting source is one in neither list.
    const bool borne_out =
        label == kLastTime
            ? std::ranges::any_of(ids, [&](const auto& id) { return contains(context.last_time_ids, id); })
        : label == kAgreed ? std::ranges::any_of(ids, [&](const auto& id) { return contains(context.agreed_ids, id); })
                           : std::ranges::any_of(ids, [&](const auto& id) {
                               return !contains(context.last_time_ids, id) && !contains(context.agreed_ids, id);
                             });
    if (borne_out) return label;
  }
  return std::nullopt;
}

}  // namespace

// Binary search over character boundaries for the longest prefix that fits together with the
// marker. It relies on the token count not falling as the text grows.
Result<std::string> shorten_to_budget(std::string_view text, std::size_t budget, const dg::TokenCounter& count) {
  if (TRY(count(text)) <= budget) return std::string(text);
  const std::string_view marker = dg::kShorteningMarker;
  if (TRY(count(marker)) > budget) return std::string();
  const auto bounds = dg::character_cut_points(text);
  std::size_t low = 0, high = bounds.size() - 1;  // indices into the boundaries
  while (low < high) {
    // Rounded up so that the loop ends: at low 3 and high 4 this tries 4, and either branch closes
    // the gap. Rounding down would try 3 again and again.
    const std::size_t mid = (low + high + 1) / 2;
    const std::string candidate = std::string(text.substr(0, bounds[mid])) + std::string(marker);
    if (TRY(count(candidate)) <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return std::string(text.substr(0, bounds[low])) + std::string(marker);
}

void PrepareContext::include_recent_mentions(da::ToolResultRecord result) {
  tool_results.push_back(std::move(result));
  headings.emplace_back(kRecentMentions);
}

void PrepareContext::arrange_answer(da::AssistantFinalAnswer& answer) const {
  std::vector<da::AssistantAnswerBlock> groups[3];
  for (auto& block : answer.blocks) {
    auto group = stated_group(block, *this);
    if (!group) {
      const auto all_in = [&](const std::vector<std::string>& ids) {
        return !ids.empty() && std::ranges::all_of(block.source_ids, [&](const auto& id) { return contains(ids, id); });
      };
      // With S1 in last_time_ids and S3 in agreed_ids, an unlabelled block citing both fails each
      // all_in test and goes under "Recent mentions"; citing S3 alone puts it under "Agreed".
      if (block.source_ids.empty() || all_in(agreed_ids)) {
        group = kAgreed;
      } else if (all_in(last_time_ids)) {
        group = kLastTime;
      } else {
        group = kRecentMentions;
      }
    }
    // These numbers must follow the order of names below.
    const std::size_t index = *group == kLastTime ? 0 : *group == kAgreed ? 1 : 2;
    groups[index].push_back(std::move(block));
  }
  answer.blocks.clear();
  const std::string_view names[3] = {kLastTime, kAgreed, kRecentMentions};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < groups[i].size(); ++j) {
      // Only a group's first block is headed, so a saved brief always reads back the same.
      if (j == 0) {
        groups[i][j].heading = std::string(names[i]);
      } else {
        groups[i][j].heading.reset();
      }
      answer.blocks.push_back(std::move(groups[i][j]));
    }
  }
}

Result<PrepareContext> gather_prepare_sources(vault::Vault& vault, std::string_view client_id,
                                              grounding::TurnSources& turn, const dg::TokenCounter& count) {
  PrepareContext context;
  // Taken before the first read, so that a change during gathering shows in the comparison at the
  // end.
  context.fingerprint = TRY(vault::assistant::preparation_fingerprint(vault, client_id));
  const auto client = TRY(vault::clients::get_client(vault, client_id));
  context.client_name = client.name;

  // Newest first, none archived.
  const auto sessions = TRY(vault::sessions::list_client_sessions(vault, client.id));
  std::optional<domain::notes::NoteVersion> note;
  const domain::session::SessionRecord* from = nullptr;
  for (const auto& session : sessions) {
    const auto versions = TRY(vault::notes::versions::list_note_versions(vault, session.id));
    // Counts sessions looked at, with or without a note: if the two newest have no versions and
    // the third supplies the note, the step says "Read 1 note across 3 sessions".
    ++context.sessions_read;
    if (versions.empty()) continue;
    auto latest = grounding::latest_note(vault, session.id, turn);
    if (!latest) {
      // A session without the needed consent is passed over for an older one; any other error ends
      // the gathering.
      if (latest.error().code() == WorkspaceErrorCode::ConsentRequired) continue;
      return std::unexpected(latest.error());
    }
    note = std::move(*latest);
    from = &session;
    break;
  }
  if (!note) return domain::fail(AssistantDraftError::NoFinalisedNote);
  context.notes_read = 1;

  auto sections = TRY(dg::note_sections(note->format, note->document, da::AssistantDraftKind::GpUpdate));
  // Blank sections go first, since the bundle's citation count is compared below with the number
  // of sections to tell whether something was left out.
  std::erase_if(sections, [](const auto& s) { return domain::trim(s.section_text).empty(); });

  const std::int64_t version = note->info.version;
  const std::string label =
      client.name + " \u00B7 " + from->date + " \u00B7 finalised note v" + std::to_string(version);
  const std::string note_source = TRY(turn.source_id());
  const std::string identity = "session_id=" + from->id + " note_version=" + std::to_string(version);
  std::string bundle_text = identity;
  const auto bundle = TRY(grounding::append_note_bundle(bundle_text, turn, {from->id, label, version}, sections,
                                                        kPrepareNoteBudget, dg::prepare_evidence(label, count)));
  // The bundle's own scope lines add nothing to the identity line.
  if (bundle_text.starts_with(identity + "\n[")) {
    const auto blank = bundle_text.find("\n\n", identity.size());
    if (blank != std::string::npos) bundle_text = identity + "\n" + bundle_text.substr(blank + 2);
  }
  context.tool_results.push_back(
      {"prepare_note", note_source, label, bundle_text, bundle.citations.size() < sections.size()});
  context.headings.emplace_back(kLastTime);
  if (bundle.citation) context.last_time_ids.push_back(bundle.citation->source_id);
  for (const auto& citation : bundle.citations) context.last_time_ids.push_back(citation.source_id);

  std::size_t agreed_count = 0;
  for (const auto& section : sections) agreed_count += section.follow_up ? 1 : 0;
  // The budget is split evenly and an unused share is not passed on: four follow-ups get 375
  // tokens each. The inner max avoids dividing by zero when there are none, and the outer one
  // keeps a share from reaching 0.
  const std::size_t budget = std::max<std::size_t>(1, kAgreedBudget / std::max<std::size_t>(1, agreed_count));
  for (const auto& section : sections) {
    if (!section.follow_up) continue;
    const std::string kept = TRY(shorten_to_budget(section.section_text, budget, count));
    if (domain::trim(kept).empty()) continue;
    da::AssistantCitation citation;
    citation.label = label + " \u00B7 " + section.section_title;
    citation.session_id = from->id;
    citation.part = "summary";
    citation.section_key = section.section_key;
    citation.note_version = version;
    // The shortened text is what gets registered, so the evidence holds just what the model is
    // given.
    const auto registered = TRY(turn.evidence(std::move(citation), kept));
    context.agreed_ids.push_back(registered.source_id);
    context.tool_results.push_back({"prepare_" + section.section_key, registered.source_id,
                                    label + " \u00B7 agreed follow-up \u00B7 " + section.section_title, kept,
                                    kept != section.section_text});
  }
  if (!context.agreed_ids.empty()) context.headings.emplace_back(kAgreed);
  context.mentions_query = mentions_query(sections);

  // A brief gathered from records in two different states is refused here, before any generation.
  if (TRY(vault::assistant::preparation_fingerprint(vault, client_id)) != context.fingerprint) {
    return domain::fail(AssistantDraftError::RecordsChanged);
  }
  return context;
}

// Call this after the search step: it lists the headings present at the time, joined as "Last
// time; Agreed".
std::string brief_prompt(const std::vector<std::string>& headings) {
  std::string joined;
  for (const auto& heading : headings) {
    if (!joined.empty()) joined += "; ";
    joined += heading;
  }
  return "Prepare a brief for the therapist's next session with the client identified in the gathered sources. The "
         "brief is for the therapist, not the client: refer to the client in the third person and never use you, your, "
         "yours, yourself or yourselves in a bullet or paragraph, even when a supplied note is written in the client's "
         "voice. Report routine client-voiced statements in reported speech: \"You planned to practice\u2026\" becomes "
         "\"The client planned to practice\u2026\"; \"Your goal was\u2026\" becomes \"The client's goal was\u2026\". "
         "For this brief, report agreements in the third person rather than quoting them. Do not quote "
         "client-addressed "
         "note wording unless the exact words are clinically necessary, and do not repeat a heading inside a bullet. "
         "Use "
         "submit_grounded_answer with kind=sourced and concise bullet parts (source_ids then text), synthesizing "
         "rather "
         "than copying whole sections. Aim for 150\u2013250 words total. Native code supplies these supported "
         "headings: " +
         joined +
         ". Cite every bullet. Preserve attribution, frequency and uncertainty; invent no facts or agreements.";
}

std::string read_step(const PrepareContext& context) {
  return "Read " + std::to_string(context.notes_read) + (context.notes_read == 1 ? " note" : " notes") + " across " +
         std::to_string(context.sessions_read) + (context.sessions_read == 1 ? " session" : " sessions");
}

Status validate_prepare(const da::AssistantFinalAnswer& answer, const std::vector<da::AssistantCitation>& citations) {
  // Exactly 500 words still pass. The prompt asks for 150 to 250, so the limit leaves room for a
  // longer answer.
  if (word_count(da::answer_text(answer.blocks)) > kBriefWordLimit) {
    return domain::fail(AssistantDraftError::PreparationTooLong);
  }
  if (citations.empty()) return domain::fail(AssistantDraftError::PreparationUnsupported);
  for (const auto& block : answer.blocks) {
    if (block.source_ids.empty()) return domain::fail(AssistantDraftError::PreparationUnsupported);
    for (const auto& id : block.source_ids) {
      // One id without a matching citation refuses the whole answer, not just its block.
      if (std::ranges::none_of(citations, [&](const auto& c) { return c.source_id == id; })) {
        return domain::fail(AssistantDraftError::PreparationUnsupported);
      }
    }
  }
  return {};
}

}  // namespace talvorin::services::assistant::drafting
