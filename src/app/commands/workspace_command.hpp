// What every workspace command shares: the managed services it reads, the main-window gate
// with the share of the workspace access the command holds until it replies, vault work on
// the blocking pool under that share, and the strict reading of the page's input records.
// Stateless; callable from any thread.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/command.hpp"
#include "domain/json_writer.hpp"
#include "core/ipc/workspace_error.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "core/tasks/blocking.hpp"
#include "vault/vault.hpp"
#include "security/workspace_gate/workspace_gate.hpp"

namespace talvorin::app::commands {

using security::workspace_gate::WorkspaceAccess;
using Json = nlohmann::ordered_json;

// A service the application registers during setup; before that the command cannot run.
template <class T>
Result<std::shared_ptr<T>> managed(const CommandContext& context) {
  if (auto found = context.state<T>()) return found;
  return std::unexpected(WorkspaceError::internal("Talvorin is still starting. Try again."));
}

// The main window, then a share of the workspace access (never waits).
inline Result<WorkspaceAccess> enter_workspace(const CommandContext& context) {
  return security::workspace_gate::require_workspace_window(context.window_label, context.app->state());
}

// The vault that `enter_workspace` found registered.
inline Result<std::shared_ptr<vault::Vault>> workspace_vault(const CommandContext& context) {
  return managed<vault::Vault>(context);
}

// Runs `work` on the blocking pool with a share of the caller's access.
template <class Work>
auto on_vault(const WorkspaceAccess& access, Work work) {
  return core::tasks::workspace_blocking(access, std::move(work));
}

// The knowledge index's notices, or none while no index is built.
inline std::shared_ptr<services::knowledge::KnowledgeChanges> knowledge_changes(const CommandContext& context) {
  return context.state<services::knowledge::KnowledgeChanges>();
}

// The page form of a reply record: its own `to_json()`, the free `to_json` beside it, or
// an array of either.
template <class T>
nlohmann::ordered_json view_of(const T& value) {
  if constexpr (requires {
                  { value.to_json() } -> std::convertible_to<nlohmann::ordered_json>;
                }) {
    return value.to_json();
  } else if constexpr (requires {
                         { to_json(value) } -> std::convertible_to<nlohmann::ordered_json>;
                       }) {
    return to_json(value);
  } else {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(view_of(item));
    return out;
  }
}

template <class T>
Result<nlohmann::ordered_json> reply(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return view_of(*result);
}

// The page form of a reply record written as text: its own `write_json`, or an array of them.
template <class T>
void write_view(domain::JsonWriter& out, const T& value) {
  if constexpr (requires { write_json(out, value); }) {
    write_json(out, value);
  } else {
    out.begin_array();
    for (const auto& item : value) write_view(out, item);
    out.end_array();
  }
}

// A generous guess at the length of a reply's text, so that a long reply is not copied as it
// grows; pages of the buffer that are never written are never touched. Records that carry
// their notes (a session list) count them, with room for escapes; the reply's own envelope
// fits in the spare room, so wrapping it copies nothing either.
template <class T>
std::size_t text_size_hint(const T& value) {
  constexpr std::size_t kPerRecord = 1024;
  if constexpr (requires { value.lines.size(); }) {
    return value.lines.size() * kPerRecord;
  } else if constexpr (requires { value.clients.size(); }) {
    return value.clients.size() * kPerRecord;
  } else if constexpr (requires { value.begin()->notes.size(); }) {
    std::size_t bytes = kPerRecord;
    for (const auto& record : value) bytes += kPerRecord + record.notes.size() + record.notes.size() / 8;
    return bytes;
  } else if constexpr (requires { value.size(); }) {
    return value.size() * kPerRecord;
  } else {
    return kPerRecord * 4;
  }
}

// The reply of a read whose page form is long (lists, transcripts): written straight to the
// text the page receives, never built as a tree. Called inside the vault work, so the thread
// that built the records writes and frees them and only the text crosses threads.
template <class T>
JsonText view_text(const T& value) {
  domain::JsonWriter out(text_size_hint(value));
  write_view(out, value);
  return JsonText{std::move(out).take()};
}
template <class T>
Result<JsonText> text_reply(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return view_text(*result);
}

namespace detail {

template <class E>
std::string reason_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else {
    return error.message();
  }
}

}  // namespace detail

// Why a record's reader refused the page's input: read as the framework's argument text
// whether the framework takes the reason as text or from a message.
struct InputRefusal {
  std::string reason;
  operator std::string() const { return reason; }
  const std::string& message() const { return reason; }
};

// An input record with its own strict reader: `static from_json(json) -> expected<T, E>`.
template <class T>
concept StrictInput = requires(const nlohmann::json& value) {
  { T::from_json(value).has_value() } -> std::convertible_to<bool>;
  { *T::from_json(value) } -> std::convertible_to<const T&>;
};

// The page's input goes through the record's reader; its refusal is the framework's
// argument error, so the command body never runs.
template <StrictInput T>
struct ArgDecoder<T> {
  static std::expected<T, InputRefusal> decode(const nlohmann::json& value) {
    auto read = T::from_json(value);
    if (!read) return std::unexpected(InputRefusal{detail::reason_text(read.error())});
    return std::move(*read);
  }
};

}  // namespace talvorin::app::commands
