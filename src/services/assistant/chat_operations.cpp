// The plain chat, settings and proof operations of the assistant screen, and the one place
// where a request's question or answer is kept.
#include <charconv>

#include "core/secret/secret_bytes.hpp"
#include "domain/identifier.hpp"
#include "services/assistant/assistant_service.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/assistant/proofs.hpp"
#include "vault/assistant/settings.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "ondevice/engine/cancel_tree.hpp"
#include "ondevice/engine/requests/chat_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/routing.hpp"

namespace talvorin::services::assistant {
namespace {

namespace va = vault::assistant;

// The least urgent class: every other engine work preempts a warm-up.
constexpr ondevice::engine::Priority kPrewarmClass = 11;

// "S" and a decimal number from 1 to 1,000,000, in at most 16 bytes; a leading "+" is read.
bool proof_source_id(std::string_view id) {
  if (id.empty() || id.size() > 16 || id.front() != 'S') return false;
  std::string_view digits = id.substr(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size() && value >= 1 && value <= 1'000'000;
}

}  // namespace

Result<std::vector<da::AssistantChatSummary>> AssistantService::list_chats() {
  auto guard = TRY(access());
  return va::list_assistant_chats(*vault_);
}

Result<std::optional<da::AssistantChatView>> AssistantService::get_chat(std::string_view chat_id) {
  auto guard = TRY(access());
  TRY(domain::validate_uuid_id(chat_id, "Chat ID"));
  auto view = TRY(private_chats_->get(chat_id));
  if (!view) view = TRY(va::get_assistant_chat(*vault_, chat_id));
  if (!view) return view;
  for (const auto& message : view->messages) {
    if (auto allowed = va::validate_assistant_history_consent(*vault_, message.sources); !allowed) {
      wipe(*view);
      return std::unexpected(allowed.error());
    }
  }
  return view;
}

Result<da::AssistantChatSummary> AssistantService::create_chat(bool incognito) {
  auto guard = TRY(access());
  const std::string id = vault::random_uuid_v4();
  if (incognito) return private_chats_->create(id, da::kNewPrivateChatTitle);
  return va::create_assistant_chat(*vault_, id, da::kNewChatTitle);
}

Result<bool> AssistantService::rename_chat(std::string_view chat_id, std::string_view title) {
  auto guard = TRY(access());
  return va::rename_assistant_chat(*vault_, chat_id, title);
}

Result<bool> AssistantService::delete_chat(std::string_view chat_id) {
  auto guard = TRY(access());
  TRY(domain::validate_uuid_id(chat_id, "Chat ID"));
  {
    std::lock_guard lock(summaries_mutex_);
    if (auto held = summaries_.find(chat_id); held != summaries_.end()) {
      core::secret::wipe(held->second.text);
      summaries_.erase(held);
    }
  }
  if (TRY(private_chats_->remove(chat_id))) return true;
  return va::delete_assistant_chat(*vault_, chat_id);
}

void AssistantService::release_chat_cache(std::string_view chat_id) {
  (void)ondevice::engine::release_chat(models_->sidecar(), std::string(chat_id));
}

Result<da::AssistantSettings> AssistantService::settings() {
  auto guard = TRY(access());
  return va::assistant_settings(*vault_);
}

Result<da::AssistantSettings> AssistantService::save_settings(std::int64_t expected_revision,
                                                              da::AssistantScope scope) {
  auto guard = TRY(access());
  auto saved = TRY(va::save_assistant_settings(*vault_, expected_revision, scope));
  // A summary was made under the old scope's instructions.
  std::map<std::string, HistorySummary, std::less<>> dropped;
  {
    std::lock_guard lock(summaries_mutex_);
    dropped.swap(summaries_);
  }
  for (auto& [id, summary] : dropped) core::secret::wipe(summary.text);
  return saved;
}

Result<da::AssistantCitationProof> AssistantService::citation_proof(da::AssistantCitationProofInput input) {
  auto guard = TRY(access());
  TRY(domain::validate_uuid_id(input.chat_id, "Chat ID"));
  TRY(domain::validate_uuid_id(input.message_id, "Message ID"));
  if (!proof_source_id(input.source_id)) return std::unexpected(WorkspaceError::validation("Choose a saved source."));
  const auto unavailable_source = [] { return WorkspaceError::not_found("This source is unavailable."); };
  std::optional<da::AssistantMessageView> message;
  const auto held = TRY(private_chats_->get(input.chat_id));
  if (held) {
    for (const auto& m : held->messages) {
      if (m.id == input.message_id) {
        message = m;
        break;
      }
    }
  } else {
    message = TRY(va::assistant_message(*vault_, input.chat_id, input.message_id));
  }
  if (!message) return std::unexpected(unavailable_source());
  if (message->provenance) {
    auto& evidence = message->provenance->evidence;
    const bool present =
        std::ranges::any_of(evidence, [&](const da::AssistantEvidence& e) { return e.source_id == input.source_id; });
    if (!present) {
      std::optional<da::AssistantEvidence> found;
      if (held) {
        for (auto m = held->messages.rbegin(); m != held->messages.rend() && !found; ++m) {
          if (m->seq > message->seq || !m->provenance) continue;
          for (const auto& e : m->provenance->evidence) {
            if (e.source_id == input.source_id) {
              found = e;
              break;
            }
          }
        }
      } else if (auto text = TRY(va::saved_assistant_evidence(*vault_, input.chat_id, input.source_id, message->seq))) {
        found = da::AssistantEvidence{input.source_id, std::move(*text)};
      }
      if (found) evidence.push_back(std::move(*found));
    }
  }
  return va::assistant_citation_proof(*vault_, *message, input);
}

Result<da::AssistantMessageView> AssistantService::save_message(const Turn& turn, da::AssistantMessageView message,
                                                                bool incognito) {
  TRY_VOID(turn.check());
  if (incognito) {
    TRY_VOID(va::with_current_assistant_sources(*vault_, turn.close_generation(), turn.stop_token(), message.sources,
                                                [&]() -> Status { return private_chats_->append_message(message); }));
    return message;
  }
  TRY_VOID(va::write_assistant_message(*vault_, message, std::nullopt, turn.close_generation(), turn.stop_token()));
  return message;
}

Status AssistantService::withdraw_question(const da::AssistantMessageView& question,
                                           const vault::assistant::ChatBefore& before, bool incognito) {
  if (incognito) {
    TRY(private_chats_->withdraw_message(question.chat_id, question.id, before.title, before.updated_at));
    return {};
  }
  TRY(va::withdraw_assistant_question(*vault_, question, before));
  return {};
}

Result<AssistantService::PrewarmRead> AssistantService::prewarm_read() {
  auto guard = TRY(access());
  const auto stored = TRY(va::assistant_settings(*vault_));
  return PrewarmRead{stored.scope, TRY(vault::sessions::has_active_sessions(*vault_))};
}

}  // namespace talvorin::services::assistant

namespace talvorin::services::assistant {

Status AssistantService::prewarm() {
  const auto read = TRY(prewarm_read());
  ChatRoute route = ChatRoute::Greeting;
  if (read.scope == da::AssistantScope::WorkspaceOnly) {
    route = read.has_sessions ? ChatRoute::WorkspaceOnly : ChatRoute::Greeting;
  } else {
    route = read.has_sessions ? ChatRoute::WorkspaceAndGeneral : ChatRoute::General;
  }
  const std::string system = route_system(route);
  const auto tools = TRY(route_tools(route, has_search_, false));
  auto& state = models_->state();
  if (!state.require_ready(domain::speech::ModelCapability::Summary)) return {};
  if (state.lifetime_token().stop_requested()) return {};
  // A warm-up never waits in the engine queue: it runs only on an idle engine, and any engine
  // work that asks meanwhile takes the engine from it.
  auto lease = models_->scheduler().try_idle(
      ondevice::engine::EngineWork{std::nullopt, ondevice::engine::EngineClock::now(), kPrewarmClass,
                                   domain::speech::EngineWorkKind::AssistantPreparation});
  if (!lease) return {};
  // Lock and sign-out stop it through the workspace run; the end of the coordinator through
  // its own token.
  ondevice::engine::ChildStopSource stop(state.lifetime_token());
  auto run = TRY(jobs_->register_workspace_run(std::nullopt, stop.source(), std::nullopt));
  ondevice::engine::ChatInput input;
  const std::vector<ChatMessagePayload> messages{ChatMessagePayload::text("system", system),
                                                 ChatMessagePayload::text("user", "")};
  input.messages = messages_json(messages);
  input.tools = nlohmann::json::array();
  for (const auto& tool : tools) input.tools.push_back(tool);
  input.static_system = system;
  const ondevice::engine::WarmChatInput warm{ondevice::models::language_model_directory(state.models_folder()),
                                             ondevice::engine::chat_payload(input)};
  return ondevice::engine::warm_assistant(*models_, *lease, warm, stop.token());
}

}  // namespace talvorin::services::assistant
