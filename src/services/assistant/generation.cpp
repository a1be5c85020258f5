/*
 * Drives the chat engine for one reply and decides whether what came back is accepted, in a loop
 * that makes at most two attempts. Each attempt takes one snapshot of the turn's evidence and
 * citations, and uses it for the engine's source permissions, the live preview check and the final
 * validation, so the three judge against the same sources. Engine events pass through
 * AnswerPreviewRun to the two sinks, and a stream it rejects stops that attempt. The verdict is
 * then taken under the run's mutex. An error that carries a correction adds a message to the
 * request and starts the second attempt.
 */
#include "services/assistant/generation.hpp"

#include <limits>
#include <mutex>

#include "domain/assistant/grounding/answer_record.hpp"
#include "domain/assistant/grounding/answer_stream.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "domain/assistant/grounding/free_text.hpp"
#include "platform/locale/desktop_locale.hpp"

namespace talvorin::services::assistant {

namespace dg = domain::assistant::grounding;
namespace {

namespace ce = ondevice::engine::chat_event;
using ondevice::engine::ChatGenerationEvent;

std::string_view correction_text(AssistantCorrection correction) {
  // There is no default case, so a compiler that warns about incomplete switches can point out a
  // new enumerator that has no wording here.
  switch (correction) {
    case AssistantCorrection::Audience:
      return "Native correction: Write in the third person about the client without addressing them as you/your. "
             "Use a quote block for exact client-addressed wording.";
    case AssistantCorrection::SourceFields:
      return "Native correction: Keep source identifiers only in source_ids, never in prose text.";
    case AssistantCorrection::Anchors:
      return "Native correction: Use only names, terms, numbers, dates, doses and frequencies explicitly present in "
             "the cited text, and cite a client's own records for what you state about them. Use an exact quote "
             "when unsure.";
    case AssistantCorrection::Schema:
      return "Native correction: Return exactly one submit_grounded_answer call with its declared schema, valid "
             "source identifiers and no extra fields.";
    case AssistantCorrection::Narration:
      return "Native correction: Return the grounded answer only through submit_grounded_answer, with no "
             "surrounding narration.";
  }
  return "";
}

// What one attempt shows the page: status steps, and the growing preview of its answer. The
// stream checker and the preview live behind `mutex`, which the outcome check also holds.
class AnswerPreviewRun {
 public:
  // Evidence and citations are moved in as the run's own copies. The turn, the stop source and
  // both sinks are held by reference and must outlive the run.
  AnswerPreviewRun(Turn& turn, std::stop_source& attempt, bool grounded, dg::AnswerFlags flags,
                   std::vector<da::AssistantEvidence> evidence, std::vector<da::AssistantCitation> citations,
                   std::optional<std::string> chat_id, const StreamSink& chunk, const StreamSink& step)
      : turn_(turn),
        attempt_(attempt),
        grounded_(grounded),
        stream_(flags),
        evidence_(std::move(evidence)),
        citations_(std::move(citations)),
        chat_id_(std::move(chat_id)),
        chunk_(chunk),
        step_(step) {}

  // Handles one engine event. A grounded run previews from the tool call's progress and ignores
  // plain text, while an ungrounded run does the opposite.
  void publish(const ChatGenerationEvent& event) {
    // Once the turn fails its check, events are dropped without a word; generation_with_correction
    // repeats the check after the engine returns and reports the error there.
    if (!turn_.check()) return;
    if (std::holds_alternative<ce::Queued>(event)) {
      // Queued and Loading come before any text, so a preview still on the page belongs to an
      // earlier start and is withdrawn first.
      reset_preview();
      send(step_, std::string(kWaitingStep));
    } else if (const auto* stage = std::get_if<ce::Stage>(&event)) {
      using S = ondevice::worker_codec::ChatProgressStage;
      switch (stage->stage) {
        case S::Loading:
          reset_preview();
          send(step_, std::string(kPreparingStep));
          break;
        case S::Prefill:
          send(step_, std::string(kReadingStep));
          break;
        case S::Generating:
          send(step_, std::string(kGeneratingStep));
          break;
      }
    } else if (const auto* progress = std::get_if<ce::PrefillProgress>(&event)) {
      send(step_, reading_progress_text(progress->completed, progress->total));
    } else if (const auto* text = std::get_if<ce::Text>(&event)) {
      if (grounded_) return;
      auto shown = dg::preview_general_text(text->text);
      if (!shown || shown->empty()) return;
      {
        // The lock covers just the flag. The sinks are called after it is released, so a slow sink
        // does not hold up the outcome check.
        std::lock_guard lock(mutex);
        preview_shown = true;
      }
      send(chunk_, std::string(*shown));
    } else if (const auto* answer = std::get_if<ce::ToolProgress>(&event)) {
      if (!grounded_) return;
      std::optional<da::AssistantAnswerPreview> preview;
      {
        std::lock_guard lock(mutex);
        auto observed = stream_.observe(answer->text, evidence_, citations_);
        if (!observed) {
          // The reason is stored before the stop, because the engine may report no more than a
          // cancellation. Stop callbacks run inside request_stop on this thread with the mutex
          // held, so none of them may take it.
          rejection = observed.error();
          attempt_.request_stop();
          return;
        }
        // An empty inner value is neither a rejection nor a preview, and the page keeps what it
        // has.
        if (!*observed) return;
        preview = std::move(**observed);
        preview_shown = true;
      }
      // The event carries the answer twice: as flat text made from the blocks, and as the
      // structured preview attached below.
      auto shown = turn_.event(chat_id_, da::answer_text(preview->blocks));
      if (!shown) return;
      shown->answer_preview = std::move(preview);
      if (chunk_) chunk_(*shown);
    }
  }

