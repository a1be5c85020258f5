/*
 * Builds the message list a model request is made of, measures it in tokens and trims it to the
 * ceilings. `assemble_chat_messages` sets the shape the rest relies on: the system message at
 * index 0, then attached context, replayed history and the current question with its records.
 * `bound_tool_results` shortens record text while it is still a list of results, whereas
 * `fit_chat_messages` works on assembled messages and drops whole exchanges. Both measure through
 * a `PromptCounter`, and a failed count ends them with its error.
 */
#include "services/assistant/prompt.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "domain/assistant/grounding/source_text.hpp"
#include "services/assistant/routing.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dg = domain::assistant::grounding;

WorkspaceError instructions_unavailable() {
  return WorkspaceError::internal("The assistant instructions are unavailable.");
}

// Start of every UTF-8 character, then the length.
std::vector<std::size_t> cut_positions(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are no place to cut: the bytes C3 A9 61
  // give 0, 2, 3. The result is never empty and starts at 0, and empty text gives just 0, which
  // the search in `bound_tool_results` depends on.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) cuts.push_back(i);
  if (cuts.empty() || cuts.back() != text.size()) cuts.push_back(text.size());
  if (cuts.front() != 0) cuts.insert(cuts.begin(), 0);
  return cuts;
}

// True only when the saved call's arguments are a JSON object with a string `kind` other than
// "sourced". Arguments that do not parse are reported as discarded instead of throwing, and lead
// to the full replay.
bool plain_replay(const da::AssistantMessageView& message) {
  if (!message.citations.empty() || !message.sources.empty() || !message.provenance ||
      !message.provenance->final_answer)
    return false;
  const auto parsed = nlohmann::json::parse(message.provenance->final_answer->call.arguments, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto kind = parsed.find("kind");
  return kind != parsed.end() && kind->is_string() && kind->get<std::string>() != "sourced";
}

void replay_assistant(std::vector<ChatMessagePayload>& out, const da::AssistantMessageView& message,
                      std::span<const da::AssistantCitation> citations) {
  if (plain_replay(message)) {
    out.push_back(ChatMessagePayload::text("assistant", message.text));
    return;
  }
  if (message.provenance) {
    for (const auto& round : message.provenance->tool_rounds) {
      std::vector<da::ToolCallRecord> picked;
      // Calls and results are matched by id and sent in the round's own order. An id without a
      // stored record is skipped.
      for (const auto& id : round.call_ids) {
        const auto found = std::ranges::find(message.tool_calls, id, &da::ToolCallRecord::id);
        if (found != message.tool_calls.end()) picked.push_back(*found);
      }
      out.push_back({"assistant", round.text, tool_call_values(picked), std::nullopt, false});
      for (const auto& id : round.call_ids) {
        const auto found = std::ranges::find(message.tool_results, id, &da::ToolResultRecord::call_id);
        if (found != message.tool_results.end()) out.push_back(tool_message(*found, citations));
      }
    }
  }
  // Results without any calls have no assistant message to answer, so they are replayed as a user
  // turn.
  if (!message.tool_results.empty() && message.tool_calls.empty())
    out.push_back(user_turn("", message.tool_results, citations));
  if (message.provenance && message.provenance->lookups_exhausted)
    out.push_back(ChatMessagePayload::text("user", std::string(kLookupBudgetNote)));
  if (message.provenance && message.provenance->final_answer) {
    const auto& answer = *message.provenance->final_answer;
    const std::array calls{answer.call};
    out.push_back({"assistant", answer.raw_text, tool_call_values(calls), std::nullopt, false});
    // The acknowledgement carries the id of the answer's call, so the replayed call is followed by
    // its tool reply like the lookups before it.
    out.push_back({"tool", std::string(kAcceptedAcknowledgement), std::nullopt, answer.call.id, false});
  } else {
    out.push_back(ChatMessagePayload::text("assistant", message.text));
  }
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The whole word list has to match: "hello there" passes, "hello there friend" does not.
bool record_free_phrase(const std::vector<std::string>& words) {
  static const std::set<std::vector<std::string>> kPhrases = {
      {"hi"},
      {"ok"},
      {"hey"},
      {"okay"},
      {"help"},
      {"hello"},
      {"thanks"},
      {"hello", "there"},
      {"hey", "there"},
      {"hi", "there"},
      {"thank", "you"},
      {"what", "is", "talvorin"},
      {"who", "are", "you"},
      {"hi", "who", "are", "you"},
      {"hello", "who", "are", "you"},
      {"how", "does", "talvorin", "work"},
      {"what", "is", "your", "name"},
      {"what", "can", "you", "do"},
      {"what", "are", "your", "capabilities"},
      {"tell", "me", "about", "talvorin"},
      {"what", "can", "you", "help", "me", "with"},
  };
  return kPhrases.contains(words);
}

}  // namespace

nlohmann::ordered_json ChatMessagePayload::to_json() const {
  nlohmann::ordered_json out;
  out["role"] = role;
  out["content"] = content;
  if (tool_calls) out["tool_calls"] = *tool_calls;
  if (tool_call_id) out["tool_call_id"] = *tool_call_id;
  return out;
}

nlohmann::json messages_json(std::span<const ChatMessagePayload> messages) {
  auto out = nlohmann::json::array();
  // Writing out and parsing again turns the ordered object into the plain JSON type that the array
  // holds.
  for (const auto& message : messages) out.push_back(nlohmann::json::parse(message.to_json().dump()));
  return out;
}

// Both functions hold a share of the tokenizer, so the counter may outlive the caller's pointer.
PromptCounter counter_of(std::shared_ptr<const language_model::LanguageModelTokenizer> tokenizer) {
  PromptCounter counter;
  // Rendered through the chat template the worker renders the request with, tools included.
  counter.chat = [tokenizer](std::span<const ChatMessagePayload> messages,
                             std::span<const nlohmann::json> tools) -> Result<std::size_t> {
    auto schemas = nlohmann::json::array();
    for (const auto& tool : tools) schemas.push_back(tool);
    auto rendered = messages_json(messages);
    // A part of a history measured on its own (a brief's chat opens with the assistant's brief) has no
    // question for the template to end on: it is measured behind an empty one, a few tokens over, which
    // errs on the side of the budget. A prompt the worker reads always holds its question.
    if (std::ranges::none_of(messages, [](const ChatMessagePayload& m) { return m.role == "user"; })) {
      const bool system_first = !messages.empty() && messages.front().role == "system";
      // The empty question goes behind a leading system message, or first when there is none:
      // system, assistant becomes system, user, assistant.
      rendered.insert(rendered.begin() + (system_first ? 1 : 0), nlohmann::json{{"role", "user"}, {"content", ""}});
    }
    return tokenizer->count_chat(rendered, schemas);
  };
  counter.text = [tokenizer](std::string_view text) { return tokenizer->count_text(text); };
  return counter;
}

// Gives the system text back only when both it and the tool list equal what one route produces for
// some pair of flags. Any other prompt, or one that does not open with a system message, gives an
// empty optional, while a failure to build a route's tools is returned as an error.
Result<std::optional<std::string>> shared_static_system(std::span<const ChatMessagePayload> messages,
                                                        std::span<const nlohmann::json> tools) {
  if (messages.empty() || messages.front().role != "system") return std::optional<std::string>{};
  const std::string& system = messages.front().content;
  constexpr std::array kOrder{ChatRoute::Greeting, ChatRoute::General, ChatRoute::WorkspaceAndGeneral,
                              ChatRoute::WorkspaceOnly, ChatRoute::Grounded};
  constexpr std::array<std::pair<bool, bool>, 4> kFlags{{{false, false}, {false, true}, {true, false}, {true, true}}};
  for (const auto route : kOrder) {
    std::string text = route_system(route);
    // The text is compared first, so tool lists are built only for a route whose text matches.
    if (text != system) continue;
    for (const auto& [search, cited] : kFlags) {
      const auto offered = TRY(route_tools(route, search, cited));
      if (std::ranges::equal(offered, tools)) return std::optional<std::string>{std::move(text)};
    }
  }
  return std::optional<std::string>{};
}

nlohmann::json tool_call_values(std::span<const da::ToolCallRecord> calls) {
  auto out = nlohmann::json::array();
  for (const auto& call : calls) {
    out.push_back(
        {{"function", {{"arguments", call.arguments}, {"name", call.name}}}, {"id", call.id}, {"type", "function"}});
  }
  return out;
}

ChatMessagePayload tool_message(const da::ToolResultRecord& result, std::span<const da::AssistantCitation> citations) {
  // A tag is shown only for a source among the citations, so the model is not offered one outside
  // them. A result tagged S3 and labelled Notes is headed "[S3] Notes" if cited, else "Notes".
  const bool cited = std::ranges::any_of(citations, [&](const auto& c) { return c.source_id == result.source_id; });
  const std::string header = cited ? "[" + result.source_id + "] " + result.label : result.label;
  return {"tool", dg::data_block(header, result.content), std::nullopt, result.call_id, false};
}

ChatMessagePayload user_turn(std::string_view question, std::span<const da::ToolResultRecord> results,
                             std::span<const da::AssistantCitation> citations) {
  // Records come first and the question last, behind the separator. With only one of the two
  // present, the separator is left out.
  std::string joined;
  for (const auto& result : results) {
    if (!joined.empty()) joined += "\n\n";
    joined += tool_message(result, citations).content;
  }
  if (joined.empty()) return ChatMessagePayload::text("user", std::string(question));
  if (question.empty()) return ChatMessagePayload::text("user", std::move(joined));
  return ChatMessagePayload::text("user", joined + std::string(kQuestionSeparator) + std::string(question));
}

std::vector<ChatMessagePayload> assemble_chat_messages(std::string_view system,
                                                       std::optional<std::string_view> attached,
                                                       std::span<const da::AssistantMessageView> history,
                                                       std::string_view question,
                                                       std::span<const da::ToolResultRecord> results,
                                                       std::span<const da::AssistantCitation> citations) {
  std::vector<ChatMessagePayload> out;
  // Added even when empty: `history_messages` erases the first element, and `fit_chat_messages`
  // starts its scans at index 1.
  out.push_back(ChatMessagePayload::text("system", std::string(system)));
  if (attached && !attached->empty()) out.push_back(ChatMessagePayload::text("user", std::string(*attached), true));
  for (const auto& message : history) {
    if (message.role == da::AssistantRole::User) {
      out.push_back(ChatMessagePayload::text("user", message.text));
    } else {
      replay_assistant(out, message, citations);
    }
  }
  if (!question.empty() || !results.empty()) {
    auto turn = user_turn(question, results, citations);
    // A turn with records is pinned so that trimming cannot drop it. A bare question is not
    // pinned, but trimming stops short of it while it is the last user message.
    turn.pinned = !results.empty();
    out.push_back(std::move(turn));
  }
  return out;
}

Status close_tool_budget(std::vector<ChatMessagePayload>& messages) {
  if (messages.empty() || messages.front().role != "system") return std::unexpected(instructions_unavailable());
  // The note becomes the last user message, so `fit_chat_messages` counts everything between the
  // system message and it as history unless it is pinned.
  messages.push_back(ChatMessagePayload::text("user", std::string(kLookupBudgetNote)));
  return {};
}

bool record_free_intro(std::string_view question, std::span<const da::AssistantMessageView> history,
                       bool has_attached_context) {
  if (has_attached_context) return false;
  // One earlier message that rests on records is enough to answer false, even for a plain
  // greeting.
  for (const auto& message : history)
    if (message.attached_context || !message.citations.empty() || !message.sources.empty()) return false;
  if (question.size() > 160) return false;
  std::string text(question);
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The curly apostrophe is replaced first so that the "what's" rule catches both forms. "What’s
  // your name, please?" becomes "what is your name, please?", and then the words what, is, your,
  // name, which match a phrase.
  text = replace_all(std::move(text), "\u2019", "'");
  text = replace_all(std::move(text), "whatis", "what is");
  text = replace_all(std::move(text), "what's", "what is");
  text = replace_all(std::move(text), "whats", "what is");
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() && word != "actually" && word != "exactly" && word != "please" && word != "really")
      words.push_back(word);
    word.clear();
  };
  for (const char c : text) {
    // Any other byte ends a word, including the bytes of non-ASCII letters.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (kept) {
      word += c;
    } else {
      flush();
    }
  }
  // The last word may have no separator behind it, so it is flushed here.
  flush();
  return record_free_phrase(words);
}

