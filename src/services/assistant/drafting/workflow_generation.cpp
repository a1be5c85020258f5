#include "services/assistant/drafting/workflow_generation.hpp"

#include <mutex>

#include "core/base/try.hpp"
#include "domain/assistant_draft_error.hpp"
#include "domain/assistant/grounding/source_text.hpp"
#include "services/assistant/drafting/workflow_texts.hpp"
#include "services/assistant/grounding/answer_record.hpp"
#include "services/assistant/grounding/answer_stream.hpp"
#include "services/assistant/grounding/answer_validation.hpp"
#include "services/assistant/grounding/tool_executor.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace eng = ondevice::engine;
namespace sg = grounding;
using nlohmann::json;

// The records reach the model as the results of calls it did not make.
json record_messages(const std::vector<da::ToolResultRecord>& results) {
  json calls = json::array();
  json out = json::array();
  for (const auto& result : results) {
    calls.push_back({{"id", result.call_id},
                     {"type", "function"},
                     {"function", {{"name", "read_supplied_records"}, {"arguments", "{}"}}}});
  }
  out.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}});
  for (const auto& result : results) {
    std::string content = "[" + result.source_id + "] " + result.label + "\n" + result.content;
    if (result.truncated) content += std::string(domain::assistant::grounding::kShorteningMarker);
    out.push_back({{"role", "tool"}, {"tool_call_id", result.call_id}, {"content", std::move(content)}});
  }
  return out;
}

struct Attempt {
  std::optional<WorkspaceError> stream_rejection;
  bool previewed = false;
};

}  // namespace

void WorkflowTurn::send_step(std::string text) const {
  if (step) step(da::AssistantStreamEvent{request_id, chat_id, std::move(text), std::nullopt});
}

void WorkflowTurn::send_chunk(std::string text, std::optional<da::AssistantAnswerPreview> preview) const {
  if (chunk) chunk(da::AssistantStreamEvent{request_id, chat_id, std::move(text), std::move(preview)});
}

Result<WorkflowAnswer> workflow_generation(const WorkflowTurn& turn, const WorkflowPrompt& prompt,
                                           const ChatEngine& engine) {
  for (const auto& result : prompt.tool_results) {
    const auto bounded = sg::bounded_result(result.call_id, result.source_id, result.label, result.content);
    if (bounded.content != result.content) return domain::fail(domain::AssistantDraftError::SourcesTooLong);
  }
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", prompt.system}});
  messages.push_back({{"role", "user"}, {"content", prompt.user}});
  for (auto& message : record_messages(prompt.tool_results)) messages.push_back(std::move(message));

  const sg::AnswerFlags flags{.ready_acknowledgement = false, .skip_audience_check = prompt.client_reader};
  std::uint8_t corrections = 0;
  while (true) {
    TRY_VOID(turn.sources.check());
    const auto evidence = turn.sources.evidence_list();
    const auto citations = turn.sources.citations();
    const auto permissions = sg::source_permissions(evidence, citations);

    eng::ChatInput input;
    input.messages = messages;
    input.tools = json::array({TRY(sg::definition())});
    input.require_tool_call = !citations.empty();
    input.final_answer_only = false;
    input.permissions = {permissions.quote_ids, permissions.prose_ids};
    input.static_system = std::string(kStaticSystemText);
    input.cache_key = turn.request_id;

    // A rejection seen while streaming stops only this attempt.
    std::stop_source attempt_stop;
    std::stop_callback follow(turn.sources.stop_token(), [&] { attempt_stop.request_stop(); });
    std::mutex mutex;
    sg::AnswerStream stream(flags);
    Attempt attempt;
    const auto sink = [&](const eng::ChatGenerationEvent& event) {
      const auto* progress = std::get_if<eng::chat_event::ToolProgress>(&event);
      if (progress == nullptr) return;
      std::optional<da::AssistantAnswerPreview> preview;
      {
        std::lock_guard lock(mutex);
        if (attempt.stream_rejection) return;
        auto observed = stream.observe(progress->text, evidence, citations);
        if (!observed) {
          attempt.stream_rejection = observed.error();
        } else if (*observed) {
          preview = std::move(**observed);
          attempt.previewed = true;
        }
      }
      if (preview) turn.send_chunk("", std::move(preview));
      if (attempt.stream_rejection) attempt_stop.request_stop();
    };
    auto generated = engine(input, attempt_stop.get_token(), sink);
    TRY_VOID(turn.sources.check());

    const auto outcome = [&]() -> Result<da::AssistantFinalAnswer> {
      std::lock_guard lock(mutex);
      if (attempt.stream_rejection) return std::unexpected(*attempt.stream_rejection);
      if (!generated) return std::unexpected(generated.error());
      const auto& done = generated->generation.done;
      if (done.rejected_calls > 0 || done.recovered_calls > 0 || generated->generation.tool_calls.size() != 1) {
        return domain::fail(domain::AssistantDraftError::NoSourcedAnswer);
      }
      const auto& call = generated->generation.tool_calls.front();
      if (call.name != sg::kFinalAnswerTool) return domain::fail(domain::AssistantDraftError::NoSourcedAnswer);
      auto accepted =
          TRY(sg::validate_response(done.text, {call.id, call.name, call.arguments}, evidence, citations, flags));
      TRY_VOID(stream.finish(accepted));
      return accepted;
    }();
    if (outcome) {
      for (const auto& block : outcome->blocks) {
        if (block.source_ids.empty()) return domain::fail(domain::AssistantDraftError::UnsupportedRecordContent);
      }
      return WorkflowAnswer{*outcome, std::move(*generated), corrections};
    }
    const auto correction = outcome.error().assistant_correction();
    const bool generation_failed_otherwise =
        !generated && generated.error().code() != WorkspaceErrorCode::Cancelled && !attempt.stream_rejection;
    if (!correction || citations.empty() || corrections > 0 || generation_failed_otherwise) {
      return std::unexpected(outcome.error());
    }
    TRY_VOID(turn.sources.check());
    ++corrections;
    if (attempt.previewed) turn.send_chunk("", std::nullopt);
    turn.send_step(std::string(kRefiningStep));
    messages.push_back({{"role", "user"}, {"content", std::string(correction_message(*correction))}});
  }
}

da::AssistantProvenance workflow_provenance(const WorkflowTurn& turn, const WorkflowAnswer& answer) {
  const auto& done = answer.generation.generation.done;
  da::AssistantProvenance provenance;
  provenance.corrective_retries = answer.corrective_retries;
  provenance.generation_phases.push_back({done.prefill_ms, done.decode_ms, done.grammar_compile_ms,
                                          done.thinking_tokens, done.wire_prefix_reused, done.grammar_reused});
  provenance.evidence = turn.sources.evidence_list();
  provenance.final_answer = answer.answer;
  provenance.citation_targets = turn.sources.citations();
  provenance.source_ceiling = provenance.citation_targets.size();
  provenance.prompt_tokens = done.prompt_tokens;
  provenance.generated_tokens = done.generated_tokens;
  provenance.first_token_ms = done.first_token_ms;
  provenance.total_ms = done.total_ms;
  provenance.queue_wait_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(answer.generation.queue_wait).count());
  provenance.prefill_ms = done.prefill_ms;
  provenance.decode_ms = done.decode_ms;
  provenance.worker_lifetime_peak_rss_bytes = done.peak_rss_bytes;
  provenance.reused_cache = done.reused_cache;
  provenance.rejected_calls = done.rejected_calls;
  provenance.recovered_calls = done.recovered_calls;
  return provenance;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace talvorin::services::assistant::drafting