  // Back to an empty preview; the page clears one it was shown.
  void reset_preview() {
    bool shown = false;
    {
      std::lock_guard lock(mutex);
      // Flag and checker are reset in one locked step, and the flag's old value decides whether to
      // send. A second reset in a row therefore sends nothing.
      shown = preview_shown;
      preview_shown = false;
      stream_.reset();
    }
    if (shown) send(chunk_, "");
  }

  // The checker is guarded by `mutex`, so a caller must hold it for as long as it uses this
  // reference.
  dg::AnswerStream& stream() { return stream_; }

  std::mutex mutex;
  // Set when the stream is refused and not cleared by reset_preview; the next attempt starts clean
  // because it builds a new run.
  std::optional<WorkspaceError> rejection;
  bool preview_shown = false;

 private:
  void send(const StreamSink& sink, std::string text) {
    if (!sink) return;
    if (auto event = turn_.event(chat_id_, std::move(text))) sink(*event);
  }

  Turn& turn_;
  std::stop_source& attempt_;
  bool grounded_;
  dg::AnswerStream stream_;
  std::vector<da::AssistantEvidence> evidence_;
  std::vector<da::AssistantCitation> citations_;
  std::optional<std::string> chat_id_;
  const StreamSink& chunk_;
  const StreamSink& step_;
};

}  // namespace

std::string reading_progress_text(std::uint64_t done, std::uint64_t total) {
  // A total of zero gives the bare step text, which also keeps the division below from dividing by
  // zero.
  if (total == 0) return std::string(kReadingStep);
  // Capping at the total keeps the figure from passing 100: 7 of 3 counts as 3 of 3.
  const std::uint64_t kept = std::min(done, total);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Beyond kMax / 100 the multiplication would wrap around, so the product is pinned to kMax.
  // Division truncates: 199 of 200 gives 19900 / 200, shown as 99%.
  const std::uint64_t product = kept > kMax / 100 ? kMax : kept * 100;
  return std::string(kReadingStep) + " \u00b7 " + std::to_string(product / total) + "%";
}

// The request is taken by value because a correction round appends to its messages. The caller
// gets the last attempt's result or error; the statistics of a refused first attempt are not
// returned.
Result<AcceptedGeneration> generation_with_correction(const ChatEngine& engine, Turn& turn, GenerationRequest request,
                                                      const PromptCounter& count, const StreamSink& chunk,
                                                      const StreamSink& step, std::uint8_t& corrections) {
  bool corrected = false;
  while (true) {
    TRY_VOID(turn.before_model());
    // Fitting works on a copy, so a second attempt is fitted afresh from the full messages plus
    // the correction.
    auto fitted = request.messages;
    TRY_VOID(fit_chat_messages(fitted, request.tools, count));
    const auto evidence = turn.sources().evidence_list();
    const auto citations = turn.sources().citations();
    const bool has_citations = !citations.empty();

    // The attempt stops with the turn, and alone when its stream is rejected.
    std::stop_source attempt;
    // If the turn has already stopped, this callback runs at once. It refers to `attempt`, which
    // is declared first and so is destroyed after it.
    std::stop_callback follow(turn.stop_token(), [&] { attempt.request_stop(); });
    dg::AnswerFlags flags{false, request.client_reader, {}, request.question};
    if (request.grounded && has_citations) flags.clients = TRY(turn.sources().client_records());
    // A slashed date in the records is read as the page writes dates, in the desktop's locale.
    flags.date_order = dg::date_order_of_locale(platform::locale::date_locale_tag());
    AnswerPreviewRun run(turn, attempt, request.grounded, flags, evidence, citations, request.chat_id, chunk, step);

    ondevice::engine::ChatInput input;
    input.messages = messages_json(fitted);
    input.tools = nlohmann::json::array();
    for (const auto& tool : request.tools) input.tools.push_back(tool);
    // A grounded request without citations has nothing to cite, so the call is not forced and a
    // plain reply can be accepted.
    input.require_tool_call = request.grounded && has_citations;
    input.final_answer_only = request.final_only;
    const auto permissions = dg::source_permissions(evidence, citations);
    input.permissions = {permissions.quote_ids, permissions.prose_ids};
    input.static_system = TRY(shared_static_system(fitted, request.tools));
    // Turns of one chat share a cache key; without a chat the request's own id is used.
    input.cache_key = request.chat_id.value_or(turn.request_id());

    auto generated = engine(input, attempt.get_token(), [&](const ChatGenerationEvent& event) { run.publish(event); });
    TRY_VOID(turn.check());

    // A starting value for the type's sake; each branch below replaces it.
    Result<AcceptedGeneration> outcome = std::unexpected(WorkspaceError::internal(""));
    bool generation_failed_otherwise = false;
    {
      std::lock_guard lock(run.mutex);
      const auto model_unavailable = [&](std::string_view chat_text) {
        return std::unexpected(WorkspaceError::model_unavailable(
            std::string(request.workflow ? "The workflow did not return a sourced answer." : chat_text)));
      };
      // Tested before the engine's own error, since a rejection stops the attempt and the
      // resulting cancellation would otherwise hide the correction it carries.
      if (run.rejection) {
        outcome = std::unexpected(*run.rejection);
      } else if (!generated) {
        outcome = std::unexpected(generated.error());
        // An engine failure other than a cancellation rules out a correction round, even if its
        // error names one.
        generation_failed_otherwise = generated.error().code() != WorkspaceErrorCode::Cancelled;
      } else if (generated->generation.done.rejected_calls > 0 || generated->generation.done.recovered_calls > 0) {
        outcome = model_unavailable("The assistant could not complete a valid response. Try a narrower question.");
      } else {
        const auto& calls = generated->generation.tool_calls;
        const auto submit = std::ranges::find(calls, dg::kFinalAnswerTool, &ondevice::engine::ToolCallRecord::name);
        // Without the final-answer call the generation is passed on with no final answer, and any
        // other tool calls stay in it for the caller.
        if (submit == calls.end()) {
          outcome = AcceptedGeneration{generated->generation, generated->queue_wait, std::nullopt};
        } else if (calls.size() != 1 || !has_citations) {
          outcome = model_unavailable("The assistant returned an invalid final answer.");
        } else {
          const da::ToolCallRecord call{submit->id, submit->name, submit->arguments};
          auto accepted = dg::validate_response(generated->generation.done.text, call, evidence, citations, flags);
          if (accepted) {
            // A workflow's document or brief gives its quotations no label headings.
            if (auto labelled = request.workflow ? Status{} : dg::label_quotations(*accepted, citations); !labelled) {
              accepted = std::unexpected(labelled.error());
            } else if (auto same = run.stream().finish(*accepted); !same) {
              accepted = std::unexpected(same.error());
            }
          }
          if (accepted) {
            outcome = AcceptedGeneration{generated->generation, generated->queue_wait, std::move(*accepted)};
          } else {
            outcome = std::unexpected(accepted.error());
          }
        }
      }
    }
    if (outcome) return outcome;
    const auto correction = outcome.error().assistant_correction();
    // One correction is allowed. If the first attempt fails on Anchors, `corrections` goes from 0
    // to 1 and the loop repeats; if the second fails on Schema, `corrected` is already set and
    // that error is returned.
    if (!correction || !request.grounded || !has_citations || corrected || generation_failed_otherwise) return outcome;
    TRY_VOID(turn.check());
    corrected = true;
    ++corrections;
    // This takes the run's mutex, which is not recursive, so it must stay outside the locked block
    // above.
    run.reset_preview();
    if (auto refining = turn.event(request.chat_id, std::string(kRefiningStep)); refining && step) step(*refining);
    // Appended to the request and not to the fitted copy, which ends with this pass.
    request.messages.push_back(ChatMessagePayload::text("user", std::string(correction_text(*correction)), true));
  }
}

da::AssistantProvenance generation_provenance(const ondevice::worker_codec::response::ChatDone& done,
                                              std::chrono::nanoseconds queue_wait, std::uint64_t invalid_citations,
                                              const Turn& turn) {
  da::AssistantProvenance provenance;
  provenance.source_ceiling = turn.sources().ceiling();
  provenance.citation_targets = turn.sources().allocated();
  // The values are matched to the phase's fields by position, so their order must follow that
  // type's declaration.
  provenance.generation_phases.push_back({done.prefill_ms, done.decode_ms, done.grammar_compile_ms,
                                          done.thinking_tokens, done.wire_prefix_reused, done.grammar_reused});
  provenance.evidence = turn.sources().fresh_evidence();
  provenance.prompt_tokens = done.prompt_tokens;
  provenance.generated_tokens = done.generated_tokens;
  provenance.first_token_ms = done.first_token_ms;
  provenance.total_ms = done.total_ms;
  provenance.prefill_ms = done.prefill_ms;
  provenance.decode_ms = done.decode_ms;
  provenance.worker_lifetime_peak_rss_bytes = done.peak_rss_bytes;
  provenance.reused_cache = done.reused_cache;
  provenance.rejected_calls = done.rejected_calls;
  provenance.recovered_calls = done.recovered_calls;
  provenance.precision = std::string(protocol::as_str(done.precision));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(queue_wait).count();
  // A negative wait would become a huge number as unsigned, so it is recorded as zero. Parts of a
  // millisecond are dropped: 1.9 ms gives 1.
  provenance.queue_wait_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  provenance.invalid_citations = invalid_citations;
  return provenance;
}

}  // namespace talvorin::services::assistant