Status fit_chat_messages(std::vector<ChatMessagePayload>& messages, std::span<const nlohmann::json> tools,
                         const PromptCounter& count) {
  const auto last_user = [&] {
    for (std::size_t i = messages.size(); i-- > 0;)
      if (messages[i].role == "user") return i;
    return std::size_t{1};
  };
  const std::size_t c = last_user();
  // Old tool evidence is blanked before any exchange is dropped, and only if the whole prompt is
  // over its ceiling. Blanking keeps the messages in place, so the index `c` stays valid.
  if (TRY(count.chat(messages, tools)) > kPromptCeiling) {
    for (std::size_t i = 1; i < c && i < messages.size(); ++i)
      if (messages[i].role == "tool" && !messages[i].pinned) messages[i].content = std::string(kBlankedToolEvidence);
  }
  // Each pass either returns or erases at least one message, so the loop ends. Two limits must
  // hold together: the unpinned history measured alone, and the whole prompt with its tools. The
  // last user message is looked up again because erasing shifts the indexes.
  while (true) {
    const std::size_t l = last_user();
    std::vector<ChatMessagePayload> history;
    for (std::size_t i = 1; i < l && i < messages.size(); ++i)
      if (!messages[i].pinned) history.push_back(messages[i]);
    if (history.empty() || TRY(count.chat(history, {})) <= kHistoryCeiling) {
      if (TRY(count.chat(messages, tools)) <= kPromptCeiling) return {};
    }
    std::optional<std::size_t> v;
    for (std::size_t i = 1; i < l && i < messages.size(); ++i) {
      if (!messages[i].pinned) {
        v = i;
        break;
      }
    }
    if (!v) return std::unexpected(WorkspaceError::validation("Use a shorter message or remove attached context."));
    // The cut runs to the next user or pinned message, so a question leaves with its answer and
    // tool replies. In system, user, assistant, tool, user, indexes 1 to 3 go together.
    std::size_t end = l;
    for (std::size_t i = *v + 1; i < l; ++i) {
      if (messages[i].pinned || messages[i].role == "user") {
        end = i;
        break;
      }
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*v),
                   messages.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

Status bound_tool_results(std::vector<da::ToolResultRecord>& results, bool newest_only,
                          std::span<const da::AssistantCitation> citations, const PromptCounter& count) {
  // Measures the results as the model reads them, so headers and data blocks count as well as
  // content.
  const auto measure = [&]() -> Result<std::size_t> {
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += tool_message(results[i], citations).content;
    }
    return count.text(joined);
  };
  std::vector<std::size_t> candidates;
  if (!results.empty()) {
    if (newest_only) {
      candidates.push_back(results.size() - 1);
    } else {
      // The newest result is shortened first, and an older one is touched only if the total is
      // still over the ceiling. With `newest_only`, the older results are left whole.
      for (std::size_t i = results.size(); i-- > 0;) candidates.push_back(i);
    }
  }
  for (const std::size_t index : candidates) {
    if (TRY(measure()) <= kToolEvidenceCeiling) return {};
    auto& result = results[index];
    const std::string original = result.content;
    const auto with = [&](std::string content) -> Result<std::size_t> {
      result.content = std::move(content);
      return measure();
    };
    std::string chosen;
    // If even the bare marker is too much, this result is emptied and the next candidate has to
    // give way.
    if (TRY(with(std::string(kShortenedMarker))) > kToolEvidenceCeiling) {
      chosen.clear();
    } else {
      const auto cuts = cut_positions(original);
      std::size_t lo = 0;
      std::size_t hi = cuts.size() - 1;
      // Finds the longest prefix that fits with its marker. `cuts[lo]` is known to fit, as the
      // marker alone was tried above, and `mid` rounds up so that `lo = mid` moves on. With cuts
      // 0, 2, 3, if 2 bytes fit and 3 do not, `lo` goes to 1, then `hi` drops to 1.
      while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (TRY(with(original.substr(0, cuts[mid]) + std::string(kShortenedMarker))) <= kToolEvidenceCeiling) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      chosen = original.substr(0, cuts[lo]) + std::string(kShortenedMarker);
    }
    // The trials wrote into the result, and the last one may have been too long, so the chosen
    // text is put back.
    result.content = chosen;
    if (result.content != original) result.truncated = true;
  }
  // The loop measures before each candidate, so the effect of the last one is checked only here.
  if (TRY(measure()) <= kToolEvidenceCeiling) return {};
  return std::unexpected(WorkspaceError::validation("Use fewer record lookups in this conversation."));
}

}  // namespace talvorin::services::assistant
